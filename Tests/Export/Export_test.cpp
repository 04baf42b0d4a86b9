// The module's entry points, used as a host uses them: loaded with dlopen, registered through a
// registry, factories called through the registered pointers.

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <gtest/gtest.h>

#include "Host/ConfInt/CodecMaps.h"
#include "Host/ConfInt/FormatCodec.h"
#include "Host/Demuxer/Demuxer.h"
#include "Host/ProcInt/DecoderRegistry.h"
#include "Host/ProcInt/Effect.h"
#include "Proc/FFWrapper/SafeTypes.h"
#include "Tests/Support/TestMedia.h"

using namespace Yoruna;
using namespace Yoruna::Proc;

namespace {

// One recorded registration call. Of the three factory pointers only the one for `media` can be
// set, the others stay null, and hasFactory tells whether that one was given.
struct Registration {
    std::string media;
    std::string codec;
    std::string impl;
    CreateDecoderVideoFunc video;
    CreateDecoderAudioFunc audio;
    CreateDecoderSubtitleFunc subtitle;
    bool hasFactory;
};

// Keeps the calls of the three media in one vector, in the order they arrive, so a test can check
// the order between media as well as within one.
class RecordingRegistry : public IDecoderRegistry {
  public:
    void RegisterVideoDecoder(const std::string& codec, const std::string& impl,
                              CreateDecoderVideoFunc factory) override {
        // The values follow the field order of Registration, so the factory's place among the
        // three pointers decides which medium it is stored under.
        calls.push_back({"video", codec, impl, factory, nullptr, nullptr, factory != nullptr});
    }
    void RegisterAudioDecoder(const std::string& codec, const std::string& impl,
                              CreateDecoderAudioFunc factory) override {
        calls.push_back({"audio", codec, impl, nullptr, factory, nullptr, factory != nullptr});
    }
    void RegisterSubtitleDecoder(const std::string& codec, const std::string& impl,
                                 CreateDecoderSubtitleFunc factory) override {
        calls.push_back({"subtitle", codec, impl, nullptr, nullptr, factory, factory != nullptr});
    }
    std::vector<Registration> calls;
};

// Loads the module and registers its decoders anew for each test. The recorded factories point
// into the module's code, so they can be called only until TearDown closes it. Streams and
// exceptions made in a test body are released before that, when the body ends.
class LoadedModule : public ::testing::Test {
  protected:
    void SetUp() override {
        // RTLD_NOW resolves the module's undefined functions at load, so a missing one fails here
        // and not at its first call. RTLD_LOCAL keeps the module's symbols from serving libraries
        // loaded later.
        m_handle = dlopen(YORUNA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        // A fatal failure in SetUp skips the test body, but TearDown still runs, which is why it
        // checks the handle for null.
        ASSERT_NE(m_handle, nullptr) << dlerror();
        // dlsym compares the plain name, so the module has to export Registrator without C++ name
        // mangling.
        auto registrator =
            reinterpret_cast<void (*)(IDecoderRegistry*)>(dlsym(m_handle, "Registrator"));
        ASSERT_NE(registrator, nullptr);
        registrator(&m_registry);
    }
    void TearDown() override {
        if (m_handle != nullptr) {
            dlclose(m_handle);
        }
    }

    void* m_handle = nullptr;
    RecordingRegistry m_registry;
};

TEST_F(LoadedModule, RegistersEveryCodecMediaByMediaInKeyOrderUnderOneImplementation) {
    // The expected list is built from the host's own tables in their iteration order: video first,
    // then audio, then subtitle.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& entry : Conf::GetFFVideoCodecsMap()) {
        expected.emplace_back("video", entry.second);
    }
    for (const auto& entry : Conf::GetFFAudioCodecsMap()) {
        expected.emplace_back("audio", entry.second);
    }
    for (const auto& entry : Conf::GetFFSubtitleCodecsMap()) {
        expected.emplace_back("subtitle", entry.second);
    }
    // Has to stop the test on a mismatch, because the loop indexes the calls by positions of the
    // expected list.
    ASSERT_EQ(m_registry.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Registration& r = m_registry.calls[i];
        EXPECT_EQ(r.media, expected[i].first) << i;
        EXPECT_EQ(r.codec, expected[i].second) << i;
        EXPECT_EQ(r.impl, Conf::IFormatCodec::DECODER_FFMPEG_IMPL);
        EXPECT_TRUE(r.hasFactory);
    }
}

TEST_F(LoadedModule, ExportsOnlyTheEntryPoints) {
    // nm lists the dynamic symbols that the library defines as address, type and name, and awk
    // keeps the third column, the name.
    const std::string nm = Yoruna::Test::RunCommand(std::string("nm -D --defined-only ") +
                                                    YORUNA_PLUGIN_PATH + " | awk '{print $3}'");
    std::vector<std::string> symbols;
    size_t start = 0;
    // Cuts the output at line feeds; text after the last one is not looked at. For "A" and "B",
    // each followed by a line feed, start goes 0, 2, 4 and two names are found.
    for (size_t end; (end = nm.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string symbol = nm.substr(start, end - start);
        if (!symbol.empty()) {
            symbols.push_back(symbol);
        }
    }
    for (const std::string& symbol : symbols) {
        // Registrator has to match exactly. The factories are searched for inside the symbol,
        // since a mangled C++ name puts other characters around them.
        const bool entry = symbol == "Registrator" ||
                           symbol.find("CreateDecoderVideoFF") != std::string::npos ||
                           symbol.find("CreateDecoderAudioFF") != std::string::npos ||
                           symbol.find("CreateDecoderSubtitleFF") != std::string::npos;
        EXPECT_TRUE(entry) << "exported: " << symbol;
    }
    // Also catches an empty listing, for which the loop above would check nothing and pass.
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), "Registrator"), symbols.end());
}

