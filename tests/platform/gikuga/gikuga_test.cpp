#include "gikuga/gikuga.h"

#include <gtest/gtest.h>

namespace {

TEST(Gikuga, ConvertsGoodTexts) {
    struct CASE {
        const char* text;
        unsigned value;
    };
    for (const CASE& c : {CASE{"0", 0}, CASE{"31", 31}, CASE{"0x1F", 0x1F}, CASE{"0X1f", 0x1F},
                          CASE{"4294967295", 0xFFFFFFFFu}, CASE{"0xFFFFFFFF", 0xFFFFFFFFu},
                          CASE{"0x0000000000ff", 0xFF}, CASE{"  12 ", 12}, CASE{"007", 7}}) {
        unsigned v = 1234;
        EXPECT_TRUE(GIKUGA::convert_string_to_dword(c.text, &v)) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(Gikuga, RejectsBadTextsWithoutTouchingTheValue) {
    for (const char* text : {"", "   ", "0x", "1F", "abc", "-1", "+1", "12 34", "4294967296",
                             "0x100000000", "0x1G", "1.5", "99999999999999999999999"}) {
        unsigned v = 1234;
        EXPECT_FALSE(GIKUGA::convert_string_to_dword(text, &v)) << text;
        EXPECT_EQ(v, 1234u) << text;
    }
    unsigned v = 0;
    EXPECT_FALSE(GIKUGA::convert_string_to_dword(nullptr, &v));
    EXPECT_FALSE(GIKUGA::convert_string_to_dword("1", nullptr));
}

}  // namespace
