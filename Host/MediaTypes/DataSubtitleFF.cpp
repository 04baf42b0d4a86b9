#include "Host/MediaTypes/DataFF.h"

#include <limits>

#include "Host/MediaTypes/DataImpl.h"

namespace Yoruna {

namespace {

class DataSubtitle final : public MediaTypes::DataImpl<IDataSubtitle> {
  public:
    // Takes over what the struct points to; the struct itself is copied.
    explicit DataSubtitle(const AVSubtitle& subtitle) : m_subtitle(subtitle) {}
    ~DataSubtitle() override { avsubtitle_free(&m_subtitle); }
    DataSubtitle(const DataSubtitle&) = delete;
    DataSubtitle& operator=(const DataSubtitle&) = delete;

    const AVSubtitle& GetAVSubtitle() const override { return m_subtitle; }
    AVSubtitle& GetAVSubtitle() override { return m_subtitle; }

  private:
    AVSubtitle m_subtitle;
};

// pts (µs) plus a display offset in ms; a sum beyond the 64-bit range saturates instead of
// overflowing, since both come from the input.
avTime DisplayTime(int64_t pts, uint32_t offsetMs) {
    if (pts == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    const int64_t offset = static_cast<int64_t>(offsetMs) * 1000;
    if (pts > std::numeric_limits<int64_t>::max() - offset) {
        return std::numeric_limits<int64_t>::max();
    }
    return pts + offset;
}

}  // namespace

intrusive_ptr<IDataSubtitle> DataSubtitleFF::Create(const AVSubtitle& subtitle) {
    intrusive_ptr<DataSubtitle> data;
    try {
        data.reset(new DataSubtitle(subtitle));
    } catch (...) {
        // The caller has handed the buffers over and will not free them.
        AVSubtitle orphan = subtitle;
        avsubtitle_free(&orphan);
        throw;
    }
    data->SetTime(DisplayTime(subtitle.pts, subtitle.start_display_time));
    // Signed: an end before the start gives a negative duration, not a wrapped one.
    data->SetDuration((static_cast<int64_t>(subtitle.end_display_time) -
                       static_cast<int64_t>(subtitle.start_display_time)) *
                      1000);
    return data;
}

}  // namespace Yoruna
