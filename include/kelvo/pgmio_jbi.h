// STAPL byte-code helpers: small text and word routines the player uses, the header layout of
// a byte-code file (format 1 and 2), array decompression and note lookup. A byte-code file is
// outside input: every routine here checks its bounds against the file size.
#pragma once

#include <cstdint>

// 32-bit little-endian read and write (compressed-block lengths).
int32_t jbi_get_dword(const uint8_t* p);
void jbi_make_dword(uint8_t* p, uint32_t value);
// Decimal digits up to the first non-digit, no sign; wraps like a 32-bit value.
int32_t jbi_atol(const char* text);
// Compares ignoring ASCII case: <0, 0, >0.
int jbi_stricmp(const char* a, const char* b);
// Copies at most n - 1 characters and always terminates (n >= 1).
void jbi_strncpy(char* dst, const char* src, int n);
int jbi_strlen(const char* text);
// Decimal text of value into buffer (at least 12 characters).
void jbi_ltoa(char* buffer, int32_t value);

// 32-bit big-endian read (header words and record fields).
inline uint32_t jbi_get_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline constexpr uint32_t JBI_SIGNATURE_1 = 0x4A414D00;
inline constexpr uint32_t JBI_SIGNATURE_2 = 0x4A414D01;
inline constexpr int32_t JBI_MIN_FILE_SIZE = 53;
inline constexpr int32_t JBI_HEADER_SIZE_1 = 52;
inline constexpr int32_t JBI_HEADER_SIZE_2 = 68;
inline constexpr uint32_t JBI_ACTION_RECORD_SIZE = 12;
inline constexpr uint32_t JBI_PROCEDURE_RECORD_SIZE = 13;
inline constexpr uint32_t JBI_NOTE_RECORD_SIZE = 8;

// Results of the routines below (the player's own status numbers).
inline constexpr int PGMIO_JBI_OK = 0;
inline constexpr int PGMIO_JBI_BAD_FILE = 2;  // short file, bad signature, bad table
inline constexpr int PGMIO_JBI_NOTE_ABSENT = 4;

// The header of a byte-code file, every offset an absolute file offset.
struct PGMIO_JBI_HEADER {
    int version = 0;  // format bit v: 0 for format 1, 1 for format 2
    uint32_t action_table = 0;
    uint32_t procedure_table = 0;
    uint32_t note_table = 0;
    uint32_t string_table = 0;
    uint32_t symbol_table = 0;
    uint32_t data_section = 0;
    uint32_t code_section = 0;
    uint32_t code_end = 0;
    uint32_t action_count = 0;
    uint32_t procedure_count = 0;
    uint32_t note_count = 0;
    uint32_t symbol_count = 0;
    uint32_t symbol_record_size() const { return 11 + 2 * uint32_t(version); }
};

// Reads and checks the header: size and signature, every table inside the file, the code
// section ordered and inside the file. 0, or PGMIO_JBI_BAD_FILE.
int jbi_read_header(const uint8_t* program, int32_t size, PGMIO_JBI_HEADER* header);

// The NUL-terminated text at string-table offset k, or null when it does not lie (with its
// terminator) inside the file.
const char* jbi_get_string(const uint8_t* program, int32_t size, const PGMIO_JBI_HEADER& header,
                           uint32_t k);

class PGMIO_JBI_JTAG {
  public:
    // Unpacks a compressed block (its 32-bit little-endian unpacked length, then the coded
    // data; in_length bytes in all) into out, which holds out_length bytes. Returns the number
    // of bytes produced, or -1 for a malformed block or one whose length is not out_length.
    static int32_t jbi_uncompress(const uint8_t* in, int32_t in_length, uint8_t* out,
                                  int32_t out_length, int version);
    // Looks up the note named key (ignoring case) and copies its value, cut to length - 1
    // characters and terminated, into value. offset, when given, is the note index to start
    // at and becomes the index after the note found. 0 found, 4 absent, 2 bad file.
    static int jbi_get_note(const uint8_t* program, int32_t size, int32_t* offset, const char* key,
                            char* value, int length);
};
