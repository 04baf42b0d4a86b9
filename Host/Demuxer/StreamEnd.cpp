#include "Host/Demuxer/StreamEnd.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>

#include "Host/CoreInt/ByteOrder.h"
#include "Host/CoreInt/TimeMath.h"
#include "Host/Demuxer/FrameWalk.h"
#include "Host/Demuxer/InputSource.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Host {
namespace detail {

namespace {

// Where the tail starts: this long before the stated end, or these many bytes before the end of
// the file when the input has no stated end or cannot seek by time.
const avTime kTailWindow = 5000000;
const int64_t kTailBytes = 4 << 20;
// Packets read from the start to see whether an image stream holds one picture.
const int kCountPackets = 8;
const int kMaxRetries = 64;
// Frames that a walk over a raw audio stream leaves to libavformat at the end.
const int kWalkBack = 8;
// The packets of a stream at the input's end among which its last shown packet is looked for:
// more than any codec reorders.
const size_t kRecentPackets = 32;
// More packets than any codec reorders (h264 at most 16 pictures), and the steps between times
// beyond which a time is a jump.
const size_t kReorderDepth = 16;
// The least of an end's reading that its bytes per second are compared on.
const double kRateSpan = 1000000;
const double kRateBytes = 65536;
const int64_t kJumpSteps = 4;
// The last packets of an audio stream that are decoded to see where its samples end: more than
// any codec holds back before it gives out its first frame (WMA skips two).
const size_t kDecodedPackets = 8;
// Packets read from the start to find the first frames of the streams whose samples are counted
// (CountsSamples).
const int kFirstPackets = 64;
// How far the decoded samples may end after the last packet's end (what a codec gives out at
// its end beyond its packets: WMA one frame of 2048 samples); a later end is no end of this
// stream.
const avTime kMaxDecodedBeyond = 500000;

bool IsMatroskaOrMp4(const AVInputFormat* format) {
    return format != nullptr && (std::strcmp(format->name, "matroska,webm") == 0 ||
                                 std::strcmp(format->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0);
}

// Whether stream `index` of the reader is the same stream as in the input: the second handle
// could list streams that appear while reading in another order.
bool SameStream(const AVFormatContext* reader, const AVFormatContext* input, unsigned index) {
    if (index >= reader->nb_streams) {
        return false;
    }
    const AVStream* a = reader->streams[index];
    const AVStream* b = input->streams[index];
    return a->id == b->id && a->codecpar->codec_type == b->codecpar->codec_type &&
           a->codecpar->codec_id == b->codecpar->codec_id &&
           av_cmp_q(a->time_base, b->time_base) == 0;
}

}  // namespace

// The second handle on the input, with the interrupt that enforces its read budget.
class TailReader {
  public:
    // `budget`: the input bytes it may read, seeks included (a generic seek reads its way).
    // `input`: the first handle, whose learned stream parameters this one may take over.
    TailReader(const std::string& path, const InputSource* source, const AVFormatContext* input,
               int64_t budget)
        : m_path(path),
          m_source(source),
          m_input(input),
          m_format(input->iformat),
          m_budget(budget),
          m_statesAudioEnd(StatesAudioEnd(m_format)),
          m_statesSamples(std::strcmp(m_format->name, "ogg") == 0 ||
                          std::strcmp(m_format->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0) {}

    bool Open() { return OpenHandle() && Learn(); }

    // Opens the handle without learning its streams' parameters (see Learn).
    bool OpenHandle() {
        // The budget counts what every handle read.
        if (m_context && m_context->pb != nullptr) {
            m_spent += m_context->pb->bytes_read;
        }
        m_context.reset();
        m_reader.reset();
        AVFormatContext* context = NewFormatContext(m_source, m_reader);
        if (context == nullptr) {
            return false;
        }
        context->interrupt_callback.callback = &TailReader::Interrupt;
        context->interrupt_callback.opaque = this;
        m_opening = context;
        // libavformat frees the context itself when opening fails.
        const int ret = avformat_open_input(&context, m_path.c_str(), m_format, nullptr);
        m_opening = nullptr;
        if (ret < 0) {
            return false;
        }
        m_context.reset(context);
        return true;
    }

    // Learns the opened handle's stream parameters: takes them over from the first handle
    // (TakeOverStreams), which must have been probed by then, else probes the input again.
    bool Learn() { return TakeOverStreams() || Probe(); }

    // Whether Learn may take over the first handle's parameters; else it needs nothing of the
    // first handle.
    bool MayTakeOver() const { return IsMatroskaOrMp4(m_format); }

    // The stream parameters that libavformat learns here give packets their durations and the
    // times between those that carry one (several AAC frames in one PES packet).
    bool Probe() { return avformat_find_stream_info(m_context.get(), nullptr) >= 0; }

    // Makes every read of the handle fail from now on (from any thread).
    void Stop() { m_stopped.store(true); }

    AVFormatContext* Context() const { return m_context.get(); }

    // Reads packets up to the end of the input (or `maxPackets`, when it is not negative) and
    // notes each stream's latest ones; true when the end of the input was reached.
    bool ReadToEnd(int maxPackets) {
        Proc::SafeAVPacket packet(av_packet_alloc());
        if (!packet) {
            return false;
        }
        int retries = 0;
        for (int read = 0; maxPackets < 0 || read < maxPackets;) {
            const int ret = av_read_frame(m_context.get(), packet.get());
            if (ret == AVERROR(EAGAIN) && ++retries < kMaxRetries) {
                continue;
            }
            if (ret < 0) {
                // As for the streams' own reading, any failure ends the input.
                return !m_exhausted;
            }
            Note(*packet);
            av_packet_unref(packet.get());
            ++read;
        }
        return false;
    }

    // Forgets what was noted (before the tail is read again from elsewhere).
    void Forget() {
        m_seen.clear();
        m_lastTime = AV_NOPTS_VALUE;
        m_offset = 0;
        m_restarted = false;
        m_firstTime = AV_NOPTS_VALUE;
        m_firstPos = -1;
        m_greatestTime = AV_NOPTS_VALUE;
    }

    // Of the stream's last kRecentPackets packets in the input's order (the one shown last is
    // among them, whatever the codec's reordering), the last shown one and the one before it;
    // see Settle.
    struct Seen {
        int64_t last = AV_NOPTS_VALUE;  // the greatest time
        int64_t lastDuration = 0;
        int64_t previous = AV_NOPTS_VALUE;  // the greatest time below `last`
        int64_t lastPadding = 0;            // samples the last packet marks for discarding
        int64_t firstPos = -1;              // of the first packet read
        int64_t firstTime = AV_NOPTS_VALUE;
        int64_t lead = AV_NOPTS_VALUE;  // the smallest pts - dts > 0 of the packets
        int packets = 0;
        avTime nextTime = AV_NOPTS_VALUE;  // where the next packet is expected, microseconds
        // Audio whose end its decoded samples tell (DecodedEnd): its last packets in the input's
        // order. `decode` is -1 before the first packet, then whether they are kept.
        int decode = -1;
        std::deque<Proc::SafeAVPacket> kept;

        struct Recent {
            int64_t time;
            int64_t duration;
            int64_t padding;
        };
        std::deque<Recent> recent;
    };
    const std::deque<Seen>& GetSeen() const { return m_seen; }
    // Whether the times started again or jumped in what was read (IsDiscontinuity), or, where
    // the read began after the input's start, the input holds more than twice or less than half
    // the bytes per second of its end: times that start again or jump before what was read.
    bool Restarted(const AVFormatContext* input) const {
        if (m_restarted) {
            return true;
        }
        const int64_t size = m_context && m_context->pb ? avio_size(m_context->pb) : -1;
        const avTime start = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
        if (m_firstTime == AV_NOPTS_VALUE || m_firstPos <= 0 || size <= m_firstPos) {
            return false;
        }
        const double tailSpan = static_cast<double>(m_greatestTime - m_firstTime);
        const double wholeSpan = static_cast<double>(m_greatestTime - start);
        const double tailBytes = static_cast<double>(size - m_firstPos);
        if (tailSpan < kRateSpan || tailBytes < kRateBytes || wholeSpan <= 0) {
            return false;
        }
        const double ratio = (static_cast<double>(size) / wholeSpan) / (tailBytes / tailSpan);
        return ratio > 2.0 || ratio < 0.5;
    }
    // Whether stream `index` is audio whose time unit is longer than a sample (the milliseconds
    // of ASF, FLV, RealMedia and Matroska) in a container whose packets do not state its samples
    // (Ogg's granules and MP4's durations do): its packets' rounded times place its end only to
    // the unit, off the samples that FFmpeg decodes, so DecodedEnd counts them from the first
    // frame of the full decode (ReadFirstFrames).
    bool CountsSamples(unsigned index) const {
        if (m_statesSamples || index >= m_context->nb_streams) {
            return false;
        }
        const AVStream* st = m_context->streams[index];
        const AVCodecParameters* par = st->codecpar;
        return par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0 &&
               st->time_base.num > 0 && st->time_base.den > 0 &&
               int64_t(st->time_base.num) * par->sample_rate > st->time_base.den;
    }

    bool CountsSamples() const {
        for (unsigned i = 0; i < m_context->nb_streams; ++i) {
            if (CountsSamples(i)) {
                return true;
            }
        }
        return false;
    }

    // Reads the first packets of the input, where the handle stands after it opened, and notes
    // for every stream that CountsSamples the first frame that its full decode gives out, which
    // is where the stream's decoder places its first sample. Moves the handle.
    void ReadFirstFrames() {
        std::vector<std::deque<Proc::SafeAVPacket>> first;
        Proc::SafeAVPacket packet(av_packet_alloc());
        if (!packet) {
            return;
        }
        // Until every such stream has its packets (a video's packets are most of the bytes).
        unsigned pending = 0;
        for (unsigned i = 0; i < m_context->nb_streams; ++i) {
            pending += CountsSamples(i) ? 1 : 0;
        }
        for (int read = 0; read < kFirstPackets && pending > 0; ++read) {
            if (av_read_frame(m_context.get(), packet.get()) < 0) {
                break;
            }
            const unsigned index = static_cast<unsigned>(packet->stream_index);
            if (index >= first.size()) {
                first.resize(index + 1);
            }
            if (CountsSamples(index) && first[index].size() < kDecodedPackets) {
                Proc::SafeAVPacket copy(av_packet_alloc());
                if (copy && av_packet_ref(copy.get(), packet.get()) >= 0) {
                    first[index].push_back(std::move(copy));
                }
                pending -= first[index].size() == kDecodedPackets ? 1 : 0;
            }
            av_packet_unref(packet.get());
        }
        m_firstFrames.assign(first.size(), FirstFrame());
        for (unsigned i = 0; i < first.size(); ++i) {
            int rate = 0;
            // The first frame with a time and the one after it.
            const std::vector<Frame> frames = Decode(i, first[i], rate, 2);
            for (size_t k = 0; k < frames.size(); ++k) {
                if (frames[k].pts != AV_NOPTS_VALUE) {
                    FirstFrame& frame = m_firstFrames[i];
                    frame.pts = frames[k].pts;
                    frame.samples = frames[k].samples;
                    frame.next = k + 1 < frames.size() ? frames[k + 1].samples : 0;
                    frame.rate = rate;
                    break;
                }
            }
        }
    }

    // Where the samples of stream `index`'s kept packets end, in microseconds as libavformat
    // numbers them, decoded on a decoder of their own: a codec may give out less than a packet
    // states (ALAC's short last frame in CAF, whose packets state no duration) or more (WMA's
    // frame held back at the start and given out at the end). Where the stream CountsSamples,
    // the samples are counted from the full decode's first frame, as the stream's decoder lays
    // them out without a gap (`exact`): the first of the decoded frames whose time lies, within
    // the rounding, a whole number of frames (of the size of the full decode's second one) after
    // that first frame is that many frames after it, and the frames after it follow one another.
    // Where none does (a hole, frames of other sizes), the last frame's time and the samples
    // from it on. AV_NOPTS_VALUE when nothing decoded with a time.
    int64_t DecodedEnd(unsigned index, bool& exact) const {
        exact = false;
        if (index >= m_seen.size() || m_seen[index].kept.empty() ||
            index >= m_context->nb_streams) {
            return AV_NOPTS_VALUE;
        }
        const AVStream* st = m_context->streams[index];
        int rate = 0;
        const std::vector<Frame> frames = Decode(index, m_seen[index].kept, rate);
        // The last frame with a time, and the samples from it on.
        size_t last = frames.size();
        for (size_t k = frames.size(); k-- > 0;) {
            if (frames[k].pts != AV_NOPTS_VALUE) {
                last = k;
                break;
            }
        }
        if (last == frames.size() || rate <= 0) {
            return AV_NOPTS_VALUE;
        }
        int64_t samples = 0;
        for (size_t k = last; k < frames.size(); ++k) {
            samples += frames[k].samples;
        }
        const int64_t lastTime = av_rescale_q(frames[last].pts, st->time_base, AV_TIME_BASE_Q);
        const int64_t end = Time::SaturatingAdd(lastTime, av_rescale(samples, AV_TIME_BASE, rate));
        const FirstFrame first = index < m_firstFrames.size() ? m_firstFrames[index] : FirstFrame();
        const int64_t grid = first.next;
        if (!CountsSamples(index) || first.pts == AV_NOPTS_VALUE || first.rate != rate ||
            grid <= 0 || first.samples <= 0) {
            return end;
        }
        const int64_t firstTime = av_rescale_q(first.pts, st->time_base, AV_TIME_BASE_Q);
        // Both times are rounded to the unit.
        const int64_t rounding = av_rescale_q(2, st->time_base, AV_TIME_BASE_Q);
        const int64_t tolerance = std::min(av_rescale(rounding, rate, AV_TIME_BASE) + 1, grid / 4);
        int64_t after = 0;  // samples from the full decode's first frame to the one taken
        for (size_t k = 0; k < frames.size(); ++k) {
            if (frames[k].pts == AV_NOPTS_VALUE) {
                continue;
            }
            const int64_t time = av_rescale_q(frames[k].pts, st->time_base, AV_TIME_BASE_Q);
            const int64_t span = Time::SaturatingSub(time, firstTime);
            if (span < 0 || span >= INT64_MAX / rate) {
                return end;
            }
            if (span == 0) {
                // The full decode's first frame.
                after = 0;
            } else {
                const int64_t later = av_rescale(span, rate, AV_TIME_BASE) - first.samples;
                const int64_t whole = later < 0 ? 0 : (later + grid / 2) / grid;
                if (std::abs(later - whole * grid) > tolerance) {
                    continue;
                }
                after = first.samples + whole * grid;
            }
            for (size_t j = k; j < frames.size(); ++j) {
                after += frames[j].samples;
            }
            exact = true;
            return Time::SaturatingAdd(firstTime, av_rescale(after, AV_TIME_BASE, rate));
        }
        return end;
    }

    int PacketsNoted() const {
        int count = 0;
        for (const Seen& seen : m_seen) {
            count += seen.packets;
        }
        return count;
    }

  private:
    struct Frame {
        int64_t pts;  // in the stream's time base; AV_NOPTS_VALUE: none
        int samples;
    };
    // The first frame of a stream's full decode (ReadFirstFrames) and the samples of the frame
    // after it, the stream's frame size where it has one.
    struct FirstFrame {
        int64_t pts = AV_NOPTS_VALUE;
        int samples = 0;
        int next = 0;
        int rate = 0;
    };

    // The frames that `packets` of stream `index` decode to on a decoder of their own, drained at
    // the end, or (`timed` > 0) the first frames up to the `timed`-th with a time; `rate`: their
    // sample rate. A packet the codec fails is left out, as the streams' decoders leave it out.
    std::vector<Frame> Decode(unsigned index, const std::deque<Proc::SafeAVPacket>& packets,
                              int& rate, int timed = 0) const {
        std::vector<Frame> frames;
        if (packets.empty() || index >= m_context->nb_streams) {
            return frames;
        }
        const AVStream* st = m_context->streams[index];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        Proc::SafeAVCodecContext decoder(codec != nullptr ? avcodec_alloc_context3(codec)
                                                          : nullptr);
        Proc::SafeAVFrame frame(av_frame_alloc());
        if (!decoder || !frame || avcodec_parameters_to_context(decoder.get(), st->codecpar) < 0) {
            return frames;
        }
        decoder->pkt_timebase = st->time_base;
        decoder->thread_count = 1;
        if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
            return frames;
        }
        const auto receive = [&]() {
            while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
                if (frame->sample_rate > 0) {
                    rate = frame->sample_rate;
                }
                frames.push_back(Frame{frame->pts, std::max(frame->nb_samples, 0)});
                av_frame_unref(frame.get());
            }
        };
        const auto enough = [&]() {
            return timed > 0 && std::count_if(frames.begin(), frames.end(), [](const Frame& frame) {
                                    return frame.pts != AV_NOPTS_VALUE;
                                }) >= timed;
        };
        for (const Proc::SafeAVPacket& packet : packets) {
            if (enough()) {
                return frames;
            }
            avcodec_send_packet(decoder.get(), packet.get());
            receive();
        }
        avcodec_send_packet(decoder.get(), nullptr);
        receive();
        return frames;
    }

