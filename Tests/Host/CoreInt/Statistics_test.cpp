/*
 * Checks two helpers: one builds a container node holding a time and a count, the other picks the
 * class out of a qualified function name or a whole signature.
 */
#include "Host/CoreInt/Statistics.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace Yoruna {
namespace Core {
namespace {

TEST(Statistics, ContainerWithTimeAndCount) {
    const Property node = MakeStatistics("GetStatistic", 0, 42);
    EXPECT_EQ("GetStatistic", node.GetName());
    EXPECT_EQ(PROPERTY_TYPE_CONTAINER, node.GetType());
    ASSERT_EQ(2u, node.GetChildren().size());
    // The order of the children is fixed too, with Time first.
    EXPECT_EQ("Time", node.GetChildren().front().GetName());
    EXPECT_EQ(0, node["Time"].GetInt64());
    EXPECT_EQ(42, node["Count"].GetInt64());
}

TEST(Statistics, KeepsLargeValues) {
    // Neither value fits in 32 bits, so narrowing on the way would show.
    const Property node = MakeStatistics("s", -5000000000LL, 4000000000UL);
    EXPECT_EQ(-5000000000LL, node["Time"].GetInt64());
    EXPECT_EQ(4000000000LL, node["Count"].GetInt64());
    // With a 64-bit unsigned long this exceeds what the node's integer can hold; it must stop at
    // the maximum instead of wrapping to -1.
    const Property huge = MakeStatistics("s", 0, std::numeric_limits<unsigned long>::max());
    EXPECT_EQ(std::numeric_limits<long long>::max(), huge["Count"].GetInt64());
}

struct ClassNameCase {
    const char* input;
    const char* expected;
};

class ExtractClassNameTest : public ::testing::TestWithParam<ClassNameCase> {};

TEST_P(ExtractClassNameTest, GivesClassPart) {
    EXPECT_EQ(GetParam().expected, ExtractClassName(GetParam().input));
}

// The class is the part before the last :: of the function name. The :: in the return type or in
// the parameters must not count, and a name without any scope comes back whole.
INSTANTIATE_TEST_SUITE_P(
    Names, ExtractClassNameTest,
    ::testing::Values(
        ClassNameCase{"Yoruna::Proc::Codec::DecoderFFMPEGVideo::GetImplId", "DecoderFFMPEGVideo"},
        ClassNameCase{"ns::Class::Method", "Class"}, ClassNameCase{"Class::Method", "Class"},
        ClassNameCase{"GetImplId", "GetImplId"}, ClassNameCase{"", ""},
        ClassNameCase{"virtual std::string ns::Class::Method(const std::string&) const", "Class"},
        ClassNameCase{"void Class::Method()", "Class"}));

}  // namespace
}  // namespace Core
}  // namespace Yoruna
