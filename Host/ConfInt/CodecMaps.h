// The host's FFmpeg codec tables: every decoder of the linked libavcodec, by media, keyed by its
// AVCodecID and named by avcodec_get_name(). Built once on first use; safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Host/CoreInt/Types.h"

namespace Yoruna {
namespace Conf {

typedef std::map<uint32_t, std::string> CodecsMap;

YORUNA_API const CodecsMap& GetFFVideoCodecsMap();
YORUNA_API const CodecsMap& GetFFAudioCodecsMap();
YORUNA_API const CodecsMap& GetFFSubtitleCodecsMap();

}  // namespace Conf
}  // namespace Yoruna
