// The video decode wrapper over a scripted picture source: durations from the next picture,
// trimming at the start position and at the stream's duration, and the tail of copies.
#include "Proc/Codecs/CodecBase/DecoderInternalVideo.h"

#include <deque>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Yoruna {
namespace Proc {
namespace Codec {
namespace {

// A picture that records where it came from: the index of the script entry that produced it, and
// whether it is a copy made by Clone.
class FakePicture : public Core::RefCounted<IDataVideo> {
  public:
    FakePicture(int source, avTime time, bool copy)
        : m_source(source), m_copy(copy), m_time(time), m_duration(0), m_offset(0) {}

    avTime GetDuration() const override { return m_duration; }
    void SetDuration(avTime duration) override { m_duration = duration; }
    avTime GetTime() const override { return m_time; }
    void SetTime(avTime time) override { m_time = time; }
    void SetStartOffset(avTime offset) override { m_offset = offset; }
    avTime GetStartOffset() const override { return m_offset; }
    AVFrame* GetAVFrame() const override { return nullptr; }
    intrusive_ptr<IDataVideo> Clone(bool) const override {
        intrusive_ptr<FakePicture> copy(new FakePicture(m_source, m_time, true));
        copy->m_duration = m_duration;
        copy->m_offset = m_offset;
        return copy;
    }
    Conf::PixFmt GetPixelFormat() const override { return Conf::PIX_FMT_YUV420P; }

    const int m_source;
    const bool m_copy;

  private:
    avTime m_time;
    avTime m_duration;
    avTime m_offset;
};

// What DecodeInternal gives on each of its calls, in order: a picture at that time, or nothing.
// Past the end of the script it gives nothing.
class ScriptedDecoder : public DecoderInternalVideo {
  public:
    explicit ScriptedDecoder(const std::vector<std::optional<avTime>>& script)
        : m_script(script.begin(), script.end()) {}

    bool Open(const intrusive_ptr<const Conf::IFormatCodecVideo>&) override { return true; }
    void UpdateFormatCodec(const intrusive_ptr<Conf::IFormatCodecVideo>&) const override {}
    std::string GetImplId() const override { return "scripted"; }

    bool IsHolding() const { return m_heldFrame != nullptr; }
    int m_calls = 0;
    bool m_throwNext = false;

  protected:
    intrusive_ptr<IDataVideo> DecodeInternal(const intrusive_ptr<const IDataPacket>&) override {
        if (m_throwNext) {
            m_throwNext = false;
            throw std::runtime_error("decoder failure");
        }
        const int index = m_calls++;
        if (m_script.empty()) {
            return nullptr;
        }
        const std::optional<avTime> next = m_script.front();
        m_script.pop_front();
        if (!next) {
            return nullptr;
        }
        return intrusive_ptr<IDataVideo>(new FakePicture(index, *next, false));
    }

