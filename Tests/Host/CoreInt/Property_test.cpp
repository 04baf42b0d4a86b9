/*
 * Pins down the named tree node Property: the kind each constructor gives, how a value reads back
 * as another type, how children are found, kept, copied and moved, and what its exceptions carry.
 * A table drives the conversion test, while the tree tests start from a container that the fixture
 * fills afresh, so a test may change it or move from it. A reading that does not suit the node's
 * kind must throw MethodIsNotApplicable, and indexing a missing child must throw
 * std::out_of_range.
 */
#include "Core/Interfaces/Property.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

namespace Yoruna {
namespace Core {
namespace {

TEST(Property, ConstructorsGiveTheirKind) {
    // A node given nothing but a name is a container, even if that name is empty.
    EXPECT_EQ(PROPERTY_TYPE_CONTAINER, Property("").GetType());
    EXPECT_EQ(PROPERTY_TYPE_BOOL, Property("b", true).GetType());
    EXPECT_EQ(PROPERTY_TYPE_STRING, Property("s", std::string("x")).GetType());
    // A char pointer converts to bool more readily than to std::string, so text literals would
    // become booleans without a constructor of their own.
    EXPECT_EQ(PROPERTY_TYPE_STRING, Property("s", "x").GetType());
    EXPECT_EQ(PROPERTY_TYPE_INT64, Property("i", 5).GetType());
    EXPECT_EQ(PROPERTY_TYPE_INT64, Property("i", 5LL).GetType());
    EXPECT_EQ(PROPERTY_TYPE_DOUBLE, Property("d", 0.5).GetType());
    EXPECT_EQ("i", Property("i", 5).GetName());
}

// What each reading gives for each kind; nullptr marks a reading that must throw.
struct ConversionCase {
    const char* label;
    Property node;
    const char* text;
    long long integer;
    bool flag;
    double real;
    // Picks the branch of the test: true compares the three readings, false expects each to throw
    // and leaves integer, flag and real unused.
    bool numeric;
};

class PropertyConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(PropertyConversion, ReadsWithConversion) {
    const ConversionCase& c = GetParam();
    // Text can be read from every kind in the table, so this check stands outside the branch.
    EXPECT_EQ(c.text, c.node.GetString());
    if (c.numeric) {
        EXPECT_EQ(c.integer, c.node.GetInt64());
        EXPECT_EQ(c.flag, c.node.GetBool());
        EXPECT_DOUBLE_EQ(c.real, c.node.GetDouble());
    } else {
        EXPECT_THROW(c.node.GetInt64(), MethodIsNotApplicable);
        EXPECT_THROW(c.node.GetBool(), MethodIsNotApplicable);
        EXPECT_THROW(c.node.GetDouble(), MethodIsNotApplicable);
    }
}

// Large is 2^53 + 1, the first whole number a double cannot hold: text and integer keep the final
// 3, while the double reading rounds to ...992. 2.75 and -2.75 read as 2 and -2, so the fraction
// is cut towards zero, not rounded down. The text "12" is not parsed as a number, so its numeric
// readings throw.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PropertyConversion,
    ::testing::Values(ConversionCase{"True", Property("v", true), "true", 1, true, 1.0, true},
                      ConversionCase{"False", Property("v", false), "false", 0, false, 0.0, true},
                      ConversionCase{"Int", Property("v", -42), "-42", -42, true, -42.0, true},
                      ConversionCase{"Zero", Property("v", 0LL), "0", 0, false, 0.0, true},
                      ConversionCase{"Large", Property("v", 9007199254740993LL), "9007199254740993",
                                     9007199254740993LL, true, 9007199254740992.0, true},
                      ConversionCase{"Double", Property("v", 2.75), "2.75", 2, true, 2.75, true},
                      ConversionCase{"NegativeDouble", Property("v", -2.75), "-2.75", -2, true,
                                     -2.75, true},
                      ConversionCase{"Text", Property("v", "12"), "12", 0, false, 0, false},
                      ConversionCase{"EmptyText", Property("v", ""), "", 0, false, 0, false}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) {
        return std::string(info.param.label);
    });

TEST(Property, DoubleTextReadsBackExactly) {
    // These values need many digits or lie near the ends of the range; -5e-324 is the negative
    // number closest to zero. Too few printed digits would read back as a neighbouring double,
    // which exact equality catches and a tolerance would hide.
    for (double value : {0.1, 1.0 / 3.0, 1e300, -5e-324, 29.97002997002997}) {
        const std::string text = Property("d", value).GetString();
        EXPECT_EQ(value, std::strtod(text.c_str(), nullptr)) << text;
    }
}

TEST(Property, DoubleOutsideIntegerRangeIsNotAnInteger) {
    // 1e19 is above the largest long long, about 9.22e18, and NaN has no integer value. Casting
    // either is undefined in C++, so the range has to be tested before the cast.
    EXPECT_THROW(Property("d", 1e19).GetInt64(), MethodIsNotApplicable);
    EXPECT_THROW(Property("d", std::nan("")).GetInt64(), MethodIsNotApplicable);
    // The lower limit, -2^63, is exact as a double and still fits, so the range test must include
    // it.
    EXPECT_EQ(std::numeric_limits<long long>::min(),
              Property("d", -9223372036854775808.0).GetInt64());
}

TEST(Property, NotApplicableNamesNodeKindAndMethod) {
    const Property text("Codec", "h264");
    try {
        text.GetInt64();
        // Leaves the test as failed if the call returns; otherwise a missing throw would pass
        // unnoticed.
        FAIL() << "nothing thrown";
    } catch (const MethodIsNotApplicable& e) {
        // get_error_info gives a null pointer for a tag that was not attached, so each pointer is
        // asserted before it is dereferenced.
        ASSERT_NE(nullptr, boost::get_error_info<PropertyException::TagPropertyName>(e));
        EXPECT_EQ("Codec", *boost::get_error_info<PropertyException::TagPropertyName>(e));
        ASSERT_NE(nullptr, boost::get_error_info<PropertyException::TagPropertyType>(e));
        EXPECT_EQ(PROPERTY_TYPE_STRING,
                  *boost::get_error_info<PropertyException::TagPropertyType>(e));
        ASSERT_NE(nullptr, boost::get_error_info<PropertyException::TagMethodName>(e));
        EXPECT_EQ("GetInt64", *boost::get_error_info<PropertyException::TagMethodName>(e));
        EXPECT_NE(nullptr, boost::get_error_info<TagCallStack>(e));
        EXPECT_EQ(nullptr, boost::get_error_info<TagDescription>(e));
    }
    const Property container("Settings");
    EXPECT_THROW(container.GetString(), MethodIsNotApplicable);
    EXPECT_THROW(container.GetBool(), MethodIsNotApplicable);
    // The refusal works both ways: a container has no value to read, and a value node takes no
    // children.
    Property value("v", 1);
    EXPECT_THROW(value.Add(Property("child", 2)), MethodIsNotApplicable);
}

class PropertyTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order counts: a later test expects Width to be the first child.
        m_tree.Add(Property("Width", 1920));
        m_tree.Add(Property("Lossless", false));
        m_tree.Add(Property("Codec", "h264"));
    }
    Property m_tree{"FormatCodec"};
};

