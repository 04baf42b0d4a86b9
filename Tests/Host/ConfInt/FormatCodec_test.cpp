/*
 * Checks the format objects that describe a stream's codec for video, audio and subtitles. Each
 * carries two stores: m_properties, whose keys also back typed accessors such as SetPixelFormat
 * and GetSampleInfo, and an internal property tree that holds a runtime pointer and a stream
 * index. The tests write through one way of access and read through another, then clone objects
 * and change either side to show that the stores are not shared.
 */
#include "Host/ConfInt/FormatCodec.h"

#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace Yoruna {
namespace Conf {
namespace {

using boost::property_tree::ptree;

TEST(FormatCodec, FixedTexts) {
    EXPECT_EQ("sub_charenc", IFormatCodecSubtitle::TAG_CHARSET_ENCODING);
    EXPECT_EQ("UTF-8", IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING);
    // The text itself is left open here; it only has to be there.
    EXPECT_FALSE(IFormatCodec::DECODER_FFMPEG_IMPL.empty());
    EXPECT_NE(IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT, IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID);
}

TEST(FormatCodec, KindsAreReachedByDynamicCast) {
    intrusive_ptr<IFormatCodec> video = IFormatCodecVideo::Create();
    intrusive_ptr<IFormatCodec> audio = IFormatCodecAudio::Create();
    intrusive_ptr<IFormatCodec> subtitle = IFormatCodecSubtitle::Create();
    EXPECT_EQ(MEDIA_TYPE_VIDEO, video->GetMediaType());
    // The subtitle object is left out because its media type depends on its codec, which has a
    // test of its own.
    EXPECT_EQ(MEDIA_TYPE_AUDIO, audio->GetMediaType());
    EXPECT_NE(nullptr, dynamic_cast<IFormatCodecVideo*>(video.get()));
    EXPECT_EQ(nullptr, dynamic_cast<IFormatCodecAudio*>(video.get()));
    EXPECT_NE(nullptr, dynamic_cast<IFormatCodecAudio*>(audio.get()));
    EXPECT_NE(nullptr, dynamic_cast<IFormatCodecSubtitle*>(subtitle.get()));
    EXPECT_EQ(PROPERTY_TYPE_CONTAINER, video->m_properties.GetType());
    EXPECT_TRUE(video->m_properties.GetChildren().empty());
}

TEST(FormatCodec, SubtitleKindFollowsCodec) {
    intrusive_ptr<IFormatCodecSubtitle> subtitle = IFormatCodecSubtitle::Create();
    // Without a codec key the plain subtitle type is reported. The type is worked out from the key
    // when asked, so it changes with each SetChildT below: subrip is text, dvb_subtitle is
    // pictures.
    EXPECT_EQ(MEDIA_TYPE_SUBTITLE, subtitle->GetMediaType());
    subtitle->m_properties.SetChildT<std::string>(IFormatCodec::TAG_CODEC_ID, "subrip");
    EXPECT_EQ(MEDIA_TYPE_TEXT_SUBTITLE, subtitle->GetMediaType());
    subtitle->m_properties.SetChildT<std::string>(IFormatCodec::TAG_CODEC_ID, "dvb_subtitle");
    EXPECT_EQ(MEDIA_TYPE_SUBTITLE, subtitle->GetMediaType());
}

// A runtime tree as the demuxer leaves it: its AVFormatContext* and the stream index.
void PutRuntime(ptree& tree, void* context, unsigned index) {
    // The tree stores values as text, so the pointer is kept as a printed address and has to be
    // read back as the same type, void*. The tree does not own what it points to.
    tree.put<void*>(IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT, context);
    tree.put<unsigned>(IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID, index);
}

TEST(FormatCodec, RuntimeTreeRoundTripsAtDottedPaths) {
    intrusive_ptr<IFormatCodecAudio> format = IFormatCodecAudio::Create();
    // Only its address is used, as a pointer value to compare.
    int object = 0;
    PutRuntime(format->GetInternalProperties(), &object, 3u);
    // The const reference selects the const form of GetInternalProperties, so both forms are used.
    const IFormatCodecAudio& reader = *format;
    const ptree& tree = reader.GetInternalProperties();
    EXPECT_EQ(static_cast<void*>(&object),
              tree.get<void*>(IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT));
    EXPECT_EQ(3u, tree.get<unsigned>(IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID));
    // The '.' in the keys builds a nested tree rather than flat keys with dots in them.
    const std::string::size_type dot = IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT.find('.');
    ASSERT_NE(std::string::npos, dot);
    // count() looks at direct children only. For a key "a.b" the tree has one child "a", and "b"
    // lies below it.
    EXPECT_EQ(1u, tree.count(IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT.substr(0, dot)));
}

TEST(FormatCodec, VideoCloneIsIndependent) {
    intrusive_ptr<IFormatCodecVideo> source = IFormatCodecVideo::Create();
    source->m_properties.SetChildT<long long>(IFormatCodecVideo::TAG_WIDTH, 720);
    source->SetPixelFormat(PIX_FMT_NV12);
    int first = 0;
    int second = 0;
    PutRuntime(source->GetInternalProperties(), &first, 1u);

    intrusive_ptr<IFormatCodecVideo> copy = source->Clone();
    ASSERT_NE(source.get(), copy.get());
    // The new object is held by `copy` alone, so it starts with a count of its own.
    EXPECT_EQ(1, copy->GetRefCount());
    EXPECT_EQ(720, copy->m_properties[IFormatCodecVideo::TAG_WIDTH].GetInt64());
    EXPECT_EQ(PIX_FMT_NV12, copy->GetPixelFormat());
    // The clone takes over the address, so both objects refer to the same context until one of
    // them is changed.
    EXPECT_EQ(static_cast<void*>(&first),
              copy->GetInternalProperties().get<void*>(IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT));

    // Three changes go to the copy and one to the source, so sharing in either direction would
    // show in the checks that follow.
    copy->m_properties[IFormatCodecVideo::TAG_WIDTH] = 1280;
    copy->SetPixelFormat(PIX_FMT_RGBA);
    PutRuntime(copy->GetInternalProperties(), &second, 2u);
    source->m_properties.SetChildT<bool>(IFormatCodecVideo::TAG_IMAGE_FLAG, true);

    EXPECT_EQ(720, source->m_properties[IFormatCodecVideo::TAG_WIDTH].GetInt64());
    EXPECT_EQ(PIX_FMT_NV12, source->GetPixelFormat());
    EXPECT_EQ(static_cast<void*>(&first),
              source->GetInternalProperties().get<void*>(IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT));
    EXPECT_EQ(1u, source->GetInternalProperties().get<unsigned>(
                      IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID));
    // The flag was added to the source after cloning and must not turn up in the copy.
    EXPECT_FALSE(copy->m_properties.ChildExists(IFormatCodecVideo::TAG_IMAGE_FLAG));
}

TEST(FormatCodec, AudioAndSubtitleClonesKeepTheirKindAndAreIndependent) {
    intrusive_ptr<IFormatCodecAudio> audio = IFormatCodecAudio::Create();
    audio->m_properties.SetChildT<std::string>(IFormatCodec::TAG_CODEC_ID, "aac");
    intrusive_ptr<IFormatCodecAudio> audioCopy = audio->Clone();
    audioCopy->m_properties[IFormatCodec::TAG_CODEC_ID] = "mp3";
    EXPECT_EQ("aac", audio->m_properties[IFormatCodec::TAG_CODEC_ID].GetString());
    // The clone must still answer as audio after its codec key was changed.
    EXPECT_EQ(MEDIA_TYPE_AUDIO, audioCopy->GetMediaType());

    intrusive_ptr<IFormatCodecSubtitle> subtitle = IFormatCodecSubtitle::Create();
    subtitle->m_properties.SetChildT<long long>(IFormatCodecSubtitle::TAG_DVB_WIDTH, 720);
    intrusive_ptr<IFormatCodecSubtitle> subtitleCopy = subtitle->Clone();
    subtitleCopy->m_properties[IFormatCodecSubtitle::TAG_DVB_WIDTH] = 1920;
    EXPECT_EQ(720, subtitle->m_properties[IFormatCodecSubtitle::TAG_DVB_WIDTH].GetInt64());
}

TEST(FormatCodec, PixelFormatDefaultsToNoneAndIsKeptAsKey) {
    intrusive_ptr<IFormatCodecVideo> format = IFormatCodecVideo::Create();
    EXPECT_EQ(PIX_FMT_NONE, format->GetPixelFormat());
    format->SetPixelFormat(PIX_FMT_YUVA422P);
    // Set twice on purpose: the second call has to replace the first value under the same key,
    // which the count of one child confirms.
    format->SetPixelFormat(PIX_FMT_BGR24);
    EXPECT_EQ(PIX_FMT_BGR24, format->GetPixelFormat());
    EXPECT_EQ(PIX_FMT_BGR24, format->m_properties[IFormatCodecVideo::TAG_PIXEL_FORMAT].GetInt64());
    EXPECT_EQ(1u, format->m_properties.GetChildren().size());
}

TEST(FormatCodec, SampleInfoRoundTripsThroughKeys) {
    intrusive_ptr<IFormatCodecAudio> format = IFormatCodecAudio::Create();
    // With no keys set, the getter gives a default SampleInfo.
    EXPECT_EQ(SampleInfo(), format->GetSampleInfo());
    SampleInfo info;
    // The 5.1 layout has six channels, which is the number expected under the channels key below.
    info.Init(SAMPLE_FMT_FLTP, 48000, AV_CH_LAYOUT_5POINT1);
    format->SetSampleInfo(info);
    EXPECT_EQ(info, format->GetSampleInfo());
    EXPECT_EQ(48000, format->m_properties[IFormatCodecAudio::TAG_SAMPLE_RATE].GetInt64());
    EXPECT_EQ(6, format->m_properties[IFormatCodecAudio::TAG_CHANNELS].GetInt64());

    // Every bit of the mask survives the signed key, the highest one included.
    SampleInfo wide;
    // Bits 63, 1 and 0 are set, so the mask turns negative when kept as a signed 64-bit value and
    // has to come back unchanged.
    wide.Init(SAMPLE_FMT_S16, 44100, 0x8000000000000003ULL);
    format->SetSampleInfo(wide);
    EXPECT_EQ(wide, format->GetSampleInfo());
    // The second SetSampleInfo reuses the keys of the first, so their number stays at four.
    EXPECT_EQ(4u, format->m_properties.GetChildren().size());
}

}  // namespace
}  // namespace Conf
}  // namespace Yoruna
