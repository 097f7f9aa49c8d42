#include "luripan/dstr.h"

#include <array>
#include <string>

namespace {

constexpr int FIRST_FAMILY = 1;
constexpr int LAST_FAMILY = 62;

const char* named_family(int family) {
    switch (family) {
        case 10:
            return "Serial configuration";
        case 21:
            return "VDN1";
        case 22:
            return "VDN2";
        case 34:
            return "CFI";
        case 35:
            return "MOPA";
        case 36:
            return "NOMAS";
        case 37:
            return "NUMIS7";
        case 38:
            return "NASO";
        case 39:
            return "NUMOL7";
        case 41:
            return "PEVULI";
        case 57:
            return "NABISU";
        case 58:
            return "SOKUS";
        case 61:
            return "LOKUDA";
        default:
            return nullptr;
    }
}

// Built once; the texts live for the whole process so callers may keep the pointers.
const std::array<std::string, LAST_FAMILY + 1>& table() {
    static const auto* names = [] {
        auto* t = new std::array<std::string, LAST_FAMILY + 1>;
        for (int f = FIRST_FAMILY; f <= LAST_FAMILY; ++f) {
            const char* name = named_family(f);
            (*t)[static_cast<std::size_t>(f)] = name ? name : "Family " + std::to_string(f);
        }
        return t;
    }();
    return *names;
}

}  // namespace

const char* dstr_get_debug_string(int family) {
    if (family < FIRST_FAMILY || family > LAST_FAMILY)
        return "Unknown";
    return table()[static_cast<std::size_t>(family)].c_str();
}
