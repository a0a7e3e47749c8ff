// The nesting bound checked before outside JSON reaches a recursive parser.
#include <gtest/gtest.h>

#include <string>

#include "core/json_depth.h"

TEST(JsonDepth, CountsBracketsOutsideStringsOnly)
{
    struct Case {
        std::string text;
        int max;
        bool within;
    } cases[] = {
        {"", 2, true},
        {"{\"type\":\"offer\",\"sdp\":\"v=0\"}", 1, true},
        {"{\"candidate\":{\"candidate\":\"x\"}}", 1, false},
        {"{\"candidate\":{\"candidate\":\"x\"}}", 2, true},
        {"[[[]]]", 3, true},
        {"[[[[]]]]", 3, false},
        {"{\"a\":\"[[[[[[[[\"}", 1, true},         // inside a string
        {"{\"a\":\"\\\"[[[[[[\"}", 1, true},        // an escaped quote does not end it
        {"{\"a\":\"\\\\\",\"b\":[[[[]]]]}", 2, false},  // an escaped backslash does
        {"]]]]][[", 2, true},                      // stray closers do not go below zero
        {"[[[", 2, false},                         // unclosed still counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.within, json_depth_within(c.text.data(), c.text.size(), c.max)) << c.text;
    EXPECT_TRUE(json_depth_within(nullptr, 5));
}

TEST(JsonDepth, HundredKilobytesOfOpenersIsRefusedByTheDefault)
{
    std::string deep(100000, '[');
    EXPECT_FALSE(json_depth_within(deep.data(), deep.size()));
    std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(json_depth_within(ok.data(), ok.size()));
}

// "secret\u0000junk" reads as "secret" once parsed: such a message is found
// before parsing. Escaped backslashes and NULs outside strings are told apart.
TEST(JsonNul, FindsANulInsideAStringOnly)
{
    struct Case {
        std::string text;
        bool nul;
    } cases[] = {
        {R"({"password":"pw\u0000junk"})", true},
        {R"({"cmd\u0000x":"log_fetch"})", true},
        {std::string("{\"cmd\":\"a\0b\"}", 13), true},
        {R"({"password":"pw\\u0000"})", false},  // a backslash, then the text u0000
        {R"({"password":"pw\u00001"})", true},
        {R"({"password":"pw\u0001"})", false},
        {R"({"a":"\"\u0000"})", true},
        {std::string("{\"a\":1}\0", 8), false},
        {R"({"password":"pw\u000)", false},  // cut short
    };
    for (const Case& c : cases)
        EXPECT_EQ(json_strings_hold_nul(c.text.data(), c.text.size()), c.nul) << c.text;
}