    // Where the container states its streams in its header and times every packet itself
    // (Matroska, MP4), and this handle found the same streams, it takes over what the first
    // handle learned of them instead of probing the input again: that probe decodes the first
    // pictures once more, single-threaded, which is most of the fixed cost of opening such a
    // file. libavformat hands the parameters to its parsers at the first read, as it does after a
    // probe. Raw streams (ADTS) keep the probe: their packets' times come from what it reads.
    // True when taken over.
    bool TakeOverStreams() {
        AVFormatContext* context = m_context.get();
        if (!MayTakeOver() || (context->ctx_flags & AVFMTCTX_NOHEADER) != 0 ||
            (m_input->ctx_flags & AVFMTCTX_NOHEADER) != 0 ||
            context->nb_streams != m_input->nb_streams) {
            return false;
        }
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            if (!SameStream(context, m_input, i)) {
                return false;
            }
        }
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            AVStream* st = context->streams[i];
            const AVStream* learned = m_input->streams[i];
            if (avcodec_parameters_copy(st->codecpar, learned->codecpar) < 0) {
                // Half taken over: the probe learns them all again.
                return false;
            }
            st->avg_frame_rate = learned->avg_frame_rate;
            st->r_frame_rate = learned->r_frame_rate;
        }
        return true;
    }

    // The encoder padding at the end of a packet (LAME's end padding, Matroska's DiscardPadding,
    // Ogg's last granule) that libavcodec drops: the stream ends before it.
    static int64_t DiscardPadding(const AVPacket& packet) {
        size_t size = 0;
        const uint8_t* data = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
        return data != nullptr && size >= 8 ? Bytes::ReadLE32(data + 4) : 0;
    }

    static int Interrupt(void* opaque) {
        TailReader* self = static_cast<TailReader*>(opaque);
        const AVFormatContext* context = self->m_context ? self->m_context.get() : self->m_opening;
        if (context != nullptr && context->pb != nullptr &&
            self->m_spent + context->pb->bytes_read > self->m_budget) {
            self->m_exhausted = true;
        }
        return self->m_exhausted || self->m_stopped.load() ? 1 : 0;
    }

    void Note(const AVPacket& packet) {
        if (packet.stream_index < 0) {
            return;
        }
        const size_t index = static_cast<size_t>(packet.stream_index);
        if (index >= m_seen.size()) {
            m_seen.resize(index + 1);
        }
        Seen& seen = m_seen[index];
        NoteDiscontinuity(packet, seen);
        if (packet.pts != AV_NOPTS_VALUE && packet.dts != AV_NOPTS_VALUE &&
            packet.pts > packet.dts &&
            (seen.lead == AV_NOPTS_VALUE || packet.pts - packet.dts < seen.lead)) {
            seen.lead = packet.pts - packet.dts;
        }
        // Formats that give decode times only (AVI) have their presentation order there. A
        // packet without a presentation time among packets with both (MPEG-PS leaves it out of
        // some) is shown no earlier than the smallest lead of presentation over decode: at the
        // end of a stream with B-frames the last picture follows the one before it by a frame.
        const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts
                             : packet.dts != AV_NOPTS_VALUE && seen.lead != AV_NOPTS_VALUE
                                 ? Time::SaturatingAdd(packet.dts, seen.lead)
                                 : packet.dts;
        if (seen.packets++ == 0) {
            seen.firstPos = packet.pos;
            seen.firstTime = time;
        }
        if (time == AV_NOPTS_VALUE) {
            return;
        }
        Keep(packet, seen);
        seen.recent.push_back(
            {time, std::max<int64_t>(packet.duration, 0), DiscardPadding(packet)});
        if (seen.recent.size() > kRecentPackets) {
            seen.recent.pop_front();
        }
        Settle(seen);
    }

    // Keeps the packet for DecodedEnd where the stream is audio whose decoded samples may end
    // elsewhere than its packets state: packets without a duration of their own, a codec that
    // holds frames back (which may give out more than a container's stated end), or times too
    // coarse for its samples (CountsSamples). Ogg's last packet and MP4's edit list state where
    // the samples end.
    void Keep(const AVPacket& packet, Seen& seen) {
        if (seen.decode < 0) {
            const unsigned index = static_cast<unsigned>(packet.stream_index);
            const AVCodecParameters* par =
                index < m_context->nb_streams ? m_context->streams[index]->codecpar : nullptr;
            const AVCodec* codec =
                par != nullptr && par->codec_type == AVMEDIA_TYPE_AUDIO && !m_statesSamples
                    ? avcodec_find_decoder(par->codec_id)
                    : nullptr;
            const bool delays = codec != nullptr && (codec->capabilities & AV_CODEC_CAP_DELAY) != 0;
            seen.decode =
                delays || (codec != nullptr &&
                           ((!m_statesAudioEnd && packet.duration <= 0) || CountsSamples(index)))
                    ? 1
                    : 0;
        }
        if (seen.decode == 0) {
            return;
        }
        Proc::SafeAVPacket copy(av_packet_alloc());
        if (!copy || av_packet_ref(copy.get(), &packet) < 0) {
            return;
        }
        seen.kept.push_back(std::move(copy));
        if (seen.kept.size() > kDecodedPackets) {
            seen.kept.pop_front();
        }
    }

    void NoteDiscontinuity(const AVPacket& packet, Seen& seen) {
        if ((m_format == nullptr || (m_format->flags & AVFMT_TS_DISCONT) == 0) ||
            static_cast<unsigned>(packet.stream_index) >= m_context->nb_streams) {
            return;
        }
        const AVStream* st = m_context->streams[packet.stream_index];
        const AVMediaType type = st->codecpar->codec_type;
        const int64_t raw = packet.dts;
        if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) || raw == AV_NOPTS_VALUE) {
            return;
        }
        avTime time = av_rescale_q(raw, st->time_base, AVRational{1, 1000000});
        if (time == AV_NOPTS_VALUE) {
            return;
        }
        if (m_firstTime == AV_NOPTS_VALUE && packet.pos >= 0) {
            m_firstTime = time;
            m_firstPos = packet.pos;
        }
        if (m_greatestTime == AV_NOPTS_VALUE || time > m_greatestTime) {
            m_greatestTime = time;
        }
        time = Time::SaturatingAdd(time, m_offset);
        if (m_lastTime != AV_NOPTS_VALUE) {
            const avTime delta = Time::SaturatingSub(time, m_lastTime);
            if (IsDiscontinuity(delta, time, seen.nextTime)) {
                m_restarted = true;
                m_offset = Time::SaturatingSub(m_offset, delta);
                time = m_lastTime;
            }
        }
        m_lastTime = time;
        const avTime duration = packet.duration > 0 ? av_rescale_q(packet.duration, st->time_base,
                                                                   AVRational{1, 1000000})
                                                    : 0;
        seen.nextTime =
            duration != AV_NOPTS_VALUE ? Time::SaturatingAdd(time, duration) : AV_NOPTS_VALUE;
    }

    // Finds the last shown packet among the recent ones. A time far ahead of all others (more
    // than kJumpSteps steps), after which the input went on with times back among theirs for
    // more packets than any codec reorders, is a damaged time, not the end.
    static void Settle(Seen& seen) {
        const std::deque<Seen::Recent>& recent = seen.recent;
        std::vector<size_t> order(recent.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(),
                  [&recent](size_t a, size_t b) { return recent[a].time > recent[b].time; });
        std::vector<int64_t> steps;
        for (size_t k = 0; k + 1 < order.size(); ++k) {
            const int64_t step =
                Time::SaturatingSub(recent[order[k]].time, recent[order[k + 1]].time);
            if (step > 0) {
                steps.push_back(step);
            }
        }
        int64_t step = 0;
        if (!steps.empty()) {
            std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
            step = steps[steps.size() / 2];
        }
        size_t top = 0;
        while (top + 1 < order.size() && step > 0 &&
               Time::SaturatingSub(recent[order[top]].time, recent[order[top + 1]].time) >
                   kJumpSteps * step &&
               recent.size() - 1 - order[top] >= kReorderDepth) {
            ++top;
        }
        seen.last = AV_NOPTS_VALUE;
        seen.previous = AV_NOPTS_VALUE;
        if (top < order.size()) {
            const Seen::Recent& last = recent[order[top]];
            seen.last = last.time;
            seen.lastDuration = last.duration;
            seen.lastPadding = last.padding;
            for (size_t k = top + 1; k < order.size(); ++k) {
                if (recent[order[k]].time < last.time) {
                    seen.previous = recent[order[k]].time;
                    break;
                }
            }
        }
    }

    const std::string m_path;
    const InputSource* const m_source;
    const AVFormatContext* const m_input;
    const AVInputFormat* const m_format;
    const int64_t m_budget;
    // What decides whether audio streams keep their last packets for DecodedEnd.
    const bool m_statesAudioEnd;
    const bool m_statesSamples;
    Proc::SafeAVIOContext m_reader;  // of m_source; freed after m_context, which reads with it
    Proc::SafeAVFormatContext m_context;
    const AVFormatContext* m_opening = nullptr;
    int64_t m_spent = 0;  // bytes read by earlier handles
    bool m_exhausted = false;
    std::atomic<bool> m_stopped{false};
    std::deque<Seen> m_seen;
    std::vector<FirstFrame> m_firstFrames;  // by stream, from ReadFirstFrames
    // NoteDiscontinuity: the last video or audio time and the offset that made it continuous.
    avTime m_lastTime = AV_NOPTS_VALUE;
    avTime m_offset = 0;
    bool m_restarted = false;
    // The first video or audio decode time read, its byte position, and the greatest such time.
    avTime m_firstTime = AV_NOPTS_VALUE;
    int64_t m_firstPos = -1;
    avTime m_greatestTime = AV_NOPTS_VALUE;
};