// The first registration of `media`.
const Registration* FirstOf(const std::vector<Registration>& calls, const std::string& media) {
    for (const Registration& r : calls) {
        if (r.media == media) {
            // The loop variable is a reference, so this is the address of the vector's own
            // element. It stays valid as long as the vector is not changed.
            return &r;
        }
    }
    return nullptr;
}

// A factory over a parent of another medium fails as the host expects: caught by type across the
// module boundary, with the media-type text, and nothing leaks (checked by the sanitizer build).
TEST_F(LoadedModule, FactoryOverAudioParentThrowsDecoderException) {
    // ffmpeg -f lavfi -i sine=duration=1 -c:a pcm_s16le audio.wav
    const std::string path = Yoruna::Test::MakeMedia("export-audio.wav",
                                                     "-f lavfi -i sine=duration=1 "
                                                     "-c:a pcm_s16le");
    ASSERT_FALSE(path.empty());
    const intrusive_ptr<Host::Demuxer> demuxer = Host::Demuxer::Open(path);
    const intrusive_ptr<IStreamRaw> audio = demuxer->GetStream(0);
    ASSERT_EQ(audio->GetMediaType(), MEDIA_TYPE_AUDIO);
    const Registration* video = FirstOf(m_registry.calls, "video");
    const Registration* subtitle = FirstOf(m_registry.calls, "subtitle");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(subtitle, nullptr);
    // One factory call with the description it must fail with and a class name that must appear
    // somewhere in the diagnostic text.
    struct Case {
        std::function<void()> create;
        std::string text;
        std::string stream;
    };
    // The lambdas hold references to this test's locals, so they must run before it returns.
    const Case cases[] = {
        {[&] { video->video(audio, CreateEffectFactory()); },
         "Media type of input stream is incompatible with video decoder.", "StreamDecoderVideo"},
        {[&] { subtitle->subtitle(audio, CreateEffectFactory()); },
         "Media type of input stream is incompatible with subtitle decoder.",
         "StreamDecoderSubtitle"},
    };
    for (const Case& c : cases) {
        try {
            c.create();
            ADD_FAILURE() << "no exception for " << c.stream;
        } catch (const DecoderException& e) {
            // Both the handler above and this lookup go by type, so the module and this program
            // have to agree on the identity of the exception and tag types.
            const std::string* text = boost::get_error_info<TagDescription>(e);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(*text, c.text);
            const MediaType* media = boost::get_error_info<TagMediaType>(e);
            ASSERT_NE(media, nullptr);
            // The item names the medium of the parent that was passed in, not the one the decoder
            // wanted.
            EXPECT_EQ(*media, MEDIA_TYPE_AUDIO);
            EXPECT_NE(boost::diagnostic_information(e).find(c.stream), std::string::npos);
        }
    }
}

