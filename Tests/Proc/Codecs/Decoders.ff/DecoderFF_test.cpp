// The FFmpeg decoder base on the streams of a real input (h264 + aac + SubRip in Matroska, made by
// MakeAvInput): finding the stream, opening, options, time base, release and reopen.
#include "Proc/Codecs/Decoders.ff/decoder_ff.h"

#include <string>

#include <boost/exception/get_error_info.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include "Host/Demuxer/Demuxer.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Tests/Proc/Codecs/Decoders.ff/VideoTestSupport.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {
namespace {

typedef boost::property_tree::ptree::path_type TreePath;

class TestBaseDecoder : public DecoderFFMPEG {
  public:
    using DecoderFFMPEG::m_codec;
    using DecoderFFMPEG::m_currentTime;
    using DecoderFFMPEG::m_decodeAdapter;
    using DecoderFFMPEG::m_firstPacket;
    using DecoderFFMPEG::m_options;
    using DecoderFFMPEG::m_released;
    using DecoderFFMPEG::m_stream;
};

// Streams of the input, in the order the ffmpeg command mapped them.
const unsigned kVideo = 0;
const unsigned kAudio = 1;
const unsigned kSubtitle = 2;

class DecoderFFMPEGTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string path = Yoruna::Test::MakeAvInput();
        ASSERT_FALSE(path.empty());
        m_demuxer = Host::Demuxer::Open(path);
        ASSERT_EQ(m_demuxer->GetStreamCount(), 3u);
    }

    // A copy of stream `index`'s description that a test may change.
    intrusive_ptr<Conf::IFormatCodec> Description(unsigned index) const {
        const intrusive_ptr<const Conf::IFormatCodec> original =
            m_demuxer->GetStream(index)->GetFormatCodecBase();
        if (const auto* video = dynamic_cast<const Conf::IFormatCodecVideo*>(original.get())) {
            return video->Clone();
        }
        if (const auto* audio = dynamic_cast<const Conf::IFormatCodecAudio*>(original.get())) {
            return audio->Clone();
        }
        if (const auto* subtitle =
                dynamic_cast<const Conf::IFormatCodecSubtitle*>(original.get())) {
            return subtitle->Clone();
        }
        ADD_FAILURE() << "stream " << index << " has no known description";
        return nullptr;
    }

    AVCodecContext* Codec(unsigned index) const {
        return StreamCodecContext(m_demuxer->GetFormatContext(), index);
    }

    unsigned StreamCount() const { return m_demuxer->GetFormatContext()->nb_streams; }

    intrusive_ptr<Host::Demuxer> m_demuxer;
};

void ExpectNotSupported(TestBaseDecoder& decoder, const intrusive_ptr<Conf::IFormatCodec>& format) {
    try {
        decoder.Open(format);
        ADD_FAILURE() << "Open did not throw";
    } catch (const DecoderException& e) {
        const std::string* description = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(*description, "Can't create decoder: format of input stream is not supported.");
        EXPECT_NE(boost::get_error_info<TagCallStack>(e), nullptr);
    }
}

TEST_F(DecoderFFMPEGTest, StreamIndexMustBeBelowStreamCount) {
    intrusive_ptr<Conf::IFormatCodec> format = Description(kVideo);
    format->GetInternalProperties().put<unsigned>(
        TreePath(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID, '.'), StreamCount());
    TestBaseDecoder outside;
    ExpectNotSupported(outside, format);

    format->GetInternalProperties().put<unsigned>(
        TreePath(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID, '.'), StreamCount() - 1);
    TestBaseDecoder last;
    EXPECT_TRUE(last.Open(format));
    EXPECT_EQ(last.m_codec, Codec(StreamCount() - 1));
    EXPECT_EQ(last.m_stream, m_demuxer->GetFormatContext()->streams[StreamCount() - 1]);
    EXPECT_TRUE(avcodec_is_open(last.m_codec));
}

TEST_F(DecoderFFMPEGTest, NullContextRaises) {
    intrusive_ptr<Conf::IFormatCodec> format = Description(kVideo);
    format->GetInternalProperties().put<void*>(
        TreePath(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT, '.'), nullptr);
    TestBaseDecoder decoder;
    ExpectNotSupported(decoder, format);
}

TEST_F(DecoderFFMPEGTest, MissingRuntimeValueRaisesTreeError) {
    intrusive_ptr<Conf::IFormatCodec> format = Description(kVideo);
    format->GetInternalProperties() = boost::property_tree::ptree();
    TestBaseDecoder decoder;
    EXPECT_THROW(decoder.Open(format), boost::property_tree::ptree_bad_path);
}

TEST_F(DecoderFFMPEGTest, CodecWithoutDecoderReturnsFalse) {
    // Metadata has a codec identifier but no decoder in any libavcodec.
    ASSERT_EQ(avcodec_find_decoder(AV_CODEC_ID_FFMETADATA), nullptr);
    AVCodecContext* codec = Codec(kVideo);
    const AVCodecID original = codec->codec_id;
    codec->codec_id = AV_CODEC_ID_FFMETADATA;
    TestBaseDecoder decoder;
    EXPECT_FALSE(decoder.Open(Description(kVideo)));
    EXPECT_FALSE(avcodec_is_open(codec));
    EXPECT_TRUE(decoder.m_firstPacket);
    EXPECT_EQ(decoder.m_currentTime, 0);
    codec->codec_id = original;
}

