// Helpers of the audio decoder tests: decoded streams over inputs of the host's demuxer, blocks as
// interleaved bytes, and what the ffmpeg command decodes from the same input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Host/Demuxer/Demuxer.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_audio.h"

namespace Yoruna {
namespace Test {

// The audio decoder with its inner state open to the tests.
class TestAudioDecoder : public Proc::Codec::DecoderFFMPEGAudio {
  public:
    explicit TestAudioDecoder(const intrusive_ptr<Proc::IEffectFactory>& effects)
        : Proc::Codec::DecoderFFMPEGAudio(effects) {}

    using Proc::Codec::DecoderFFMPEGAudio::m_adapter;
    using Proc::Codec::DecoderFFMPEGAudio::m_bytesPerSample;
    using Proc::Codec::DecoderFFMPEGAudio::m_bytesWritten;
    using Proc::Codec::DecoderFFMPEGAudio::m_channelLayout;
    using Proc::Codec::DecoderFFMPEGAudio::m_channels;
    using Proc::Codec::DecoderFFMPEGAudio::m_codec;
    using Proc::Codec::DecoderFFMPEGAudio::m_currentTime;
    using Proc::Codec::DecoderFFMPEGAudio::m_duration;
    using Proc::Codec::DecoderFFMPEGAudio::m_fifo;
    using Proc::Codec::DecoderFFMPEGAudio::m_firstPacket;
    using Proc::Codec::DecoderFFMPEGAudio::m_options;
    using Proc::Codec::DecoderFFMPEGAudio::m_released;
    using Proc::Codec::DecoderFFMPEGAudio::m_sampleFormat;
    using Proc::Codec::DecoderFFMPEGAudio::m_sampleRate;
    using Proc::Codec::DecoderFFMPEGAudio::m_startPosition;
    using Proc::Codec::DecoderFFMPEGAudio::m_syncLost;
};

// An input opened with the host's demuxer and its first audio stream, with a decoder (on the
// host's resampler) not opened yet. The decoder is declared last so that it goes before the
// demuxer whose codec context it closes.
struct OpenedAudio {
    intrusive_ptr<Host::Demuxer> demuxer;
    intrusive_ptr<Proc::IStreamRaw> stream;
    intrusive_ptr<const Conf::IFormatCodecAudio> format;
    std::unique_ptr<TestAudioDecoder> decoder;

    // Gives the decoder `duration` (the stream's when not given) and opens it.
    bool Open(avTime duration = kStreamDuration);
    AVCodecContext* Codec() const;

    static const avTime kStreamDuration;
};

OpenedAudio LoadAudio(const std::string& path);

// One second of a tone, 8 kHz mono, 16-bit PCM in WAV: a codec whose packets decode to exactly
// their samples, for scripted packets.
std::string Pcm8kInput();

// The block's samples, channels interleaved, in its own format's packed form.
std::string Interleaved(const IDataAudio& block);

struct Timed {
    avTime time;
    avTime duration;
    int samples;
};

// Every block of a decoded audio stream over the first audio stream of `path`, read to the end.
struct StreamOutput {
    std::vector<Timed> blocks;
    std::string samples;  // all blocks' samples, interleaved
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int sampleRate = 0;
    int channels = 0;
    avTime duration = AV_NOPTS_VALUE;  // of the stream
};
StreamOutput ReadDecodedStream(const std::string& path);

// `ffmpeg -i path -map 0:a:0 -f <raw format of `format`> -`: FFmpeg's samples, interleaved.
std::string ReferenceSamples(const std::string& path, AVSampleFormat format);

}  // namespace Test
}  // namespace Yoruna
