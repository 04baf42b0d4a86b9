// The decoded streams over real codecs and the host's demuxer, called from several threads at
// once as a host does: queries, releases and Terminate from other threads while Read decodes, and
// the streams of one input read on threads of their own. Built and run under ThreadSanitizer by
// scripts/test.sh, where a data race fails the run; the checks here catch lost or mixed-up items.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Host/Demuxer/Demuxer.h"
#include "Host/ProcInt/Effect.h"
#include "Proc/Codecs/CodecBase/StreamDecoderAudio.h"
#include "Proc/Codecs/CodecBase/StreamDecoderSubtitle.h"
#include "Proc/Codecs/CodecBase/StreamDecoderVideo.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_audio.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_subtitle.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_video.h"
#include "Tests/Support/SubtitleMedia.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/adler32.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

namespace Yoruna {
namespace Test {
namespace {

using Proc::IStream;
using Proc::IStreamRaw;

// Far more than the inputs hold: a read loop that goes on longer hangs.
const int kMaxItems = 5000;

// ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2
//        -i threads.srt -map 0 -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -bf 2 -g 10
//        -c:a aac -c:s srt threads-input.mkv
// Two h264 streams, an AAC stream and a SubRip stream (an event every 200 ms) in one input, so
// that four decoders of all three media share one demuxer.
std::string AllMediaInput() {
    const std::string srt = Test::SubRipEvents(10, 200, 150);
    const std::string subtitles = WriteFile("threads.srt", srt);
    return MakeMedia("threads-av.mkv",
                     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                     "sine=duration=2 -i '" +
                         subtitles +
                         "' -map 0 -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -bf 2 -g 10 "
                         "-c:a aac -c:s srt");
}

intrusive_ptr<IStream> DecodedStream(const intrusive_ptr<IStreamRaw>& raw) {
    static const intrusive_ptr<Proc::IEffectFactory> effects = Proc::CreateEffectFactory();
    switch (raw->GetMediaType()) {
        case MEDIA_TYPE_VIDEO: {
            Proc::Codec::UniquePtr<Proc::Codec::DecoderInternal<Proc::IDecoderVideo>> decoder(
                new Proc::Codec::DecoderFFMPEGVideo(effects));
            return Proc::Codec::StreamDecoderVideo::Create(raw, decoder);
        }
        case MEDIA_TYPE_AUDIO: {
            Proc::Codec::UniquePtr<Proc::Codec::DecoderInternal<Proc::IDecoderAudio>> decoder(
                new Proc::Codec::DecoderFFMPEGAudio(effects));
            return Proc::Codec::StreamDecoderAudio::Create(raw, decoder);
        }
        case MEDIA_TYPE_SUBTITLE:
        case MEDIA_TYPE_TEXT_SUBTITLE: {
            Proc::Codec::UniquePtr<Proc::Codec::DecoderInternal<Proc::IDecoderSubtitle>> decoder(
                new Proc::Codec::DecoderFFMPEGSubtitle(effects));
            return Proc::Codec::StreamDecoderSubtitle::Create(raw, decoder);
        }
        default:
            return intrusive_ptr<IStream>();
    }
}

// What one item is: its times and a checksum of its content.
struct Item {
    avTime time;
    avTime duration;
    unsigned long checksum;
    bool operator==(const Item& other) const {
        return time == other.time && duration == other.duration && checksum == other.checksum;
    }
};

unsigned long Checksum(const IData& data) {
    unsigned long sum = 1;
    if (const IDataVideo* picture = dynamic_cast<const IDataVideo*>(&data)) {
        const AVFrame* frame = picture->GetAVFrame();
        const AVPixFmtDescriptor* format =
            av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
        for (int plane = 0; plane < 3 && frame->data[plane]; ++plane) {
            const int shiftX = plane ? format->log2_chroma_w : 0;
            const int shiftY = plane ? format->log2_chroma_h : 0;
            const int width = AV_CEIL_RSHIFT(frame->width, shiftX);
            for (int y = 0; y < AV_CEIL_RSHIFT(frame->height, shiftY); ++y) {
                sum =
                    av_adler32_update(sum, frame->data[plane] + y * frame->linesize[plane], width);
            }
        }
    } else if (const IDataAudio* block = dynamic_cast<const IDataAudio*>(&data)) {
        const AVFrame* frame = block->GetAVFrame();
        int planeSize = 0;
        const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
        if (av_samples_get_buffer_size(&planeSize, frame->ch_layout.nb_channels, frame->nb_samples,
                                       format, 1) >= 0) {
            const int planes = av_sample_fmt_is_planar(format) ? frame->ch_layout.nb_channels : 1;
            for (int plane = 0; plane < planes; ++plane) {
                sum = av_adler32_update(sum, frame->extended_data[plane], planeSize);
            }
        }
    } else if (const IDataSubtitle* event = dynamic_cast<const IDataSubtitle*>(&data)) {
        const AVSubtitle& subtitle = event->GetAVSubtitle();
        for (unsigned i = 0; i < subtitle.num_rects; ++i) {
            if (const char* text = subtitle.rects[i]->ass) {
                sum = av_adler32_update(sum, reinterpret_cast<const uint8_t*>(text),
                                        std::strlen(text));
            }
        }
    }
    return sum;
}

std::vector<Item> ReadAll(IStream& stream) {
    std::vector<Item> items;
    while (items.size() < kMaxItems) {
        const intrusive_ptr<IData> data = stream.ReadStream();
        if (!data) {
            break;
        }
        items.push_back(Item{data->GetTime(), data->GetDuration(), Checksum(*data)});
    }
    return items;
}

// Runs `action` over and over on its own thread until Stop, at least once: the constructor
// returns once the first call has begun, so that it overlaps what the test does next.
class Hammer {
  public:
    explicit Hammer(std::function<void()> action)
        : m_thread([this, action] {
              do {
                  m_started.store(true);
                  action();
                  ++m_calls;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              } while (!m_stop.load());
          }) {
        while (!m_started.load()) {
            std::this_thread::yield();
        }
    }
    ~Hammer() { Stop(); }
    int Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_calls;
    }

