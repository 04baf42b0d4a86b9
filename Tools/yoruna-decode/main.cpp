// yoruna-decode: decodes an input through the decoder plug-in, as a host does, and writes what
// came out (framemd5 checksums, YUV4MPEG2 video, WAV audio, subtitles, a JSON report). This file
// is the outline: the options are in Options, the host's part in Session, the writers in Output,
// OutputSubtitles and Report.
//
// Exit status: 0 done; 1 a decode or open failure (the exception's diagnostic on stderr), a
// stream whose decoder cannot be made (a line naming it; the other streams are decoded), or a
// video or audio stream that had packets but delivered nothing (a line naming it); 2 bad usage, a
// plug-in that cannot be loaded or an unreadable input (one line on stderr).

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "Host/ConfInt/FormatCodec.h"
#include "Host/CoreInt/TimeMath.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Tools/yoruna-decode/DecodeErrors.h"
#include "Tools/yoruna-decode/Options.h"
#include "Tools/yoruna-decode/Output.h"
#include "Tools/yoruna-decode/OutputSubtitles.h"
#include "Tools/yoruna-decode/Report.h"
#include "Tools/yoruna-decode/Session.h"

using namespace Yoruna;
using Tools::Options;
using Tools::StreamRun;
using Tools::StreamSelector;
using Tools::UsageError;
using InputOpening = std::future<intrusive_ptr<Host::Demuxer>>;

namespace {

char MediaLetter(MediaType media) {
    switch (media) {
        case MEDIA_TYPE_VIDEO:
            return 'v';
        case MEDIA_TYPE_AUDIO:
            return 'a';
        case MEDIA_TYPE_SUBTITLE:
        case MEDIA_TYPE_TEXT_SUBTITLE:
            return 's';
        default:
            return '?';
    }
}

avTime ToMicroseconds(double seconds) {
    return static_cast<avTime>(seconds * 1e6 + 0.5);
}

std::string FormatSeconds(avTime t) {
    if (t == AV_NOPTS_VALUE) {
        return "-";
    }
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(t) / 1e6);
    return buffer;
}

// The input streams that the selectors pick, in input order. A selector that picks nothing is a
// usage error: the user asked for a stream the input does not have.
std::vector<unsigned> SelectStreams(const Host::Demuxer& demuxer,
                                    const std::vector<StreamSelector>& selectors) {
    std::vector<unsigned> selected;
    std::vector<bool> used(selectors.size(), false);
    int ordinals[128] = {};
    for (unsigned i = 0; i < demuxer.GetStreamCount(); ++i) {
        const char letter = MediaLetter(demuxer.GetStream(i)->GetMediaType());
        const int ordinal = ordinals[static_cast<unsigned char>(letter)]++;
        bool pick = selectors.empty() && letter != '?';
        for (size_t k = 0; k < selectors.size(); ++k) {
            const StreamSelector& s = selectors[k];
            if (s.media == letter && (s.ordinal < 0 || s.ordinal == ordinal)) {
                pick = true;
                used[k] = true;
            }
        }
        if (pick) {
            selected.push_back(i);
        }
    }
    for (size_t k = 0; k < selectors.size(); ++k) {
        if (!used[k]) {
            throw UsageError("--streams: the input has no stream '" + selectors[k].text + "'");
        }
    }
    return selected;
}