TEST_F(PropertyTree, FindsChildrenByName) {
    EXPECT_TRUE(m_tree.ChildExists("Lossless"));
    EXPECT_FALSE(m_tree.ChildExists("lossless"));
    // Absence is reported as end(), which must not be dereferenced, hence the assertion first.
    ASSERT_NE(m_tree.end(), m_tree.FindChild("Codec"));
    EXPECT_EQ("h264", m_tree.FindChild("Codec")->GetString());
    EXPECT_EQ(m_tree.end(), m_tree.FindChild("Height"));
    const Property& constTree = m_tree;
    EXPECT_EQ(constTree.end(), constTree.FindChild("Height"));
    EXPECT_EQ(1920, constTree["Width"].GetInt64());
    // Writes through the reference that operator[] returns. The value changes but the child keeps
    // its name, or the next lookup of Width would fail.
    m_tree["Width"] = 1280;
    EXPECT_EQ(1280, constTree["Width"].GetInt64());
}

TEST_F(PropertyTree, MissingChildThrowsOutOfRangeNamingBoth) {
    const Property& constTree = m_tree;
    // Wrapping both lookups runs the const and the non-const operator[] through the same checks.
    // Neither may create the missing child, as operator[] of std::map does.
    for (const std::function<void()>& lookup : {std::function<void()>([&] { constTree["Height"]; }),
                                                std::function<void()>([&] { m_tree["Height"]; })}) {
        try {
            lookup();
            FAIL() << "nothing thrown";
        } catch (const std::out_of_range& e) {
            const std::string what = e.what();
            EXPECT_NE(std::string::npos, what.find("FormatCodec")) << what;
            EXPECT_NE(std::string::npos, what.find("Height")) << what;
            // The exception must also be a boost::exception, so that error info can travel with it
            // while handlers still catch the standard type.
            EXPECT_NE(nullptr, dynamic_cast<const boost::exception*>(&e));
        }
    }
}