TEST_F(DecoderFFMPEGTest, ThreadsOptionIsConsumedAndNotHandedOverAgain) {
    TestBaseDecoder decoder;
    ASSERT_TRUE(decoder.Open(Description(kVideo)));
    EXPECT_EQ(av_dict_get(decoder.m_options.get(), "threads", nullptr, 0), nullptr);
    EXPECT_EQ(av_dict_get(decoder.m_options.get(), "refcounted_frames", nullptr, 0), nullptr);
    if (av_cpu_count() > 1) {
        EXPECT_NE(decoder.m_codec->thread_count, 1);
    }

    decoder.ReleaseInternalData();
    decoder.ReopenDecoderIfNeeded();
    EXPECT_TRUE(avcodec_is_open(decoder.m_codec));
    EXPECT_EQ(av_dict_count(decoder.m_options.get()), 0);
}

// A video or audio codec context without a time base cannot time its output; a subtitle one can.
TEST_F(DecoderFFMPEGTest, ZeroTimeBaseFailsVideoAndAudioOnly) {
    const struct {
        unsigned index;
        bool opens;
    } cases[] = {{kVideo, false}, {kAudio, false}, {kSubtitle, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("stream " + std::to_string(c.index));
        Codec(c.index)->time_base = AVRational{0, 0};
        if (c.index == kAudio) {
            // libavcodec derives an audio time base from the sample rate at open; without a rate
            // the audio context is left without a time base too (aac still opens).
            Codec(c.index)->sample_rate = 0;
        }
        TestBaseDecoder decoder;
        EXPECT_EQ(decoder.Open(Description(c.index)), c.opens);
    }
}

TEST_F(DecoderFFMPEGTest, ReleaseTwiceClosesOnceAndDecodeCallReopens) {
    TestBaseDecoder decoder;
    ASSERT_TRUE(decoder.Open(Description(kVideo)));
    EXPECT_FALSE(decoder.m_released);
    EXPECT_EQ(decoder.m_currentTime, AV_NOPTS_VALUE);
    decoder.m_firstPacket = false;

    decoder.ReleaseInternalData();
    EXPECT_TRUE(decoder.m_released);
    EXPECT_TRUE(decoder.m_firstPacket);
    EXPECT_FALSE(avcodec_is_open(decoder.m_codec));

    decoder.ReleaseInternalData();
    EXPECT_TRUE(decoder.m_released);
    EXPECT_FALSE(avcodec_is_open(decoder.m_codec));

    decoder.ReopenDecoderIfNeeded();
    EXPECT_FALSE(decoder.m_released);
    EXPECT_TRUE(avcodec_is_open(decoder.m_codec));

    decoder.Close();
    EXPECT_TRUE(decoder.m_released);
    EXPECT_FALSE(avcodec_is_open(decoder.m_codec));
}

// libavcodec forgets that the stream ended when the codec is flushed or closed, and so must the
// decode adapter, or it would hold back the end of the stream after a seek or a reopen.
TEST_F(DecoderFFMPEGTest, FlushReleaseAndCloseForgetTheEndOfStream) {
    const struct {
        const char* name;
        void (*operation)(TestBaseDecoder&);
    } cases[] = {
        {"Flush", [](TestBaseDecoder& d) { d.Flush(0); }},
        {"ReleaseInternalData", [](TestBaseDecoder& d) { d.ReleaseInternalData(); }},
        {"Close", [](TestBaseDecoder& d) { d.Close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestBaseDecoder decoder;
        ASSERT_TRUE(decoder.Open(Description(kVideo)));
        SafeAVFrame frame(av_frame_alloc());
        ASSERT_TRUE(frame);
        EXPECT_EQ(decoder.m_decodeAdapter.DecodeVideo(decoder.m_codec, frame.get(), nullptr), 0);
        ASSERT_TRUE(decoder.m_decodeAdapter.IsDraining());
        c.operation(decoder);
        EXPECT_FALSE(decoder.m_decodeAdapter.IsDraining());
        EXPECT_TRUE(decoder.m_firstPacket);
    }
}

TEST_F(DecoderFFMPEGTest, CallsBeforeOpenLeaveLibavcodecAlone) {
    TestBaseDecoder decoder;
    decoder.Flush(5);
    EXPECT_TRUE(decoder.m_firstPacket);
    EXPECT_EQ(decoder.m_currentTime, AV_NOPTS_VALUE);
    decoder.ReleaseInternalData();
    decoder.ReopenDecoderIfNeeded();
    decoder.Close();
    EXPECT_FALSE(decoder.m_released);
    EXPECT_EQ(decoder.m_codec, nullptr);
}

// The subtitle charset reaches libavcodec only when it is set and not the native one.
TEST_F(DecoderFFMPEGTest, SubtitleCharsetIsHandedToLibavcodec) {
    const struct {
        const char* charset;
        const char* expected;  // the codec's sub_charenc after opening
    } cases[] = {{"", ""}, {"UTF-8", ""}, {"ISO-8859-1", "ISO-8859-1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        intrusive_ptr<Conf::IFormatCodec> format = Description(kSubtitle);
        format->m_properties[Conf::IFormatCodecSubtitle::TAG_CHARSET_ENCODING] =
            std::string(c.charset);
        TestBaseDecoder decoder;
        ASSERT_TRUE(decoder.Open(format));
        uint8_t* value = nullptr;
        ASSERT_GE(av_opt_get(decoder.m_codec, "sub_charenc", 0, &value), 0);
        EXPECT_EQ(std::string(value != nullptr ? reinterpret_cast<char*>(value) : ""), c.expected);
        av_free(value);
        EXPECT_EQ(av_dict_get(decoder.m_options.get(), "sub_charenc", nullptr, 0), nullptr);
        decoder.Close();
        // The context is the demuxer's and keeps the value; start the next case without it.
        av_opt_set(decoder.m_codec, "sub_charenc", nullptr, 0);
    }
}

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
