// Feeds arbitrary bytes through the host path a real input takes: the demuxer opens them from
// memory, and every video stream is decoded through the plug-in's decoded stream until its end,
// with one seek on the way. Exceptions are expected outcomes; crashes, leaks, hangs and sanitizer
// reports are findings.

#include <cstdint>
#include <memory>
#include <string>

#include "Fuzz/PacketFuzzer.h"
#include "Host/Demuxer/Demuxer.h"
#include "Host/Demuxer/InputSource.h"
#include "Host/ProcInt/Effect.h"
#include "Proc/Codecs/CodecBase/StreamDecoderVideo.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_video.h"

using namespace Yoruna;
using namespace Yoruna::Proc;
using namespace Yoruna::Proc::Codec;

namespace {

// Enough to cover a few seconds of the small inputs the corpus holds; a damaged duration
// must not turn one input into hours of repeated pictures.
const int kMaxItems = 2000;

void DecodeAll(const uint8_t* data, size_t size) {
    Host::MemoryInput input(data, size);
    Host::DemuxerOptions options;
    options.source = &input;
    const intrusive_ptr<Host::Demuxer> demuxer = Host::Demuxer::Open("memory", options);
    const intrusive_ptr<IEffectFactory> effects = CreateEffectFactory();
    for (unsigned i = 0; i < demuxer->GetStreamCount(); ++i) {
        const intrusive_ptr<IStreamRaw> raw = demuxer->GetStream(i);
        if (!raw || raw->GetMediaType() != MEDIA_TYPE_VIDEO) {
            continue;
        }
        try {
            UniquePtr<DecoderInternal<IDecoderVideo>> decoder =
                std::make_unique<DecoderFFMPEGVideo>(effects);
            const intrusive_ptr<IStreamVideo> stream = StreamDecoderVideo::Create(raw, decoder);
            int items = 0;
            while (items < kMaxItems && stream->Read()) {
                if (++items == kMaxItems / 2) {
                    stream->RequestSeek(0, nullptr);
                    stream->DoSeek();
                    stream->GetSeekResult();
                }
            }
        } catch (const Yoruna::Exception&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::InitializeFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        DecodeAll(data, size);
    } catch (const Yoruna::Exception&) {
    }
    return 0;
}
