// The tool's JSON on its own: texts that stay valid JSON whatever bytes they hold, and property
// trees as nested objects.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Tools/yoruna-decode/Report.h"

namespace Yoruna {
namespace Tools {
namespace {

// UTF-8 passes, anything else becomes U+FFFD, control characters are escaped.
TEST(JsonText, EscapesAndKeepsOnlyWellFormedUtf8) {
    // The expected texts include the enclosing quotes. The number of replacement characters
    // matters: the overlong slash gives one for each of its two bytes and the surrogate one for
    // each of its three, but a valid sequence cut short, such as e2 82, gives a single one for
    // both bytes.
    const struct {
        const char* what;
        std::string text;
        std::string json;
    } cases[] = {
        {"plain", "h264", "\"h264\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"controls", std::string("\n\t\x01\x1f", 4), "\"\\n\\t\\u0001\\u001f\""},
        {"two-, three- and four-byte UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac\""},
        {"lone bytes",
         "a\xff\xfe"
         "b",
         "\"a\xef\xbf\xbd\xef\xbf\xbd"
         "b\""},
        {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"cut sequence at the end", "x\xe2\x82", "\"x\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.json, JsonText(Json(c.text))) << c.what;
        // What comes out always reads back.
        EXPECT_NO_THROW(Json::parse(JsonText(Json(c.text)))) << c.what;
    }
}

TEST(JsonText, NumbersReadBackExactly) {
    // The sum 0.1 + 0.2 differs from 0.3 only in its last digits, so writing too few of them would
    // fail the exact comparison.
    for (double value : {0.1, 2.0, 0.1 + 0.2, 1e300, -0.0}) {
        EXPECT_EQ(value, Json::parse(JsonText(Json(value))).get<double>()) << value;
    }
}

TEST(JsonText, PropertyTreeBecomesNestedObjectsInOrder) {
    Core::Property tree("Demuxer");
    tree.Add(Core::Property("Packets", 12LL));
    tree.Add(Core::Property("Lossless", false));
    tree.Add(Core::Property("Speed", std::numeric_limits<double>::infinity()));
    tree.Add(Core::Property("Rate", 0.5));
    // Add returns a reference to the child stored in the tree, so what is added to node appears
    // nested in the output. The root's own name does not appear, and infinity, which JSON cannot
    // express, becomes null.
    Core::Property& node = tree.Add(Core::Property("GetStatistic"));
    node.Add(Core::Property("Impl ID", std::string("GetImplId \xff")));
    EXPECT_EQ(
        "{\"Packets\":12,\"Lossless\":false,\"Speed\":null,\"Rate\":0.5,"
        "\"GetStatistic\":{\"Impl ID\":\"GetImplId \xef\xbf\xbd\"}}",
        JsonText(PropertyToJson(tree)));
}

TEST(JsonText, UnsetTimeIsNull) {
    EXPECT_TRUE(TimeToJson(AV_NOPTS_VALUE).is_null());
    // Negative times are ordinary values and must not be taken for unset ones.
    EXPECT_EQ(TimeToJson(-40000), Json(-40000));
}

}  // namespace
}  // namespace Tools
}  // namespace Yoruna
