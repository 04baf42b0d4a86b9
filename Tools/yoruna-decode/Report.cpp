/*
 * Builds the report as a JSON tree from the finished runs and turns such trees into text.
 * MakeReport visits each run once, joining the counters collected while reading with the format
 * and statistics that the stream object still supplies. Small converters handle property trees,
 * times and audio formats. A value that is not known becomes null instead of being dropped, so
 * every stream entry has the same keys.
 */
#include "Tools/yoruna-decode/Report.h"

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "Host/ConfInt/FormatCodec.h"
#include "Host/FFWrapper/FFWrapper.h"

namespace Yoruna {
namespace Tools {

// Calls itself for containers, so the JSON nests as deeply as the property tree. A type without a
// case here becomes null.
Json PropertyToJson(const Core::Property& property) {
    switch (property.GetType()) {
        case PROPERTY_TYPE_BOOL:
            return property.GetBool();
        case PROPERTY_TYPE_INT64:
            return property.GetInt64();
        case PROPERTY_TYPE_DOUBLE:
            // A non-finite number has no JSON form.
            return std::isfinite(property.GetDouble()) ? Json(property.GetDouble()) : Json();
        case PROPERTY_TYPE_STRING:
            return property.GetString();
        case PROPERTY_TYPE_CONTAINER: {
            Json object = Json::object();
            for (const Core::Property& child : property) {
                // Assignment by name means that a later child with the same name replaces the
                // earlier value. An empty container gives {}.
                object[child.GetName()] = PropertyToJson(child);
            }
            return object;
        }
        default:
            return nullptr;
    }
}

Json TimeToJson(avTime time) {
    return time == AV_NOPTS_VALUE ? Json() : Json(time);
}

std::string JsonText(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

long long PacketsRead(const DecodedStream& stream) {
    // Fetched once, so the check and the read look at the same statistics.
    const Core::Property statistic = stream.raw->GetStatistic();
    return statistic.ChildExists("Packets") ? statistic["Packets"].GetInt64() : -1;
}

std::optional<long long> Rotation(const DecodedStream& stream) {
    const intrusive_ptr<const Conf::IFormatCodec> format = stream.raw->GetFormatCodecBase();
    // The tag is looked up before it is read, which keeps "no rotation stated" (no value) apart
    // from a stated rotation of 0.
    if (!format || !format->m_properties.ChildExists(Conf::IFormatCodecVideo::TAG_ROTATION)) {
        return std::nullopt;
    }
    return format->m_properties[Conf::IFormatCodecVideo::TAG_ROTATION].GetInt64();
}

Json AudioFormatToJson(const Conf::SampleInfo& info) {
    char layout[128] = "";
    AVChannelLayout described{};
    // A mask of 0 names no layout and leaves the text empty, which becomes null below while the
    // channel count is still reported. Mask 3, front left and right, gives "stereo".
    if (info.m_channelLayout != 0 &&
        av_channel_layout_from_mask(&described, info.m_channelLayout) == 0) {
        av_channel_layout_describe(&described, layout, sizeof layout);
    }
    // Also valid when no layout was made, because the struct starts zeroed.
    av_channel_layout_uninit(&described);
    const char* format =
        av_get_sample_fmt_name(Proc::SampleFormatFFMPEGFromYoruna(info.m_sampleFormat));
    Json json;
    json["sample_rate"] = info.m_sampleRate;
    json["channels"] = info.m_channels;
    json["channel_layout"] = layout[0] != '\0' ? Json(layout) : Json();
    json["sample_format"] = format != nullptr ? Json(format) : Json();
    return json;
}

Json MakeReport(const std::string& input, const std::vector<StreamRun>& runs, double wall) {
    Json streams = Json::array();
    for (const StreamRun& run : runs) {
        // May be null, in which case "format" is null and the audio cast below yields null as
        // well.
        const intrusive_ptr<const Conf::IFormatCodec> format =
            run.decoded.stream->GetFormatCodecBase();
        // In double: the times come from the input and their difference may not fit 64 bits.
        const double span =
            run.firstStart == AV_NOPTS_VALUE
                ? 0.0
                : (static_cast<double>(run.lastEnd) - static_cast<double>(run.firstStart)) / 1e6;
        Json stream;
        stream["index"] = run.decoded.index;
        stream["media"] = MediaName(run.decoded.media);
        stream["codec"] = run.decoded.codec;
        stream["format"] = format ? PropertyToJson(format->m_properties) : Json();
        stream["items"] = run.items;
        // Audio: what was delivered; without a block, what the stream describes. Null for
        // other media.
        const Conf::IFormatCodecAudio* audio =
            run.decoded.media == MEDIA_TYPE_AUDIO
                ? dynamic_cast<const Conf::IFormatCodecAudio*>(format.get())
                : nullptr;
        const bool isAudio = run.decoded.media == MEDIA_TYPE_AUDIO;
        // The delivered format takes precedence because it can differ from the stream's
        // description.
        stream["audio"] = run.audioFormat    ? AudioFormatToJson(*run.audioFormat)
                          : audio != nullptr ? AudioFormatToJson(audio->GetSampleInfo())
                                             : Json();
        stream["blocks"] = isAudio ? Json(run.items) : Json();
        stream["samples"] = isAudio ? Json(run.samples) : Json();
        stream["first_start"] = TimeToJson(run.firstStart);
        stream["last_end"] = TimeToJson(run.lastEnd);
        // Three outcomes: null when the stream was not sought, otherwise "ok" or "failed".
        stream["seek"] = run.seekVerdict ? Json(*run.seekVerdict ? "ok" : "failed") : Json();
        const std::optional<long long> rotation = Rotation(run.decoded);
        stream["rotation"] = rotation ? Json(*rotation) : Json();
        stream["decode_errors"] = run.decodeErrors;
        stream["statistics"] = PropertyToJson(run.decoded.stream->GetStatistic());
        stream["wall_time_s"] = wall;
        // Seconds of media per second of wall time. Times from 1000000 to 61000000 µs span 60 s,
        // so a run of 15 s gives 4.0. The wall time is that of the whole run and is the same for
        // every stream. A wall time of 0 gives 0.0 rather than a division by zero.
        stream["speed"] = wall > 0 ? span / wall : 0.0;
        streams.push_back(std::move(stream));
    }
    Json report;
    report["input"] = input;
    report["wall_time_s"] = wall;
    report["streams"] = std::move(streams);
    return report;
}

}  // namespace Tools
}  // namespace Yoruna