namespace {

// The stated end of the input in AV_TIME_BASE units as libavformat numbers it, or
// AV_NOPTS_VALUE.
int64_t StatedInputEnd(const AVFormatContext* input) {
    int64_t end = AV_NOPTS_VALUE;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) {
            continue;
        }
        const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        const int64_t stop =
            av_rescale_q(Time::SaturatingAdd(start, st->duration), st->time_base, AV_TIME_BASE_Q);
        if (stop != AV_NOPTS_VALUE) {
            end = end == AV_NOPTS_VALUE ? stop : std::max(end, stop);
        }
    }
    if (end == AV_NOPTS_VALUE && input->duration != AV_NOPTS_VALUE && input->duration > 0) {
        const int64_t start = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
        end = Time::SaturatingAdd(start, input->duration);
    }
    return end;
}

// Positions the reader by bytes before the end of the file, else (a fresh handle) at the start.
bool SeekBytesBeforeEnd(TailReader& reader) {
    AVFormatContext* context = reader.Context();
    const int64_t size = context->pb != nullptr ? avio_size(context->pb) : -1;
    if ((context->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0 && size > kTailBytes &&
        av_seek_frame(context, -1, size - kTailBytes, AVSEEK_FLAG_BYTE) >= 0) {
        return true;
    }
    // A failed seek may have moved the handle: start again from the beginning.
    return reader.Open();
}

// Reads the tail of a raw audio stream from a frame that a walk over its headers found near the
// end (FrameWalk.h), through an index entry at that frame's time, so that libavformat reads from
// there with the times it would have given the frames from the start. True when the tail was read
// and its first packet is that frame; otherwise the reader starts again on a fresh handle.
bool ReadTailAfterFrameWalk(TailReader& reader) {
    const FramePosition frame = FindFrameNearEnd(reader.Context(), kWalkBack);
    if (frame.stream < 0) {
        // Not such a stream: the reading from the stated end seeks the handle where it needs it.
        return false;
    }
    AVFormatContext* context = reader.Context();
    reader.Forget();
    if (av_add_index_entry(context->streams[frame.stream], frame.pos, frame.pts, 0, 0,
                           AVINDEX_KEYFRAME) >= 0 &&
        av_seek_frame(context, frame.stream, frame.pts, AVSEEK_FLAG_BACKWARD) >= 0 &&
        reader.ReadToEnd(-1)) {
        const auto& seen = reader.GetSeen();
        const size_t index = static_cast<size_t>(frame.stream);
        if (index < seen.size() && seen[index].firstPos == frame.pos &&
            seen[index].firstTime == frame.pts) {
            return true;
        }
    }
    // The index entry must not mislead the reading from the stated end: a fresh handle.
    reader.Forget();
    reader.Open();
    return false;
}

// Positions the reader near the end: by time before the stated end, else as
// SeekBytesBeforeEnd.
bool SeekNearEnd(TailReader& reader, const AVFormatContext* input) {
    const int64_t end = StatedInputEnd(input);
    if (end != AV_NOPTS_VALUE) {
        const int64_t target = Time::SaturatingSub(end, kTailWindow);
        if (av_seek_frame(reader.Context(), -1, target, AVSEEK_FLAG_BACKWARD) >= 0 ||
            av_seek_frame(reader.Context(), -1, target, 0) >= 0) {
            return true;
        }
    }
    return SeekBytesBeforeEnd(reader);
}

// A time of the second handle, moved by whole wrap periods to where the input numbers it: a
// handle that starts reading near the end has its own idea of where timestamps wrapped.
int64_t Unwrap(int64_t time, const AVStream* st) {
    if (st->pts_wrap_bits <= 0 || st->pts_wrap_bits >= 63 || st->start_time == AV_NOPTS_VALUE) {
        return time;
    }
    const int64_t period = int64_t(1) << st->pts_wrap_bits;
    int64_t best = time;
    bool found = time >= st->start_time;
    for (const int64_t candidate : {time - period, time + period}) {
        if (candidate >= st->start_time && (!found || candidate < best)) {
            best = candidate;
            found = true;
        }
    }
    return best;
}

// Ogg pages: "OggS", version 0, the header type (0x02: the first page of a logical stream), the
// granule, the serial number at byte 14, the segment count at byte 26 and the segment sizes.
const int kOggHeader = 27;
const int kOggBeginsStream = 0x02;
const int kOggLook = 64 << 10;  // bytes read at the start and at the end

// The size of the Ogg page at `data` (header and body), 0 when none starts there or it does not
// fit in `size` bytes.
size_t OggPageSize(const uint8_t* data, size_t size) {
    if (size < kOggHeader || std::memcmp(data, "OggS", 4) != 0 || data[4] != 0) {
        return 0;
    }
    const size_t segments = data[26];
    if (size < kOggHeader + segments) {
        return 0;
    }
    size_t page = kOggHeader + segments;
    for (size_t i = 0; i < segments; ++i) {
        page += data[kOggHeader + i];
    }
    return page <= size ? page : 0;
}

// Reads up to `size` bytes at `offset`; the bytes read.
size_t ReadAt(AVIOContext* pb, int64_t offset, uint8_t* data, size_t size) {
    if (avio_seek(pb, offset, SEEK_SET) < 0) {
        return 0;
    }
    const int read = avio_read(pb, data, static_cast<int>(size));
    return read > 0 ? static_cast<size_t>(read) : 0;
}

// Whether the Ogg input of `pb` is chained: its last page belongs to none of the logical streams
// that begin it (all of which start with their first pages, one after another).
bool IsChainedOgg(AVIOContext* pb) {
    const int64_t size = avio_size(pb);
    if (size <= 0) {
        return false;
    }
    std::vector<uint8_t> data(kOggLook);
    const size_t head = ReadAt(pb, 0, data.data(), data.size());
    std::vector<uint32_t> serials;
    for (size_t at = 0; at < head;) {
        const size_t page = OggPageSize(data.data() + at, head - at);
        if (page == 0 || (data[at + 5] & kOggBeginsStream) == 0) {
            break;
        }
        serials.push_back(Bytes::ReadLE32(data.data() + at + 14));
        at += page;
    }
    const int64_t from = std::max<int64_t>(size - kOggLook, 0);
    const size_t tail = ReadAt(pb, from, data.data(), data.size());
    if (serials.empty() || tail < kOggHeader) {
        return false;
    }
    // The last page that fits before the end of the input.
    for (size_t at = tail - kOggHeader + 1; at-- > 0;) {
        if (OggPageSize(data.data() + at, tail - at) != 0) {
            const uint32_t serial = Bytes::ReadLE32(data.data() + at + 14);
            return std::find(serials.begin(), serials.end(), serial) == serials.end();
        }
    }
    return false;
}

// The tails of the input's streams, read through `reader`, whose handle is open and has learned
// its streams' parameters.
std::vector<StreamTail> ReadTails(TailReader& reader, const AVFormatContext* input,
                                  const std::vector<bool>& countPictures) {
    std::vector<StreamTail> tails(input->nb_streams);
    if (std::strcmp(input->iformat->name, "ogg") == 0 && reader.Context()->pb != nullptr) {
        if (IsChainedOgg(reader.Context()->pb)) {
            for (StreamTail& tail : tails) {
                tail.chained = true;
            }
            return tails;
        }
        // The look moved the handle under its demuxer.
        if (!reader.Open()) {
            return tails;
        }
    }
    bool complete = false;
    if (std::find(countPictures.begin(), countPictures.end(), true) != countPictures.end()) {
        complete = reader.ReadToEnd(kCountPackets);
        for (unsigned i = 0; i < tails.size() && i < countPictures.size(); ++i) {
            const auto& seen = reader.GetSeen();
            tails[i].singlePicture = countPictures[i] && complete && i < seen.size() &&
                                     seen[i].packets == 1 && SameStream(reader.Context(), input, i);
        }
    }
    // Without timestamps there is no last packet to find.
    if (!complete && (input->iformat->flags & AVFMT_NOTIMESTAMPS) == 0) {
        if (reader.CountsSamples()) {
            // From the input's first packet: the count of pictures read some already.
            if (reader.PacketsNoted() > 0 && !reader.Open()) {
                return tails;
            }
            reader.ReadFirstFrames();
        }
        reader.Forget();
        complete = ReadTailAfterFrameWalk(reader);
        if (!complete && reader.Context() != nullptr) {
            complete = SeekNearEnd(reader, input) && reader.ReadToEnd(-1);
            if (complete && reader.PacketsNoted() < static_cast<int>(kRecentPackets)) {
                // The seek by time landed too near the end to see the last packets in the order
                // they are shown (a damaged time far ahead makes the stated end too late).
                reader.Forget();
                complete = SeekBytesBeforeEnd(reader) && reader.ReadToEnd(-1);
            }
        }
    }
    if (!complete) {
        return tails;
    }
    if ((input->iformat->flags & AVFMT_TS_DISCONT) != 0 && reader.Restarted(input)) {
        for (StreamTail& tail : tails) {
            tail.restarted = true;
        }
        return tails;
    }
    const auto& seen = reader.GetSeen();
    for (unsigned i = 0; i < tails.size() && i < seen.size(); ++i) {
        if (seen[i].last == AV_NOPTS_VALUE || !SameStream(reader.Context(), input, i)) {
            continue;
        }
        const AVStream* st = input->streams[i];
        const int64_t last = Unwrap(seen[i].last, st);
        tails[i].lastPts = last;
        tails[i].lastDuration = seen[i].lastDuration;
        // Ogg gives a last packet its duration from the granule position: the padding is out.
        const bool trimmed = std::strcmp(input->iformat->name, "ogg") == 0;
        const int rate = st->codecpar->sample_rate;
        if (!trimmed && seen[i].lastPadding > 0 && rate > 0) {
            tails[i].endPadding =
                av_rescale_q(seen[i].lastPadding, AVRational{1, rate}, AVRational{1, 1000000});
        }
        if (tails[i].lastDuration <= 0 && seen[i].previous != AV_NOPTS_VALUE) {
            tails[i].lastDuration =
                std::max<int64_t>(Time::SaturatingSub(seen[i].last, seen[i].previous), 0);
        }
        // Only an end after the last packet's start and not far after its end is this stream's.
        bool exact = false;
        const int64_t decoded = reader.DecodedEnd(i, exact);
        const int64_t lastStart = av_rescale_q(seen[i].last, st->time_base, AV_TIME_BASE_Q);
        const int64_t lastEnd =
            av_rescale_q(Time::SaturatingAdd(seen[i].last, tails[i].lastDuration), st->time_base,
                         AV_TIME_BASE_Q);
        if (decoded != AV_NOPTS_VALUE && decoded > lastStart &&
            decoded <= Time::SaturatingAdd(lastEnd, kMaxDecodedBeyond)) {
            const int64_t unwrapped = av_rescale_q(Time::SaturatingSub(last, seen[i].last),
                                                   st->time_base, AV_TIME_BASE_Q);
            tails[i].decodedEnd = Time::SaturatingAdd(decoded, unwrapped);
            tails[i].decodedExact = exact;
        }
    }
    return tails;
}

}  // namespace