// The input's streams that the options select, each with its decoded stream. A stream whose
// codec has no decoder is skipped with a note; one whose decoder cannot be made is skipped with
// the reason, and `failed` is set: the run goes on with the others and ends with status 1.
std::vector<StreamRun> CreateStreams(Tools::Session& session, InputOpening& opening,
                                     const Options& options, bool* failed) {
    try {
        session.Open(opening);
    } catch (const Host::DemuxerException& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        throw UsageError(text ? *text : "cannot open input " + options.input);
    }
    std::vector<StreamRun> runs;
    for (unsigned i : SelectStreams(*session.GetDemuxer(), options.streams)) {
        StreamRun run;
        run.decoded = session.CreateStream(i);
        if (!run.decoded.failure.empty()) {
            fprintf(stderr, "yoruna-decode: stream %u (%s %s): cannot be decoded, skipped: %s\n%s",
                    i, Tools::MediaName(run.decoded.media), run.decoded.codec.c_str(),
                    run.decoded.failure.c_str(), run.decoded.diagnostic.c_str());
            *failed = true;
            continue;
        }
        if (!run.decoded.stream) {
            fprintf(stderr, "stream %u (%s %s): no decoder registered, skipped\n", i,
                    Tools::MediaName(run.decoded.media), run.decoded.codec.c_str());
            continue;
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

// What the video outputs need of the decoded video streams: their framemd5 header lines, and the
// stream for --video-out with its frame rate.
struct VideoPlan {
    std::vector<Tools::FrameMD5Writer::StreamHeader> md5Streams;
    const StreamRun* y4mRun = nullptr;
    AVRational y4mRate{25, 1};
};

// Checked before anything is decoded: a --video-out that cannot be written is a usage error.
VideoPlan PlanVideo(const AVFormatContext* input, const std::vector<StreamRun>& runs,
                    const Options& options) {
    VideoPlan plan;
    for (const StreamRun& run : runs) {
        if (run.decoded.media != MEDIA_TYPE_VIDEO) {
            continue;
        }
        const auto* video = dynamic_cast<const Proc::IStreamVideo*>(run.decoded.stream.get());
        const intrusive_ptr<const Conf::IFormatCodecVideo> format =
            video != nullptr ? video->GetFormatCodec() : nullptr;
        if (!format) {
            throw std::runtime_error("the decoder of stream " + std::to_string(run.decoded.index) +
                                     " describes no video");
        }
        const AVStream* st = input->streams[run.decoded.index];
        long long num = 0, den = 0;
        GetStreamAspect(st, num, den);
        plan.md5Streams.push_back(Tools::FrameMD5Writer::VideoHeader(
            run.decoded.index,
            static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_WIDTH].GetInt64()),
            static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_HEIGHT].GetInt64()),
            AVRational{static_cast<int>(num), static_cast<int>(den)}));
        if (!options.videoOut.empty() && plan.y4mRun == nullptr) {
            const AVPixelFormat pixfmt =
                Proc::PixelFormatFFMPEGFromYoruna(format->GetPixelFormat());
            if (Tools::Y4MWriter::ColorSpaceTag(pixfmt) == nullptr) {
                const char* name = av_get_pix_fmt_name(pixfmt);
                throw UsageError(std::string("--video-out: y4m cannot carry pixel format ") +
                                 (name ? name : "none") + " of stream " +
                                 std::to_string(run.decoded.index));
            }
            plan.y4mRun = &run;
            if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
                plan.y4mRate = st->avg_frame_rate;
            } else if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) {
                plan.y4mRate = st->r_frame_rate;
            }
        }
    }
    if (!options.videoOut.empty() && plan.y4mRun == nullptr) {
        throw UsageError("--video-out: no video stream is decoded");
    }
    return plan;
}

// What the audio outputs need of the decoded audio streams: their framemd5 header lines, and the
// stream for --audio-out.
struct AudioPlan {
    std::vector<Tools::FrameMD5Writer::StreamHeader> md5Streams;
    const StreamRun* wavRun = nullptr;
};

// Checked before anything is decoded: an --audio-out without an audio stream is a usage error.
AudioPlan PlanAudio(const std::vector<StreamRun>& runs, const Options& options) {
    AudioPlan plan;
    for (const StreamRun& run : runs) {
        if (run.decoded.media != MEDIA_TYPE_AUDIO) {
            continue;
        }
        const auto* audio = dynamic_cast<const Proc::IStreamAudio*>(run.decoded.stream.get());
        const intrusive_ptr<const Conf::IFormatCodecAudio> format =
            audio != nullptr ? audio->GetFormatCodec() : nullptr;
        if (!format) {
            throw std::runtime_error("the decoder of stream " + std::to_string(run.decoded.index) +
                                     " describes no audio");
        }
        // The blocks leave the resampler in the format of the stream's description.
        plan.md5Streams.push_back(
            Tools::FrameMD5Writer::AudioHeader(run.decoded.index, format->GetSampleInfo()));
        if (!options.audioOut.empty() && plan.wavRun == nullptr) {
            plan.wavRun = &run;
        }
    }
    if (!options.audioOut.empty() && plan.wavRun == nullptr) {
        throw UsageError("--audio-out: no audio stream is decoded");
    }
    return plan;
}