  private:
    std::deque<std::optional<avTime>> m_script;
};

// A stand-in for a compressed packet; the wrapper only tells null from non-null.
class FakePacket : public Core::RefCounted<IDataPacket> {
  public:
    avTime GetDuration() const override { return 0; }
    void SetDuration(avTime) override {}
    avTime GetTime() const override { return 0; }
    void SetTime(avTime) override {}
    void SetStartOffset(avTime) override {}
    avTime GetStartOffset() const override { return 0; }
    avTime GetDecodeTime() const override { return 0; }
    bool IsKeyFrame() const override { return true; }
    const AVPacket* GetAVPacket() const override { return nullptr; }
};

const avTime kNone = AV_NOPTS_VALUE;

// One Decode call and what it must give: nothing, or the picture made by script entry `source`
// (a copy of it when `copy`), with its time, duration and start offset.
struct Call {
    bool packet;  // false: Decode(null), the end of the input
    int source;   // -1: null expected
    bool copy;
    avTime time;
    avTime duration;
    avTime offset;
};

Call Packet() {
    return Call{true, -1, false, 0, 0, 0};
}
Call Drain() {
    return Call{false, -1, false, 0, 0, 0};
}
Call PacketGives(int source, avTime time, avTime duration, avTime offset = 0) {
    return Call{true, source, false, time, duration, offset};
}
Call DrainGives(int source, avTime time, avTime duration, avTime offset = 0) {
    return Call{false, source, false, time, duration, offset};
}
Call DrainCopy(int source, avTime time, avTime duration, avTime offset = 0) {
    return Call{false, source, true, time, duration, offset};
}

struct WrapperCase {
    const char* name;
    avTime duration;  // the stream's, kNone when unknown
    avTime flushTo;   // Flush(flushTo) before decoding; kNone: no flush
    std::vector<std::optional<avTime>> script;
    std::vector<Call> calls;
    bool holdingAfter;  // whether a picture is still held after the last call
};

std::ostream& operator<<(std::ostream& out, const WrapperCase& c) {
    return out << c.name;
}

const std::optional<avTime> kNothing;

const WrapperCase kCases[] = {
    {"ThreePicturesWithDuration",
     120000,
     kNone,
     {0, 40000, 80000},
     {Packet(), PacketGives(0, 0, 40000), PacketGives(1, 40000, 40000), DrainCopy(2, 80000, 40000),
      Drain()},
     false},
    // Without a known end the last picture lasts the last step between pictures.
    {"ThreePicturesWithoutDuration",
     kNone,
     kNone,
     {0, 40000, 80000},
     {Packet(), PacketGives(0, 0, 40000), PacketGives(1, 40000, 40000), DrainGives(2, 80000, 40000),
      Drain()},
     false},
    // ... else one frame at the frame rate, else 40 ms.
    {"OnePictureWithoutDuration",
     kNone,
     kNone,
     {0},
     {Packet(), DrainGives(0, 0, 40000), Drain()},
     false},
    {"FlushGivesStartOffsetToCoveringPicture",
     kNone,
     100000,
     {80000, 120000},
     {Packet(), PacketGives(0, 80000, 40000, 20000)},
     true},
    {"PicturesBeforeStartAreDropped",
     1000000,
     100000,
     {0, 40000, 80000, 120000, 160000},
     {Packet(), Packet(), Packet(), PacketGives(2, 80000, 40000, 20000),
      PacketGives(3, 120000, 40000)},
     true},
    // A picture exactly at the start position covers it alone; the earlier one is dropped.
    {"PictureAtStartReplacesEarlierOne",
     kNone,
     40000,
     {0, 40000, 80000},
     {Packet(), Packet(), PacketGives(1, 40000, 40000)},
     true},
    {"EqualTimesDiscardTheSecond",
     kNone,
     kNone,
     {0, 40000, 40000, 80000},
     {Packet(), PacketGives(0, 0, 40000), Packet(), PacketGives(1, 40000, 40000)},
     true},
    {"PictureAtDurationEndsTheOutput",
     80000,
     kNone,
     {0, 40000, 80000, 120000},
     {Packet(), PacketGives(0, 0, 40000), PacketGives(1, 40000, 40000), Packet(), Drain()},
     false},
    // The copies are those of a full decode from the one covering the start on, that one with the
    // part before the start as its start offset.
    {"HeldPictureBeforeStartGivesTheCopiesFromTheStart",
     200000,
     100000,
     {40000},
     {Packet(), DrainCopy(0, 80000, 40000, 20000), DrainCopy(0, 120000, 40000),
      DrainCopy(0, 160000, 40000), Drain()},
     false},
    {"LastPictureCoveringStartKeepsItsTime",
     100000,
     90000,
     {0, 80000},
     {Packet(), Packet(), DrainCopy(1, 80000, 20000, 10000), Drain()},
     false},
    // Without a known end: the last picture covering the start keeps its time; a start beyond it
    // moves it there.
    {"LastPictureWithoutDurationCoveringStart",
     kNone,
     100000,
     {0, 80000},
     {Packet(), Packet(), DrainGives(1, 80000, 40000, 20000), Drain()},
     false},
    {"LastPictureWithoutDurationBeforeStart",
     kNone,
     200000,
     {0, 80000},
     {Packet(), Packet(), DrainGives(1, 200000, 40000), Drain()},
     false},
    {"StillImageFillsDuration",
     100000,
     kNone,
     {0},
     {Packet(), DrainCopy(0, 0, 40000), DrainCopy(0, 40000, 40000), DrainCopy(0, 80000, 20000),
      Drain()},
     false},
    // While draining, one Decode call keeps pulling pictures until one can be handed out.
    {"DrainPullsUntilAPictureLeaves",
     kNone,
     kNone,
     {kNothing, 0, 40000, 80000},
     {Packet(), DrainGives(1, 0, 40000), DrainGives(2, 40000, 40000), DrainGives(3, 80000, 40000),
      Drain()},
     false},
    // A time that did not advance while draining drops that picture, and the drain goes on.
    {"RepeatedTimeWhileDrainingIsDropped",
     kNone,
     kNone,
     {0, 40000, 40000, 80000},
     {Packet(), DrainGives(0, 0, 40000), DrainGives(1, 40000, 40000), DrainGives(3, 80000, 40000),
      Drain()},
     false},
    // A first picture without a time starts at the start position.
    {"FirstPictureWithoutTimeTakesStart",
     120000,
     kNone,
     {kNone, 40000, 80000},
     {Packet(), PacketGives(0, 0, 40000), PacketGives(1, 40000, 40000), DrainCopy(2, 80000, 40000),
      Drain()},
     false},
    // A time far ahead is kept back until the next picture: coming back before it, it was damaged
    // and costs only its own picture.
    {"TimeJumpedAheadIsDropped",
     1000000,
     kNone,
     {0, 40000, 80000, 10080000, 120000, 160000},
     {Packet(), PacketGives(0, 0, 40000), PacketGives(1, 40000, 40000), Packet(),
      PacketGives(2, 80000, 40000), PacketGives(4, 120000, 40000)},
     true},
    // Going on after it, the jump is real and the pictures keep their times.
    {"RealJumpKeepsTimes",
     kNone,
     kNone,
     {0, 40000, 80000, 2080000, 2120000},
     {Packet(), PacketGives(0, 0, 40000), PacketGives(1, 40000, 40000), Packet(),
      PacketGives(2, 80000, 2000000), DrainGives(3, 2080000, 40000), DrainGives(4, 2120000, 40000),
      Drain()},
     false},
    // A picture far before the held one: the held one was ahead and is dropped, and the times are
    // followed again.
    {"BackwardJumpFollowsTimesAgain",
     kNone,
     kNone,
     {0, 40000, 2040000, 2080000, 80000, 120000},
     {Packet(), PacketGives(0, 0, 40000), Packet(), PacketGives(1, 40000, 2000000),
      PacketGives(2, 2040000, 40000), PacketGives(4, 80000, 40000), DrainGives(5, 120000, 40000),
      Drain()},
     false},
    // An end more than 120 s after the last picture (a damaged time years away) takes one copy,
    // not 40 ms copies that would never end.
    {"EndYearsAwayTakesOneCopy",
     31557600000000,
     kNone,
     {0, 40000},
     {Packet(), PacketGives(0, 0, 40000), DrainCopy(1, 40000, 31557600000000 - 40000), Drain()},
     false},
    // A start position at or past the duration leaves nothing to fill at the end.
    {"StartBeyondDurationGivesNothing",
     100000,
     150000,
     {40000},
     {Packet(), Drain(), Drain()},
     false},
};

class DecoderInternalVideoTable : public ::testing::TestWithParam<WrapperCase> {};

TEST_P(DecoderInternalVideoTable, GivesTheExpectedPictures) {
    const WrapperCase& c = GetParam();
    ScriptedDecoder decoder(c.script);
    decoder.SetStreamDuration(c.duration);
    if (c.flushTo != kNone) {
        decoder.Flush(c.flushTo);
    }
    const intrusive_ptr<const IDataPacket> packet(new FakePacket);
    for (size_t i = 0; i < c.calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const Call& call = c.calls[i];
        const intrusive_ptr<IDataVideo> out =
            decoder.Decode(call.packet ? packet : intrusive_ptr<const IDataPacket>());
        if (call.source < 0) {
            EXPECT_FALSE(out) << "got a picture at " << out->GetTime();
            continue;
        }
        ASSERT_TRUE(out);
        const FakePicture* picture = dynamic_cast<const FakePicture*>(out.get());
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->m_source, call.source);
        EXPECT_EQ(picture->m_copy, call.copy);
        EXPECT_EQ(out->GetTime(), call.time);
        EXPECT_EQ(out->GetDuration(), call.duration);
        EXPECT_EQ(out->GetStartOffset(), call.offset);
    }
    EXPECT_EQ(decoder.IsHolding(), c.holdingAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecoderInternalVideoTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WrapperCase>& info) {
                             return std::string(info.param.name);
                         });

// Copies handed out at the end are separate objects: the held picture moves on while the copies
// keep their own times.
TEST(DecoderInternalVideo, TailCopiesKeepTheirOwnTimes) {
    ScriptedDecoder decoder({0});
    decoder.SetStreamDuration(80000);
    const intrusive_ptr<const IDataPacket> packet(new FakePacket);
    EXPECT_FALSE(decoder.Decode(packet));
    const intrusive_ptr<IDataVideo> first = decoder.Decode(nullptr);
    const intrusive_ptr<IDataVideo> second = decoder.Decode(nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->GetTime(), 0);
    EXPECT_EQ(second->GetTime(), 40000);
}

// An exception of the picture source passes through and leaves the held picture held.
TEST(DecoderInternalVideo, ExceptionLeavesHeldPicture) {
    ScriptedDecoder decoder({0, 40000});
    const intrusive_ptr<const IDataPacket> packet(new FakePacket);
    EXPECT_FALSE(decoder.Decode(packet));
    decoder.m_throwNext = true;
    EXPECT_THROW(decoder.Decode(packet), std::runtime_error);
    const intrusive_ptr<IDataVideo> out = decoder.Decode(packet);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetTime(), 0);
    EXPECT_EQ(out->GetDuration(), 40000);
}

// Flush and ReleaseInternalData forget the held picture, so it never leaves afterwards.
TEST(DecoderInternalVideo, FlushAndReleaseDropHeldPicture) {
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "flush");
        ScriptedDecoder decoder({0, 40000, 80000});
        decoder.SetStreamDuration(1000000);
        const intrusive_ptr<const IDataPacket> packet(new FakePacket);
        EXPECT_FALSE(decoder.Decode(packet));
        if (release) {
            decoder.ReleaseInternalData();
        } else {
            decoder.Flush(0);
        }
        EXPECT_FALSE(decoder.IsHolding());
        EXPECT_FALSE(decoder.Decode(packet));  // 40000 is held now, 0 is gone
        const intrusive_ptr<IDataVideo> out = decoder.Decode(packet);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->GetTime(), 40000);
    }
}

// Times from a damaged input do not overflow: a picture without a time followed by real ones, a
// jump to the end of the time range, and a stream duration far from the picture times.
TEST(DecoderInternalVideo, ExtremeTimesDoNotOverflow) {
    ScriptedDecoder decoder({AV_NOPTS_VALUE, 40000, INT64_MAX - 1});
    decoder.SetStreamDuration(INT64_MAX);
    const intrusive_ptr<const IDataPacket> packet(new FakePacket);
    EXPECT_FALSE(decoder.Decode(packet));
    const intrusive_ptr<IDataVideo> first = decoder.Decode(packet);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetTime(), 0);
    EXPECT_EQ(first->GetDuration(), 40000);
    EXPECT_EQ(first->GetStartOffset(), 0);
    // The jump waits for a next picture; none comes, so it is real.
    EXPECT_FALSE(decoder.Decode(packet));
    const intrusive_ptr<IDataVideo> second = decoder.Decode(nullptr);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetDuration(), INT64_MAX - 1 - 40000);
    const intrusive_ptr<IDataVideo> tail = decoder.Decode(nullptr);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->GetDuration(), 1);
}

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
