// Names of value-parameterised cases: ctest lists a case by its name and printed value, so
// both must read well and stay the same from run to run (no pointer or padding bytes).
//
//   INSTANTIATE_TEST_SUITE_P(Cases, MyTest, ::testing::Values(...), tamsel::testing::CASE_NAME{});
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamsel::testing {

// A case name from free text: letters, digits and '_' kept, every other run of characters one
// '_' ("stream refused" gives "stream_refused"); "case" when nothing is left.
inline std::string test_name(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!keep) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) {
            out += '_';
        }
        gap = false;
        out += c;
    }
    return out.empty() ? "case" : out;
}

// Name generator for case structs with a `name` member.
struct CASE_NAME {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return test_name(info.param.name);
    }
};

}  // namespace tamsel::testing
