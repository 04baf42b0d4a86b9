/*
 * Runs the video decoder over a stream and produces reference values from the ffmpeg and ffprobe
 * command line tools to compare with its output. LoadVideo picks the first video stream and
 * creates a closed decoder, Open starts it, and one of the DecodeAll functions then consumes the
 * stream and drains the decoder. Hashes turns the pictures into MD5 strings in the same form as
 * ReferenceMd5, while ReferenceTimes gives the expected timestamps in microseconds. Failures of
 * the tools or of draining are recorded as test failures, and the helpers still return what they
 * have.
 */
#include "Tests/Proc/Codecs/Decoders.ff/VideoTestSupport.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "Host/FFWrapper/FFWrapper.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/opt.h>
}

namespace Yoruna {
namespace Test {

namespace {

// Decoding that goes on this long without ending is a hang, not a stream.
const int kMaxDrainCalls = 100000;

// Drops empty lines and a trailing carriage return, so callers may look at the first character of
// a line without checking its length.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

// The result has video, audio and subtitles as streams 0, 1 and 2. Two seconds at 25 frames per
// second make 50 pictures, with a key frame at least every 25; up to 3 consecutive B-frames make
// decoding order differ from display order.
std::string MakeAvInput() {
    const std::string name = "vdec-av.mkv";
    // One name for every process, so that the command making the input is always the same:
    // processes writing it at once write the same text, each whole.
    const std::string subtitle = WriteFile(
        "vdec-av.srt",
        "1\n00:00:00,000 --> 00:00:01,000\nOne\n\n2\n00:00:01,000 --> 00:00:02,000\nTwo\n\n");
    // ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2
    //        -f lavfi -i sine=frequency=440:duration=2 -i vdec-av.srt -map 0 -map 1 -map 2
    //        -c:v libx264 -pix_fmt yuv420p -bf 3 -g 25 -sc_threshold 0 -c:a aac -c:s srt
    //        vdec-av.mkv
    const std::string path =
        MakeMedia(name,
                  "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                  "-f lavfi -i sine=frequency=440:duration=2 -i '" +
                      subtitle +
                      "' -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -bf 3 -g 25 "
                      "-sc_threshold 0 -c:a aac -c:s srt");
    return path;
}

AVPixelFormat TestVideoDecoder::OutputFormat() const {
    return Proc::PixelFormatFFMPEGFromYoruna(m_pixelFormat);
}

// Reads the flags back from the scaler itself and masks out the bits that are not algorithms, such
// as SWS_ACCURATE_RND. Bicubic with accurate rounding thus gives plain SWS_BICUBIC. The value -1
// means no scaler or an unreadable option.
long long TestVideoDecoder::ScalerAlgorithm() const {
    const long long kAlgorithms = SWS_FAST_BILINEAR | SWS_BILINEAR | SWS_BICUBIC | SWS_X |
                                  SWS_POINT | SWS_AREA | SWS_BICUBLIN | SWS_GAUSS | SWS_SINC |
                                  SWS_LANCZOS | SWS_SPLINE;
    if (m_scaler.IsEmpty()) {
        return -1;
    }
    int64_t flags = -1;
    if (av_opt_get_int(m_scaler.Get(), "sws_flags", 0, &flags) < 0) {
        return -1;
    }
    return flags & kAlgorithms;
}

AVCodecContext* OpenedVideo::Codec() const {
    return StreamCodecContext(demuxer->GetFormatContext(), index);
}

const AVStream* OpenedVideo::Stream() const {
    return demuxer->GetFormatContext()->streams[index];
}

// A marker for "use the stream's own duration". It lies one above AV_NOPTS_VALUE, so that a test
// can still pass AV_NOPTS_VALUE itself to Open as an unknown duration.
const avTime OpenedVideo::kStreamDuration = AV_NOPTS_VALUE + 1;

bool OpenedVideo::Open(avTime duration) {
    decoder->SetStreamDuration(duration == kStreamDuration ? stream->GetDuration() : duration);
    return decoder->Open(format);
}

OpenedVideo LoadVideo(const std::string& path) {
    OpenedVideo video;
    video.demuxer = Host::Demuxer::Open(path);
    for (unsigned i = 0; i < video.demuxer->GetStreamCount(); ++i) {
        intrusive_ptr<Proc::IStreamRaw> stream = video.demuxer->GetStream(i);
        if (stream && stream->GetMediaType() == MEDIA_TYPE_VIDEO) {
            video.stream = stream;
            video.index = i;
            break;
        }
    }
    if (!video.stream) {
        ADD_FAILURE() << "no video stream in " << path;
        return video;
    }
    // Null when the format is not a video format; Open hands it to the decoder as it is.
    video.format = boost::dynamic_pointer_cast<const Conf::IFormatCodecVideo>(
        video.stream->GetFormatCodecBase());
    video.decoder.reset(new TestVideoDecoder);
    return video;
}

// Hashes the visible pixels alone: the planes are first packed with alignment 1, so row padding,
// which may differ between decoders, does not count. A yuv420p picture of 320x240 packs into 76800
// + 2 * 19200 = 115200 bytes. Pictures that cannot be packed give "invalid", which matches no real
// hash.
std::string PictureMd5(const IDataVideo& picture) {
    const AVFrame* frame = picture.GetAVFrame();
    const AVPixelFormat format = Proc::PixelFormatFFMPEGFromYoruna(picture.GetPixelFormat());
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (size <= 0) {
        return "invalid";
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    if (av_image_copy_to_buffer(buffer.data(), size, frame->data, frame->linesize, format,
                                frame->width, frame->height, 1) < 0) {
        return "invalid";
    }
    uint8_t digest[16];
    av_md5_sum(digest, buffer.data(), size);
    char text[33];
    for (int i = 0; i < 16; ++i) {
        // Size 3 leaves room for two digits and the terminator; the last write starts at 30 and
        // ends at 32, the final element of text.
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(text, 32);
}

// Gives one hash per frame that ffmpeg decodes; passthrough keeps it from duplicating or dropping
// frames to hold a rate. The pixelFormat must be that of the pictures compared, since the hash
// covers the raw bytes. The inputArgs go before -i and so affect reading and decoding, the
// outputArgs after it.
std::vector<std::string> ReferenceMd5(const std::string& path, const std::string& pixelFormat,
                                      const std::string& inputArgs, const std::string& outputArgs) {
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error " + inputArgs +
                                " -i '" + path + "' -map 0:v:0 -fps_mode passthrough " +
                                outputArgs + " -f framemd5 -pix_fmt " + pixelFormat + " -";
    int status = 0;
    const std::string output = RunCommand(command, &status);
    EXPECT_EQ(status, 0) << command;
    std::vector<std::string> hashes;
    for (const std::string& line : Lines(output)) {
        // Header lines of framemd5 start with '#'; in the others the hash is the last
        // comma-separated field, padded with spaces.
        if (line[0] == '#') {
            continue;
        }
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos) {
            continue;
        }
        std::string hash = line.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    return hashes;
}

// Merges runs of equal neighbours only: A A B A becomes A B A, so a picture that returns later is
// kept.
std::vector<std::string> Collapse(const std::vector<std::string>& hashes) {
    std::vector<std::string> collapsed;
    for (const std::string& hash : hashes) {
        if (collapsed.empty() || collapsed.back() != hash) {
            collapsed.push_back(hash);
        }
    }
    return collapsed;
}

// Converts ffprobe's frame timestamps from the stream's time base to microseconds, counted from
// the start of the container. With time base 1/1000 and start 0.021, stamp 40 becomes 40000 -
// 21000 = 19000. Without a readable time base the list is empty.
std::vector<avTime> ReferenceTimes(const std::string& path) {
    int status = 0;
    const std::string probe = "ffprobe -v error -select_streams v:0 -show_entries ";
    const std::vector<std::string> base =
        Lines(RunCommand(probe + "stream=time_base -of csv=p=0 '" + path + "'", &status));
    EXPECT_EQ(status, 0);
    const std::vector<std::string> start = Lines(RunCommand(
        "ffprobe -v error -show_entries format=start_time -of csv=p=0 '" + path + "'", &status));
    const std::vector<std::string> stamps = Lines(
        RunCommand(probe + "frame=best_effort_timestamp -of csv=p=0 '" + path + "'", &status));
    EXPECT_EQ(status, 0);
    std::vector<avTime> times;
    if (base.empty()) {
        return times;
    }
    AVRational timeBase = {0, 1};
    if (std::sscanf(base[0].c_str(), "%d/%d", &timeBase.num, &timeBase.den) != 2) {
        return times;
    }
    double startSeconds = 0;
    if (!start.empty() && start[0] != "N/A") {
        startSeconds = std::stod(start[0]);
    }
    // Adding a half before the cut rounds a non-negative start to the nearest microsecond, so a
    // product just below 21000 still gives 21000.
    const avTime startTime = static_cast<avTime>(startSeconds * 1000000.0 + 0.5);
    for (const std::string& stamp : stamps) {
        if (stamp == "N/A") {
            // The marker is stored without the shift by the start time and keeps the list in step
            // with the frames.
            times.push_back(AV_NOPTS_VALUE);
            continue;
        }
        times.push_back(av_rescale_q(std::stoll(stamp), timeBase, AVRational{1, 1000000}) -
                        startTime);
    }
    return times;
}

// While packets last, a null picture means just that none is ready, as happens when B-frames delay
// output. Once null packets are sent, the first null picture marks the end. The cap turns an
// endless drain into a test failure.
std::vector<intrusive_ptr<IDataVideo>> DecodeAllInternal(OpenedVideo& video) {
    std::vector<intrusive_ptr<IDataVideo>> pictures;
    while (intrusive_ptr<IDataPacket> packet = video.stream->Read()) {
        if (intrusive_ptr<IDataVideo> picture = video.decoder->DecodeInternal(packet)) {
            pictures.push_back(picture);
        }
    }
    for (int i = 0; i < kMaxDrainCalls; ++i) {
        intrusive_ptr<IDataVideo> picture = video.decoder->DecodeInternal(nullptr);
        if (!picture) {
            return pictures;
        }
        pictures.push_back(picture);
    }
    ADD_FAILURE() << "draining does not end";
    return pictures;
}

// The same loop as DecodeAllInternal, but through Decode, so that tests can exercise either entry
// point.
std::vector<intrusive_ptr<IDataVideo>> DecodeAllWrapped(OpenedVideo& video) {
    std::vector<intrusive_ptr<IDataVideo>> pictures;
    while (intrusive_ptr<IDataPacket> packet = video.stream->Read()) {
        if (intrusive_ptr<IDataVideo> picture = video.decoder->Decode(packet)) {
            pictures.push_back(picture);
        }
    }
    for (int i = 0; i < kMaxDrainCalls; ++i) {
        intrusive_ptr<IDataVideo> picture = video.decoder->Decode(nullptr);
        if (!picture) {
            return pictures;
        }
        pictures.push_back(picture);
    }
    ADD_FAILURE() << "draining does not end";
    return pictures;
}

// Here the stream supplies finished pictures, so the first null is taken as its end and no
// draining step follows.
std::vector<intrusive_ptr<IDataVideo>> ReadAll(Proc::IStreamVideo& stream) {
    std::vector<intrusive_ptr<IDataVideo>> items;
    for (int i = 0; i < kMaxDrainCalls; ++i) {
        intrusive_ptr<IDataVideo> item = stream.Read();
        if (!item) {
            return items;
        }
        items.push_back(item);
    }
    ADD_FAILURE() << "the stream does not end";
    return items;
}

// Keeps order and length, so entry i belongs to picture i; the pointers must not be null.
std::vector<std::string> Hashes(const std::vector<intrusive_ptr<IDataVideo>>& pictures) {
    std::vector<std::string> hashes;
    for (const intrusive_ptr<IDataVideo>& picture : pictures) {
        hashes.push_back(PictureMd5(*picture));
    }
    return hashes;
}

}  // namespace Test
}  // namespace Yoruna
