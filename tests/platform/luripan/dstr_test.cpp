#include "luripan/dstr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Dstr, FamilyNames) {
    struct CASE {
        int family;
        const char* name;
    };
    for (const CASE& c :
         {CASE{10, "Serial configuration"}, CASE{21, "VDN1"}, CASE{22, "VDN2"}, CASE{34, "CFI"},
          CASE{39, "NUMOL7"}, CASE{57, "NABISU"}, CASE{58, "SOKUS"}, CASE{61, "LOKUDA"},
          CASE{1, "Family 1"}, CASE{40, "Family 40"}, CASE{62, "Family 62"}, CASE{0, "Unknown"},
          CASE{63, "Unknown"}, CASE{-5, "Unknown"}})
        EXPECT_STREQ(dstr_get_debug_string(c.family), c.name) << c.family;
    // The texts stay valid: the same pointer every time.
    EXPECT_EQ(dstr_get_debug_string(40), dstr_get_debug_string(40));
}

}  // namespace
