// SetChildT and CreateChildT, the property helpers written inline in Core/Interfaces/Property.h.
#include "Core/Interfaces/Property.h"

#include <string>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

namespace Yoruna {
namespace Core {
namespace {

TEST(PropertyTemplates, SetChildTCreatesThenReplacesInPlace) {
    Property settings("");
    // A child placed before "flag" lets the checks below tell replacing in place from removing and
    // appending.
    settings.CreateChildT<std::string>("first", "a");
    Property& created = settings.SetChildT<bool>("flag", true);
    EXPECT_EQ("flag", created.GetName());
    // Comparing addresses shows that the returned reference is the stored child itself, added at
    // the end.
    EXPECT_EQ(&settings.GetChildren().back(), &created);

    // The value changes from bool to string, but the child object stays the same, so references
    // taken earlier still refer to it.
    Property& replaced = settings.SetChildT<std::string>("flag", "on");
    EXPECT_EQ(&created, &replaced);
    EXPECT_EQ(PROPERTY_TYPE_STRING, replaced.GetType());
    EXPECT_EQ("on", settings["flag"].GetString());
    ASSERT_EQ(2u, settings.GetChildren().size());
    EXPECT_EQ("first", settings.GetChildren().front().GetName());
}

TEST(PropertyTemplates, CreateChildTAppendsEvenWhenNameExists) {
    Property settings("");
    settings.CreateChildT<long long>("n", 1);
    settings.CreateChildT<long long>("n", 2);
    ASSERT_EQ(2u, settings.GetChildren().size());
    // With two children of one name, lookup by name finds the first, which holds 1; the second,
    // holding 2, is at the back.
    EXPECT_EQ(1, settings["n"].GetInt64());
    EXPECT_EQ(2, settings.GetChildren().back().GetInt64());
}

// Pairs a helper's expected TagMethodName with a call to it. The lambdas below capture nothing, so
// they convert to a plain function pointer.
struct NotApplicableCase {
    const char* method;
    void (*call)(Property&);
};

class PropertyTemplatesOnValue : public ::testing::TestWithParam<NotApplicableCase> {};

TEST_P(PropertyTemplatesOnValue, ThrowsMethodIsNotApplicable) {
    // Holds a string and is no container, so it cannot take children.
    Property value("Decoder", std::string("ff"));
    try {
        GetParam().call(value);
        FAIL() << "nothing thrown";
    } catch (const MethodIsNotApplicable& e) {
        const std::string* name = boost::get_error_info<PropertyException::TagPropertyName>(e);
        const PropertyTypes* type = boost::get_error_info<PropertyException::TagPropertyType>(e);
        const std::string* method = boost::get_error_info<PropertyException::TagMethodName>(e);
        ASSERT_NE(nullptr, name);
        ASSERT_NE(nullptr, type);
        ASSERT_NE(nullptr, method);
        EXPECT_EQ("Decoder", *name);
        EXPECT_EQ(PROPERTY_TYPE_STRING, *type);
        EXPECT_EQ(GetParam().method, *method);
        EXPECT_NE(nullptr, boost::get_error_info<TagCallStack>(e));
        EXPECT_EQ(nullptr, boost::get_error_info<TagDescription>(e));
        const char* const* file = boost::get_error_info<boost::throw_file>(e);
        ASSERT_NE(nullptr, file);
        // The helpers are templates in the header, so the throw is recorded there and not in the
        // file that calls them.
        EXPECT_STREQ("Core/Interfaces/Property.h", *file);
    }
    // The failed call must leave the value as it was.
    EXPECT_EQ("ff", value.GetString());
}

INSTANTIATE_TEST_SUITE_P(
    BothHelpers, PropertyTemplatesOnValue,
    ::testing::Values(
        NotApplicableCase{"SetChildT", [](Property& p) { p.SetChildT<bool>("x", true); }},
        NotApplicableCase{"CreateChildT", [](Property& p) { p.CreateChildT<bool>("x", true); }}),
    [](const ::testing::TestParamInfo<NotApplicableCase>& info) {
        // This becomes the suffix of the test's name, so it has to be unique and made of letters,
        // digits or underscores.
        return std::string(info.param.method);
    });

}  // namespace
}  // namespace Core
}  // namespace Yoruna
