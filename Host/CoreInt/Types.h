// Basic types shared by the host framework and every plug-in: times, media kinds, property kinds
// and the visibility marker for types that cross module boundaries.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

// Types and functions that a dlopen()ed plug-in shares with the host keep default visibility even
// when the plug-in is built with -fvisibility=hidden, so that exceptions can be caught by type and
// dynamic_cast works across modules.
#define YORUNA_API __attribute__((visibility("default")))

namespace Yoruna {

// Signed microseconds; AV_NOPTS_VALUE marks a time that is not set.
typedef int64_t avTime;

enum MediaType {
    MEDIA_TYPE_UNKNOWN = 0,
    MEDIA_TYPE_VIDEO = 1,
    MEDIA_TYPE_AUDIO = 2,
    MEDIA_TYPE_TEXT_SUBTITLE = 3,
    MEDIA_TYPE_SUBTITLE = 4,
};

enum PropertyTypes {
    PROPERTY_TYPE_EMPTY = 0,
    PROPERTY_TYPE_BOOL = 1,
    PROPERTY_TYPE_INT64 = 2,
    PROPERTY_TYPE_DOUBLE = 3,
    PROPERTY_TYPE_STRING = 4,
    PROPERTY_TYPE_CONTAINER = 6,
};

}  // namespace Yoruna
