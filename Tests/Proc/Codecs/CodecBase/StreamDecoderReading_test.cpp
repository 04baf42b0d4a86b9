// Reading and seeking of the decoded streams over a scripted decoder and parent: gap fillers,
// draining, termination, internal-data release and the seek verdicts of each medium.

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tests/Proc/Codecs/CodecBase/StreamDecoderFakes.h"

namespace Yoruna {
namespace Test {
namespace {

enum class Kind { Video, Audio, Subtitle };

template <class T>
struct Tag {
    typedef T type;
};

// Calls f(Tag<IDecoderX>()) for the medium of `kind`.
template <class F>
void Dispatch(Kind kind, F&& f) {
    switch (kind) {
        case Kind::Video:
            f(Tag<IDecoderVideo>());
            break;
        case Kind::Audio:
            f(Tag<IDecoderAudio>());
            break;
        case Kind::Subtitle:
            f(Tag<IDecoderSubtitle>());
            break;
    }
}

long long DeliveredCount(const Core::Property& statistics) {
    Core::Property::const_iterator node = statistics.FindChild("GetStatistic");
    if (node == statistics.end()) {
        ADD_FAILURE() << "no statistics node of the decoded stream";
        return -1;
    }
    return (*node)["Count"].GetInt64();
}

// A filler is silence of the next block's description, with as many samples as its duration
// holds, or a copy of the next picture; subtitles get none.
void CheckFiller(const intrusive_ptr<IDataAudio>& filler, int sampleRate) {
    EXPECT_TRUE(filler->GetSampleInfo() == StereoS16(sampleRate));
    const int expectedCount =
        static_cast<int>(av_rescale(sampleRate, filler->GetDuration(), 1000000));
    ASSERT_EQ(expectedCount, filler->GetSampleCount());
    const AVFrame* frame = filler->GetAVFrame();
    const std::vector<uint8_t> zeros(static_cast<size_t>(expectedCount) * 4, 0);
    EXPECT_EQ(0, std::memcmp(zeros.data(), frame->data[0], zeros.size())) << "not silent";
}

void CheckFiller(const intrusive_ptr<IDataVideo>& filler, int /*sampleRate*/) {
    const AVFrame* frame = filler->GetAVFrame();
    EXPECT_EQ(32, frame->width);
    EXPECT_EQ(16, frame->height);
}

void CheckFiller(const intrusive_ptr<IDataSubtitle>& filler, int /*sampleRate*/) {
    ADD_FAILURE() << "subtitle filler at " << filler->GetTime();
}

struct FillerCase {
    const char* name;
    Kind kind;
    int sampleRate;
    std::vector<Span> decoded;    // the items the decoder gives, in order
    std::vector<Span> delivered;  // what the stream hands out, fillers included
};

class FillerTest : public ::testing::TestWithParam<FillerCase> {};

TEST_P(FillerTest, FillsGapsBeforeAndBetweenItems) {
    const FillerCase& c = GetParam();
    Dispatch(c.kind, [&](auto tag) {
        typedef typename decltype(tag)::type X;
        StreamHarness<X> h(0, c.sampleRate);
        h.Queue(c.decoded);
        const auto items = h.ReadAll();
        EXPECT_EQ(c.delivered, StreamHarness<X>::Spans(items));
        size_t real = 0;
        for (const auto& item : items) {
            if (h.IsMade(item)) {
                ++real;
            } else {
                CheckFiller(item, c.sampleRate);
            }
        }
        EXPECT_EQ(c.decoded.size(), real);
        // The real items keep their own times: a filler is a separate object.
        for (size_t i = 0; i < h.log->made.size() && i < c.decoded.size(); ++i) {
            EXPECT_EQ(c.decoded[i].time, h.log->made[i]->GetTime());
        }
        EXPECT_EQ(static_cast<long long>(items.size()), DeliveredCount(h.stream->GetStatistic()));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillerTest,
    ::testing::Values(
        FillerCase{"AudioGap300ms",
                   Kind::Audio,
                   48000,
                   {{300000, 20000}},
                   {{0, 100000}, {100000, 100000}, {200000, 100000}, {300000, 20000}}},
        FillerCase{"AudioGap250ms",
                   Kind::Audio,
                   48000,
                   {{250000, 20000}},
                   {{0, 100000}, {100000, 150000}, {250000, 20000}}},
        // 10 us hold less than half a sample at 48 kHz (20.8 us per sample): no filler.
        FillerCase{"AudioGapUnderHalfSample", Kind::Audio, 48000, {{10, 20000}}, {{10, 20000}}},
        // 11 us round to one sample; the filler keeps the gap's duration.
        FillerCase{"AudioGapOneSample", Kind::Audio, 48000, {{11, 20000}}, {{0, 11}, {11, 20000}}},
        // Block times are rounded microseconds: 1 us is rounding, not a gap, even where it would
        // round to a sample (768 kHz); 2 us are a gap.
        FillerCase{"AudioRoundingAt768k", Kind::Audio, 768000, {{1, 20000}}, {{1, 20000}}},
        FillerCase{"AudioGapTwoMicrosecondsAt768k",
                   Kind::Audio,
                   768000,
                   {{2, 20000}},
                   {{0, 2}, {2, 20000}}},
        FillerCase{"AudioGapBetweenItems",
                   Kind::Audio,
                   44100,
                   {{0, 20000}, {520000, 20000}},
                   {{0, 20000},
                    {20000, 100000},
                    {120000, 100000},
                    {220000, 100000},
                    {320000, 100000},
                    {420000, 100000},
                    {520000, 20000}}},
        // Audio more than 120 s after the start (years: a damaged time) is not preceded by
        // silence, which in 100 ms blocks would never end.
        FillerCase{"AudioGapOfYearsIsLeft",
                   Kind::Audio,
                   48000,
                   {{31557600000000, 20000}},
                   {{31557600000000, 20000}}},
        FillerCase{"AudioOverlap",
                   Kind::Audio,
                   48000,
                   {{0, 20000}, {10000, 20000}},
                   {{0, 20000}, {10000, 20000}}},
        FillerCase{"VideoGap100ms",
                   Kind::Video,
                   0,
                   {{100000, 40000}},
                   {{0, 40000}, {40000, 40000}, {80000, 20000}, {100000, 40000}}},
        FillerCase{"VideoGap1us", Kind::Video, 0, {{1, 40000}}, {{0, 1}, {1, 40000}}},
        // A first picture more than 120 s after the start (years, a damaged time) is preceded by
        // one copy, not by 40 ms copies that would never end.
        FillerCase{"VideoGapOfYearsTakesOneCopy",
                   Kind::Video,
                   0,
                   {{31557600000000, 40000}},
                   {{0, 31557600000000}, {31557600000000, 40000}}},
        FillerCase{"VideoAtExpectedTime",
                   Kind::Video,
                   0,
                   {{0, 40000}, {40000, 40000}},
                   {{0, 40000}, {40000, 40000}}},
        FillerCase{"VideoOverlap",
                   Kind::Video,
                   0,
                   {{0, 40000}, {30000, 40000}, {60000, 40000}},
                   {{0, 40000}, {30000, 40000}, {60000, 40000}}},
        FillerCase{"VideoGapBetweenItems",
                   Kind::Video,
                   0,
                   {{0, 40000}, {100000, 40000}},
                   {{0, 40000}, {40000, 40000}, {80000, 20000}, {100000, 40000}}},
        FillerCase{"SubtitlesNeverFilled",
                   Kind::Subtitle,
                   0,
                   {{300000, 2000000}, {5000000, 1000000}},
                   {{300000, 2000000}, {5000000, 1000000}}}),
    [](const ::testing::TestParamInfo<FillerCase>& info) { return std::string(info.param.name); });

template <class IDecoderX>
class DecodedStreamTest : public ::testing::Test {};

typedef ::testing::Types<IDecoderVideo, IDecoderAudio, IDecoderSubtitle> Media;
TYPED_TEST_SUITE(DecodedStreamTest, Media);

TYPED_TEST(DecodedStreamTest, KeepsReadingUntilAnItemComesAndDrainsAfterTheEnd) {
    StreamHarness<TypeParam> h(2);
    h.Queue({{0, 40000}, {40000, 40000}, {80000, 40000}});

    const auto first = h.stream->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(0, first->GetTime());
    EXPECT_EQ(3, h.parent->reads);  // two packets gave nothing
    EXPECT_EQ(0, h.log->nullDecodes);

    const auto second = h.stream->Read();
    const auto third = h.stream->Read();
    ASSERT_TRUE(second);
    ASSERT_TRUE(third);
    EXPECT_EQ(40000, second->GetTime());
    EXPECT_EQ(80000, third->GetTime());
    EXPECT_EQ(2, h.log->nullDecodes);  // the end mark, passed on at each read

    EXPECT_FALSE(h.stream->Read());
    EXPECT_FALSE(h.stream->Read());
    EXPECT_EQ(4, h.log->nullDecodes);
    EXPECT_EQ(7, h.log->decodes);
    EXPECT_EQ(120000, h.stream->GetPosition());
}

TYPED_TEST(DecodedStreamTest, TerminatedStreamReadsNothingAndKeepsWhatItDecoded) {
    StreamHarness<TypeParam> h;
    h.Queue({{0, 40000}, {40000, 40000}});
    h.stream->Terminate();
    EXPECT_FALSE(h.stream->Read());
    EXPECT_EQ(0, h.parent->reads);
    EXPECT_EQ(1, h.parent->terminates.load());

    h.stream->RequestSeek(0, intrusive_ptr<Proc::IStream>());
    // Terminated while the first packet is read: its item stays buffered.
    h.parent->onRead = [&] { h.stream->Terminate(); };
    EXPECT_FALSE(h.stream->Read());
    EXPECT_EQ(1, h.parent->reads);
    h.parent->onRead = nullptr;

    h.stream->RequestSeek(0, intrusive_ptr<Proc::IStream>());
    const auto kept = h.stream->Read();
    ASSERT_TRUE(kept);
    EXPECT_EQ(h.log->made.front(), intrusive_ptr<IData>(kept));
    EXPECT_EQ(1, h.parent->reads);
}

TYPED_TEST(DecodedStreamTest, ReleaseInternalDataDropsBufferedItemAndRestartsTimeline) {
    typedef Medium<TypeParam> M;
    StreamHarness<TypeParam> h;
    const avTime target = 200000;
    h.stream->RequestSeek(target, intrusive_ptr<Proc::IStream>());
    h.Queue({{target, 40000}, {target + 300000, 40000}});
    ASSERT_TRUE(h.stream->GetSeekResult());
    ASSERT_TRUE(h.stream->Read());
    ASSERT_TRUE(h.stream->Read());  // a filler (the later item stays buffered) or that item
    const intrusive_ptr<IData> old = h.log->made.at(1);
    const avTime position = h.stream->GetPosition();

    // The decoder lets go of the codec before the parent is told to release its own data.
    int decoderReleasesSeenByParent = -1;
    h.parent->onRelease = [&] { decoderReleasesSeenByParent = h.log->releases; };
    h.stream->ReleaseInternalData();
    EXPECT_EQ(1, h.log->releases);
    EXPECT_EQ(1, h.parent->releases);
    EXPECT_EQ(1, decoderReleasesSeenByParent);
    EXPECT_EQ(position, h.stream->GetPosition());  // kept, so no read-ahead either
    EXPECT_EQ(target + 300000, h.log->made.back()->GetTime());

    h.Queue({{target + 500000, 40000}});
    const auto items = h.ReadAll();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(h.log->made.back(), intrusive_ptr<IData>(items.back()));
    for (const auto& item : items) {
        EXPECT_NE(old, intrusive_ptr<IData>(item));
    }
    // The delivered end was forgotten and the seek target kept: padding starts at the target.
    EXPECT_EQ(M::kFillsGaps ? target : target + 500000, items.front()->GetTime());
}

struct SeekCase {
    Kind kind;
    avTime offset;  // start of the first decoded item after the target
    bool verdict;
};

class SeekVerdictTest : public ::testing::TestWithParam<SeekCase> {};

TEST_P(SeekVerdictTest, SucceedsWhenFirstItemStartsAtMost100usAfterTarget) {
    const SeekCase& c = GetParam();
    Dispatch(c.kind, [&](auto tag) {
        typedef typename decltype(tag)::type X;
        const avTime target = 3000000;
        StreamHarness<X> h(1);  // a decoder that needs two packets for its first item
        h.Queue({{0, 40000}});
        ASSERT_TRUE(h.stream->Read());

        h.stream->RequestSeek(target, intrusive_ptr<Proc::IStream>());
        ASSERT_EQ(std::vector<avTime>{target}, h.parent->seekTargets);
        EXPECT_EQ(static_cast<const Proc::IStream*>(h.stream.get()), h.parent->seekRequesters[0]);
        h.parent->doSeekResult = false;
        EXPECT_FALSE(h.stream->DoSeek());
        EXPECT_EQ(1, h.parent->doSeeks);

        h.Queue({{target + c.offset, 40000}, {target + c.offset + 40000, 40000}});
        const int readsBefore = h.parent->reads;
        EXPECT_EQ(c.verdict, h.stream->GetSeekResult());
        EXPECT_EQ(std::vector<avTime>{target}, h.log->flushes);
        EXPECT_EQ(readsBefore + 2, h.parent->reads);  // decoded up to the first item, kept buffered

        const auto items = h.ReadAll();
        ASSERT_FALSE(items.empty());
        const bool padded = Medium<X>::kFillsGaps && c.offset > 0;
        EXPECT_EQ(padded ? target : target + c.offset, items.front()->GetTime());
        EXPECT_EQ(intrusive_ptr<IData>(items[padded ? 1 : 0]), h.log->made.at(1));
    });
}

std::vector<SeekCase> MakeSeekCases() {
    std::vector<SeekCase> cases;
    for (Kind kind : {Kind::Video, Kind::Audio, Kind::Subtitle}) {
        cases.push_back({kind, -20000, true});
        cases.push_back({kind, 0, true});
        cases.push_back({kind, 100, true});
        // Subtitles have holes: an event after the target is what the stream has from there.
        cases.push_back({kind, 101, kind == Kind::Subtitle});
    }
    cases.push_back({Kind::Subtitle, 2000000, true});
    return cases;
}

std::string SeekCaseName(const ::testing::TestParamInfo<SeekCase>& info) {
    const char* const kinds[] = {"Video", "Audio", "Subtitle"};
    const avTime offset = info.param.offset;
    return std::string(kinds[static_cast<int>(info.param.kind)]) + (offset < 0 ? "Minus" : "Plus") +
           std::to_string(offset < 0 ? -offset : offset) + "us";
}

INSTANTIATE_TEST_SUITE_P(Offsets, SeekVerdictTest, ::testing::ValuesIn(MakeSeekCases()),
                         SeekCaseName);

// A target before the stream's first sample (Opus starts after its codec delay, Vorbis after its
// priming packet): the verdict measures from where the decoder says the full decode begins when
// that is later than the target. An item later than that is still a miss, and so is one the
// decoder cannot place (a start it does not know).
struct StartCase {
    const char* name;
    avTime target;
    avTime begin;  // the decoder's full decode start, AV_NOPTS_VALUE: unknown
    avTime first;  // start of the first decoded item
    bool verdict;
};

const StartCase kStartCases[] = {
    {"AtZeroOnTheFirstItem", 0, 7000, 7000, true},
    {"BeforeTheFirstItem", 1000, 7000, 7000, true},
    {"AtZeroWithin100us", 0, 7000, 7100, true},
    {"AtZero101usLate", 0, 7000, 7101, false},
    {"AtZeroOnALaterItem", 0, 7000, 27000, false},
    {"AtZeroWithTheStartUnknown", 0, AV_NOPTS_VALUE, 7000, false},
    {"AfterTheStartWithin100us", 10000, 7000, 10100, true},
    {"AfterTheStart101usLate", 10000, 7000, 10101, false},
};

class SeekBeforeStreamStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(SeekBeforeStreamStartTest, MeasuresFromTheLaterOfTargetAndFullDecodeStart) {
    const StartCase& c = GetParam();
    for (Kind kind : {Kind::Video, Kind::Audio}) {
        SCOPED_TRACE(kind == Kind::Video ? "video" : "audio");
        Dispatch(kind, [&](auto tag) {
            typedef typename decltype(tag)::type X;
            StreamHarness<X> h;
            h.log->fullDecodeStart = c.begin;
            h.stream->RequestSeek(c.target, intrusive_ptr<Proc::IStream>());
            h.stream->DoSeek();
            h.Queue({{c.first, 20000}});
            EXPECT_EQ(c.verdict, h.stream->GetSeekResult());
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SeekBeforeStreamStartTest, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SeekRequest, GivenRequesterIsForwarded) {
    StreamHarness<IDecoderVideo> h;
    const intrusive_ptr<Proc::IStream> requester(new FakeRawStream());
    h.stream->RequestSeek(5000, requester);
    ASSERT_EQ(1u, h.parent->seekRequesters.size());
    EXPECT_EQ(requester.get(), h.parent->seekRequesters[0]);
}

struct EndCase {
    const char* name;
    Kind kind;
    int sampleRate;
    avTime duration;
    avTime target;
    bool verdict;
    // The parent still has an item that covers the end (a target at or beyond the end gets the
    // verdict at the end of the data all the same, and nothing to read).
    bool lastItem = false;
};

class SeekAtEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(SeekAtEndTest, VerdictWhenParentEndsBeforeAnyItem) {
    const EndCase& c = GetParam();
    Dispatch(c.kind, [&](auto tag) {
        typedef typename decltype(tag)::type X;
        StreamHarness<X> h(0, c.sampleRate);
        h.parent->duration = c.duration;
        if (c.lastItem) {
            h.Queue({{c.duration - 40000, 40000}});
        }
        h.stream->RequestSeek(c.target, intrusive_ptr<Proc::IStream>());
        h.stream->DoSeek();
        EXPECT_EQ(c.verdict, h.stream->GetSeekResult());
        EXPECT_FALSE(h.stream->Read());
    });
}

const avTime kTenSeconds = 10000000;
const avTime kMax = std::numeric_limits<avTime>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, SeekAtEndTest,
    ::testing::Values(
        EndCase{"Video", Kind::Video, 0, kTenSeconds, 5000000, false},
        EndCase{"Subtitle", Kind::Subtitle, 0, kTenSeconds, 5000000, true},
        EndCase{"Audio1usBeforeEnd8k", Kind::Audio, 8000, kTenSeconds, kTenSeconds - 1, true},
        EndCase{"Audio1usBeforeEnd48k", Kind::Audio, 48000, kTenSeconds, kTenSeconds - 1, true},
        EndCase{"Audio1usBeforeEnd192k", Kind::Audio, 192000, kTenSeconds, kTenSeconds - 1, true},
        EndCase{"Audio1usBeforeEndJustUnder2MHz", Kind::Audio, 1999999, kTenSeconds,
                kTenSeconds - 1, true},
        EndCase{"Audio1usBeforeEnd2MHz", Kind::Audio, 2000000, kTenSeconds, kTenSeconds - 1, false},
        EndCase{"Audio100msBeforeEnd48k", Kind::Audio, 48000, kTenSeconds, kTenSeconds - 100000,
                false},
        EndCase{"Audio100msBeforeEnd20Hz", Kind::Audio, 20, kTenSeconds, kTenSeconds - 100000,
                false},
        EndCase{"Audio100msBeforeEnd19Hz", Kind::Audio, 19, kTenSeconds, kTenSeconds - 100000,
                true},
        EndCase{"AudioAtEnd", Kind::Audio, 48000, kTenSeconds, kTenSeconds, true},
        // Clamped to 1 us before the end.
        EndCase{"AudioBeyondEnd", Kind::Audio, 48000, kTenSeconds, 2 * kTenSeconds, true},
        EndCase{"AudioUnknownDuration", Kind::Audio, 48000, AV_NOPTS_VALUE, 5000000, false},
        // Remainders and products beyond 64 bits.
        EndCase{"AudioRemainderOverflows", Kind::Audio, 48000, kMax, -1, false},
        EndCase{"AudioTargetFarBeforeStart", Kind::Audio, 48000, kTenSeconds,
                std::numeric_limits<avTime>::min() + 1, false},
        EndCase{"AudioProductOverflows", Kind::Audio, 48000, kMax / 2, 0, false},
        // A target at or beyond the end: one verdict, whatever the target, and no item.
        EndCase{"VideoAtEndWithItem", Kind::Video, 0, kTenSeconds, kTenSeconds, false, true},
        EndCase{"VideoBeyondEndWithItem", Kind::Video, 0, kTenSeconds, 2 * kTenSeconds, false,
                true},
        EndCase{"VideoFarBeyondEndWithItem", Kind::Video, 0, kTenSeconds, kMax, false, true},
        EndCase{"AudioBeyondEndWithItem", Kind::Audio, 48000, kTenSeconds, 2 * kTenSeconds, true,
                true},
        EndCase{"SubtitleAtEndWithItem", Kind::Subtitle, 0, kTenSeconds, kTenSeconds, true, true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Test
}  // namespace Yoruna
