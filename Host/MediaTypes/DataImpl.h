// Internal to libMediaTypes: the part that every data object of the host shares.
#pragma once

#include "Host/CoreInt/RefCount.h"
#include "Host/MediaTypes/Data.h"

namespace Yoruna {
namespace MediaTypes {

// Counting plus start time, duration and start offset. Not synchronised: an object is changed
// only by its current owner.
template <class Interface>
class DataImpl : public Core::RefCounted<Interface> {
  public:
    avTime GetDuration() const override { return m_duration; }
    void SetDuration(avTime duration) override { m_duration = duration; }
    avTime GetTime() const override { return m_time; }
    void SetTime(avTime time) override { m_time = time; }
    void SetStartOffset(avTime offset) override { m_startOffset = offset; }
    avTime GetStartOffset() const override { return m_startOffset; }

  protected:
    void CopyTimesFrom(const DataImpl& other) {
        m_time = other.m_time;
        m_duration = other.m_duration;
        m_startOffset = other.m_startOffset;
    }

    avTime m_time = 0;
    avTime m_duration = 0;
    avTime m_startOffset = 0;
};

}  // namespace MediaTypes
}  // namespace Yoruna
