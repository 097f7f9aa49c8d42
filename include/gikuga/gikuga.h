// Gikuga: text conversions.
#pragma once

class GIKUGA {
  public:
    // Decimal ("31") or hex with a 0x/0X prefix ("0x1F") into a 32-bit value; surrounding
    // blanks are allowed. False, with *value untouched, for null, empty or bad text, a sign,
    // or a value beyond 32 bits.
    static bool convert_string_to_dword(const char* text, unsigned* value);
};
