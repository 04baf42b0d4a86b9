// The tool's JSON (nlohmann-json): the report of a run, and the conversions that any JSON output
// of the tool shares. The report's fields are documented in the README, in one table that
// scripts rely on: add a field there when you add one here.
//
// Everything here is used by one thread, after the streams are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Interfaces/Property.h"
#include "Host/ConfInt/SampleInfo.h"
#include "Host/CoreInt/TimeMath.h"
#include "Tools/yoruna-decode/Session.h"

namespace Yoruna {
namespace Tools {

// JSON objects keep their keys in the order written.
using Json = nlohmann::ordered_json;

// What the tool keeps of one decoded stream while it reads it.
struct StreamRun {
    DecodedStream decoded;
    bool active = true;
    uint64_t items = 0;
    avTime firstStart = AV_NOPTS_VALUE;
    avTime lastEnd = AV_NOPTS_VALUE;
    std::optional<bool> seekVerdict;  // set when the stream was sought
    uint64_t decodeErrors = 0;        // FFmpeg's error messages for the stream
    // Audio: samples delivered, and the format of the first block.
    uint64_t samples = 0;
    std::optional<Conf::SampleInfo> audioFormat;
};

// The packets the demuxer delivered for the stream (its statistics), -1 when they say nothing.
long long PacketsRead(const DecodedStream& stream);

// The clockwise turn for display that the input stream's description states, if any.
std::optional<long long> Rotation(const DecodedStream& stream);

// A property tree as JSON: containers become objects, values their JSON kind. A non-finite
// double becomes null.
Json PropertyToJson(const Core::Property& property);

// A time of the host's timeline: microseconds, or null when not set.
Json TimeToJson(avTime time);

// JSON text. Strings may hold any bytes (file names, codec texts): what is not UTF-8 becomes
// U+FFFD, so the text is always valid JSON. `indent` < 0 gives one line (as for .jsonl).
std::string JsonText(const Json& value, int indent = -1);

// An audio format: rate, channels, layout name (null when unnamed) and sample format.
Json AudioFormatToJson(const Conf::SampleInfo& info);

// The report of a run over `input` that took `wall` seconds.
Json MakeReport(const std::string& input, const std::vector<StreamRun>& runs, double wall);

}  // namespace Tools
}  // namespace Yoruna
