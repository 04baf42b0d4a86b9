#include "Host/Demuxer/CountedTimes.h"

#include <algorithm>
#include <cstring>

#include "Host/CoreInt/TimeMath.h"
#include "Host/Demuxer/InputSource.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Yoruna {
namespace Host {
namespace detail {

namespace {

// libavformat's demuxers of video elementary streams, whose packets carry no times of their own
// and whose times it counts one picture after the other. Not H.264 and HEVC: their times it
// derives otherwise, the same after a seek as from the start.
const char* const kElementaryVideo[] = {"mpegvideo", "m4v",  "cavsvideo", "vc1",  "h261",
                                        "h263",      "avs2", "avs3",      "dirac"};

// av_read_frame may ask to be called again; a demuxer that keeps asking is treated as ended.
const int kMaxRetries = 64;

}  // namespace

std::unique_ptr<CountedTimes> CountedTimes::Create(const std::string& path,
                                                   const InputSource* source,
                                                   const AVFormatContext* input) {
    const AVInputFormat* format = input->iformat;
    const bool elementary =
        format != nullptr &&
        std::any_of(std::begin(kElementaryVideo), std::end(kElementaryVideo),
                    [format](const char* name) { return std::strcmp(format->name, name) == 0; });
    // A second reading from the start needs an input that can be read twice (not a pipe).
    const bool seekable = input->pb != nullptr && (input->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    if (!elementary || !seekable) {
        return nullptr;
    }
    return std::unique_ptr<CountedTimes>(new CountedTimes(path, source, format));
}

CountedTimes::CountedTimes(const std::string& path, const InputSource* source,
                           const AVInputFormat* format)
    : m_path(path), m_source(source), m_format(format), m_packet(av_packet_alloc()) {}

bool CountedTimes::Open() {
    m_opened = true;
    AVFormatContext* context = m_packet ? NewFormatContext(m_source, m_reader) : nullptr;
    if (context == nullptr) {
        return false;
    }
    // libavformat frees the context itself when opening fails.
    if (avformat_open_input(&context, m_path.c_str(), m_format, nullptr) < 0) {
        return false;
    }
    m_context.reset(context);
    // Probed as the first handle was, so that the packets read from the start get the same times.
    if (avformat_find_stream_info(context, nullptr) < 0) {
        return false;
    }
    m_streams.resize(context->nb_streams);
    return true;
}

void CountedTimes::Cover(int64_t until) {
    if (!m_opened && !Open()) {
        m_ended = true;
    }
    int retries = 0;
    while (!m_ended && (m_covered == AV_NOPTS_VALUE || m_covered <= until)) {
        AVPacket* packet = m_packet.get();
        const int ret = av_read_frame(m_context.get(), packet);
        if (ret == AVERROR(EAGAIN) && ++retries < kMaxRetries) {
            continue;
        }
        retries = 0;
        if (ret < 0) {
            m_ended = true;
            break;
        }
        m_bytes += static_cast<unsigned long long>(std::max(packet->size, 0));
        const int index = packet->stream_index;
        if (index >= 0 && static_cast<size_t>(index) < m_streams.size() &&
            packet->dts != AV_NOPTS_VALUE && packet->pos >= 0) {
            Stream& stream = m_streams[index];
            if (stream.open >= 0) {
                Key& key = stream.keys[stream.open];
                key.nextPos = packet->pos;
                key.nextDts = packet->dts;
                stream.open = -1;
            }
            if ((packet->flags & AV_PKT_FLAG_KEY) != 0) {
                stream.keys[packet->pos].dts = packet->dts;
                stream.open = packet->pos;
            }
            const int64_t time = av_rescale_q(packet->dts, m_context->streams[index]->time_base,
                                              AVRational{1, AV_TIME_BASE});
            m_covered = m_covered == AV_NOPTS_VALUE ? time : std::max(m_covered, time);
        }
        av_packet_unref(packet);
    }
}

void CountedTimes::Landed() {
    for (Stream& stream : m_streams) {
        stream.step = Step::Landing;
    }
}

void CountedTimes::Correct(AVPacket* packet) {
    const int index = packet->stream_index;
    if (index < 0 || static_cast<size_t>(index) >= m_streams.size() ||
        packet->dts == AV_NOPTS_VALUE) {
        return;
    }
    Stream& stream = m_streams[index];
    int64_t to = AV_NOPTS_VALUE;
    switch (stream.step) {
        case Step::None:
            return;
        case Step::Landing: {
            const auto key = stream.keys.find(packet->pos);
            if (key == stream.keys.end() || key->second.dts == AV_NOPTS_VALUE) {
                stream.step = Step::None;
                return;
            }
            to = key->second.dts;
            stream.nextPos = key->second.nextPos;
            stream.nextDts = key->second.nextDts;
            stream.step = Step::Next;
            break;
        }
        case Step::Next:
            if (packet->pos != stream.nextPos || stream.nextDts == AV_NOPTS_VALUE) {
                stream.step = Step::None;
                return;
            }
            to = stream.nextDts;
            stream.shift = Time::SaturatingSub(to, packet->dts);
            stream.step = Step::Shift;
            break;
        case Step::Shift:
            to = Time::SaturatingAdd(packet->dts, stream.shift);
            break;
    }
    const int64_t by = Time::SaturatingSub(to, packet->dts);
    packet->dts = to;
    if (packet->pts != AV_NOPTS_VALUE) {
        packet->pts = Time::SaturatingAdd(packet->pts, by);
    }
}

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