bool StatesAudioEnd(const AVInputFormat* format) {
    return IsMatroskaOrMp4(format);
}

StreamTailReading::StreamTailReading(const std::string& path, const InputSource* source,
                                     const AVFormatContext* input, int64_t budget)
    : m_input(input) {
    // A pipe cannot be read twice.
    if (budget <= 0 || input->pb == nullptr || (input->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0) {
        return;
    }
    m_reader.reset(new TailReader(path, source, input, budget));
    try {
        m_thread = std::thread(&StreamTailReading::Begin, this);
    } catch (const std::system_error&) {
        // No thread to be had: the caller's thread begins.
        Begin();
    }
}

StreamTailReading::~StreamTailReading() {
    if (m_thread.joinable()) {
        m_reader->Stop();
        m_thread.join();
    }
}

void StreamTailReading::Begin() {
    try {
        m_opened = m_reader->OpenHandle() && (m_reader->MayTakeOver() || m_reader->Probe());
    } catch (...) {
        m_failure = std::current_exception();
    }
}

std::vector<StreamTail> StreamTailReading::Finish(const std::vector<bool>& countPictures) {
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
    std::vector<StreamTail> tails(m_input->nb_streams);
    if (!m_reader || !m_opened) {
        return tails;
    }
    if (m_reader->MayTakeOver() && !m_reader->Learn()) {
        return tails;
    }
    tails = ReadTails(*m_reader, m_input, countPictures);
    // The second handle's memory goes before the caller carries on.
    m_reader.reset();
    return tails;
}

bool IsDiscontinuity(avTime delta, avTime time, avTime expected) {
    const avTime kFar = 10000000;
    // The ffmpeg command takes 0.1 s, but right after a seek MPEG-PS guesses decode times up to
    // 0.12 s before the expected one (a B picture's before its key picture's).
    const avTime kBehind = 500000;
    return delta < -kFar || delta > kFar ||
           (expected != AV_NOPTS_VALUE && Time::SaturatingAdd(time, kBehind) < expected);
}

avTime ChooseStreamEnd(avTime stated, avTime lastStart, avTime lastEnd, avTime tick) {
    if (lastStart == AV_NOPTS_VALUE || lastEnd == AV_NOPTS_VALUE) {
        return stated;
    }
    if (stated != AV_NOPTS_VALUE && stated > lastStart &&
        stated <= Time::SaturatingAdd(lastEnd, std::max<avTime>(tick, 0))) {
        return stated;
    }
    return lastEnd;
}

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
