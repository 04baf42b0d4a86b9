// The audio decoder's timeline over scripted packets: a real PCM codec (8 kHz mono, 16 bits)
// decodes packets whose times and sizes each case chooses, and every call's block (or null) is
// checked for its start, its length, its leading silence and its start offset.
#include <climits>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "Host/MediaTypes/DataFF.h"
#include "Tests/Proc/Codecs/Decoders.ff/AudioTestSupport.h"
#include "Tests/Support/TestMedia.h"

namespace Yoruna {
namespace Proc {
namespace Codec {
namespace {

namespace Support = Yoruna::Test;

// Runs a table of scripted packets through a real decoder and compares each returned block with
// the table's expectation. A case may flush to a position first; then each packet is built from
// its time and sample count, decoded, and matched by index with one expected result. Packets carry
// a constant non-zero sample, so added silence can be told from decoded sound. A log sink collects
// the decoder's messages during the calls, and they are checked after the last one. Times are in
// microseconds: at this rate 800 samples last 100000.
const int kRate = 8000;
const avTime kNone = AV_NOPTS_VALUE;
// Must differ from kNone, which is INT64_MIN, and from any position a case flushes to, since 0 or
// a negative time could be a real position.
const avTime kNoFlush = INT64_MIN + 7;
// Negative because 0 is a valid size: an empty packet is still handed to the decoder, while this
// value becomes a null pointer.
const int kEnd = -1;  // a null packet: the end of the stream
// Both bytes are non-zero, so a sample of silence or one shifted by a byte cannot pass for sound.
const int16_t kSound = 0x1234;

struct Packet {
    avTime time;
    int samples;  // kEnd for a null packet
};

struct Out {
    avTime time;  // kNone: the call gives null
    int samples;
    // Counted within samples, not on top of it: 5600 samples with 4800 of silence leave 800 of
    // sound.
    int silence;  // leading samples of silence
    // How far into the block the flush position lies: a block at 1950000 after a flush to 2000000
    // has 50000.
    avTime startOffset;
};

// A null result is recognised by its time alone; the other fields are not compared.
const Out kNull = {kNone, 0, 0, 0};

struct TimelineCase {
    const char* name;
    avTime flush;     // Flush(position) before the packets, or kNoFlush
    avTime duration;  // of the stream, kNone when unknown
    std::vector<Packet> packets;
    std::vector<Out> outs;  // one per packet
    const char* trace;      // the verbose trace expected, or null
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures.
std::ostream& operator<<(std::ostream& out, const TimelineCase& c) {
    return out << c.name;
}

// The numbers follow from the end of the previous block. In LateBySixTenthsGetsLeadingSilence the
// first block ends at 100000 and the next packet says 700000, so 600000 us, or 4800 samples, of
// silence precede its 800. GapFillingTenSecondsIsOneBlock needs 79200 + 800 = 80000 samples,
// exactly ten seconds. In EndOfStreamPadsInTenthsThenTheRest 350000 us remain after the audio: two
// blocks of 100000, then 150000 in one block of 1200 samples.
const TimelineCase kCases[] = {
    {"FirstTimedPacketAnchors",
     kNoFlush,
     kNone,
     {{kNone, 800}, {1000000, 800}},
     {kNull, {1000000, 800, 0, 0}},
     nullptr},
    {"DriftWithinToleranceStaysGapless",
     kNoFlush,
     kNone,
     {{0, 800}, {150000, 800}, {100000, 800}, {700000, 800}},
     {{0, 800, 0, 0}, {100000, 800, 0, 0}, {200000, 800, 0, 0}, {300000, 800, 0, 0}},
     nullptr},
    {"LateBySixTenthsGetsLeadingSilence",
     kNoFlush,
     kNone,
     {{0, 800}, {700000, 800}},
     {{0, 800, 0, 0}, {100000, 5600, 4800, 0}},
     nullptr},
    {"LateByExactlyHalfASecondGetsNone",
     kNoFlush,
     kNone,
     {{0, 800}, {600000, 800}},
     {{0, 800, 0, 0}, {100000, 800, 0, 0}},
     nullptr},
    {"LateBeyondTwoMinutesIsDropped",
     kNoFlush,
     kNone,
     {{0, 800}, {121100000, 800}, {121200000, 800}, {100000, 800}},
     {{0, 800, 0, 0}, kNull, kNull, {100000, 800, 0, 0}},
     nullptr},
    {"EarlyBySixTenthsDropsUntilCaughtUp",
     kNoFlush,
     kNone,
     {{0, 800},
      {100000, 800},
      {-400000, 800},
      {0, 800},
      {kNone, 800},
      {200000, 800},
      {300000, 800}},
     {{0, 800, 0, 0},
      {100000, 800, 0, 0},
      kNull,
      kNull,
      {200000, 800, 0, 0},
      kNull,
      {300000, 800, 0, 0}},
     "Audio Decoder Sync Error: -0.6sec @ position -0.4sec\n"},
    {"EarlyByExactlyHalfASecondIsDecoded",
     kNoFlush,
     kNone,
     {{0, 800}, {100000, 800}, {-300000, 800}},
     {{0, 800, 0, 0}, {100000, 800, 0, 0}, {200000, 800, 0, 0}},
     nullptr},
    {"FlushStartsOutputAtItsPosition",
     2000000,
     kNone,
     {{1050000, 800},
      {1150000, 800},
      {1250000, 800},
      {1350000, 800},
      {1450000, 800},
      {1550000, 800},
      {1650000, 800},
      {1750000, 800},
      {1850000, 800},
      {1950000, 800},
      {2050000, 800}},
     {kNull,
      kNull,
      kNull,
      kNull,
      kNull,
      kNull,
      kNull,
      kNull,
      kNull,
      {1950000, 800, 0, 50000},
      {2050000, 800, 0, 0}},
     nullptr},
    {"CutAtTheDuration",
     kNoFlush,
     250000,
     {{0, 800}, {100000, 800}, {200000, 800}, {300000, 800}},
     {{0, 800, 0, 0}, {100000, 800, 0, 0}, {200000, 400, 0, 0}, kNull},
     nullptr},
    {"GapFillingTenSecondsIsOneBlock",
     kNoFlush,
     kNone,
     {{0, 800}, {10000000, 800}},
     {{0, 800, 0, 0}, {100000, 80000, 79200, 0}},
     nullptr},
    // The silence would not fit in one block with the audio: the stream's fillers close the hole.
    {"GapBeyondOneBlockMovesThePosition",
     kNoFlush,
     kNone,
     {{0, 800}, {10100000, 800}, {10200000, 800}},
     {{0, 800, 0, 0}, {10100000, 800, 0, 0}, {10200000, 800, 0, 0}},
     nullptr},
    {"BlocksHoldAtMostTenSeconds", kNoFlush, kNone, {{0, 88000}}, {{0, 80000, 0, 0}}, nullptr},
    {"EndOfStreamPadsInTenthsThenTheRest",
     kNoFlush,
     450000,
     {{0, 800}, {0, kEnd}, {0, kEnd}, {0, kEnd}, {0, kEnd}},
     {{0, 800, 0, 0}, {100000, 800, 800, 0}, {200000, 800, 800, 0}, {300000, 1200, 1200, 0}, kNull},
     nullptr},
    // An end more than 120 s after the audio is a damaged time: no silence that would never end.
    {"EndOfStreamYearsAwayGivesNoSilence",
     kNoFlush,
     31557600000000,
     {{0, 800}, {0, kEnd}},
     {{0, 800, 0, 0}, kNull},
     nullptr},
    {"EndOfStreamWithoutDurationGivesNoSilence",
     kNoFlush,
     kNone,
     {{0, 800}, {0, kEnd}},
     {{0, 800, 0, 0}, kNull},
     nullptr},
    {"EndOfStreamRightAfterFlushStartsAtItsPosition",
     300000,
     400000,
     {{0, kEnd}, {0, kEnd}},
     {{300000, 800, 800, 0}, kNull},
     nullptr},
    {"EmptyPacketStillHandsOutItsGapSilence",
     kNoFlush,
     kNone,
     {{0, 800}, {700000, 0}},
     {{0, 800, 0, 0}, {100000, 4800, 4800, 0}},
     nullptr},
};

// Each mono sample takes two bytes. The same time serves as presentation and decode time, and the
// duration follows from the size: 800 samples give 100000 us. EXPECT is used because ASSERT needs
// a function that returns void.
intrusive_ptr<IDataPacket> MakePacket(avTime time, int samples) {
    SafeAVPacket packet(av_packet_alloc());
    EXPECT_EQ(av_new_packet(packet.get(), samples * 2), 0);
    for (int i = 0; i < samples; ++i) {
        std::memcpy(packet->data + 2 * i, &kSound, 2);
    }
    return DataPacketFF::Create(packet.get(), time, time, av_rescale(samples, 1000000, kRate),
                                true);
}

// The glog messages of the decoder's source.
class TraceSink : public google::LogSink {
  public:
    // The lock lets messages arrive from any thread while the lines are read. The text is taken
    // with its length, because glog does not end it with a zero at that point.
    void send(google::LogSeverity, const char*, const char* baseFilename, int, const struct ::tm*,
              const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::string(baseFilename) == "decoder_ff_audio.cpp") {
            m_lines.push_back(std::string(message, length));
        }
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class TimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(TimelineTest, BlocksFollowTheOutputPosition) {
    const TimelineCase& c = GetParam();
    Support::OpenedAudio audio = Support::LoadAudio(Support::Pcm8kInput());
    ASSERT_TRUE(audio.Open(c.duration));
    // The flush comes after the open and before the sink is registered, so the trace check covers
    // the decode calls alone.
    if (c.flush != kNoFlush) {
        audio.decoder->Flush(c.flush);
    }
    TraceSink sink;
    const int verbosity = FLAGS_v;
    // Verbose messages are off by default; the old level is put back at the end so that other
    // tests keep theirs.
    FLAGS_v = 11;
    google::AddLogSink(&sink);

    ASSERT_EQ(c.packets.size(), c.outs.size());
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const Packet& p = c.packets[i];
        const Out& want = c.outs[i];
        const intrusive_ptr<IDataAudio> block =
            audio.decoder->Decode(p.samples == kEnd ? nullptr : MakePacket(p.time, p.samples));
        SCOPED_TRACE("call " + std::to_string(i));
        if (want.time == kNone) {
            // The streamed text is evaluated only on failure, when the block is not null, so
            // reading its time is valid here.
            EXPECT_FALSE(block) << "block at " << block->GetTime();
            continue;
        }
        ASSERT_TRUE(block);
        EXPECT_EQ(block->GetTime(), want.time);
        EXPECT_EQ(block->GetSampleCount(), want.samples);
        EXPECT_EQ(block->GetStartOffset(), want.startOffset);
        const std::string samples = Support::Interleaved(*block);
        ASSERT_EQ(samples.size(), static_cast<size_t>(block->GetSampleCount()) * 2);
        EXPECT_EQ(samples.substr(0, want.silence * 2), std::string(want.silence * 2, '\0'));
        // The index counts bytes, so it steps by two and starts after the expected silence.
        for (size_t s = want.silence * 2; s < samples.size(); s += 2) {
            int16_t value;
            std::memcpy(&value, &samples[s], 2);
            if (value != kSound) {
                ADD_FAILURE() << "sample " << s / 2 << " is " << value;
                // One report per block is enough; a wrong block could otherwise give thousands.
                break;
            }
        }
    }
    google::RemoveLogSink(&sink);
    FLAGS_v = verbosity;
    const std::vector<std::string> lines = sink.Lines();
    if (c.trace == nullptr) {
        // The first line is read only when the check fails, which means there is one.
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        // The sink receives the message without its final line break, which the expected trace
        // includes.
        EXPECT_EQ(lines[0] + "\n", c.trace);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimelineCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