// What the subtitle outputs need: the framemd5 header lines of the decoded subtitle streams, and
// the stream whose events --subs-out and --subs-png write, with its codec context (the demuxer's,
// which the plug-in opened) for the ASS header and the frame size.
struct SubtitlePlan {
    std::vector<Tools::FrameMD5Writer::StreamHeader> md5Streams;
    const StreamRun* run = nullptr;
    const AVCodecContext* codec = nullptr;
    int dvbWidth = 0;  // the frame the plug-in rescales DVB bitmaps to
    int dvbHeight = 0;

    // The frame a bitmap event is shown in, as far as it is known by now (PGS states it with its
    // first display set).
    void Frame(int* width, int* height) const {
        const bool dvb = codec != nullptr && codec->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
        *width = dvb ? dvbWidth : codec != nullptr ? codec->width : 0;
        *height = dvb ? dvbHeight : codec != nullptr ? codec->height : 0;
    }
};

// Checked before anything is decoded: a subtitle output without a subtitle stream is a usage
// error.
SubtitlePlan PlanSubtitles(const AVFormatContext* input, const std::vector<StreamRun>& runs,
                           const Options& options) {
    SubtitlePlan plan;
    for (const StreamRun& run : runs) {
        const auto* subtitle = dynamic_cast<const Proc::IStreamSubtitle*>(run.decoded.stream.get());
        if (subtitle == nullptr) {
            continue;
        }
        plan.md5Streams.push_back(
            Tools::FrameMD5Writer::SubtitleHeader(run.decoded.index, run.decoded.codec));
        if (plan.run != nullptr) {
            continue;
        }
        plan.run = &run;
        plan.codec = StreamCodecContext(input, run.decoded.index);
        const intrusive_ptr<const Conf::IFormatCodecSubtitle> format = subtitle->GetFormatCodec();
        const std::string& width = Conf::IFormatCodecSubtitle::TAG_DVB_WIDTH;
        const std::string& height = Conf::IFormatCodecSubtitle::TAG_DVB_HEIGHT;
        if (format && format->m_properties.ChildExists(width) &&
            format->m_properties.ChildExists(height)) {
            plan.dvbWidth = static_cast<int>(format->m_properties[width].GetInt64());
            plan.dvbHeight = static_cast<int>(format->m_properties[height].GetInt64());
        }
    }
    if (plan.run == nullptr && !options.subsOut.empty()) {
        throw UsageError("--subs-out: no subtitle stream is decoded");
    }
    if (plan.run == nullptr && !options.subsPng.empty()) {
        throw UsageError("--subs-png: no subtitle stream is decoded");
    }
    return plan;
}

// The writers of the first selected subtitle stream's events, each present when asked for.
struct SubtitleWriters {
    std::unique_ptr<Tools::SubRipWriter> srt;
    std::unique_ptr<Tools::SubtitleJsonWriter> json;
    std::unique_ptr<Tools::SubtitlePngWriter> png;

    SubtitleWriters(const SubtitlePlan& plan, FILE* out, const Options& options) {
        if (out != nullptr && Tools::IsJsonLinesPath(options.subsOut)) {
            json = std::make_unique<Tools::SubtitleJsonWriter>(out);
        } else if (out != nullptr) {
            const AVCodecContext* codec = plan.codec;
            srt = std::make_unique<Tools::SubRipWriter>(
                out, codec != nullptr ? codec->subtitle_header : nullptr,
                codec != nullptr ? codec->subtitle_header_size : 0);
        }
        if (!options.subsPng.empty()) {
            png = std::make_unique<Tools::SubtitlePngWriter>(options.subsPng);
        }
    }

    // Returns false when an output cannot be written.
    bool Write(const SubtitlePlan& plan, const IDataSubtitle& event) const {
        int width = 0;
        int height = 0;
        plan.Frame(&width, &height);
        return (!srt || srt->Write(event)) && (!json || json->Write(event)) &&
               (!png || png->Write(event, width, height));
    }
};

// The files of the output options, created once the options and the input are found good.
struct Outputs {
    Tools::OutputFile framemd5;
    Tools::OutputFile video;
    Tools::OutputFile audio;
    Tools::OutputFile report;
    Tools::OutputFile subtitles;

    explicit Outputs(const Options& options) {
        Open(framemd5, "--framemd5", options.framemd5);
        Open(video, "--video-out", options.videoOut);
        Open(audio, "--audio-out", options.audioOut);
        Open(report, "--report", options.report);
        Open(subtitles, "--subs-out", options.subsOut);
    }

