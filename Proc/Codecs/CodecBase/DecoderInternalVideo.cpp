#include "Proc/Codecs/CodecBase/DecoderInternalVideo.h"

#include "Host/CoreInt/TimeMath.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

namespace {

// The longest copy of the last picture handed out at the end of the input.
const avTime kTailStep = 40000;

// Gives `held` its length and marks the part of it that lies before `start`.
void Finish(IDataVideo& held, avTime heldTime, avTime length, avTime start) {
    held.SetDuration(length);
    const avTime before = Time::SaturatingSub(start, heldTime);
    if (before > 0) {
        held.SetStartOffset(before);
    }
}

}  // namespace

DecoderInternalVideo::DecoderInternalVideo() {}

DecoderInternalVideo::~DecoderInternalVideo() {
    m_heldFrame.reset();
}

void DecoderInternalVideo::ReleaseInternalData() {
    m_heldFrame.reset();
}

void DecoderInternalVideo::Flush(long long position) {
    m_heldFrame.reset();
    m_startPosition = position;
}

intrusive_ptr<IDataVideo> DecoderInternalVideo::HandOutHeld(avTime nextTime, avTime start) {
    const intrusive_ptr<IDataVideo> held = m_heldFrame;
    const avTime heldTime = held->GetTime();
    const avTime length = Time::SaturatingSub(nextTime, heldTime);
    if (length <= 0) {
        // A picture that does not advance has nothing to show; the held one waits on.
        return nullptr;
    }
    Finish(*held, heldTime, length, start);
    return held;
}

intrusive_ptr<IDataVideo> DecoderInternalVideo::Decode(
    const intrusive_ptr<const IDataPacket>& packet) {
    const avTime start = m_startPosition;
    const avTime duration = m_duration;
    const bool hasDuration = duration != AV_NOPTS_VALUE;

    intrusive_ptr<IDataVideo> current = DecodeInternal(packet);
    while (current) {
        const avTime time = current->GetTime();
        if (hasDuration && time >= duration) {
            // At or after the end: the held picture ends at the duration, the rest is dropped.
            if (!m_heldFrame) {
                return nullptr;
            }
            intrusive_ptr<IDataVideo> held;
            held.swap(m_heldFrame);
            const avTime heldTime = held->GetTime();
            const avTime length = Time::SaturatingSub(duration, heldTime);
            if (length <= 0) {
                return nullptr;
            }
            Finish(*held, heldTime, length, start);
            return held;
        }
        if (time > start && m_heldFrame) {
            intrusive_ptr<IDataVideo> out = HandOutHeld(time, start);
            if (out) {
                m_heldFrame = current;
            }
            return out;
        }
        // Still at or before the start position: the newest such picture is the one covering it.
        m_heldFrame = current;
        if (packet) {
            return nullptr;
        }
        current = DecodeInternal(packet);
    }

    if (packet || !m_heldFrame) {
        return nullptr;
    }
    if (!hasDuration) {
        // Without a duration there is no end to give the last picture.
        m_heldFrame.reset();
        return nullptr;
    }
    avTime heldTime = m_heldFrame->GetTime();
    if (heldTime < start) {
        m_heldFrame->SetTime(start);
        heldTime = start;
    }
    const avTime rest = Time::SaturatingSub(duration, heldTime);
    if (rest <= 0) {
        m_heldFrame.reset();
        return nullptr;
    }
    const avTime step = rest < kTailStep ? rest : kTailStep;
    intrusive_ptr<IDataVideo> copy = m_heldFrame->Clone(false);
    if (!copy) {
        m_heldFrame.reset();
        return nullptr;
    }
    copy->SetDuration(step);
    // heldTime + step <= duration, so this cannot overflow.
    m_heldFrame->SetTime(heldTime + step);
    return copy;
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