  private:
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stop{false};
    int m_calls = 0;
    std::thread m_thread;
};

struct Opened {
    intrusive_ptr<Host::Demuxer> demuxer;
    std::vector<intrusive_ptr<IStream>> streams;  // decoded, one per stream of a known medium
};

Opened Open(const std::string& path) {
    Opened opened;
    opened.demuxer = Host::Demuxer::Open(path);
    for (unsigned i = 0; i < opened.demuxer->GetStreamCount(); ++i) {
        if (const intrusive_ptr<IStreamRaw> raw = opened.demuxer->GetStream(i)) {
            if (intrusive_ptr<IStream> stream = DecodedStream(raw)) {
                opened.streams.push_back(stream);
            }
        }
    }
    return opened;
}

// The first stream of each medium of the input: video, audio, subtitles.
const unsigned kMediumStreams[] = {0, 2, 3};

// Position and statistic queries from other threads while one thread reads change nothing that
// the reader gets.
TEST(DecodedStreamThreads, QueriesWhileReadDecodesChangeNoItem) {
    const std::string path = AllMediaInput();
    ASSERT_FALSE(path.empty());
    for (const unsigned index : kMediumStreams) {
        SCOPED_TRACE("stream " + std::to_string(index));
        Opened reference = Open(path);
        ASSERT_GT(reference.streams.size(), index);
        const std::vector<Item> expected = ReadAll(*reference.streams[index]);
        ASSERT_GE(expected.size(), 10u);

        Opened opened = Open(path);
        IStream& stream = *opened.streams[index];
        std::vector<Item> items;
        {
            Hammer position([&] { stream.GetPosition(); });
            Hammer statistic([&] { stream.GetStatistic(); });
            items = ReadAll(stream);
            EXPECT_GT(position.Stop(), 0);
            EXPECT_GT(statistic.Stop(), 0);
        }
        EXPECT_EQ(items, expected);
    }
}

// A release from another thread closes the codec between reads, never inside one: reading goes
// on (the codec reopens) and ends, and every item the reader gets is whole.
TEST(DecodedStreamThreads, ReleaseWhileReadDecodesReopensAndReadingEnds) {
    const std::string path = AllMediaInput();
    ASSERT_FALSE(path.empty());
    for (const unsigned index : kMediumStreams) {
        SCOPED_TRACE("stream " + std::to_string(index));
        Opened opened = Open(path);
        ASSERT_GT(opened.streams.size(), index);
        IStream& stream = *opened.streams[index];
        std::vector<Item> items;
        {
            Hammer release([&] {
                stream.ReleaseInternalData();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            });
            Hammer statistic([&] { stream.GetStatistic(); });
            items = ReadAll(stream);
            EXPECT_GT(release.Stop(), 0);
        }
        EXPECT_FALSE(items.empty());
        EXPECT_LT(items.size(), static_cast<size_t>(kMaxItems));
        for (const Item& item : items) {
            EXPECT_GT(item.duration, 0);
        }
    }
}

// Terminate from another thread stops a reader in mid-stream; a seek revives the stream and it
// reads from the target again (its first item is the one shown at the target: it may start a
// little before it).
TEST(DecodedStreamThreads, TerminateStopsTheReaderAndASeekRevives) {
    const std::string path = AllMediaInput();
    ASSERT_FALSE(path.empty());
    for (const unsigned index : kMediumStreams) {
        SCOPED_TRACE("stream " + std::to_string(index));
        Opened opened = Open(path);
        ASSERT_GT(opened.streams.size(), index);
        IStream& stream = *opened.streams[index];
        std::atomic<int> read{0};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (read.load() < kMaxItems && stream.ReadStream()) {
                ++read;
            }
            done.store(true);
        });
        while (read.load() < 3 && !done.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        stream.Terminate();
        reader.join();
        EXPECT_TRUE(stream.IsTerminated());
        EXPECT_FALSE(stream.ReadStream());

        stream.RequestSeek(1000000, nullptr);
        EXPECT_TRUE(stream.DoSeek());
        EXPECT_TRUE(stream.GetSeekResult());
        const intrusive_ptr<IData> first = stream.ReadStream();
        ASSERT_TRUE(first);
        if (index == kMediumStreams[2]) {
            // Subtitles: the first event that is not over at the target, here one starting just
            // after it (events of 150 ms every 200 ms, the input starting 23 ms early).
            EXPECT_GT(first->GetTime() + first->GetDuration(), 1000000);
            EXPECT_LT(first->GetTime(), 1200000);
        } else {
            EXPECT_LE(first->GetTime(), 1000000);
            EXPECT_GT(first->GetTime(), 750000);
        }
    }
}

// The streams of one input, each read on a thread of its own, give what each gives read alone.
TEST(DecodedStreamThreads, StreamsOfOneInputOnSeveralThreadsGiveWhatEachGivesAlone) {
    const std::string path = AllMediaInput();
    ASSERT_FALSE(path.empty());
    Opened opened = Open(path);
    ASSERT_GE(opened.streams.size(), 4u);
    std::vector<std::vector<Item>> expected;
    for (size_t i = 0; i < opened.streams.size(); ++i) {
        Opened alone = Open(path);
        expected.push_back(ReadAll(*alone.streams[i]));
        ASSERT_FALSE(expected.back().empty());
    }

    std::vector<std::vector<Item>> items(opened.streams.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < opened.streams.size(); ++i) {
        readers.emplace_back([&, i] { items[i] = ReadAll(*opened.streams[i]); });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i], expected[i]) << "stream " << i;
    }
}

}  // namespace
}  // namespace Test
}  // namespace Yoruna