  private:
    static void Open(Tools::OutputFile& file, const char* option, const std::string& path) {
        if (!path.empty()) {
            file.Open(option, path);
        }
    }
};

// Seeks every stream as a host does: all requests, then all seeks, then the verdicts. These go
// to stderr, also under --quiet: stdout may carry checksums, video or JSON.
void Seek(std::vector<StreamRun>& runs, double seconds) {
    const avTime target = ToMicroseconds(seconds);
    for (StreamRun& run : runs) {
        run.decoded.stream->RequestSeek(target, nullptr);
    }
    for (StreamRun& run : runs) {
        run.decoded.stream->DoSeek();
    }
    for (StreamRun& run : runs) {
        run.seekVerdict = run.decoded.stream->GetSeekResult();
        fprintf(stderr, "seek %u: %s\n", run.decoded.index, *run.seekVerdict ? "ok" : "failed");
    }
}

// The progress line on a terminal: the position of the stream read last and the speed.
class Progress {
  public:
    explicit Progress(bool shown) : m_shown(shown), m_last(std::chrono::steady_clock::now()) {}

    void Update(avTime position, double wall) {
        const auto now = std::chrono::steady_clock::now();
        if (m_shown && now - m_last > std::chrono::milliseconds(200)) {
            fprintf(stderr, "\r  position %s s  speed %.1fx   ", FormatSeconds(position).c_str(),
                    wall > 0 ? static_cast<double>(position) / 1e6 / wall : 0.0);
            m_last = now;
        }
    }

    void Clear() {
        if (m_shown) {
            fputs("\r\033[K", stderr);
        }
    }

  private:
    bool m_shown;
    std::chrono::steady_clock::time_point m_last;
};

// Reads every stream to its end (or to `until`), handing each item to `deliver`. Returns the
// wall time it took, in seconds.
template <class Deliver>
double ReadAll(std::vector<StreamRun>& runs, avTime until, Progress& progress, Deliver deliver) {
    if (until != AV_NOPTS_VALUE) {
        // A stream that starts at or after the limit delivers nothing. The position query reads
        // the first item ahead; the first Read returns it.
        for (StreamRun& run : runs) {
            const avTime position = run.decoded.stream->GetPosition();
            if (position != AV_NOPTS_VALUE && position >= until) {
                run.active = false;
            }
        }
    }
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    for (;;) {
        // Pull from the stream that lags most, so the demuxer's queues stay short.
        StreamRun* next = nullptr;
        for (StreamRun& run : runs) {
            if (run.active && (next == nullptr || run.lastEnd < next->lastEnd)) {
                next = &run;
            }
        }
        if (next == nullptr) {
            break;
        }
        const intrusive_ptr<IData> item = next->decoded.stream->ReadStream();
        if (!item) {
            next->active = false;
            continue;
        }
        ++next->items;
        if (next->firstStart == AV_NOPTS_VALUE) {
            next->firstStart = item->GetTime();
        }
        // Times come from the input: the end saturates instead of overflowing.
        next->lastEnd = Time::SaturatingAdd(item->GetTime(), item->GetDuration());
        deliver(*next, *item);
        if (until != AV_NOPTS_VALUE && next->lastEnd >= until) {
            next->active = false;
        }
        progress.Update(next->lastEnd, elapsed());
    }
    progress.Clear();
    return elapsed();
}

// Video and audio streams that had packets but delivered nothing, although the options asked for
// something (no --until, no --seek to the end, no good seek verdict without an item): each gets a
// line on stderr naming its packets and decode errors. True when there was one. Subtitle streams
// may rightly show nothing.
bool ReportSilentStreams(const std::vector<StreamRun>& runs, const Tools::DecodeErrorLog& errors,
                         const Options& options) {
    bool silent = false;
    for (const StreamRun& run : runs) {
        const Tools::DecodedStream& d = run.decoded;
        if (run.items > 0 || options.until ||
            (d.media != MEDIA_TYPE_VIDEO && d.media != MEDIA_TYPE_AUDIO)) {
            continue;
        }
        const avTime end = d.raw->GetDuration();
        if (options.seek && end != AV_NOPTS_VALUE && ToMicroseconds(*options.seek) >= end) {
            continue;
        }
        // A seek that the stream judged good without an item found nothing left to deliver (an
        // audio target less than a sample before the end).
        if (run.seekVerdict.value_or(false)) {
            continue;
        }
        const long long packets = Tools::PacketsRead(d);
        if (packets <= 0) {
            continue;
        }
        const Tools::DecodeErrorLog::Errors e = errors.Get(d.index);
        const std::string why =
            e.count == 0 ? "no decode errors"
                         : std::to_string(e.count) + " decode error messages, the last: " + e.last;
        fprintf(stderr, "yoruna-decode: stream %u (%s %s): %lld packets, nothing decoded; %s\n",
                d.index, Tools::MediaName(d.media), d.codec.c_str(), packets, why.c_str());
        silent = true;
    }
    return silent;
}

