#include "Host/ConfInt/CodecMaps.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Yoruna {
namespace Conf {

namespace {

struct CodecTables {
    CodecsMap video;
    CodecsMap audio;
    CodecsMap subtitle;
};

CodecTables BuildTables() {
    CodecTables tables;
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
        if (av_codec_is_decoder(codec) == 0) {
            continue;
        }
        // Several decoders may share an id (software and hardware ones); the id's own name
        // stands for all of them.
        const uint32_t id = static_cast<uint32_t>(codec->id);
        switch (codec->type) {
            case AVMEDIA_TYPE_VIDEO:
                tables.video[id] = avcodec_get_name(codec->id);
                break;
            case AVMEDIA_TYPE_AUDIO:
                tables.audio[id] = avcodec_get_name(codec->id);
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                tables.subtitle[id] = avcodec_get_name(codec->id);
                break;
            default:
                break;
        }
    }
    return tables;
}

// Built on first use; the initialisation of a local static is thread-safe.
const CodecTables& Tables() {
    static const CodecTables tables = BuildTables();
    return tables;
}

}  // namespace

const CodecsMap& GetFFVideoCodecsMap() {
    return Tables().video;
}

const CodecsMap& GetFFAudioCodecsMap() {
    return Tables().audio;
}

const CodecsMap& GetFFSubtitleCodecsMap() {
    return Tables().subtitle;
}

}  // namespace Conf
}  // namespace Yoruna
