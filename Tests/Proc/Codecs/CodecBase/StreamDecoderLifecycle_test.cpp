// Creation, reference counting, descriptions, statistics and traces of the decoded streams.

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "Tests/Proc/Codecs/CodecBase/StreamDecoderFakes.h"

namespace Yoruna {
namespace Test {
namespace {

using Proc::DecoderException;

// get_error_info gives null when the exception lacks the tag. The placeholder then shows up as a
// readable mismatch in the caller's EXPECT_EQ, where a dereference would crash the test run.
std::string Description(const boost::exception& e) {
    const std::string* text = boost::get_error_info<TagDescription>(e);
    return text ? *text : std::string("<no description>");
}

// The tag stores a C string, so the lookup gives a pointer to a pointer. Returning std::string
// makes callers compare the path's characters, not addresses.
std::string ThrowFile(const boost::exception& e) {
    const char* const* file = boost::get_error_info<boost::throw_file>(e);
    return file ? *file : std::string("<no file>");
}

// The fixture holds no state: each test body builds its own StreamHarness, so nothing carries over
// from one medium to the next.
template <class IDecoderX>
class DecodedStreamLifecycleTest : public ::testing::Test {};

typedef ::testing::Types<IDecoderVideo, IDecoderAudio, IDecoderSubtitle> Media;
TYPED_TEST_SUITE(DecodedStreamLifecycleTest, Media);

TYPED_TEST(DecodedStreamLifecycleTest, ReleaseDestroysStreamAndDecoderAtZero) {
    StreamHarness<TypeParam> h;
    // Taken while the stream is alive, so the count includes the stream's own reference to its
    // parent.
    const long parentReferences = h.parent->GetRefCount();
    // detach() hands over the harness's reference without dropping it. From here the test must
    // balance the count by hand: 1, AddRef to 2, Release to 1, Release to 0. The last Release ends
    // the stream's life, so the pointer must not be used after it.
    auto* stream = h.stream.detach();
    EXPECT_EQ(1, stream->GetRefCount());
    EXPECT_EQ(2, stream->AddRef());
    EXPECT_EQ(1, stream->Release());
    EXPECT_FALSE(h.log->destroyed);
    EXPECT_EQ(parentReferences, h.parent->GetRefCount());
    EXPECT_EQ(0, stream->Release());
    EXPECT_TRUE(h.log->destroyed);
    // The decoder goes first: it may still use what the parent owns.
    EXPECT_EQ(parentReferences, h.log->parentReferencesAtDestruction);
    // Exactly one less than at the start: the stream held a single reference to the parent and
    // gave it back.
    EXPECT_EQ(parentReferences - 1, h.parent->GetRefCount());
}

TYPED_TEST(DecodedStreamLifecycleTest, OpensDecoderWithParentsDurationAndHasNoSettings) {
    StreamHarness<TypeParam> h;
    // Nothing has been read yet, so the one open comes from building the stream.
    EXPECT_EQ(1, h.log->opens);
    EXPECT_EQ(h.parent->duration, h.log->durationAtOpen);
    const Core::Property settings = h.stream->GetSettings();
    EXPECT_EQ("", settings.GetName());
    EXPECT_TRUE(settings.GetChildren().empty());
    // Any property is accepted. The call is made just to show that it doesn't throw; no effect is
    // checked.
    h.stream->Initialize(Core::Property("Anything"));
}

TYPED_TEST(DecodedStreamLifecycleTest, FormatCodecIsAFreshCopyMarkedNotLossless) {
    StreamHarness<TypeParam> h;
    intrusive_ptr<Conf::IFormatCodec> parentFormat = Medium<TypeParam>::MakeFormat();
    // Set to true on the parent so that the false expected below differs from what the parent
    // says.
    parentFormat->m_properties.SetChildT<bool>(Conf::IFormatCodec::TAG_LOSSLESS, true);
    // Replaces the description after the stream was built, so the calls below run with the marked
    // one in place.
    h.parent->format = parentFormat;

    const auto first = h.stream->GetFormatCodec();
    const auto second = h.stream->GetFormatCodec();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    // The cast brings the medium's own format type to the base type that parentFormat points to,
    // so that the two addresses can be compared.
    EXPECT_NE(static_cast<const Conf::IFormatCodec*>(first.get()), parentFormat.get());
    for (const auto& format : {first, second}) {
        EXPECT_FALSE(format->m_properties[Conf::IFormatCodec::TAG_LOSSLESS].GetBool());
        EXPECT_EQ(kFakeImplId, format->m_properties[kDecodedKey].GetString());
    }
    // The parent's description must come through unchanged: writing the lossless mark or the
    // decoder's ID into it, and not into a copy, would fail here.
    EXPECT_TRUE(parentFormat->m_properties[Conf::IFormatCodec::TAG_LOSSLESS].GetBool());
    EXPECT_FALSE(parentFormat->m_properties.ChildExists(kDecodedKey));
    const intrusive_ptr<const Conf::IFormatCodec> base = h.stream->GetFormatCodecBase();
    ASSERT_TRUE(base);
    EXPECT_NE(base.get(), parentFormat.get());
    EXPECT_FALSE(base->m_properties[Conf::IFormatCodec::TAG_LOSSLESS].GetBool());
}

TYPED_TEST(DecodedStreamLifecycleTest, StatisticsAddOneNodeToTheParents) {
    StreamHarness<TypeParam> h;
    // The first item starts at 300000, which leaves a gap after time 0. Audio fills it with three
    // 100 ms blocks and delivers five items; subtitles aren't filled and deliver two. Count must
    // include the fillers, hence the comparison with what ReadAll returned.
    h.Queue({{300000, 20000}, {320000, 20000}});
    const size_t delivered = h.ReadAll().size();

    const Core::Property statistics = h.stream->GetStatistic();
    EXPECT_EQ("ParentStatistics", statistics.GetName());
    // An ASSERT, because front() and back() below need both nodes: the parent's own child first,
    // the stream's node appended after it.
    ASSERT_EQ(2u, statistics.GetChildren().size());
    EXPECT_EQ("Demuxer", statistics.GetChildren().front().GetName());
    const Core::Property& node = statistics.GetChildren().back();
    EXPECT_EQ("GetStatistic", node.GetName());
    EXPECT_EQ(0, node["Time"].GetInt64());
    EXPECT_EQ(static_cast<long long>(delivered), node["Count"].GetInt64());
    EXPECT_EQ(kFakeImplId, node["Impl ID"].GetString());
}

// Media-type checks: each medium over a parent of each kind.

struct MediaCase {
    // Becomes part of the gtest test name, so it must be unique in the list and made of letters,
    // digits or underscores.
    const char* name;
    int stream;  // 0 video, 1 audio, 2 subtitle
    MediaType parentType;
    bool accepted;
    // The expected numbers match one query for each type tried, plus one more on a refusal. Video
    // over audio: 1 + 1 = 2. Subtitles try bitmap, then text: 1 for bitmap, 2 for text, 2 + 1 = 3
    // for a refusal.
    int queries;  // how often the parent is asked
};

// Create takes the decoder by reference, and the pointer's state afterwards tells who owns it:
// empty once the stream has taken it, still set when the media type was refused. A refusal must
// therefore come before the decoder is moved or opened.
template <class IDecoderX>
void CheckMediaType(const MediaCase& c) {
    intrusive_ptr<FakeRawStream> parent(new FakeRawStream());
    parent->mediaType = c.parentType;
    parent->duration = 1000000;
    parent->format = Medium<IDecoderX>::MakeFormat();
    auto log = std::make_shared<FakeDecoderLog>();
    UniquePtr<DecoderInternal<IDecoderX>> decoder(new FakeDecoder<IDecoderX>(log, 0, 48000, true));

    if (c.accepted) {
        // The returned stream is a temporary and dies at the end of this statement; the checks
        // after it need just the parent and the emptied pointer.
        EXPECT_TRUE(Medium<IDecoderX>::Stream::Create(parent, decoder));
        EXPECT_FALSE(decoder);
        EXPECT_EQ(c.queries, parent->mediaTypeQueries);
        return;
    }
    try {
        Medium<IDecoderX>::Stream::Create(parent, decoder);
        // ADD_FAILURE records the failure without throwing, so the checks after the catch block
        // still run.
        ADD_FAILURE() << "created over a parent of media type " << c.parentType;
    } catch (const DecoderException& e) {
        EXPECT_EQ(Medium<IDecoderX>::Mismatch(), Description(e));
        const MediaType* type = boost::get_error_info<Proc::TagMediaType>(e);
        // Guards the dereference below. A failed ASSERT returns from this helper, which is why the
        // helper returns void.
        ASSERT_NE(nullptr, type);
        EXPECT_EQ(c.parentType, *type);
        EXPECT_NE(nullptr, boost::get_error_info<TagCallStack>(e));
        const std::string diagnostic = boost::diagnostic_information(e);
        EXPECT_NE(std::string::npos, diagnostic.find(Medium<IDecoderX>::Mismatch())) << diagnostic;
        // The closing line feed pins the whole number: without it, an expected 1 would also match
        // a printed 10.
        EXPECT_NE(std::string::npos,
                  diagnostic.find("TagMediaType_*] = " + std::to_string(c.parentType) + "\n"))
            << diagnostic;
    }
    EXPECT_EQ(c.queries, parent->mediaTypeQueries);
    // The decoder stays with the caller, untouched.
    ASSERT_TRUE(decoder);
    EXPECT_FALSE(log->destroyed);
    EXPECT_EQ(0, log->opens);
}

class MediaTypeCheckTest : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediaTypeCheckTest, AcceptsOnlyItsMedium) {
    const MediaCase& c = GetParam();
    // The medium is a template argument and the case is known at run time, so the number has to be
    // mapped to a type here. Values other than 0 and 1 run as subtitles.
    switch (c.stream) {
        case 0:
            CheckMediaType<IDecoderVideo>(c);
            break;
        case 1:
            CheckMediaType<IDecoderAudio>(c);
            break;
        default:
            CheckMediaType<IDecoderSubtitle>(c);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MediaTypeCheckTest,
    ::testing::Values(MediaCase{"VideoOverVideo", 0, MEDIA_TYPE_VIDEO, true, 1},
                      MediaCase{"VideoOverAudio", 0, MEDIA_TYPE_AUDIO, false, 2},
                      MediaCase{"VideoOverSubtitle", 0, MEDIA_TYPE_SUBTITLE, false, 2},
                      MediaCase{"AudioOverAudio", 1, MEDIA_TYPE_AUDIO, true, 1},
                      MediaCase{"AudioOverVideo", 1, MEDIA_TYPE_VIDEO, false, 2},
                      MediaCase{"AudioOverTextSubtitle", 1, MEDIA_TYPE_TEXT_SUBTITLE, false, 2},
                      MediaCase{"SubtitleOverBitmapSubtitle", 2, MEDIA_TYPE_SUBTITLE, true, 1},
                      MediaCase{"SubtitleOverTextSubtitle", 2, MEDIA_TYPE_TEXT_SUBTITLE, true, 2},
                      MediaCase{"SubtitleOverVideo", 2, MEDIA_TYPE_VIDEO, false, 3},
                      MediaCase{"SubtitleOverAudio", 2, MEDIA_TYPE_AUDIO, false, 3},
                      MediaCase{"SubtitleOverUnknown", 2, MEDIA_TYPE_UNKNOWN, false, 3}),
    [](const ::testing::TestParamInfo<MediaCase>& info) { return std::string(info.param.name); });

// Construction failures of every medium.

enum class Failure { NoDecoder, NoDescription, OtherMediumDescription, OpenFails };

// These faults show up after the parent's media type has been accepted, when the stream already
// owns the decoder. Unlike a media type refusal, a failure here costs the caller the decoder,
// while the parent's reference count must return to its old value.
template <class IDecoderX>
void CheckConstructionFailure(Failure failure, const std::string& text) {
    intrusive_ptr<FakeRawStream> parent(new FakeRawStream());
    parent->mediaType = Medium<IDecoderX>::kType;
    parent->duration = 2500000;
    parent->format = Medium<IDecoderX>::MakeFormat();
    if (failure == Failure::NoDescription) {
        parent->format.reset();
    } else if (failure == Failure::OtherMediumDescription) {
        // Picks a valid description of the wrong medium: audio for a video stream, video for audio
        // and subtitle streams.
        parent->format = Medium<IDecoderX>::kType == MEDIA_TYPE_VIDEO
                             ? intrusive_ptr<Conf::IFormatCodec>(Conf::IFormatCodecAudio::Create())
                             : intrusive_ptr<Conf::IFormatCodec>(Conf::IFormatCodecVideo::Create());
    }
    auto log = std::make_shared<FakeDecoderLog>();
    UniquePtr<DecoderInternal<IDecoderX>> decoder;
    if (failure != Failure::NoDecoder) {
        // The last argument is what the fake's open reports, so OpenFails passes false and the
        // other cases true.
        decoder.reset(new FakeDecoder<IDecoderX>(log, 0, 48000, failure != Failure::OpenFails));
    }
    const long parentReferences = parent->GetRefCount();

    try {
        Medium<IDecoderX>::Stream::Create(parent, decoder);
        ADD_FAILURE() << "created despite the fault";
    } catch (const DecoderException& e) {
        EXPECT_EQ(text, Description(e));
        EXPECT_NE(nullptr, boost::get_error_info<TagCallStack>(e));
        // The same path is expected for the three media, since they share the code that throws.
        EXPECT_EQ("Proc/Codecs/CodecBase/StreamDecoderBaseImpl.h", ThrowFile(e));
    }
    // A decoder once taken dies with the partly built stream, which leaves its parent free.
    EXPECT_FALSE(decoder);
    // With NoDecoder there was nothing to destroy, so the log must stay untouched; in the other
    // cases the decoder must be gone.
    EXPECT_EQ(failure != Failure::NoDecoder, log->destroyed);
    EXPECT_EQ(parentReferences, parent->GetRefCount());
    // Just OpenFails gets as far as opening. A missing or foreign description must be refused
    // before the decoder is opened.
    EXPECT_EQ(failure == Failure::OpenFails ? 1 : 0, log->opens);
    if (failure == Failure::OpenFails) {
        EXPECT_EQ(2500000, log->durationAtOpen);
    }
}

struct BuildCase {
    const char* name;
    Failure failure;
    // One text per fault, the same for the three media.
    const char* text;
};

class ConstructionFailureTest : public ::testing::TestWithParam<BuildCase> {};

// Each block limits its SCOPED_TRACE, so a failure message names just the medium being checked.
TEST_P(ConstructionFailureTest, ThrowsDecoderExceptionForEveryMedium) {
    const BuildCase& c = GetParam();
    {
        SCOPED_TRACE("video");
        CheckConstructionFailure<IDecoderVideo>(c.failure, c.text);
    }
    {
        SCOPED_TRACE("audio");
        CheckConstructionFailure<IDecoderAudio>(c.failure, c.text);
    }
    {
        SCOPED_TRACE("subtitle");
        CheckConstructionFailure<IDecoderSubtitle>(c.failure, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructionFailureTest,
    ::testing::Values(
        BuildCase{"NoDecoder", Failure::NoDecoder, "Decoder is not created."},
        BuildCase{"NoDescription", Failure::NoDescription, "Bad Argument"},
        BuildCase{"OtherMediumDescription", Failure::OtherMediumDescription, "Bad Argument"},
        BuildCase{"OpenFails", Failure::OpenFails, "Can't open decoder for stream specified."}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

TEST(DecodedStreamCreation, NullParentIsRefusedAndDecoderStaysWithCaller) {
    auto log = std::make_shared<FakeDecoderLog>();
    UniquePtr<DecoderInternal<IDecoderAudio>> decoder(
        new FakeDecoder<IDecoderAudio>(log, 0, 48000, true));
    // A null parent gives std::invalid_argument, not the DecoderException of the other faults, and
    // it is refused before the decoder is taken.
    EXPECT_THROW(
        Proc::Codec::StreamDecoderAudio::Create(intrusive_ptr<Proc::IStreamRaw>(), decoder),
        std::invalid_argument);
    EXPECT_TRUE(decoder);
    EXPECT_FALSE(log->destroyed);
}

// The subtitle stream's gap hook is never used by reading; called anyway, it refuses.
class SubtitleProbe : public Proc::Codec::StreamDecoderSubtitle {
  public:
    // The test builds this class directly, without Create. The using-declaration below makes the
    // hook public so that the test can call it.
    SubtitleProbe(const intrusive_ptr<Proc::IStreamRaw>& parent,
                  UniquePtr<DecoderInternal<IDecoderSubtitle>>& decoder)
        : StreamDecoderSubtitle(parent, decoder) {}
    using StreamDecoderSubtitle::DuplicateDataAtBeginStream;
};

TEST(DecodedStreamCreation, SubtitleGapHookThrowsLogicError) {
    intrusive_ptr<FakeRawStream> parent(new FakeRawStream());
    parent->mediaType = MEDIA_TYPE_SUBTITLE;
    // Needed for construction: a stream over a parent without a description is refused with "Bad
    // Argument".
    parent->format = Conf::IFormatCodecSubtitle::Create();
    auto log = std::make_shared<FakeDecoderLog>();
    UniquePtr<DecoderInternal<IDecoderSubtitle>> decoder(
        new FakeDecoder<IDecoderSubtitle>(log, 0, 0, true));
    const intrusive_ptr<SubtitleProbe> probe(new SubtitleProbe(parent, decoder));
    try {
        probe->DuplicateDataAtBeginStream(Medium<IDecoderSubtitle>::MakeItem(100, 100, 0), 0);
        ADD_FAILURE() << "no throw";
    } catch (const std::logic_error& e) {
        const std::string prefix = "This method should not be called\n";
        // Compares just the start of the message, so further text after the line feed is allowed.
        EXPECT_EQ(prefix, std::string(e.what()).substr(0, prefix.size()));
        // std::logic_error isn't related to boost::exception, so the cast looks for it as another
        // base of the thrown object. The throw location can be read just through that base.
        const boost::exception* located = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(nullptr, located);
        EXPECT_EQ("Proc/Codecs/CodecBase/StreamDecoderSubtitle.cpp", ThrowFile(*located));
    }
}

// Collects the messages that glog hands to sinks (without glog's prefix and final line feed).
class TraceSink : public google::LogSink {
  public:
    // glog may call this from whichever thread logs, hence the lock. Lines from other source files
    // are dropped, so their traces can't disturb the expected list. The text is copied by its
    // length, not up to a terminator.
    void send(google::LogSeverity, const char*, const char* baseFilename, int, const struct ::tm*,
              const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::string(baseFilename) == "StreamDecoderBaseImpl.h") {
            m_lines.push_back(std::string(message, length));
        }
    }
    // Swapping empties the store under the lock, so a second call returns just what arrived since
    // the first.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> lines;
        lines.swap(m_lines);
        return lines;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class TraceTestBase : public ::testing::Test {
  protected:
    // FLAGS_v is global to the process. It is saved before the test body changes it and restored
    // in TearDown, or later tests would run at this test's verbosity.
    void SetUp() override {
        m_savedVerbosity = FLAGS_v;
        google::AddLogSink(&sink);
    }
    void TearDown() override {
        // glog keeps the raw pointer, so the sink must be unregistered before the fixture that
        // contains it is destroyed.
        google::RemoveLogSink(&sink);
        FLAGS_v = m_savedVerbosity;
    }

    TraceSink sink;

  private:
    int m_savedVerbosity = 0;
};

struct TraceLine {
    // The lowest verbosity at which the line appears.
    int level;
    const char* text;
};

// One run of reads, seeks and a release at each verbosity: a trace appears exactly when the
// verbosity reaches its level.
class TraceTest : public TraceTestBase, public ::testing::WithParamInterface<int> {};

TEST_P(TraceTest, TracesReadsSeeksAndReleasesAtTheirLevels) {
    const std::vector<TraceLine> all = {
        {41, "Decoded data: Time=0 Duration=20000"},  // the filler before the first picture
        {41, "Decoded data: Time=20000 Duration=40000"},
        {41, "Buffered data: reset"},  // GetSeekResult
        {41, "  Decoder (buffered data): pos=1000100 - 1"},
        {41, "Buffered data: reset"},  // ReleaseInternalData
        {41, "Buffered data: reset"},  // GetSeekResult
        {1, "  Decoder: pos=EOF - 0"},
    };
    // Set before the harness is built, so a trace from construction would be caught too; none is
    // expected.
    FLAGS_v = GetParam();
    StreamHarness<IDecoderVideo> h;
    // The picture starts at 20000, so the first Read gives a filler for 0 to 20000 and the second
    // gives the picture itself.
    h.Queue({{20000, 40000}});
    ASSERT_TRUE(h.stream->Read());
    ASSERT_TRUE(h.stream->Read());
    h.stream->RequestSeek(1000000, intrusive_ptr<Proc::IStream>());
    // Starts 100 us after the target, which still counts as a hit: the trace ends in 1 and
    // GetSeekResult returns true.
    h.Queue({{1000100, 40000}});
    EXPECT_TRUE(h.stream->GetSeekResult());
    // Drops the item that the first verdict left buffered. With nothing more queued, the second
    // verdict meets the end of the data: "pos=EOF - 0" and false.
    h.stream->ReleaseInternalData();
    EXPECT_FALSE(h.stream->GetSeekResult());

    std::vector<std::string> expected;
    for (const TraceLine& line : all) {
        if (GetParam() >= line.level) {
            expected.push_back(line.text);
        }
    }
    // The whole list is compared, so a missing, extra or reordered line fails.
    EXPECT_EQ(expected, sink.Take());
}

// 41 shows all seven lines; 40, 11, 2 and 1 show just the EOF line of level 1; 0 shows none. The
// pair 41 and 40 pins the upper level, 1 and 0 the lower.
INSTANTIATE_TEST_SUITE_P(Verbosity, TraceTest, ::testing::Values(41, 40, 11, 2, 1, 0));

}  // namespace
}  // namespace Test
}  // namespace Yoruna