// Everything after the plug-in is loaded. Usage errors are found before anything is decoded
// or any output file is created.
int Decode(Tools::Session& session, InputOpening& opening, const Options& options) {
    bool unopened = false;
    std::vector<StreamRun> runs = CreateStreams(session, opening, options, &unopened);
    const VideoPlan video = PlanVideo(session.GetDemuxer()->GetFormatContext(), runs, options);
    const AudioPlan audio = PlanAudio(runs, options);
    const SubtitlePlan subtitles =
        PlanSubtitles(session.GetDemuxer()->GetFormatContext(), runs, options);
    Outputs outputs(options);
    Tools::FrameMD5Writer md5(outputs.framemd5.Get());
    Tools::Y4MWriter y4m(outputs.video.Get());
    Tools::WavWriter wav(outputs.audio.Get());
    const SubtitleWriters subtitleWriters(subtitles, outputs.subtitles.Get(), options);

    if (options.seek) {
        Seek(runs, *options.seek);
    }
    if (outputs.framemd5.Get() != nullptr) {
        std::vector<Tools::FrameMD5Writer::StreamHeader> headers = video.md5Streams;
        headers.insert(headers.end(), audio.md5Streams.begin(), audio.md5Streams.end());
        headers.insert(headers.end(), subtitles.md5Streams.begin(), subtitles.md5Streams.end());
        md5.WriteHeader(headers);
    }

    Progress progress(!options.quiet && isatty(STDERR_FILENO));
    Tools::DecodeErrorLog errors(session.GetDemuxer()->GetFormatContext());
    const avTime until = options.until ? ToMicroseconds(*options.until) : AV_NOPTS_VALUE;
    const double wall = ReadAll(runs, until, progress, [&](StreamRun& run, IData& item) {
        // Each kind of item goes to the outputs of its media.
        if (const auto* picture = dynamic_cast<const IDataVideo*>(&item)) {
            if (outputs.framemd5.Get() != nullptr && !md5.WriteVideo(run.decoded.index, *picture)) {
                throw std::runtime_error("cannot write " + options.framemd5);
            }
            if (&run == video.y4mRun && !y4m.Write(*picture, video.y4mRate)) {
                throw std::runtime_error("cannot write " + options.videoOut);
            }
        } else if (const auto* block = dynamic_cast<const IDataAudio*>(&item)) {
            run.samples += static_cast<uint64_t>(std::max(block->GetSampleCount(), 0));
            if (!run.audioFormat) {
                run.audioFormat = block->GetSampleInfo();
            }
            if (outputs.framemd5.Get() != nullptr && !md5.WriteAudio(run.decoded.index, *block)) {
                throw std::runtime_error("cannot write " + options.framemd5);
            }
            if (&run == audio.wavRun && !wav.Write(*block)) {
                throw std::runtime_error("cannot write " + options.audioOut);
            }
        } else if (const auto* event = dynamic_cast<const IDataSubtitle*>(&item)) {
            if (outputs.framemd5.Get() != nullptr &&
                !md5.WriteSubtitle(run.decoded.index, *event)) {
                throw std::runtime_error("cannot write " + options.framemd5);
            }
            if (&run == subtitles.run && !subtitleWriters.Write(subtitles, *event)) {
                throw std::runtime_error("cannot write the subtitles of stream " +
                                         std::to_string(run.decoded.index));
            }
        }
    });
    outputs.framemd5.Finish();
    outputs.video.Finish();
    outputs.subtitles.Finish();
    for (StreamRun& run : runs) {
        run.decodeErrors = errors.Get(run.decoded.index).count;
    }
    if (!wav.Finish()) {
        throw std::runtime_error("cannot write " + options.audioOut);
    }
    outputs.audio.Finish();

    if (!options.quiet) {
        for (const StreamRun& run : runs) {
            const std::optional<long long> rotation = Tools::Rotation(run.decoded);
            const std::string turned =
                rotation ? ", shown turned " + std::to_string(*rotation) + " degrees clockwise"
                         : "";
            fprintf(stderr, "stream %u (%s %s): %llu items, %s s to %s s%s\n", run.decoded.index,
                    Tools::MediaName(run.decoded.media), run.decoded.codec.c_str(),
                    static_cast<unsigned long long>(run.items),
                    FormatSeconds(run.firstStart).c_str(), FormatSeconds(run.lastEnd).c_str(),
                    turned.c_str());
        }
    }
    if (outputs.report.Get() != nullptr) {
        const std::string text = Tools::JsonText(Tools::MakeReport(options.input, runs, wall), 2);
        fprintf(outputs.report.Get(), "%s\n", text.c_str());
        outputs.report.Finish();
    }
    const bool silent = ReportSilentStreams(runs, errors, options);
    return silent || unopened ? 1 : 0;
}

