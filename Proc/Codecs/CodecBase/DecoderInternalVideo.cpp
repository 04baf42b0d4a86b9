#include "Proc/Codecs/CodecBase/DecoderInternalVideo.h"

#include <cstdint>

#include "Host/CoreInt/TimeMath.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

namespace {

// The longest copy of the last picture handed out at the end of the input, and the length of a
// last picture when nothing else tells it.
const avTime kTailStep = 40000;

// A time this many steps away from the held picture's is taken for a jump.
const avTime kJumpSteps = 4;

// Gives `held` its length and marks the part of it that lies before `start`.
void Finish(IDataVideo& held, avTime heldTime, avTime length, avTime start) {
    held.SetDuration(length);
    const avTime before = Time::SaturatingSub(start, heldTime);
    if (before > 0) {
        held.SetStartOffset(before);
    }
}

intrusive_ptr<IDataVideo> Take(intrusive_ptr<IDataVideo>& slot) {
    intrusive_ptr<IDataVideo> taken;
    taken.swap(slot);
    return taken;
}

}  // namespace

DecoderInternalVideo::DecoderInternalVideo() : m_frameDuration(0), m_lastStep(0) {}

DecoderInternalVideo::~DecoderInternalVideo() {
    Forget();
}

void DecoderInternalVideo::Forget() {
    m_heldFrame.reset();
    m_jumpFrame.reset();
    m_waiting.clear();
}

void DecoderInternalVideo::Discard(const IDataVideo* picture) {
    if (m_heldFrame.get() == picture) {
        m_heldFrame.reset();
    }
    if (m_jumpFrame.get() == picture) {
        m_jumpFrame.reset();
    }
    for (std::deque<intrusive_ptr<IDataVideo>>::iterator i = m_waiting.begin();
         i != m_waiting.end();) {
        i = i->get() == picture ? m_waiting.erase(i) : i + 1;
    }
}

void DecoderInternalVideo::ReleaseInternalData() {
    Forget();
}

void DecoderInternalVideo::Flush(long long position) {
    Forget();
    m_lastStep = 0;
    m_startPosition = position;
}

avTime DecoderInternalVideo::Step() const {
    if (m_lastStep > 0) {
        return m_lastStep;
    }
    return m_frameDuration > 0 ? m_frameDuration : kTailStep;
}

bool DecoderInternalVideo::IsTimeJump(avTime distance, avTime step) {
    const avTime limit = step < INT64_MAX / kJumpSteps ? kJumpSteps * step : INT64_MAX;
    return distance > limit;
}

bool DecoderInternalVideo::IsJump(avTime earlier, avTime later) const {
    return IsTimeJump(Time::SaturatingSub(later, earlier), Step());
}

intrusive_ptr<IDataVideo> DecoderInternalVideo::Accept(const intrusive_ptr<IDataVideo>& current,
                                                       bool mayJump) {
    const avTime start = m_startPosition;
    const avTime duration = m_duration;
    const avTime time = current->GetTime();

    if (mayJump && m_heldFrame && time > start && IsJump(m_heldFrame->GetTime(), time)) {
        // The next picture tells whether this time is real.
        m_jumpFrame = current;
        return nullptr;
    }
    if (duration != AV_NOPTS_VALUE && time >= duration) {
        // At or after the end: the held picture ends at the duration, the rest is dropped.
        if (!m_heldFrame) {
            return nullptr;
        }
        intrusive_ptr<IDataVideo> held = Take(m_heldFrame);
        const avTime heldTime = held->GetTime();
        const avTime length = Time::SaturatingSub(duration, heldTime);
        if (length <= 0) {
            return nullptr;
        }
        Finish(*held, heldTime, length, start);
        return held;
    }
    if (time > start && m_heldFrame) {
        const avTime heldTime = m_heldFrame->GetTime();
        if (time > heldTime) {
            intrusive_ptr<IDataVideo> held = Take(m_heldFrame);
            m_lastStep = Time::SaturatingSub(time, heldTime);
            Finish(*held, heldTime, m_lastStep, start);
            m_heldFrame = current;
            return held;
        }
        if (IsJump(time, heldTime)) {
            // Far before the held picture: that one was ahead by a damaged time.
            m_heldFrame = current;
        }
        // Otherwise a time that did not advance: the picture has nothing to show.
        return nullptr;
    }
    if (m_heldFrame && m_heldFrame->GetTime() > start) {
        // Back before the start once the output has passed it: a damaged time (a cluster of an
        // input 31,000 years early) that no timeline from the start can show.
        return nullptr;
    }
    // Still at or before the start position: the newest such picture is the one covering it.
    m_heldFrame = current;
    return nullptr;
}

