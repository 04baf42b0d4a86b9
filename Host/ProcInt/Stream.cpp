// Key functions of the stream interfaces: their type information and virtual tables live in the
// host, so that plug-ins and host agree on them across module boundaries.
#include "Proc/Interfaces/Stream.h"

namespace Yoruna {
namespace Proc {

IStream::~IStream() {}
IStreamAudio::~IStreamAudio() {}
IStreamVideo::~IStreamVideo() {}
IStreamSubtitle::~IStreamSubtitle() {}
IDecoder::~IDecoder() {}
IDecoderAudio::~IDecoderAudio() {}
IDecoderVideo::~IDecoderVideo() {}
IDecoderSubtitle::~IDecoderSubtitle() {}
IStreamRaw::~IStreamRaw() {}

}  // namespace Proc
}  // namespace Yoruna
