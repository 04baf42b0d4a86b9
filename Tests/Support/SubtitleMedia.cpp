/*
 * Makes subtitle files for tests and turns SubRip text into events that tests can compare. Bitmap
 * events pass through libavcodec encoders and a libavformat muxer next to a grey video stream,
 * while PGS files are put together as bytes by a run-length coder and a segment writer. Both kinds
 * appear in the media folder by a rename, so a reader finds a finished file. When a bitmap file
 * cannot be made, the test gets a gtest failure and the caller an empty path. SubRip text from a
 * test or from the ffmpeg command goes through one parser.
 */
#include "Tests/Support/SubtitleMedia.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "Proc/FFWrapper/SafeTypes.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace Yoruna {
namespace Test {

namespace {

const AVRational kMilliseconds = {1, 1000};

// An output file of libavformat: the context and its I/O, closed and freed in either state.
class OutputFile {
  public:
    // Either step may fail without an exception, so callers must ask IsOpen() before they use the
    // context. A failed avio_open leaves pb null, which the destructor's close accepts.
    OutputFile(const std::string& format, const std::string& path) {
        avformat_alloc_output_context2(&m_context, nullptr, format.c_str(), path.c_str());
        if (m_context != nullptr && avio_open(&m_context->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
            m_context->pb = nullptr;
        }
    }
    ~OutputFile() {
        if (m_context != nullptr) {
            // avformat_free_context does not close the I/O, and pb lives inside the context, so
            // the close has to come first.
            avio_closep(&m_context->pb);
            avformat_free_context(m_context);
        }
    }
    // A copy would close and free the same context a second time.
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool IsOpen() const { return m_context != nullptr && m_context->pb != nullptr; }
    AVFormatContext* Get() const { return m_context; }

  private:
    AVFormatContext* m_context = nullptr;
};

// Gives back an empty pointer when the encoder is missing or does not open. `setup` is a plain
// function pointer, so the lambdas passed here cannot capture; that is why the size travels as
// arguments.
Proc::SafeAVCodecContext OpenEncoder(AVCodecID id, const AVFormatContext* output,
                                     void (*setup)(AVCodecContext*, int, int), int width,
                                     int height) {
    const AVCodec* encoder = avcodec_find_encoder(id);
    Proc::SafeAVCodecContext context(encoder ? avcodec_alloc_context3(encoder) : nullptr);
    if (!context) {
        return context;
    }
    setup(context.get(), width, height);
    // Such containers keep the codec headers in the file header. The flag must be set before
    // avcodec_open2, so that the encoder puts them into extradata, which the caller then copies to
    // the stream.
    if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (avcodec_open2(context.get(), encoder, nullptr) < 0) {
        context.reset();
    }
    return context;
}

// Sends one picture and writes the packets the encoder has ready, possibly none. A null `frame`
// starts the draining, after which the encoder accepts no more pictures.
bool WriteVideoPackets(AVFormatContext* output, AVCodecContext* encoder, AVStream* stream,
                       const AVFrame* frame) {
    if (avcodec_send_frame(encoder, frame) < 0) {
        return false;
    }
    Proc::SafeAVPacket packet(av_packet_alloc());
    while (avcodec_receive_packet(encoder, packet.get()) >= 0) {
        // The muxer may have chosen its own time base when the header was written. With a stream
        // in 1/90000 s, picture 3 of the 1/5 s encoder becomes 54000.
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // This call takes over the packet's reference and leaves the packet blank, so the next
        // round can fill it again without an unref.
        if (av_interleaved_write_frame(output, packet.get()) < 0) {
            return false;
        }
    }
    return true;
}

// A bitmap rectangle as the encoders read it; the pointers are the bitmap's own.
struct EncoderRect {
    // The palette is padded to 256 entries with transparent black, so an index beyond the bitmap's
    // own colours still reads valid memory. The bitmap may have at most 256 colours, and it must
    // outlive this object because the pixels are not copied.
    explicit EncoderRect(const Bitmap& bitmap) : palette(256, 0) {
        std::copy(bitmap.palette.begin(), bitmap.palette.end(), palette.begin());
        rect.type = SUBTITLE_BITMAP;
        rect.x = bitmap.x;
        rect.y = bitmap.y;
        rect.w = bitmap.w;
        rect.h = bitmap.h;
        rect.nb_colors = static_cast<int>(bitmap.palette.size());
        rect.data[0] = const_cast<uint8_t*>(bitmap.pixels.data());
        rect.linesize[0] = bitmap.w;
        rect.data[1] = reinterpret_cast<uint8_t*>(palette.data());
        rect.linesize[1] = 4;
    }
    std::vector<uint32_t> palette;
    AVSubtitleRect rect{};
};

// Appends the low 16 bits, high byte first: 1920 (0x0780) becomes 0x07 0x80.
void PutBe16(std::string& out, int value) {
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

void PutBe32(std::string& out, uint32_t value) {
    PutBe16(out, static_cast<int>(value >> 16));
    PutBe16(out, static_cast<int>(value & 0xffff));
}

// Puts the 13-byte .sup header before the payload: "PG", the presentation time, a decoding time of
// 0, the type and the length. Times count 90 kHz ticks, so 1000 ms is written as 90000. The length
// field has 16 bits, so a payload can hold at most 65535 bytes.
void PutPgsSegment(std::string& out, int64_t startMs, int type, const std::string& payload) {
    out += "PG";
    PutBe32(out, static_cast<uint32_t>(startMs * 90));
    PutBe32(out, 0);
    out.push_back(static_cast<char>(type));
    PutBe16(out, static_cast<int>(payload.size()));
    out += payload;
}

// The run-length coding of PGS objects: runs of one index, each line ended by 0x00 0x00.
std::string PgsRle(const Bitmap& bitmap) {
    std::string out;
    for (int y = 0; y < bitmap.h; ++y) {
        const uint8_t* row = bitmap.pixels.data() + static_cast<size_t>(y) * bitmap.w;
        for (int x = 0; x < bitmap.w;) {
            const uint8_t value = row[x];
            int run = 1;
            // A run stays within its row and within 14 bits: six in the flag byte and eight in the
            // byte after it. A longer stretch continues as a new run.
            while (x + run < bitmap.w && row[x + run] == value && run < 16383) {
                ++run;
            }
            // A lone non-zero pixel is its own byte. Index 0 cannot be written so, because a zero
            // byte opens a run code; a single 0 becomes 00 01.
            if (value != 0 && run == 1) {
                out.push_back(static_cast<char>(value));
            } else {
                out.push_back(0);
                // Bit 0x80 says that a colour byte follows, bit 0x40 that the length takes 14 bits
                // instead of 6. Three pixels of index 5 give 00 83 05, a hundred give 00 C0 64 05,
                // and 300 pixels of index 0 give 00 41 2C.
                const int flags = (value != 0 ? 0x80 : 0) | (run >= 64 ? 0x40 : 0);
                if (run >= 64) {
                    out.push_back(static_cast<char>(flags | (run >> 8)));
                    out.push_back(static_cast<char>(run & 0xff));
                } else {
                    out.push_back(static_cast<char>(flags | run));
                }
                if (value != 0) {
                    out.push_back(static_cast<char>(value));
                }
            }
            x += run;
        }
        // A run has at least one pixel, so a length of zero cannot be mistaken for one.
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

Bitmap FilledBitmap(int w, int h, uint8_t background, std::vector<uint32_t> palette) {
    Bitmap bitmap;
    bitmap.w = w;
    bitmap.h = h;
    // Negative sizes are raised to 0 before the product, as they would turn into huge counts in
    // size_t. A bitmap without pixels is what MakePgsFile takes for a clearing set.
    bitmap.pixels.assign(static_cast<size_t>(std::max(w, 0)) * std::max(h, 0), background);
    bitmap.palette = std::move(palette);
    return bitmap;
}

// The box is not clipped, so it must lie inside the bitmap. An empty or reversed box draws
// nothing.
void FillBox(Bitmap& bitmap, int x0, int y0, int x1, int y1, uint8_t index) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            bitmap.pixels[static_cast<size_t>(y) * bitmap.w + x] = index;
        }
    }
}

std::string MakeBitmapSubtitles(const std::string& name, const std::string& format, AVCodecID codec,
                                int encoderWidth, int encoderHeight, int videoWidth,
                                int videoHeight, int videoSeconds,
                                const std::vector<BitmapEvent>& events) {
    const std::string path = MediaDir() + "/" + name;
    // The name alone decides whether a file is reused. After a change to the events or sizes, the
    // test needs a new name or an emptied media folder to see it.
    if (std::filesystem::exists(path)) {
        return path;
    }
    const std::string temp = MediaDir() + "/tmp" + std::to_string(getpid()) + "-" + name;
    {
        // The block around this object ends before the rename below, so the destructor has flushed
        // and closed the file by the time it gets its final name.
        OutputFile output(format, temp);
        if (!output.IsOpen()) {
            ADD_FAILURE() << "cannot write " << temp;
            return std::string();
        }
        AVFormatContext* context = output.Get();
        Proc::SafeAVCodecContext video = OpenEncoder(
            AV_CODEC_ID_MPEG2VIDEO, context,
            [](AVCodecContext* c, int w, int h) {
                c->width = w;
                c->height = h;
                c->pix_fmt = AV_PIX_FMT_YUV420P;
                // One tick per picture, so a picture's index serves as its pts.
                c->time_base = AVRational{1, 5};
                c->framerate = AVRational{5, 1};
                c->gop_size = 5;
                // Without B-frames the packets leave the encoder in display order, which keeps
                // them in step with the events written between them.
                c->max_b_frames = 0;
            },
            videoWidth, videoHeight);
        Proc::SafeAVCodecContext subtitle = OpenEncoder(
            codec, context,
            [](AVCodecContext* c, int w, int h) {
                c->width = w;
                c->height = h;
                c->time_base = kMilliseconds;
            },
            encoderWidth, encoderHeight);
        if (!video || !subtitle) {
            ADD_FAILURE() << "cannot open the encoders for " << name;
            return std::string();
        }
        AVStream* videoStream = avformat_new_stream(context, nullptr);
        AVStream* subtitleStream = avformat_new_stream(context, nullptr);
        avcodec_parameters_from_context(videoStream->codecpar, video.get());
        avcodec_parameters_from_context(subtitleStream->codecpar, subtitle.get());
        // These time bases are requests that avformat_write_header may replace. Packets are
        // therefore rescaled to the stream's value after the header is written.
        videoStream->time_base = video->time_base;
        subtitleStream->time_base = kMilliseconds;
        if (avformat_write_header(context, nullptr) < 0) {
            ADD_FAILURE() << "cannot write the header of " << name;
            return std::string();
        }

        Proc::SafeAVFrame frame(av_frame_alloc());
        frame->width = videoWidth;
        frame->height = videoHeight;
        frame->format = AV_PIX_FMT_YUV420P;
        // Allocates the planes from the size and format, which must be set before.
        av_frame_get_buffer(frame.get(), 0);
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? videoHeight : videoHeight / 2;
            // The value 128 is mid grey in luma and no colour in chroma. The chroma planes have
            // half the rows.
            std::memset(frame->data[plane], 128,
                        static_cast<size_t>(frame->linesize[plane]) * rows);
        }
        // Pictures and events in time order, so that the muxer can interleave them.
        const int pictures = videoSeconds * 5;
        // The index only moves forward, so `events` must be sorted by start time.
        size_t next = 0;
        // The round after the last picture writes the events that are left. With 2 seconds there
        // are 10 pictures, and an event at 2500 ms goes out in round 10.
        for (int i = 0; i <= pictures; ++i) {
            const int64_t pictureMs = static_cast<int64_t>(i) * 200;
            // Events go before the first picture that is not earlier than they are: one at 500 ms
            // precedes picture 3, at 600 ms.
            while (next < events.size() && (i == pictures || events[next].startMs <= pictureMs)) {
                const BitmapEvent& event = events[next++];
                // Reserved: a rectangle points into its own palette, so none may be copied.
                std::vector<EncoderRect> encoderRects;
                encoderRects.reserve(1 + event.extraBitmaps.size());
                encoderRects.emplace_back(event.bitmap);
                for (const Bitmap& extra : event.extraBitmaps) {
                    encoderRects.emplace_back(extra);
                }
                std::vector<AVSubtitleRect*> rects;
                for (EncoderRect& rect : encoderRects) {
                    rect.rect.flags = event.forced ? AV_SUBTITLE_FLAG_FORCED : 0;
                    rects.push_back(&rect.rect);
                }
                AVSubtitle sub{};
                // AVSubtitle counts its pts in microseconds but its display times in milliseconds
                // from that pts. The start display time stays 0, so the end equals the duration.
                // The vectors own the rectangles, so avsubtitle_free must not be called on `sub`.
                sub.pts = event.startMs * 1000;
                sub.end_display_time = event.durationMs;
                sub.num_rects = static_cast<unsigned>(rects.size());
                sub.rects = rects.data();
                std::vector<uint8_t> buffer(1 << 20);
                const int size = avcodec_encode_subtitle(subtitle.get(), buffer.data(),
                                                         static_cast<int>(buffer.size()), &sub);
                Proc::SafeAVPacket packet(av_packet_alloc());
                // An encoder result of 0 bytes counts as a failure too, as there would be no event
                // to mux.
                if (size <= 0 || av_new_packet(packet.get(), size) < 0) {
                    ADD_FAILURE() << "cannot encode an event of " << name;
                    return std::string();
                }
                std::memcpy(packet->data, buffer.data(), static_cast<size_t>(size));
                // The subtitle encoder returns bytes without any timing, so the packet's times are
                // set by hand.
                packet->pts = event.startMs;
                packet->dts = event.startMs;
                packet->duration = event.durationMs;
                packet->stream_index = subtitleStream->index;
                av_packet_rescale_ts(packet.get(), kMilliseconds, subtitleStream->time_base);
                if (av_interleaved_write_frame(context, packet.get()) < 0) {
                    ADD_FAILURE() << "cannot write an event of " << name;
                    return std::string();
                }
            }
            if (i < pictures) {
                frame->pts = i;
                if (!WriteVideoPackets(context, video.get(), videoStream, frame.get())) {
                    ADD_FAILURE() << "cannot write a picture of " << name;
                    return std::string();
                }
            }
        }
        // The encoder is drained before the trailer, which flushes the packets the muxer still
        // holds for interleaving.
        if (!WriteVideoPackets(context, video.get(), videoStream, nullptr) ||
            av_write_trailer(context) < 0) {
            ADD_FAILURE() << "cannot finish " << name;
            return std::string();
        }
    }
    std::filesystem::rename(temp, path);
    return path;
}

// Writes presentation, window, palette, object and end segments for a drawn set, and leaves out
// palette and object for a clearing one. Unlike the encoded files, the result is written anew at
// each call.
std::string MakePgsFile(const std::string& name, int width, int height,
                        const std::vector<PgsDisplaySet>& sets) {
    std::string out;
    int composition = 0;
    for (const PgsDisplaySet& set : sets) {
        const Bitmap& bitmap = set.bitmap;
        const bool clearing = bitmap.pixels.empty();
        std::string pcs;
        PutBe16(pcs, width);
        PutBe16(pcs, height);
        pcs.push_back(0x10);  // frame rate
        PutBe16(pcs, composition++);
        // A drawn set starts an epoch and brings its own palette and object, so it decodes without
        // the sets before it.
        pcs.push_back(static_cast<char>(clearing ? 0x00 : 0x80));  // normal or epoch start
        pcs.push_back(0);                                          // no palette update
        pcs.push_back(0);                                          // palette 0
        pcs.push_back(static_cast<char>(clearing ? 0 : 1));        // objects
        if (!clearing) {
            PutBe16(pcs, 0);   // object 0
            pcs.push_back(0);  // window 0
            pcs.push_back(0);  // neither cropped nor forced
            PutBe16(pcs, bitmap.x);
            PutBe16(pcs, bitmap.y);
        }
        PutPgsSegment(out, set.startMs, 0x16, pcs);

        std::string wds;
        // One window, number 0, covers exactly the bitmap's box.
        wds.push_back(1);
        wds.push_back(0);
        PutBe16(wds, bitmap.x);
        PutBe16(wds, bitmap.y);
        PutBe16(wds, bitmap.w);
        PutBe16(wds, bitmap.h);
        PutPgsSegment(out, set.startMs, 0x17, wds);

        if (!clearing) {
            std::string pds;
            pds.push_back(0);  // palette 0
            pds.push_back(0);  // version
            for (size_t i = 0; i < bitmap.palette.size(); ++i) {
                const uint32_t argb = bitmap.palette[i];
                const int r = (argb >> 16) & 0xff;
                const int g = (argb >> 8) & 0xff;
                const int b = argb & 0xff;
                // BT.709 limited range, as the decoder reads it.
                const int y = 16 + (47 * r + 157 * g + 16 * b) / 256;
                // White gives Y 235 with both chroma values at 128; pure red gives Y 62, Cb 103
                // and Cr 239. The divisions round toward zero.
                const int cb = 128 + (-26 * r - 87 * g + 112 * b) / 256;
                const int cr = 128 + (112 * r - 102 * g - 10 * b) / 256;
                pds.push_back(static_cast<char>(i));
                pds.push_back(static_cast<char>(y));
                // The format stores Cr before Cb.
                pds.push_back(static_cast<char>(cr));
                pds.push_back(static_cast<char>(cb));
                pds.push_back(static_cast<char>((argb >> 24) & 0xff));
            }
            PutPgsSegment(out, set.startMs, 0x14, pds);

            const std::string rle = PgsRle(bitmap);
            std::string ods;
            PutBe16(ods, 0);                         // object 0
            ods.push_back(0);                        // version
            // The object is not split, so after the 11 bytes of object header the run-length data
            // may take at most 65524 bytes of the segment.
            ods.push_back(static_cast<char>(0xC0));  // first and last fragment
            // The length covers the width and height fields as well as the data: 100 coded bytes
            // give 104. It is a 24-bit field, written as one byte and then two.
            const int length = static_cast<int>(rle.size()) + 4;
            ods.push_back(static_cast<char>((length >> 16) & 0xff));
            PutBe16(ods, length & 0xffff);
            PutBe16(ods, bitmap.w);
            PutBe16(ods, bitmap.h);
            ods += rle;
            PutPgsSegment(out, set.startMs, 0x15, ods);
        }
        PutPgsSegment(out, set.startMs, 0x80, std::string());
    }
    return WriteFile(name, out);
}

namespace {
// A SubRip time: HH:MM:SS,mmm.
std::string SrtTime(int ms) {
    char text[32];
    // For example, 3723004 ms prints as 01:02:03,004.
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}
}  // namespace

std::string SubRipEvents(int count, int stepMs, int lengthMs) {
    std::string srt;
    for (int i = 0; i < count; ++i) {
        const int start = stepMs * i;
        // Counters start at 1 but the texts at 0, so the first entry is number 1 with the text
        // "Event 0". A length above the step makes events overlap.
        srt += std::to_string(i + 1) + "\n" + SrtTime(start) + " --> " + SrtTime(start + lengthMs) +
               "\nEvent " + std::to_string(i) + "\n\n";
    }
    return srt;
}

std::vector<SrtEvent> ParseSrt(const std::string& srt) {
    std::vector<SrtEvent> events;
    std::istringstream in(srt);
    std::string line;
    while (std::getline(in, line)) {
        int h1, m1, s1, ms1, h2, m2, s2, ms2;
        // Only a line with all eight numbers opens an event; counters and blank lines are passed
        // over.
        if (std::sscanf(line.c_str(), "%d:%d:%d,%d --> %d:%d:%d,%d", &h1, &m1, &s1, &ms1, &h2, &m2,
                        &s2, &ms2) != 8) {
            continue;
        }
        SrtEvent event;
        // The LL constant makes the sum 64-bit: 01:02:03,004 gives 3723004.
        event.startMs = ((h1 * 60LL + m1) * 60 + s1) * 1000 + ms1;
        event.endMs = ((h2 * 60LL + m2) * 60 + s2) * 1000 + ms2;
        // A blank line ends the text, also one that still has its carriage return from a CRLF
        // file. An event without text is kept with an empty string.
        while (std::getline(in, line) && !line.empty() && line != "\r") {
            event.text += line + "\n";
        }
        event.text = Trimmed(event.text);
        events.push_back(event);
    }
    return events;
}

// `inputArgs` stands before -i, so ffmpeg applies it to the input, and the shell splits it into
// separate options. The path is in single quotes and must not contain one. A failed command marks
// the test as failed, yet whatever was printed is still parsed.
std::vector<SrtEvent> ReferenceSrt(const std::string& path, const std::string& inputArgs) {
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error " + inputArgs +
                                " -i '" + path + "' -map 0:s:0 -f srt -";
    int status = 0;
    const std::string output = RunCommand(command, &status);
    EXPECT_EQ(status, 0) << command;
    return ParseSrt(output);
}

}  // namespace Test
}  // namespace Yoruna