intrusive_ptr<IDataVideo> DecoderInternalVideo::Place(const intrusive_ptr<IDataVideo>& current) {
    if (current->GetTime() == AV_NOPTS_VALUE) {
        // A picture without a time follows the held one, or starts the output.
        current->SetTime(m_heldFrame ? Time::SaturatingAdd(m_heldFrame->GetTime(), Step())
                                     : m_startPosition);
    }
    if (m_jumpFrame) {
        if (current->GetTime() < m_jumpFrame->GetTime()) {
            // Back before the jump: the jumped picture's time was damaged.
            m_jumpFrame.reset();
        } else {
            // The pictures go on after the jump, so it is real; this one comes next.
            m_waiting.push_front(current);
            return Accept(Take(m_jumpFrame), false);
        }
    }
    return Accept(current, true);
}

intrusive_ptr<IDataVideo> DecoderInternalVideo::Tail() {
    if (m_jumpFrame) {
        // Nothing came after the jump to doubt it.
        if (intrusive_ptr<IDataVideo> out = Accept(Take(m_jumpFrame), false)) {
            return out;
        }
    }
    if (!m_heldFrame) {
        return nullptr;
    }
    const avTime start = m_startPosition;
    const avTime duration = m_duration;
    avTime heldTime = m_heldFrame->GetTime();
    if (heldTime < start) {
        // A full decode hands the last picture out from its own time, in copies of 40 ms (one
        // of the last step without a known end). After a seek the first one wanted is the copy
        // covering the start, with the part before the start as its start offset, so that the
        // pictures are those of the full decode. A start beyond the one picture of a stream
        // without a known end moves that picture to the start.
        const avTime step = duration == AV_NOPTS_VALUE ? Step() : kTailStep;
        const avTime behind = Time::SaturatingSub(start, heldTime);
        heldTime = duration == AV_NOPTS_VALUE && behind >= step
                       ? start
                       : Time::SaturatingAdd(heldTime, behind / step * step);
        m_heldFrame->SetTime(heldTime);
    }
    if (duration == AV_NOPTS_VALUE) {
        // Without a known end the last picture lasts as long as the ones before it.
        intrusive_ptr<IDataVideo> last = Take(m_heldFrame);
        Finish(*last, heldTime, Step(), start);
        return last;
    }
    const avTime rest = Time::SaturatingSub(duration, heldTime);
    if (rest <= 0) {
        m_heldFrame.reset();
        return nullptr;
    }
    // A rest beyond the largest gap (an end years away) takes one copy: 40 ms copies would never
    // end.
    const avTime step = rest < kTailStep || rest > kLargestGap ? rest : kTailStep;
    intrusive_ptr<IDataVideo> copy = m_heldFrame->Clone(false);
    if (!copy) {
        m_heldFrame.reset();
        return nullptr;
    }
    Finish(*copy, heldTime, step, start);
    // heldTime + step <= duration, so this cannot overflow.
    m_heldFrame->SetTime(heldTime + step);
    return copy;
}

intrusive_ptr<IDataVideo> DecoderInternalVideo::Decode(
    const intrusive_ptr<const IDataPacket>& packet) {
    if (intrusive_ptr<IDataVideo> decoded = DecodeInternal(packet)) {
        m_waiting.push_back(decoded);
    }
    for (;;) {
        while (!m_waiting.empty()) {
            const intrusive_ptr<IDataVideo> current = m_waiting.front();
            m_waiting.pop_front();
            if (intrusive_ptr<IDataVideo> out = Place(current)) {
                return out;
            }
        }
        if (packet) {
            return nullptr;
        }
        // Draining: pull pictures until one leaves or the codec is empty.
        intrusive_ptr<IDataVideo> decoded = DecodeInternal(packet);
        if (!decoded) {
            break;
        }
        m_waiting.push_back(decoded);
    }
    return Tail();
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
