#include "Proc/Codecs/Decoders.ff/decoder_ff_audio.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <glog/logging.h>

#include "Core/Interfaces/Exceptions.h"
#include "Host/CoreInt/ByteOrder.h"
#include "Host/CoreInt/Statistics.h"
#include "Host/CoreInt/TimeMath.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Host/MediaTypes/DataFF.h"
#include "Host/Settings/ImplNames.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {

namespace {

const int kFifoCount = 8;  // also the most channels of a planar format
const int kFifoRoom = 512000;
const avTime kSyncTolerance = 500000;
const int kSilencePiece = 10000;
const int64_t kLargestBlockSeconds = 10;
// The most memory a block of kLargestBlockSeconds may take, as decoded and as resampled: room for
// 768 kHz with eight channels of doubles (492 MB) and for 2.8 MHz (DSD-like) stereo PCM; a damaged
// description's 2^31 Hz would ask for gigabytes of silence per gap.
const int64_t kLargestBlockBytes = int64_t(512) << 20;
const avTime kWholeRestLimit = 200000;  // end-of-stream silence under this goes in one block
const avTime kSilenceStep = 100000;
const int64_t kMicroseconds = 1000000;
const AVRational kMicrosecondBase = {1, 1000000};

// The layouts chosen by channel count for codecs that name none. libavutil's own defaults differ
// for 3 and 4 channels. Seven channels get 6.1 (0x70F): the 6.0 layout (0x707) names only six
// speakers, and blocks described by it lost a channel's worth of every sample.
uint64_t DefaultLayout(int channels) {
    static const uint64_t kLayouts[] = {0, 0x4, 0x3, 0x103, 0xF, 0x607, 0x60F, 0x70F, 0x63F};
    return channels >= 1 && channels <= 8 ? kLayouts[channels] : 0;
}

// 0 when the layout names no speakers.
uint64_t LayoutMask(const AVChannelLayout& layout) {
    return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

// Bytes of one FIFO sample, 0 when the format or count is unusable.
int FifoSampleBytes(AVSampleFormat format, int channels) {
    const int64_t bytes = av_get_bytes_per_sample(format);
    const int64_t total = av_sample_fmt_is_planar(format) ? bytes : bytes * channels;
    return total > 0 && total <= INT_MAX ? static_cast<int>(total) : 0;
}

// Whether the longest block of this rate fits in kLargestBlockBytes, with `channelBytes` bytes per
// sample of one channel.
bool BlockFits(int64_t rate, int channelBytes, int channels) {
    const int64_t sampleBytes = static_cast<int64_t>(channelBytes) * channels;
    return rate > 0 && sampleBytes > 0 &&
           rate <= kLargestBlockBytes / (kLargestBlockSeconds * sampleBytes);
}

int64_t SaturatingAddBytes(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

// The samples at the start of a packet that the demuxer marks for libavcodec to discard, as
// microseconds at `rate`.
avTime SkippedAtStart(const AVPacket& packet, int rate) {
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (data == nullptr || size < 4 || rate <= 0) {
        return 0;
    }
    return av_rescale(Bytes::ReadLE32(data), kMicroseconds, rate);
}

// The shortest of Vorbis's two block sizes, from the identification header among the headers
// of the extradata; 0 when there is none.
int VorbisShortBlock(const uint8_t* extradata, int size) {
    static const char kMagic[] = "\x01vorbis";
    const int magic = sizeof(kMagic) - 1;
    const int sizesAt = 28;  // the byte with both sizes' exponents, from the packet type on
    for (int at = 0; extradata != nullptr && at + sizesAt < size; ++at) {
        if (std::memcmp(extradata + at, kMagic, magic) == 0) {
            const int exponent = extradata[at + sizesAt] & 0x0F;
            return exponent >= 6 && exponent <= 13 ? 1 << exponent : 0;
        }
    }
    return 0;
}

[[noreturn]] void ThrowDecoderError(const char* description) {
    YORUNA_THROW(DecoderException() << TagDescription(description));
}

}  // namespace

DecoderFFMPEGAudio::DecoderFFMPEGAudio(const intrusive_ptr<IEffectFactory>& effects)
    : m_sampleRate(0),
      m_channels(0),
      m_channelLayout(0),
      m_bytesPerSample(0),
      m_sampleFormat(AV_SAMPLE_FMT_NONE),
      m_syncLost(false),
      m_bytesWritten(0),
      m_adapter(&m_decodeAdapter),
      m_packet(av_packet_alloc()),
      m_frame(av_frame_alloc()),
      m_mayReanchor(false),
      m_markedSkip(0),
      m_drained(false),
      m_gapBytes(0) {
    if (effects) {
        const intrusive_ptr<IOneInputEffectAudio> effect =
            effects->CreateEffectAudio(IResample::CLASS_ID, ImplNames::DEFAULT);
        m_resample = boost::dynamic_pointer_cast<IResample>(effect);
    }
    if (!m_resample) {
        ThrowDecoderError("Can't create resample object.");
    }
    if (!m_packet || !m_frame) {
        YORUNA_THROW(Core::MemoryException("Unable to allocate memory", 0));
    }
}

DecoderFFMPEGAudio::~DecoderFFMPEGAudio() {
    m_codecId.clear();
    DestroyFifos();
    m_resample.reset();
}

bool DecoderFFMPEGAudio::Open(const intrusive_ptr<const Conf::IFormatCodecAudio>& format) {
    // Read first, so that the identity names the codec even when the open fails.
    m_codecId = format->m_properties[Conf::IFormatCodec::TAG_CODEC_ID].GetString();
    if (!DecoderFFMPEG::Open(format)) {
        return false;
    }
    m_bytesWritten = 0;
    m_syncLost = false;
    m_drained = false;
    m_mayReanchor = false;
    m_fullDecodeStart = AV_NOPTS_VALUE;
    m_sampleRate = m_codec->sample_rate;
    m_channels = m_codec->ch_layout.nb_channels;
    m_sampleFormat = m_codec->sample_fmt;
    m_bytesPerSample = FifoSampleBytes(m_sampleFormat, m_channels);

    m_resample->SetOutputFormat(format);

    const uint64_t mask = LayoutMask(m_codec->ch_layout);
    if (mask != 0) {
        m_channelLayout = mask;
        if (m_channels < 1) {
            return false;
        }
    } else {
        const uint64_t chosen = DefaultLayout(m_channels);
        if (chosen == 0) {
            return false;
        }
        av_channel_layout_uninit(&m_codec->ch_layout);
        av_channel_layout_from_mask(&m_codec->ch_layout, chosen);
        m_channelLayout = chosen;
    }
    if (m_sampleFormat == AV_SAMPLE_FMT_NONE || m_bytesPerSample <= 0 ||
        !BlockFits(m_sampleRate, av_get_bytes_per_sample(m_sampleFormat), m_channels)) {
        return false;
    }
    // Blocks leave the resampler in the description's format (what it leaves open, the codec's):
    // a described rate of 800 MHz over a 48 kHz codec would make every block gigabytes.
    const Conf::SampleInfo output = format->GetSampleInfo();
    return BlockFits(output.m_sampleRate > 0 ? output.m_sampleRate : m_sampleRate,
                     output.GetBytesPerSample() > 0 ? output.GetBytesPerSample()
                                                    : av_get_bytes_per_sample(m_sampleFormat),
                     output.m_channels > 0 ? output.m_channels : m_channels);
}

void DecoderFFMPEGAudio::UpdateFormatCodec(
    const intrusive_ptr<Conf::IFormatCodecAudio>& format) const {
    m_resample->SetOutputFormat(format);
}

void DecoderFFMPEGAudio::Flush(long long position) {
    DecoderInternal<IDecoderAudio>::Flush(position);
    DecoderFFMPEG::Flush(position);
    m_resample->Reset();
    DestroyFifos();
    m_drained = false;
    m_mayReanchor = false;
}

void DecoderFFMPEGAudio::ReleaseInternalData() {
    DecoderFFMPEG::ReleaseInternalData();
    m_resample->Reset();
    DestroyFifos();
    m_drained = false;
    m_mayReanchor = false;
}

std::string DecoderFFMPEGAudio::GetImplId() const {
    return Core::ExtractClassName("GetImplId") + " " + m_codecId;
}

avTime DecoderFFMPEGAudio::OutputPosition() const {
    const int64_t bytesPerSecond = static_cast<int64_t>(m_sampleRate) * m_bytesPerSample;
    if (m_currentTime == AV_NOPTS_VALUE || bytesPerSecond <= 0) {
        return m_currentTime;
    }
    return Time::SaturatingAdd(m_currentTime,
                               av_rescale(kMicroseconds, m_bytesWritten, bytesPerSecond));
}

int DecoderFFMPEGAudio::PlaneCount() const {
    if (av_sample_fmt_is_planar(m_sampleFormat) == 0) {
        return 1;
    }
    if (m_channels > kFifoCount) {
        ThrowDecoderError("Unsupported number of channels.");
    }
    return std::max(m_channels, 1);
}

int64_t DecoderFFMPEGAudio::LargestBlockSamples() const {
    // Open and ChangeFormat accept only formats whose longest block fits in kLargestBlockBytes.
    return kLargestBlockSeconds * m_sampleRate;
}

void DecoderFFMPEGAudio::MakeFifos() {
    if (!m_fifo.empty()) {
        return;
    }
    m_fifo.reserve(kFifoCount);
    for (int i = 0; i < kFifoCount; ++i) {
        m_fifo.push_back(std::make_unique<SafeFifoBuffer>(kFifoRoom));
    }
}

void DecoderFFMPEGAudio::EmptyFifos() {
    for (const std::unique_ptr<SafeFifoBuffer>& fifo : m_fifo) {
        av_fifo_reset2(fifo->Get());
    }
    m_gapBytes = 0;
}

void DecoderFFMPEGAudio::DestroyFifos() {
    while (!m_fifo.empty()) {
        m_fifo.pop_back();
    }
    m_gapBytes = 0;
}

int64_t DecoderFFMPEGAudio::FifoBytes() const {
    return m_fifo.empty() ? 0 : static_cast<int64_t>(av_fifo_can_read(m_fifo[0]->Get()));
}

void DecoderFFMPEGAudio::DrainFifos(int64_t bytes) {
    const int planes = PlaneCount();
    for (int j = 0; j < planes; ++j) {
        AVFifo* fifo = m_fifo[j]->Get();
        av_fifo_drain2(fifo, std::min(static_cast<size_t>(bytes), av_fifo_can_read(fifo)));
    }
}

void DecoderFFMPEGAudio::WriteSilence(int64_t bytes) {
    static const std::vector<uint8_t> kZero(kSilencePiece, 0);
    static const std::vector<uint8_t> kMiddle(kSilencePiece, 0x80);
    // Unsigned 8-bit samples are silent at the middle of their range.
    const std::vector<uint8_t>& silence =
        av_get_packed_sample_fmt(m_sampleFormat) == AV_SAMPLE_FMT_U8 ? kMiddle : kZero;
    const int planes = PlaneCount();
    for (int64_t left = bytes; left > 0;) {
        const int piece = static_cast<int>(std::min<int64_t>(left, kSilencePiece));
        for (int j = 0; j < planes; ++j) {
            if (FIFO_write(m_fifo[j]->Get(), const_cast<uint8_t*>(silence.data()), piece) < 0) {
                YORUNA_THROW(Core::MemoryException("Unable to allocate memory", piece));
            }
        }
        left -= piece;
    }
}

bool DecoderFFMPEGAudio::ChangeFormat(const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0) {
        YORUNA_THROW_STD(std::logic_error("m_codec->channels = 0"));
    }
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
    const int bytes = format > AV_SAMPLE_FMT_NONE && format < AV_SAMPLE_FMT_NB
                          ? FifoSampleBytes(format, channels)
                          : 0;
    if (bytes <= 0 || !BlockFits(frame->sample_rate, av_get_bytes_per_sample(format), channels)) {
        return false;
    }
    uint64_t layout = LayoutMask(frame->ch_layout);
    if (layout == 0) {
        layout = DefaultLayout(channels);
    }
    if (layout == 0 || (av_sample_fmt_is_planar(format) != 0 && channels > kFifoCount)) {
        ThrowDecoderError("Unsupported number of channels.");
    }
    // The timeline goes on where the old format left it; audio of this call in the old format
    // cannot join blocks of the new one.
    const avTime position = OutputPosition();
    m_sampleFormat = format;
    m_sampleRate = frame->sample_rate;
    m_channels = channels;
    m_channelLayout = layout;
    m_bytesPerSample = bytes;
    m_currentTime = position;
    m_bytesWritten = 0;
    EmptyFifos();
    return true;
}

// The samples that every packet's decoded length is a multiple of, 0 when unknown. A fixed frame
// size where the codec states one (AAC, AC-3, MP3); Opus packets hold frames of 2.5 ms and
// multiples; a Vorbis packet gives (previous block + own block) / 4 samples, and the long blocks
// are multiples of the short one. PCM, ADPCM and DTS state none, but their muxers cut every packet
// but the last to the same length (`frameSamples`, the decoded frame's); that grid is taken only
// where the container's unit is coarser than a sample (Matroska's milliseconds): where packets
// are timed to the sample (WAV), a seek may land anywhere between them, and the time is exact.
int DecoderFFMPEGAudio::GridSamples(int frameSamples) const {
    if (m_codec->frame_size > 0) {
        return m_codec->frame_size;
    }
    switch (m_codec->codec_id) {
        case AV_CODEC_ID_OPUS:
            return m_sampleRate == 48000 ? 120 : 0;
        case AV_CODEC_ID_VORBIS:
            return VorbisShortBlock(m_codec->extradata, m_codec->extradata_size) / 4;
        default:
            break;
    }
    const AVCodecID id = m_codec->codec_id;
    const bool adpcm = id >= AV_CODEC_ID_ADPCM_IMA_QT && id < AV_CODEC_ID_AMR_NB;
    const bool sameLengths = id == AV_CODEC_ID_DTS || adpcm || av_get_exact_bits_per_sample(id) > 0;
    const AVRational unit = m_stream->time_base;
    const bool coarse = unit.num > 0 && unit.den > 0 &&
                        av_cmp_q(unit, AVRational{1, std::max(m_sampleRate, 1)}) > 0;
    return sameLengths && coarse ? std::max(frameSamples, 0) : 0;
}

// The samples from the start of a stream's first packet to its first decoded sample: the codec
// delay (Opus's pre-skip), and for Vorbis the first packet, which only primes the decoder (half a
// short block, as libavformat counts it).
int DecoderFFMPEGAudio::LeadSamples(int grid) const {
    const int delay = std::max(m_stream->codecpar->initial_padding, 0);
    return m_codec->codec_id == AV_CODEC_ID_VORBIS ? delay + 2 * grid : delay;
}

// The output's times follow its samples from the anchor, the time of the first packet decoded
// after an open or a seek. That time is rounded: to the container's unit (Matroska keeps
// milliseconds, 24 samples at 48 kHz) and to microseconds. After a seek the output would then lie
// off the samples of a full decode by the rounding. Packets start on a grid of the codec's
// granule (see GridSamples), and the nearest grid point within the rounding is where the packet
// truly starts.
//
// The full decode's first frame keeps its own time: the first packet's time plus the lead (see
// LeadSamples) rounded to the unit, which is exact where the muxer moved the stream's negative
// start to 0 by whole units. The grid lies where the full decode's packets start from there. A
// muxer rounds a negative start as well as the packet's own time, which doubles the tolerance.
// The grid is used only where its step is coarser than the rounding.
avTime DecoderFFMPEGAudio::OnFrameGrid(avTime time, bool firstFrame, int frameSamples) const {
    if (time == AV_NOPTS_VALUE || m_streamStart == AV_NOPTS_VALUE || m_stream == nullptr ||
        m_codec == nullptr || m_sampleRate <= 0) {
        return time;
    }
    const int grid = GridSamples(frameSamples);
    const AVRational unit = m_stream->time_base;
    const int lead = LeadSamples(grid);
    if (grid <= 0 || unit.num <= 0 || unit.den <= 0 || (firstFrame && lead > 0)) {
        return time;
    }
    const avTime unitTime = av_rescale(1000000, unit.num, unit.den);
    const avTime sample = 1000000 / m_sampleRate + 1;
    const avTime step = av_rescale(grid, 1000000, m_sampleRate);
    const avTime rounding = lead > 0 ? 2 * unitTime : unitTime;
    const avTime tolerance = std::min(std::max(rounding, sample), step / 2 - sample);
    if (tolerance < (unitTime + 1) / 2) {
        return time;  // grid points lie closer than the rounding can move a time
    }
    // The lead rounded to whole units, back in microseconds from those units (a unit of a
    // sample, Ogg's, is no whole number of microseconds: 128 of them times a rounded 23 µs would
    // put the origin 2 samples late).
    const int64_t leadUnits = av_rescale_q(lead, AVRational{1, m_sampleRate}, unit);
    const avTime origin =
        Time::SaturatingAdd(m_streamStart, av_rescale_q(leadUnits, unit, kMicrosecondBase) -
                                               av_rescale(lead, 1000000, m_sampleRate));
    const avTime since = Time::SaturatingSub(time, origin);
    if (since <= 0 || since >= INT64_MAX / m_sampleRate) {
        return time;
    }
    const int64_t steps = av_rescale(since, m_sampleRate, INT64_C(1000000) * grid);
    const avTime boundary =
        Time::SaturatingAdd(origin, av_rescale(steps * grid, 1000000, m_sampleRate));
    const avTime off = Time::SaturatingSub(boundary, time);
    return off >= -tolerance && off <= tolerance ? boundary : time;
}

// Opus's decoder drops its delay again after a flush, and libavcodec moves the frame's time by
// the delay rounded to the packet's unit (6.5 ms as 7 ms in Matroska). A frame that lies the delay
// after the packet anchor starts exactly that much after it.
avTime DecoderFFMPEGAudio::AfterCodecDelay(avTime time, int frameSamples) const {
    const int delay = m_stream != nullptr ? m_stream->codecpar->initial_padding : 0;
    const AVRational unit = m_stream != nullptr ? m_stream->time_base : AVRational{0, 1};
    if (delay > 0 && m_sampleRate > 0 && unit.num > 0 && unit.den > 0 &&
        m_currentTime != AV_NOPTS_VALUE) {
        const avTime delayTime = av_rescale(delay, 1000000, m_sampleRate);
        const avTime tolerance =
            std::min(2 * av_rescale(1000000, unit.num, unit.den), delayTime / 2);
        const avTime exact = Time::SaturatingAdd(m_currentTime, delayTime);
        const avTime off = Time::SaturatingSub(time, exact);
        if (off >= -tolerance && off <= tolerance) {
            return exact;
        }
    }
    return OnFrameGrid(time, false, frameSamples);
}

void DecoderFFMPEGAudio::AppendFrame(const AVFrame* frame) {
    const uint64_t mask = LayoutMask(frame->ch_layout);
    if (frame->format != m_sampleFormat || frame->sample_rate != m_sampleRate ||
        frame->ch_layout.nb_channels != m_channels || (mask != 0 && mask != m_channelLayout)) {
        if (!ChangeFormat(frame)) {
            return;
        }
    }

    const int64_t timestamp =
        frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    if (m_mayReanchor && timestamp != AV_NOPTS_VALUE) {
        m_mayReanchor = false;
        // libavcodec has dropped the samples the demuxer marked for skipping (encoder priming)
        // and moved this time by them; follow it, unless the time is too far off to be that.
        const AVRational base = m_codec->pkt_timebase.num > 0 && m_codec->pkt_timebase.den > 0
                                    ? m_codec->pkt_timebase
                                    : m_codec->time_base;
        const avTime time = av_rescale_q(timestamp, base, kMicrosecondBase);
        const avTime shift = Time::SaturatingSub(time, m_currentTime);
        const avTime beyondSkip = Time::SaturatingSub(shift, m_markedSkip);
        const bool plausible = (shift >= -kSyncTolerance && shift <= kSyncTolerance) ||
                               (beyondSkip >= -kSyncTolerance && beyondSkip <= kSyncTolerance);
        if (m_bytesWritten == 0 && FifoBytes() == 0 && time != AV_NOPTS_VALUE && plausible) {
            // Decoded from the stream's first packet, this frame comes after the codec delay.
            const bool first = m_streamStart != AV_NOPTS_VALUE && m_currentTime <= m_streamStart;
            m_currentTime = first ? OnFrameGrid(time, true, frame->nb_samples)
                                  : AfterCodecDelay(time, frame->nb_samples);
            if (first) {
                m_fullDecodeStart = m_currentTime;
            }
        }
    }

    const int64_t bytes = static_cast<int64_t>(frame->nb_samples) * m_bytesPerSample;
    if (frame->nb_samples < 0 || bytes > frame->linesize[0]) {
        ThrowDecoderError("Memory buffer of decoded audio is too small.");
    }
    const int planes = PlaneCount();
    for (int j = 0; j < planes; ++j) {
        uint8_t* plane = frame->extended_data != nullptr ? frame->extended_data[j] : nullptr;
        if (plane == nullptr) {
            ThrowDecoderError("Memory buffer of decoded audio is too small.");
        }
        if (FIFO_write(m_fifo[j]->Get(), plane, static_cast<int>(bytes)) < 0) {
            YORUNA_THROW(
                Core::MemoryException("Unable to allocate memory", static_cast<int>(bytes)));
        }
    }
}

void DecoderFFMPEGAudio::DecodeIntoFifos(const AVPacket* packet) {
    // Errors of libavcodec are no failures: the packet's remaining audio is lost, what was
    // decoded stays.
    m_adapter->DecodeAudio(m_codec, m_frame.get(), packet,
                           [this](AVFrame* frame) { AppendFrame(frame); });
}

intrusive_ptr<IDataAudio> DecoderFFMPEGAudio::FormBlock() {
    if (m_fifo.empty() || m_channels <= 0 || m_sampleFormat == AV_SAMPLE_FMT_NONE ||
        m_sampleRate <= 0 || m_bytesPerSample <= 0) {
        return nullptr;
    }
    const int planes = PlaneCount();
    for (;;) {
        const int64_t available = FifoBytes();
        int64_t samples = std::min(available / m_bytesPerSample, LargestBlockSamples());
        if (samples <= 0) {
            return nullptr;
        }
        int64_t bytes = samples * m_bytesPerSample;
        const avTime start = OutputPosition();
        const avTime end =
            Time::SaturatingAdd(start, av_rescale(kMicroseconds, samples, m_sampleRate));

        if (end <= m_startPosition) {
            // Wholly before the flush position: counted, not handed out.
            m_bytesWritten = SaturatingAddBytes(m_bytesWritten, bytes);
            DrainFifos(bytes);
            continue;
        }
        if (m_duration != AV_NOPTS_VALUE && end > m_duration) {
            if (m_duration <= start) {
                DrainFifos(bytes);
                continue;
            }
            const int64_t fitting =
                av_rescale(m_sampleRate, Time::SaturatingSub(m_duration, start), kMicroseconds);
            if (fitting == 0) {
                m_bytesWritten = SaturatingAddBytes(m_bytesWritten, m_bytesPerSample);
                DrainFifos(bytes);
                continue;
            }
            samples = std::min(samples, fitting);
            bytes = samples * m_bytesPerSample;
        }

        Conf::SampleInfo info;
        info.Init(SampleFormatYorunaFromFFMPEG(m_sampleFormat), m_sampleRate,
                  ChannelLayoutYorunaFromFFMPEG(m_channelLayout));
        intrusive_ptr<IDataAudio> block =
            DataAudioFF::CreateBySampleCount(info, static_cast<int>(samples));
        AVFrame* target = block ? block->GetAVFrame() : nullptr;
        if (target == nullptr || target->linesize[0] < bytes) {
            ThrowDecoderError("Memory buffer is too small.");
        }
        for (int j = 0; j < planes; ++j) {
            uint8_t* plane = target->extended_data != nullptr ? target->extended_data[j] : nullptr;
            if (plane == nullptr ||
                av_fifo_read(m_fifo[j]->Get(), plane, static_cast<size_t>(bytes)) < 0) {
                ThrowDecoderError("Can't read from FIFO.");
            }
        }
        block->SetTime(start);
        m_bytesWritten = SaturatingAddBytes(m_bytesWritten, bytes);

        if (start < m_startPosition) {
            const avTime lead = m_startPosition - start;
            const avTime duration = block->GetDuration();
            if (duration <= 0 || av_rescale(samples, lead, duration) == samples) {
                continue;
            }
            block->SetStartOffset(lead);
        }
        return block;
    }
}

intrusive_ptr<IDataAudio> DecoderFFMPEGAudio::Decode(
    const intrusive_ptr<const IDataPacket>& packet) {
    DecoderFFMPEG::ReopenDecoderIfNeeded();

    if (!packet) {
        intrusive_ptr<IDataAudio> result = DecodeEndOfStream();
        m_resample->Process(result);
        return result;
    }
    m_drained = false;

    const AVPacket* source = packet->GetAVPacket();
    const avTime time = packet->GetTime();
    const avTime duration = packet->GetDuration();

    if (m_firstPacket) {
        if (time == AV_NOPTS_VALUE) {
            return nullptr;
        }
        m_firstPacket = false;
        m_currentTime = OnFrameGrid(time, false, 0);
        m_bytesWritten = 0;
        m_mayReanchor = true;
        m_markedSkip = 0;
    }
    if (m_mayReanchor && source != nullptr) {
        m_markedSkip = Time::SaturatingAdd(m_markedSkip, SkippedAtStart(*source, m_sampleRate));
    }
    const avTime expected = OutputPosition();

    MakeFifos();
    EmptyFifos();
    PlaneCount();

    avTime gap = 0;
    if (time != AV_NOPTS_VALUE) {
        const avTime difference = Time::SaturatingSub(time, expected);
        if (difference < -kSyncTolerance) {
            VLOG(11) << "Audio Decoder Sync Error: " << static_cast<double>(difference) / 1000000.0
                     << "sec @ position " << static_cast<double>(time) / 1000000.0 << "sec\n";
            m_syncLost = true;
            return nullptr;
        }
        if (difference < 0) {
            if (m_syncLost) {
                return nullptr;
            }
        } else {
            m_syncLost = false;
            if (difference > kLargestGap) {
                return nullptr;
            }
            // Packets whose samples libavcodec discards (marked for skipping) yield nothing:
            // the time they cover before the first frame is no gap.
            const avTime skipping = m_mayReanchor && m_bytesWritten == 0 ? m_markedSkip : 0;
            if (difference > Time::SaturatingAdd(kSyncTolerance, skipping)) {
                gap = difference;
            }
        }
    }

    if (gap > 0) {
        const int64_t gapSamples = av_rescale(gap, m_sampleRate, kMicroseconds);
        if (gapSamples > LargestBlockSamples()) {
            // Too long for one block: the stream's silence fillers close the hole.
            m_currentTime = time;
            m_bytesWritten = 0;
        } else {
            WriteSilence(gapSamples * m_bytesPerSample);
            m_gapBytes = gapSamples * m_bytesPerSample;
        }
    }

    if (source != nullptr && source->size > 0 && source->data != nullptr) {
        av_packet_unref(m_packet.get());
        if (av_packet_ref(m_packet.get(), source) >= 0) {
            // Side data stays with the copy, so libavcodec still sees the skip-samples marks.
            const AVRational base = m_codec->time_base;
            m_packet->pts = global_to_stream(time, base);
            m_packet->dts = m_packet->pts;
            const long long ticks = global_to_stream(duration, base);
            m_packet->duration = ticks != AV_NOPTS_VALUE && ticks > 0 ? ticks : 0;
            m_packet->time_base = base;
            struct Unref {
                AVPacket* packet;
                ~Unref() { av_packet_unref(packet); }
            } unref{m_packet.get()};
            DecodeIntoFifos(m_packet.get());
        }
    }

    if (m_gapBytes > 0 && FifoBytes() > LargestBlockSamples() * m_bytesPerSample) {
        // The silence and the packet's audio do not fit in one block together; keep the audio
        // and leave the hole to the stream's fillers.
        DrainFifos(m_gapBytes);
        m_gapBytes = 0;
        m_currentTime = time;
        m_bytesWritten = 0;
    }

    intrusive_ptr<IDataAudio> block = FormBlock();
    if (!block) {
        return nullptr;
    }
    m_resample->Process(block);
    return block;
}

intrusive_ptr<IDataAudio> DecoderFFMPEGAudio::DecodeEndOfStream() {
    if (m_currentTime == AV_NOPTS_VALUE) {
        m_currentTime = m_startPosition;
        m_bytesWritten = 0;
    } else if (!m_drained) {
        // What a codec with delay still holds belongs before the silence.
        m_drained = true;
        MakeFifos();
        EmptyFifos();
        DecodeIntoFifos(nullptr);
        intrusive_ptr<IDataAudio> rest = FormBlock();
        if (rest) {
            return rest;
        }
    }
    m_drained = true;

    avTime position = OutputPosition();
    if (m_duration == AV_NOPTS_VALUE || position >= m_duration) {
        return nullptr;
    }
    if (position < m_startPosition) {
        m_currentTime = m_startPosition;
        m_bytesWritten = 0;
        position = m_startPosition;
        if (position >= m_duration) {
            return nullptr;
        }
    }
    const avTime remaining = m_duration - position;
    if (remaining > kLargestGap) {
        // An end that far away is a damaged time (a last packet years ahead): years of silence
        // would never end.
        return nullptr;
    }
    const avTime fill = remaining < kWholeRestLimit ? remaining : kSilenceStep;
    const int samples = static_cast<int>(
        std::min(av_rescale(m_sampleRate, fill, kMicroseconds), LargestBlockSamples()));
    if (samples == 0) {
        m_bytesWritten = SaturatingAddBytes(m_bytesWritten, m_bytesPerSample);
        return nullptr;
    }
    Conf::SampleInfo info;
    info.Init(SampleFormatYorunaFromFFMPEG(m_sampleFormat), m_sampleRate,
              ChannelLayoutYorunaFromFFMPEG(m_channelLayout));
    intrusive_ptr<IDataAudio> block = DataAudioFF::CreateBySampleCount(info, samples);
    block->FillSilence();
    block->SetTime(position);
    m_bytesWritten =
        SaturatingAddBytes(m_bytesWritten, static_cast<int64_t>(samples) * m_bytesPerSample);
    return block;
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