// glog writes the plug-in's traces. The tool loads it itself, before the plug-in and before any
// thread starts, instead of linking it: the thread-local data of a library the executable needs
// at start lies in every thread's static TLS, which glibc clears as each thread starts (glog's
// message buffer, about 30 KiB, for each of the decoders' and the converter's threads: 0.45 MiB
// of peak memory at 16 threads), while a library loaded later gets its data on a thread's first
// use, and those threads never log. glog reads its flags from GLOG_* variables as it loads.
void StartLogging(const char* programName, int verbosity) {
    setenv("GLOG_logtostderr", "1", 1);
    setenv("GLOG_v", std::to_string(verbosity).c_str(), 1);
    // Kept until the process ends: the plug-in uses this copy.
    void* glog = dlopen(YORUNA_GLOG_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (glog == nullptr) {
        return;  // the plug-in, which needs it, then fails to load with the reason
    }
    // google::InitGoogleLogging(const char*)
    using InitFunction = void (*)(const char*);
    const InitFunction init =
        reinterpret_cast<InitFunction>(dlsym(glog, "_ZN6google17InitGoogleLoggingEPKc"));
    if (init != nullptr) {
        init(programName);
    }
}

int Run(const Options& options, const char* programName) {
    StartLogging(programName, options.verbosity);
    if (options.quiet) {
        // FFmpeg's own complaints about damaged data are part of what --quiet silences.
        av_log_set_level(AV_LOG_QUIET);
    }
    // The input opens while the plug-in loads (a failure of either is reported as before: the
    // plug-in's first).
    InputOpening opening;
    if (!options.listCodecs) {
        opening = Tools::Session::OpenAsync(options.input, options.subCharset);
    }
    Tools::Session session(options.plugin.empty() ? Tools::PluginModule::DefaultPath()
                                                  : options.plugin);
    if (options.listCodecs) {
        for (const auto& e : session.GetRegistry().GetEntries()) {
            printf("%s\t%s\t%s\n", Tools::MediaName(e.media), e.codec.c_str(), e.impl.c_str());
        }
        return fflush(stdout) == 0 && ferror(stdout) == 0 ? 0 : 1;
    }
    // A failure is reported here, while the session and the module it loaded still exist: the
    // code of an exception that the plug-in threw lives in the module.
    try {
        return Decode(session, opening, options);
    } catch (const UsageError&) {
        throw;
    } catch (const boost::exception& e) {
        fprintf(stderr, "yoruna-decode: decoding failed\n%s",
                boost::diagnostic_information(e).c_str());
    } catch (const std::exception& e) {
        fprintf(stderr, "yoruna-decode: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "yoruna-decode: decoding failed with an unknown exception\n");
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::optional<Options> options = Tools::ParseOptions(argc, argv);
        if (!options) {
            // --help or --version: their text is the result.
            return fflush(stdout) == 0 && ferror(stdout) == 0 ? 0 : 1;
        }
        return Run(*options, argv[0]);
    } catch (const UsageError& e) {
        // One line: what was wrong.
        fprintf(stderr, "yoruna-decode: %s\n", e.what());
        return 2;
    } catch (const Tools::PluginError& e) {
        fprintf(stderr, "yoruna-decode: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        // Only host-side types get here (a failed registration is converted by the session).
        fprintf(stderr, "yoruna-decode: %s\n", e.what());
        return 1;
    }
}
