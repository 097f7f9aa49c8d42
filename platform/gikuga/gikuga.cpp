#include "gikuga/gikuga.h"

#include <cstdint>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool GIKUGA::convert_string_to_dword(const char* text, unsigned* value) {
    if (!text || !value)
        return false;
    const char* p = text;
    while (is_blank(*p))
        ++p;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    std::uint64_t v = 0;
    int digits = 0;
    for (; *p && !is_blank(*p); ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = static_cast<unsigned>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = static_cast<unsigned>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = static_cast<unsigned>(*p - 'A' + 10);
        else
            return false;
        v = v * base + d;
        if (v > 0xFFFFFFFFull)
            return false;
        ++digits;
    }
    while (is_blank(*p))
        ++p;
    if (*p != '\0' || digits == 0)
        return false;
    *value = static_cast<unsigned>(v);
    return true;
}
