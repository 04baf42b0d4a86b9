/*
 * Opens an input with the host's demuxer, picks its first audio stream and decodes it in one of
 * two ways: LoadAudio prepares a bare decoder that a test opens and feeds itself, while
 * ReadDecodedStream puts a decoder behind a stream and reads that to its end. ReferenceSamples has
 * the ffmpeg command decode the same input, so both results can be compared as interleaved bytes.
 */
#include "Tests/Proc/Codecs/Decoders.ff/AudioTestSupport.h"

#include <gtest/gtest.h>

#include "Host/FFWrapper/FFWrapper.h"
#include "Host/ProcInt/Effect.h"
#include "Proc/Codecs/CodecBase/StreamDecoderAudio.h"
#include "Tests/Support/TestMedia.h"

namespace Yoruna {
namespace Test {

namespace {
// Reading that goes on this long without ending is a hang, not a stream.
const int kMaxReads = 200000;
}  // namespace

// A marker one above AV_NOPTS_VALUE, so that a test can still pass AV_NOPTS_VALUE itself as the
// duration.
const avTime OpenedAudio::kStreamDuration = AV_NOPTS_VALUE + 1;

bool OpenedAudio::Open(avTime duration) {
    decoder->SetStreamDuration(duration == kStreamDuration ? stream->GetDuration() : duration);
    return decoder->Open(format);
}

AVCodecContext* OpenedAudio::Codec() const {
    return decoder->m_codec;
}

OpenedAudio LoadAudio(const std::string& path) {
    OpenedAudio audio;
    audio.demuxer = Host::Demuxer::Open(path);
    // Stops at the first audio stream; without one, stream and format stay null, and Open may then
    // only be called with an explicit duration.
    for (unsigned i = 0; i < audio.demuxer->GetStreamCount(); ++i) {
        const intrusive_ptr<Proc::IStreamRaw> stream = audio.demuxer->GetStream(i);
        if (stream->GetMediaType() == MEDIA_TYPE_AUDIO) {
            audio.stream = stream;
            audio.format = boost::dynamic_pointer_cast<const Conf::IFormatCodecAudio>(
                stream->GetFormatCodecBase());
            break;
        }
    }
    audio.decoder = std::make_unique<TestAudioDecoder>(Proc::CreateEffectFactory());
    return audio;
}

std::string Pcm8kInput() {
    // ffmpeg -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -c:a pcm_s16le
    //        adec-pcm8k.wav
    return MakeMedia("adec-pcm8k.wav",
                     "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -c:a pcm_s16le");
}

std::string Interleaved(const IDataAudio& block) {
    std::string samples;
    // A failed conversion is recorded without ending the test, so the caller still gets a string
    // back.
    EXPECT_TRUE(AppendInterleavedSamples(block.GetAVFrame(), samples));
    return samples;
}

StreamOutput ReadDecodedStream(const std::string& path) {
    StreamOutput output;
    const intrusive_ptr<Host::Demuxer> demuxer = Host::Demuxer::Open(path);
    intrusive_ptr<Proc::IStreamRaw> raw;
    for (unsigned i = 0; i < demuxer->GetStreamCount() && !raw; ++i) {
        if (demuxer->GetStream(i)->GetMediaType() == MEDIA_TYPE_AUDIO) {
            raw = demuxer->GetStream(i);
        }
    }
    if (!raw) {
        // ASSERT macros need a void function, hence the recorded failure and the empty output.
        ADD_FAILURE() << "no audio stream in " << path;
        return output;
    }
    Proc::Codec::UniquePtr<Proc::Codec::DecoderInternal<Proc::IDecoderAudio>> decoder =
        std::make_unique<Proc::Codec::DecoderFFMPEGAudio>(Proc::CreateEffectFactory());
    const intrusive_ptr<Proc::IStreamAudio> stream =
        Proc::Codec::StreamDecoderAudio::Create(raw, decoder);
    output.duration = stream->GetDuration();
    // A null block is the normal end; running through all kMaxReads reads is reported as a
    // failure.
    for (int reads = 0; reads < kMaxReads; ++reads) {
        const intrusive_ptr<IDataAudio> block = stream->Read();
        if (!block) {
            return output;
        }
        const AVFrame* frame = block->GetAVFrame();
        // Overwritten by each block, so the values of the last one remain.
        output.format = static_cast<AVSampleFormat>(frame->format);
        output.sampleRate = frame->sample_rate;
        output.channels = frame->ch_layout.nb_channels;
        output.blocks.push_back({block->GetTime(), block->GetDuration(), frame->nb_samples});
        EXPECT_TRUE(AppendInterleavedSamples(frame, output.samples));
    }
    ADD_FAILURE() << "the stream does not end";
    return output;
}

std::string ReferenceSamples(const std::string& path, AVSampleFormat format) {
    // The raw muxer's name is the PCM codec's without "pcm_".
    const std::string codec = avcodec_get_name(InterleavedPcmCodec(format));
    int status = 0;
    // substr(4) turns "pcm_s16le" into "s16le". The path stands in single quotes, so it must not
    // contain one itself.
    const std::string samples = RunCommand(
        "ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f " + codec.substr(4) + " -",
        &status);
    EXPECT_EQ(status, 0) << "ffmpeg failed on " << path;
    return samples;
}

}  // namespace Test
}  // namespace Yoruna
