// Arithmetic on input times: it saturates, and a real time never becomes "no time".

#include "Host/CoreInt/TimeMath.h"

#include <gtest/gtest.h>

namespace Yoruna {
namespace {

struct ArithmeticCase {
    avTime a;
    avTime b;
    avTime sum;
    avTime difference;
};

class SaturatingTest : public ::testing::TestWithParam<ArithmeticCase> {};

// Times from the input never overflow, and a real time never becomes "no time".
TEST_P(SaturatingTest, ClampsInsteadOfOverflowing) {
    const ArithmeticCase& c = GetParam();
    EXPECT_EQ(Time::SaturatingAdd(c.a, c.b), c.sum);
    EXPECT_EQ(Time::SaturatingSub(c.a, c.b), c.difference);
}

const avTime kMax = Time::kLatest;
const avTime kLowest = Time::kEarliest;

INSTANTIATE_TEST_SUITE_P(Cases, SaturatingTest,
                         ::testing::Values(ArithmeticCase{5, 3, 8, 2},
                                           ArithmeticCase{kMax, 1, kMax, kMax - 1},
                                           ArithmeticCase{kLowest, 1, kLowest + 1, kLowest},
                                           ArithmeticCase{kLowest, -1, kLowest, kLowest + 1},
                                           ArithmeticCase{-1, kMax, kMax - 1, kLowest},
                                           ArithmeticCase{kLowest + 5, -kMax, kLowest, 5}));

TEST(TimeMath, ResultIsNeverNoTime) {
    EXPECT_EQ(Time::SaturatingAdd(AV_NOPTS_VALUE + 1, -1), Time::kEarliest);
    EXPECT_EQ(Time::SaturatingSub(-1, Time::kLatest), Time::kEarliest);
}

}  // namespace
}  // namespace Yoruna
