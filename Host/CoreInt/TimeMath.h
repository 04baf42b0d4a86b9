// Arithmetic on times that come from the input. Packet times and durations can be anything a
// damaged file holds, so sums and differences saturate instead of overflowing. A saturated result
// is never AV_NOPTS_VALUE (the most negative value), which would read as "no time".
#pragma once

#include <limits>

#include "Host/CoreInt/Types.h"

namespace Yoruna {
namespace Time {

constexpr avTime kLatest = std::numeric_limits<avTime>::max();
constexpr avTime kEarliest = std::numeric_limits<avTime>::min() + 1;

inline avTime SaturatingAdd(avTime a, avTime b) {
    avTime sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? kLatest : kEarliest;
    }
    return sum == AV_NOPTS_VALUE ? kEarliest : sum;
}

inline avTime SaturatingSub(avTime a, avTime b) {
    avTime difference;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return a > b ? kLatest : kEarliest;
    }
    return difference == AV_NOPTS_VALUE ? kEarliest : difference;
}

}  // namespace Time
}  // namespace Yoruna
