// The host's decoder registry.
#include <gtest/gtest.h>

#include "Host/ProcInt/DecoderRegistry.h"

namespace Yoruna {
namespace Proc {
namespace {

// These functions serve as identities: the tests compare their addresses and never call them, so a
// null result is enough. The two video ones let a test tell which registration it got.
intrusive_ptr<IStreamVideo> VideoA(const intrusive_ptr<IStreamRaw>&,
                                   const intrusive_ptr<IEffectFactory>&) {
    return nullptr;
}
intrusive_ptr<IStreamVideo> VideoB(const intrusive_ptr<IStreamRaw>&,
                                   const intrusive_ptr<IEffectFactory>&) {
    return nullptr;
}
intrusive_ptr<IStreamAudio> Audio(const intrusive_ptr<IStreamRaw>&,
                                  const intrusive_ptr<IEffectFactory>&) {
    return nullptr;
}
intrusive_ptr<IStreamSubtitle> Subtitle(const intrusive_ptr<IStreamRaw>&,
                                        const intrusive_ptr<IEffectFactory>&) {
    return nullptr;
}

class DecoderRegistryTest : public ::testing::Test {
  protected:
    // The order here fixes the indexes 0 to 4 that the tests use. The last call repeats the codec
    // and implementation of the first with another function.
    void SetUp() override {
        IDecoderRegistry& registry = m_registry;
        registry.RegisterVideoDecoder("h264", "ffmpeg", VideoA);
        registry.RegisterAudioDecoder("aac", "ffmpeg", Audio);
        registry.RegisterSubtitleDecoder("subrip", "ffmpeg", Subtitle);
        registry.RegisterVideoDecoder("h264", "other", VideoB);
        registry.RegisterVideoDecoder("h264", "ffmpeg", VideoB);
    }
    DecoderRegistry m_registry;
};

TEST_F(DecoderRegistryTest, KeepsRegistrationsInOrder) {
    const std::vector<DecoderRegistry::Entry>& entries = m_registry.GetEntries();
    // Stops the test if the count is wrong, as the indexes below would run past the end. Five
    // entries also show that the repeated registration was added and didn't replace the first.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].media, MEDIA_TYPE_VIDEO);
    EXPECT_EQ(entries[0].video, &VideoA);
    EXPECT_EQ(entries[1].media, MEDIA_TYPE_AUDIO);
    EXPECT_EQ(entries[1].codec, "aac");
    EXPECT_EQ(entries[1].audio, &Audio);
    EXPECT_EQ(entries[2].subtitle, &Subtitle);
    EXPECT_EQ(entries[3].impl, "other");
    EXPECT_EQ(entries[4].video, &VideoB);
}

TEST_F(DecoderRegistryTest, FindsTheLatestMatchingRegistration) {
    const DecoderRegistry::Entry* h264 = m_registry.Find(MEDIA_TYPE_VIDEO, "h264", "ffmpeg");
    ASSERT_TRUE(h264);
    // Compares addresses, so Find must return a pointer into the list itself. This holds as
    // nothing is registered in between.
    EXPECT_EQ(h264, &m_registry.GetEntries()[4]);
    // Without an implementation any one matches, the latest first.
    EXPECT_EQ(m_registry.Find(MEDIA_TYPE_VIDEO, "h264"), &m_registry.GetEntries()[4]);
    // A named implementation wins over recency: entry 4 is later but belongs to "ffmpeg".
    EXPECT_EQ(m_registry.Find(MEDIA_TYPE_VIDEO, "h264", "other"), &m_registry.GetEntries()[3]);
    // Media, codec and implementation must all agree.
    EXPECT_FALSE(m_registry.Find(MEDIA_TYPE_AUDIO, "h264"));
    // "aac" is registered, but only for "ffmpeg", so there is no fallback to another
    // implementation.
    EXPECT_FALSE(m_registry.Find(MEDIA_TYPE_AUDIO, "aac", "other"));
    EXPECT_FALSE(m_registry.Find(MEDIA_TYPE_VIDEO, "hevc"));
    // The subtitle decoder serves text and bitmap subtitle streams.
    EXPECT_EQ(m_registry.Find(MEDIA_TYPE_SUBTITLE, "subrip"), &m_registry.GetEntries()[2]);
    // One registration answers both media types, so a lookup can't simply compare the stored type
    // with the requested one.
    EXPECT_EQ(m_registry.Find(MEDIA_TYPE_TEXT_SUBTITLE, "subrip"), &m_registry.GetEntries()[2]);
}

}  // namespace
}  // namespace Proc
}  // namespace Yoruna