// An audio stream decodes end to end through the module's factory: blocks from 0 to the end.
TEST_F(LoadedModule, AudioFactoryDecodesAStream) {
    // ffmpeg -f lavfi -i sine=duration=1 -c:a aac export-aac.m4a
    const std::string path =
        Yoruna::Test::MakeMedia("export-aac.m4a", "-f lavfi -i sine=duration=1 -c:a aac");
    ASSERT_FALSE(path.empty());
    const intrusive_ptr<Host::Demuxer> demuxer = Host::Demuxer::Open(path);
    const Registration* audio = FirstOf(m_registry.calls, "audio");
    ASSERT_NE(audio, nullptr);
    const intrusive_ptr<IStreamAudio> stream =
        audio->audio(demuxer->GetStream(0), CreateEffectFactory());
    // Holds the end time of the previous block. Each block has to start there, give or take one
    // unit, so gaps and overlaps fail.
    avTime end = 0;
    long long samples = 0;
    // The assignment is the loop's condition: a null block marks the end of the stream.
    for (intrusive_ptr<IDataAudio> block; (block = stream->Read());) {
        EXPECT_NEAR(block->GetTime(), end, 1);
        end = block->GetTime() + block->GetDuration();
        samples += block->GetSampleCount();
    }
    EXPECT_NEAR(end, stream->GetDuration(), 12);
    // The sine source runs at 44100 Hz by default, so one second has 44100 samples. AAC frames of
    // 1024 samples cannot add up to that (43 give 44032, 44 give 45056), so the padding has to be
    // cut off.
    EXPECT_NEAR(samples, 44100, 1);
}

// The audio factory over a video parent fails with the audio text and the parent's media type.
TEST_F(LoadedModule, AudioFactoryOverVideoParentThrowsDecoderException) {
    // ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2 -c:v ffv1 export-video.nut
    const std::string path = Yoruna::Test::MakeMedia(
        "export-video.nut", "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2 -c:v ffv1");
    ASSERT_FALSE(path.empty());
    const intrusive_ptr<Host::Demuxer> demuxer = Host::Demuxer::Open(path);
    const intrusive_ptr<IStreamRaw> video = demuxer->GetStream(0);
    // Makes sure the parent really is video; otherwise the exception checked below would prove
    // nothing.
    ASSERT_EQ(video->GetMediaType(), MEDIA_TYPE_VIDEO);
    const Registration* audio = FirstOf(m_registry.calls, "audio");
    ASSERT_NE(audio, nullptr);
    try {
        audio->audio(video, CreateEffectFactory());
        FAIL() << "no exception";
    } catch (const DecoderException& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(*text, "Media type of input stream is incompatible with audio decoder.");
        const MediaType* media = boost::get_error_info<TagMediaType>(e);
        ASSERT_NE(media, nullptr);
        // Here the parent is video, so the item changes with the parent while the description
        // names the audio decoder.
        EXPECT_EQ(*media, MEDIA_TYPE_VIDEO);
        EXPECT_NE(boost::diagnostic_information(e).find("StreamDecoderAudio"), std::string::npos);
    }
}

// A failure deep inside decoding reaches the host as the converter owner's own exception type,
// although it is thrown inside the module.
TEST_F(LoadedModule, ConverterFailureIsCaughtByItsOwnType) {
    // ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2 -c:v rawvideo -pix_fmt bgr4
    //        export-bgr4.nut   (libswscale cannot read bgr4)
    const std::string path = Yoruna::Test::MakeMedia(
        "export-bgr4.nut",
        "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2 -c:v rawvideo -pix_fmt bgr4");
    ASSERT_FALSE(path.empty());
    const intrusive_ptr<Host::Demuxer> demuxer = Host::Demuxer::Open(path);
    ASSERT_FALSE(m_registry.calls.empty());
    // Video is registered first, so front() holds a video factory; for another medium its `video`
    // pointer would be null. Creation stands outside the try block, since it has to succeed with
    // this pixel format.
    const intrusive_ptr<IStreamVideo> stream =
        m_registry.calls.front().video(demuxer->GetStream(0), CreateEffectFactory());
    try {
        // The failure is expected only now, when a picture is read and has to be converted.
        stream->Read();
        FAIL() << "no exception";
    } catch (const SafeSwsContext::Exception& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(*text, "Can't create transformation");
    }
}

}  // namespace