TEST_F(PropertyTree, ChildrenKeepOrderAndStayValidWhileSiblingsAreAdded) {
    // This reference is taken before the insertions. A container that relocates its elements as it
    // grows, such as std::vector, would leave it dangling.
    Property& first = *m_tree.begin();
    for (int i = 0; i < 100; ++i) {
        m_tree.Add(Property("n" + std::to_string(i), i));
    }
    EXPECT_EQ("Width", first.GetName());
    EXPECT_EQ(&first, &m_tree["Width"]);
    EXPECT_EQ("n99", m_tree.GetChildren().back().GetName());
    // Three children from SetUp plus the 100 added here.
    EXPECT_EQ(103u, m_tree.GetChildren().size());
}

TEST_F(PropertyTree, CopyIsDeep) {
    Property copy(m_tree);
    // The copy is changed and the source inspected, so shared children would show up at once. The
    // second half repeats this for assignment.
    copy["Codec"] = "hevc";
    copy.Add(Property("Extra", 1));
    EXPECT_EQ("h264", m_tree["Codec"].GetString());
    EXPECT_FALSE(m_tree.ChildExists("Extra"));

    Property assigned("other");
    assigned = m_tree;
    // Assigning a node takes over its name as well, unlike assigning a value.
    EXPECT_EQ("FormatCodec", assigned.GetName());
    assigned["Width"] = 1;
    EXPECT_EQ(1920, m_tree["Width"].GetInt64());
}

TEST_F(PropertyTree, ValueAssignmentDropsChildren) {
    // A plain value turns the container into a leaf: kind and content change, the name stays.
    m_tree = std::string("flat");
    EXPECT_EQ(PROPERTY_TYPE_STRING, m_tree.GetType());
    EXPECT_TRUE(m_tree.GetChildren().empty());
    EXPECT_EQ("FormatCodec", m_tree.GetName());
    EXPECT_EQ("flat", m_tree.GetString());
}

TEST_F(PropertyTree, AssigningOwnDescendant) {
    Property outer("outer");
    outer.Add(m_tree);
    // The source lives inside the destination: the copy must be taken before the old
    // children go.
    outer = outer["FormatCodec"];
    // Name and children both come from a node that the destination itself owned until the
    // assignment.
    EXPECT_EQ("FormatCodec", outer.GetName());
    EXPECT_EQ("h264", outer["Codec"].GetString());
}

TEST_F(PropertyTree, MoveLeavesContentInTarget) {
    Property moved(std::move(m_tree));
    EXPECT_EQ(1920, moved["Width"].GetInt64());
    Property target("t");
    target = std::move(moved);
    EXPECT_EQ("FormatCodec", target.GetName());
    // The same three children survive two moves, one by construction and one by assignment.
    // Nothing is asked of the moved-from nodes.
    EXPECT_EQ(3u, target.GetChildren().size());
}

}  // namespace
}  // namespace Core
}  // namespace Yoruna
