// An input read from memory (MemoryInput through DemuxerOptions::source) gives what the same bytes
// give as a file: streams, packets, durations and seeks; and bytes that are no media fail the
// same way.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host/Demuxer/Demuxer.h"
#include "Host/Demuxer/InputSource.h"
#include "Tests/Host/Demuxer/DemuxerTestMedia.h"

namespace Yoruna {
namespace Test {
namespace {

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Seen {
    unsigned stream;
    avTime time;
    avTime decodeTime;
    int size;
    bool key;
    bool operator==(const Seen& o) const {
        return stream == o.stream && time == o.time && decodeTime == o.decodeTime &&
               size == o.size && key == o.key;
    }
};

// Every packet of every stream, the streams read in turn, then the first packets after a seek
// to 2 s of all streams.
std::vector<Seen> ReadAll(Host::Demuxer& demuxer) {
    std::vector<Seen> seen;
    bool more = true;
    while (more) {
        more = false;
        for (unsigned i = 0; i < demuxer.GetStreamCount(); ++i) {
            if (const intrusive_ptr<IDataPacket> packet = demuxer.GetStream(i)->Read()) {
                seen.push_back(Seen{i, packet->GetTime(), packet->GetDecodeTime(),
                                    packet->GetAVPacket()->size, packet->IsKeyFrame()});
                more = true;
            }
        }
    }
    for (unsigned i = 0; i < demuxer.GetStreamCount(); ++i) {
        demuxer.GetStream(i)->RequestSeek(2000000, nullptr);
        seen.push_back(Seen{i, demuxer.GetStream(i)->GetDuration(), 0, 0, false});
    }
    EXPECT_TRUE(demuxer.GetStream(0)->DoSeek());
    for (unsigned i = 0; i < demuxer.GetStreamCount(); ++i) {
        if (const intrusive_ptr<IDataPacket> packet = demuxer.GetStream(i)->Read()) {
            seen.push_back(Seen{i, packet->GetTime(), packet->GetDecodeTime(),
                                packet->GetAVPacket()->size, packet->IsKeyFrame()});
        }
    }
    return seen;
}

TEST(DemuxerMemoryInput, GivesWhatTheFileGives) {
    for (const std::string& path : {AvMp4(), AvTs(), SubtitleMkv()}) {
        ASSERT_FALSE(path.empty());
        const std::vector<Seen> expected = ReadAll(*Host::Demuxer::Open(path));
        ASSERT_GT(expected.size(), 20u) << path;

        const std::string bytes = Bytes(path);
        Host::MemoryInput input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        Host::DemuxerOptions options;
        options.source = &input;
        EXPECT_EQ(ReadAll(*Host::Demuxer::Open(path, options)), expected) << path;
    }
}

TEST(DemuxerMemoryInput, BytesThatAreNoMediaAreRefused) {
    for (const std::string& bytes : {std::string(), std::string(4096, '\x5a')}) {
        Host::MemoryInput input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        Host::DemuxerOptions options;
        options.source = &input;
        EXPECT_THROW(Host::Demuxer::Open("memory", options), Host::DemuxerException)
            << bytes.size() << " bytes";
    }
}

}  // namespace
}  // namespace Test
}  // namespace Yoruna
