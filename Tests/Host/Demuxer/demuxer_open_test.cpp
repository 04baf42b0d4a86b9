// Opening inputs: failures, stream descriptions, the run-time tree that the decoders read, the
// attached codec contexts and the lifetime of the FFmpeg state.
#include <limits>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "Host/ConfInt/FormatCodec.h"
#include "Host/Demuxer/Demuxer.h"
#include "Host/Demuxer/DemuxerInput.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Tests/Host/Demuxer/DemuxerTestMedia.h"
#include "Tests/Support/TestMedia.h"

namespace Yoruna {
namespace Test {
namespace {

using Conf::IFormatCodec;
using Conf::IFormatCodecAudio;
using Conf::IFormatCodecSubtitle;
using Conf::IFormatCodecVideo;
using Host::Demuxer;
using Host::DemuxerException;
using Host::DemuxerOptions;

// Only builds a path and creates nothing, because the row needs the system's own "No such file or
// directory".
std::string MissingFile() {
    return MediaDir() + "/demuxer-missing.mp4";
}
// The content matches no format that libavformat recognises, so the open fails while probing,
// before there are any streams to look at.
std::string TextFile() {
    return WriteFile("demuxer-text.txt", "This is not a media file.\nJust some text.\n");
}
std::string EmptyFile() {
    return WriteFile("demuxer-empty.mp4", "");
}
// The first 4 KiB of an MP4 whose index (moov) was written at the end.
std::string TruncatedMp4() {
    // The head of the file travels through a std::string, which keeps zero bytes. A C string would
    // cut it at once, since an MP4 begins with a four-byte box size whose first byte is zero.
    const std::string whole = AvMp4();
    std::string head = RunCommand("head -c 4096 '" + whole + "'");
    return WriteFile("demuxer-truncated.mp4", head);
}

// A QuickTime file with nothing but a timecode track (a data stream).
std::string DataOnlyMov() {
    // With -timecode the mov muxer adds a timecode track beside the video. The second command then
    // maps only the data streams (0:d) and copies them, so the result is a well-formed container
    // without video, audio or subtitles.
    const std::string timecoded =
        MakeMedia("demuxer-timecoded.mov", "-f lavfi -i testsrc2=duration=1 -timecode 01:00:00:00");
    return MakeMedia("demuxer-data-only.mov", "-i '" + timecoded + "' -map 0:d -c copy -f mov");
}

// The input is given as a function rather than a path, so that it is made when its test runs and
// not when the rows are registered.
struct FailureCase {
    const char* name;
    std::string (*path)();
    const char* error;  // part of FFmpeg's error text, or null
};

class OpenFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OpenFailureTest, ThrowsDemuxerExceptionNamingTheInput) {
    const std::string path = GetParam().path();
    try {
        // The result is dropped, as only the exception matters. An exception of another type
        // passes the handler below and GoogleTest reports it as a failure, so the type is part of
        // what is checked.
        Demuxer::Open(path);
        FAIL() << "opened " << path;
    } catch (const DemuxerException& e) {
        // get_error_info gives null when the tag was not attached to the exception, so this has to
        // be asserted before the text is dereferenced.
        const std::string* description = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(description, nullptr);
        EXPECT_NE(description->find(path), std::string::npos) << *description;
        // Rows with a null error pin only the exception type, the path in the description and the
        // call stack; which FFmpeg message appears is left open.
        if (GetParam().error != nullptr) {
            EXPECT_NE(description->find(GetParam().error), std::string::npos) << *description;
        }
        EXPECT_NE(boost::get_error_info<TagCallStack>(e), nullptr);
    }
}

// The name in each row becomes part of the test's name, so it must be unique within the suite and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Inputs, OpenFailureTest,
    ::testing::Values(FailureCase{"Missing", &MissingFile, "No such file or directory"},
                      FailureCase{"Text", &TextFile, "Invalid data found"},
                      FailureCase{"Empty", &EmptyFile, nullptr},
                      FailureCase{"Truncated", &TruncatedMp4, nullptr},
                      FailureCase{"DataOnly", &DataOnlyMov, "holds no media streams"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Fetches a stream's description as the interface T. A wrong kind is recorded by EXPECT and
// returned as null, because the fatal ASSERT macros cannot be used in a function that returns a
// value; callers therefore assert the result before using it. The index must be below the stream
// count, since GetStream gives null past the end and is dereferenced here.
template <class T>
intrusive_ptr<const T> DescriptionOf(const Demuxer& demuxer, unsigned index) {
    const intrusive_ptr<const IFormatCodec> base = demuxer.GetStream(index)->GetFormatCodecBase();
    const T* description = dynamic_cast<const T*>(base.get());
    EXPECT_NE(description, nullptr) << "stream " << index;
    // The reference count lives in the object, so a second intrusive_ptr made from the raw pointer
    // shares ownership with base and the description stays alive when base goes out of scope.
    return intrusive_ptr<const T>(description);
}

// Relies on the stream order of AvMp4: video is stream 0 and audio is stream 1.
TEST(DemuxerDescription, VideoAndAudioKeys) {
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(AvMp4());
    const intrusive_ptr<const IFormatCodecVideo> video =
        DescriptionOf<IFormatCodecVideo>(*demuxer, 0);
    ASSERT_TRUE(video);
    // A reference into the description, so video has to stay in scope as long as v is used; the
    // same holds for a and audio below.
    const Core::Property& v = video->m_properties;
    EXPECT_EQ(v[IFormatCodec::TAG_CODEC_ID].GetString(), "h264");
    // H.264 has a lossless mode, but its streams are lossy unless proven otherwise.
    EXPECT_FALSE(v[IFormatCodec::TAG_LOSSLESS].GetBool());
    EXPECT_EQ(v[IFormatCodecVideo::TAG_WIDTH].GetInt64(), 320);
    EXPECT_EQ(v[IFormatCodecVideo::TAG_HEIGHT].GetInt64(), 240);
    EXPECT_FALSE(v[IFormatCodecVideo::TAG_IMAGE_FLAG].GetBool());
    EXPECT_EQ(demuxer->GetStream(0)->GetMediaType(), MEDIA_TYPE_VIDEO);

    const intrusive_ptr<const IFormatCodecAudio> audio =
        DescriptionOf<IFormatCodecAudio>(*demuxer, 1);
    ASSERT_TRUE(audio);
    const Core::Property& a = audio->m_properties;
    EXPECT_EQ(a[IFormatCodec::TAG_CODEC_ID].GetString(), "aac");
    EXPECT_FALSE(a[IFormatCodec::TAG_LOSSLESS].GetBool());
    EXPECT_EQ(a[IFormatCodecAudio::TAG_SAMPLE_RATE].GetInt64(), 44100);
    EXPECT_EQ(a[IFormatCodecAudio::TAG_CHANNELS].GetInt64(), 1);
    // The rate and channel count are checked a second time through GetSampleInfo, which must agree
    // with the keys. The format is planar float, which is what FFmpeg's AAC decoder puts out.
    const Conf::SampleInfo info = audio->GetSampleInfo();
    EXPECT_EQ(info.m_sampleRate, 44100);
    EXPECT_EQ(info.m_sampleFormat, Conf::SAMPLE_FMT_FLTP);
    EXPECT_EQ(info.m_channels, 1);
    EXPECT_EQ(demuxer->GetStream(1)->GetMediaType(), MEDIA_TYPE_AUDIO);
}

// One video stream and the two flags it must carry. The flags are separate columns because image
// concerns the stream's role while lossless concerns its codec.
struct ImageCase {
    const char* name;
    std::string (*media)();
    unsigned stream;
    const char* codec;
    bool image;
    bool lossless;
};

class ImageFlagTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageFlagTest, MarksStillPictures) {
    const ImageCase& c = GetParam();
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(c.media());
    const intrusive_ptr<const IFormatCodecVideo> video =
        DescriptionOf<IFormatCodecVideo>(*demuxer, c.stream);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->m_properties[IFormatCodec::TAG_CODEC_ID].GetString(), c.codec);
    EXPECT_EQ(video->m_properties[IFormatCodecVideo::TAG_IMAGE_FLAG].GetBool(), c.image);
    EXPECT_EQ(video->m_properties[IFormatCodec::TAG_LOSSLESS].GetBool(), c.lossless);
}

// The cover is stream 1 behind the MP3 audio, so the image flag has to be decided for the stream
// and not for the whole input. The last row shows that a subtitle stream beside a video does not
// turn the video into a still.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ImageFlagTest,
    ::testing::Values(ImageCase{"Png", &StillPng, 0, "png", true, true},
                      ImageCase{"CoverArt", &CoverMp3, 1, "png", true, true},
                      ImageCase{"Movie", &AvMp4, 0, "h264", false, false},
                      ImageCase{"MovieNextToSubtitles", &SubtitleMkv, 0, "mpeg4", false, false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// Width and height differ, so swapped values would fail.
TEST(DemuxerDescription, PngKeepsItsSize) {
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(StillPng());
    const intrusive_ptr<const IFormatCodecVideo> video =
        DescriptionOf<IFormatCodecVideo>(*demuxer, 0);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->m_properties[IFormatCodecVideo::TAG_WIDTH].GetInt64(), 64);
    EXPECT_EQ(video->m_properties[IFormatCodecVideo::TAG_HEIGHT].GetInt64(), 48);
}

// Ties three views of one turn together: the tag given to the muxer, the clockwise degrees in the
// description, and an FFmpeg filter that produces the same picture. For tag 90 these are 270 and
// transpose=cclock, as 270 degrees clockwise is 90 degrees counterclockwise.
struct RotationCase {
    int tag;           // the "rotate" tag the file was made with
    int rotation;      // the description's Rotation; -1: no key
    const char* turn;  // the filter that turns the coded picture as FFmpeg shows it
};

class RotationTest : public ::testing::TestWithParam<RotationCase> {};

// The key says how FFmpeg itself turns the pictures for display (its autorotate): the plain
// picture turned by that many degrees clockwise is the picture FFmpeg shows.
TEST_P(RotationTest, DescriptionSaysHowFfmpegTurnsThePicture) {
    const RotationCase& c = GetParam();
    const std::string path = RotatedMp4(c.tag);
    ASSERT_FALSE(path.empty());
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const intrusive_ptr<const IFormatCodecVideo> video =
        DescriptionOf<IFormatCodecVideo>(*demuxer, 0);
    ASSERT_TRUE(video);
    const Core::Property& v = video->m_properties;
    // An unturned picture has no rotation key at all; a key holding 0 would fail here.
    if (c.rotation < 0) {
        EXPECT_FALSE(v.ChildExists(IFormatCodecVideo::TAG_ROTATION));
    } else {
        EXPECT_EQ(v[IFormatCodecVideo::TAG_ROTATION].GetInt64(), c.rotation);
    }
    // The picture stays as coded: width and height are the coded ones.
    EXPECT_EQ(v[IFormatCodecVideo::TAG_WIDTH].GetInt64(), 64);

    // framemd5 prints one line per frame with its times, size and hash. The grep drops the header
    // lines, which describe the stream and the writing library, so that only the picture's own
    // line is compared.
    const std::string firstPicture = " -frames:v 1 -f framemd5 - | grep -v '^#'";
    // No filter is given, so the ffmpeg command applies the display matrix by itself.
    const std::string shown = RunCommand("ffmpeg -v error -i '" + path + "'" + firstPicture);
    // The file made with 0 has no display matrix, so the filter is the only thing that turns this
    // picture.
    const std::string turned =
        RunCommand("ffmpeg -v error -i '" + RotatedMp4(0) + "' -vf " + c.turn + firstPicture);
    // Two failed commands would both print nothing and compare equal, so the output must be known
    // to exist first.
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(shown, turned);
}

// FFmpeg 5.1 writes the tag as a counterclockwise turn, so its own players show "rotate=90" turned
// 90 degrees counterclockwise.
INSTANTIATE_TEST_SUITE_P(Tags, RotationTest,
                         ::testing::Values(RotationCase{0, -1, "null"},
                                           RotationCase{90, 270, "transpose=cclock"},
                                           RotationCase{180, 180, "hflip,vflip"},
                                           RotationCase{270, 90, "transpose=clock"}),
                         [](const ::testing::TestParamInfo<RotationCase>& info) {
                             // The rows have no name field; the tags are distinct and not
                             // negative, so they give valid names such as Rotate270.
                             return "Rotate" + std::to_string(info.param.tag);
                         });

// One subtitle stream, the charset asked for in the options, the charset its description must
// state, and the frame size it must carry.
struct SubtitleCase {
    const char* name;
    std::string (*media)();
    unsigned stream;
    const char* charset;  // DemuxerOptions::charset
    const char* wantCharset;
    int width;
    int height;
};

class SubtitleKeysTest : public ::testing::TestWithParam<SubtitleCase> {};

TEST_P(SubtitleKeysTest, FrameSizeAndCharset) {
    const SubtitleCase& c = GetParam();
    DemuxerOptions options;
    options.charset = c.charset;
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(c.media(), options);
    const intrusive_ptr<const IFormatCodecSubtitle> subtitle =
        DescriptionOf<IFormatCodecSubtitle>(*demuxer, c.stream);
    ASSERT_TRUE(subtitle);
    const Core::Property& s = subtitle->m_properties;
    EXPECT_EQ(s[IFormatCodec::TAG_CODEC_ID].GetString(), "subrip");
    EXPECT_EQ(s[IFormatCodecSubtitle::TAG_CHARSET_ENCODING].GetString(), c.wantCharset);
    EXPECT_EQ(s[IFormatCodecSubtitle::TAG_DVB_WIDTH].GetInt64(), c.width);
    EXPECT_EQ(s[IFormatCodecSubtitle::TAG_DVB_HEIGHT].GetInt64(), c.height);
    EXPECT_EQ(demuxer->GetStream(c.stream)->GetMediaType(), MEDIA_TYPE_SUBTITLE);
}

// Beside a video the frame size is the video's, 320x240; a bare SubRip file has no video to take
// it from and gets 720x576. The last row changes only the charset, and the size must stay 320x240.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SubtitleKeysTest,
    ::testing::Values(SubtitleCase{"BesideVideo", &SubtitleMkv, 1, "", "UTF-8", 320, 240},
                      SubtitleCase{"Alone", &SubtitleSrt, 0, "", "UTF-8", 720, 576},
                      SubtitleCase{"WithCharset", &SubtitleMkv, 1, "WINDOWS-1252", "WINDOWS-1252",
                                   320, 240}),
    [](const ::testing::TestParamInfo<SubtitleCase>& info) {
        return std::string(info.param.name);
    });

// The parameter is the function that makes the input, so the runs are numbered rather than named.
class RuntimeTreeTest : public ::testing::TestWithParam<std::string (*)()> {};

// What the decoders read back: the tree with '.' as separator, then the codec context attached
// to that stream.
TEST_P(RuntimeTreeTest, DecodersFindTheFormatContextAndTheStreamsCodecContext) {
    // The separator is passed explicitly because it decides how a tag is split into tree levels;
    // writer and readers have to agree on it.
    typedef boost::property_tree::ptree::path_type Path;
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(GetParam()());
    const AVFormatContext* format = demuxer->GetFormatContext();
    ASSERT_NE(format, nullptr);
    // Must hold before the loop, which uses the demuxer's index i to reach into format->streams.
    ASSERT_EQ(demuxer->GetStreamCount(), format->nb_streams);
    for (unsigned i = 0; i < demuxer->GetStreamCount(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const intrusive_ptr<const IFormatCodec> description =
            demuxer->GetStream(i)->GetFormatCodecBase();
        ASSERT_TRUE(description);
        const boost::property_tree::ptree& tree = description->GetInternalProperties();
        // A ptree holds its values as text, so the pointer is parsed back from its printed form.
        // get throws when the path is missing or the text does not convert, which fails the test.
        void* context = tree.get<void*>(Path(IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT, '.'));
        const unsigned index =
            tree.get<unsigned>(Path(IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID, '.'));
        EXPECT_EQ(context, static_cast<const void*>(format));
        EXPECT_EQ(index, i);

        const AVStream* stream = format->streams[i];
        // Looks the codec context up with the two values just read from the tree, exactly the pair
        // a decoder has at hand, instead of with format and i.
        const AVCodecContext* codec =
            StreamCodecContext(static_cast<const AVFormatContext*>(context), index);
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(codec->codec_id, stream->codecpar->codec_id);
        EXPECT_EQ(codec->codec_type, stream->codecpar->codec_type);
        // av_cmp_q returns 0 for equal values even if the fractions are written differently, such
        // as 1/25 and 2/50.
        EXPECT_EQ(av_cmp_q(codec->time_base, stream->time_base), 0);
        EXPECT_EQ(av_cmp_q(codec->pkt_timebase, stream->time_base), 0);
        EXPECT_EQ(codec->width, stream->codecpar->width);
        EXPECT_EQ(codec->sample_rate, stream->codecpar->sample_rate);
        EXPECT_EQ(codec->extradata_size, stream->codecpar->extradata_size);
        // Each stream has a context of its own.
        for (unsigned j = 0; j < i; ++j) {
            EXPECT_NE(StreamCodecContext(format, j), codec);
        }
    }
    // The first index past the end must give null, not the context of a neighbouring stream.
    EXPECT_EQ(StreamCodecContext(format, demuxer->GetStreamCount()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RuntimeTreeTest,
                         ::testing::Values(&AvMp4, &AvTs, &SubtitleMkv, &CoverMp3));

TEST(DemuxerStreams, StreamsAreStableAndAnswerTheFixedQueries) {
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(AvMp4());
    ASSERT_EQ(demuxer->GetStreamCount(), 2u);
    EXPECT_EQ(demuxer->GetStream(0), demuxer->GetStream(0));
    EXPECT_NE(demuxer->GetStream(0), demuxer->GetStream(1));
    // AvMp4 has two streams, so index 2 is the first invalid one; it gives null and does not
    // throw.
    EXPECT_FALSE(demuxer->GetStream(2));
    const intrusive_ptr<Proc::IStreamRaw> stream = demuxer->GetStream(0);
    const Core::Property settings = stream->GetSettings();
    EXPECT_EQ(settings.GetName(), "");
    EXPECT_TRUE(settings.GetChildren().empty());
    // Settings the stream does not know must be accepted without disturbing it: the read at the
    // end of this test still has to deliver a packet.
    stream->Initialize(Core::Property("anything"));
    // No seek has been requested at this point, and the result is still true.
    EXPECT_TRUE(stream->GetSeekResult());
    EXPECT_EQ(stream->GetFormatCodecBase(), stream->GetFormatCodecBase());
    // ReadStream hands out the general IData type; the cast below shows that the object behind it
    // is a packet.
    const intrusive_ptr<IData> data = stream->ReadStream();
    ASSERT_TRUE(data);
    EXPECT_NE(dynamic_cast<IDataPacket*>(data.get()), nullptr);
}

TEST(DemuxerDuration, MpegTsVideoEndsAfterItsOffset) {
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(AvTs());
    // 4 s of video that starts a little after the audio.
    const avTime video = demuxer->GetStream(0)->GetDuration();
    // The end lies on the input's timeline, not at the stream's bare length: 4 s of video starting
    // about 23 ms in ends near 4.023 s. An end that left the offset out would be 4000000 and fail
    // this strict comparison.
    EXPECT_GT(video, 4000000);
    EXPECT_LT(video, 4100000);
}

TEST(DemuxerLifetime, StreamsKeepTheInputAfterTheDemuxerIsDropped) {
    intrusive_ptr<Demuxer> demuxer = Demuxer::Open(AvMp4());
    intrusive_ptr<Proc::IStreamRaw> stream = demuxer->GetStream(1);
    // Fetched now because the demuxer is gone after the reset. The pointer owns nothing and serves
    // below to ask for the attached contexts.
    const AVFormatContext* format = demuxer->GetFormatContext();
    demuxer.reset();
    // Still attached although the demuxer was released, so the remaining stream alone keeps the
    // input open.
    ASSERT_NE(StreamCodecContext(format, 1), nullptr);
    int count = 0;
    while (stream->Read()) {
        ++count;
    }
    // 4 s at 44.1 kHz are 176400 samples, or about 172 AAC packets of 1024 samples. More than 100
    // therefore shows that reading went well past what might have been buffered before the reset,
    // without depending on the exact count.
    EXPECT_GT(count, 100);
    // The last reference frees the input; its contexts are detached first.
    stream.reset();
    // By now format is just an address, so StreamCodecContext has to find contexts by comparing it
    // and must not read through it. Stream 0 is asked as well, because the contexts of all streams
    // go with the input, not only that of the stream held here.
    EXPECT_EQ(StreamCodecContext(format, 0), nullptr);
    EXPECT_EQ(StreamCodecContext(format, 1), nullptr);
}

}  // namespace
}  // namespace Test
}  // namespace Yoruna
