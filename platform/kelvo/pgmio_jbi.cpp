#include "kelvo/pgmio_jbi.h"

#include <cctype>
#include <cstring>

int32_t jbi_get_dword(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                   (uint32_t(p[3]) << 24));
}

void jbi_make_dword(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

int32_t jbi_atol(const char* text) {
    uint32_t value = 0;
    for (; text != nullptr && *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + uint32_t(*text - '0');
    }
    return int32_t(value);
}

int jbi_stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int ca = std::toupper(static_cast<unsigned char>(*a));
        const int cb = std::toupper(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
}

void jbi_strncpy(char* dst, const char* src, int n) {
    if (n < 1) {
        return;
    }
    int i = 0;
    for (; i < n - 1 && src[i] != '\0'; ++i) {
        dst[i] = src[i];
    }
    dst[i] = '\0';
}

int jbi_strlen(const char* text) {
    return int(std::strlen(text));
}

void jbi_ltoa(char* buffer, int32_t value) {
    char digits[12];
    int n = 0;
    // Work on the magnitude as unsigned so the most negative value has one.
    uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int out = 0;
    if (value < 0) {
        buffer[out++] = '-';
    }
    while (n > 0) {
        buffer[out++] = digits[--n];
    }
    buffer[out] = '\0';
}

namespace {

// A table of count records of record_size bytes at offset lies inside the file.
bool table_fits(uint32_t offset, uint32_t count, uint32_t record_size, int32_t size) {
    if (count == 0) {
        return true;
    }
    return uint64_t(offset) + uint64_t(count) * record_size <= uint64_t(size);
}

}  // namespace

int jbi_read_header(const uint8_t* program, int32_t size, PGMIO_JBI_HEADER* header) {
    if (program == nullptr || size < JBI_MIN_FILE_SIZE) {
        return PGMIO_JBI_BAD_FILE;
    }
    const uint32_t signature = jbi_get_be32(program);
    if (signature != JBI_SIGNATURE_1 && signature != JBI_SIGNATURE_2) {
        return PGMIO_JBI_BAD_FILE;
    }
    PGMIO_JBI_HEADER h;
    h.version = int(signature & 1);
    if (size < (h.version ? JBI_HEADER_SIZE_2 : JBI_HEADER_SIZE_1)) {
        return PGMIO_JBI_BAD_FILE;
    }
    const uint32_t d = 8 * uint32_t(h.version);
    if (h.version) {
        h.action_table = jbi_get_be32(program + 4);
        h.procedure_table = jbi_get_be32(program + 8);
        h.action_count = jbi_get_be32(program + 40 + d);
        h.procedure_count = jbi_get_be32(program + 44 + d);
    }
    h.string_table = jbi_get_be32(program + 4 + d);
    h.note_table = jbi_get_be32(program + 8 + d);
    h.symbol_table = jbi_get_be32(program + 16 + d);
    h.data_section = jbi_get_be32(program + 20 + d);
    h.code_section = jbi_get_be32(program + 24 + d);
    h.code_end = jbi_get_be32(program + 28 + d);
    h.note_count = jbi_get_be32(program + 44 + 2 * d);
    h.symbol_count = jbi_get_be32(program + 48 + 2 * d);

    const uint32_t usize = uint32_t(size);
    if (h.string_table > usize || h.data_section > usize || h.code_section > h.code_end ||
        h.code_end > usize) {
        return PGMIO_JBI_BAD_FILE;
    }
    if (!table_fits(h.symbol_table, h.symbol_count, h.symbol_record_size(), size) ||
        !table_fits(h.action_table, h.action_count, JBI_ACTION_RECORD_SIZE, size) ||
        !table_fits(h.procedure_table, h.procedure_count, JBI_PROCEDURE_RECORD_SIZE, size) ||
        !table_fits(h.note_table, h.note_count, JBI_NOTE_RECORD_SIZE, size)) {
        return PGMIO_JBI_BAD_FILE;
    }
    *header = h;
    return PGMIO_JBI_OK;
}

const char* jbi_get_string(const uint8_t* program, int32_t size, const PGMIO_JBI_HEADER& header,
                           uint32_t k) {
    const uint64_t start = uint64_t(header.string_table) + k;
    if (start >= uint64_t(size)) {
        return nullptr;
    }
    const void* end = std::memchr(program + start, 0, size_t(uint64_t(size) - start));
    return end == nullptr ? nullptr : reinterpret_cast<const char*>(program + start);
}

// Block layout: unpacked length (u32 little-endian), then tokens. A control byte c below 0x80
// is followed by c + 1 literal bytes; c from 0x80 copies (c & 0x7F) + 3 bytes from distance
// back in the output, the distance (1..65535) following as u16 little-endian.
int32_t PGMIO_JBI_JTAG::jbi_uncompress(const uint8_t* in, int32_t in_length, uint8_t* out,
                                       int32_t out_length, int /*version*/) {
    if (in == nullptr || in_length < 4 || out_length < 0) {
        return -1;
    }
    if (jbi_get_dword(in) != out_length) {
        return -1;
    }
    int32_t ip = 4;
    int32_t op = 0;
    while (ip < in_length && op < out_length) {
        const uint8_t c = in[ip++];
        if (c < 0x80) {
            const int32_t n = c + 1;
            if (n > in_length - ip || n > out_length - op) {
                return -1;
            }
            std::memcpy(out + op, in + ip, size_t(n));
            ip += n;
            op += n;
        } else {
            const int32_t n = (c & 0x7F) + 3;
            if (in_length - ip < 2) {
                return -1;
            }
            const int32_t distance = in[ip] | (in[ip + 1] << 8);
            ip += 2;
            if (distance == 0 || distance > op || n > out_length - op) {
                return -1;
            }
            // Byte by byte: a copy may overlap its own output (runs).
            for (int32_t i = 0; i < n; ++i, ++op) {
                out[op] = out[op - distance];
            }
        }
    }
    if (ip != in_length) {
        return -1;  // trailing data after the full length
    }
    return op;
}

// Note records: key and value, each a u32 big-endian string-table offset.
int PGMIO_JBI_JTAG::jbi_get_note(const uint8_t* program, int32_t size, int32_t* offset,
                                 const char* key, char* value, int length) {
    PGMIO_JBI_HEADER h;
    if (jbi_read_header(program, size, &h) != PGMIO_JBI_OK || key == nullptr) {
        return PGMIO_JBI_BAD_FILE;
    }
    const int32_t first = offset != nullptr ? *offset : 0;
    if (first < 0) {
        return PGMIO_JBI_BAD_FILE;
    }
    for (uint32_t i = uint32_t(first); i < h.note_count; ++i) {
        const uint8_t* record = program + h.note_table + i * JBI_NOTE_RECORD_SIZE;
        const char* name = jbi_get_string(program, size, h, jbi_get_be32(record));
        const char* text = jbi_get_string(program, size, h, jbi_get_be32(record + 4));
        if (name == nullptr || text == nullptr) {
            return PGMIO_JBI_BAD_FILE;
        }
        if (jbi_stricmp(name, key) == 0) {
            if (value != nullptr && length > 0) {
                jbi_strncpy(value, text, length);
            }
            if (offset != nullptr) {
                *offset = int32_t(i + 1);
            }
            return PGMIO_JBI_OK;
        }
    }
    return PGMIO_JBI_NOTE_ABSENT;
}
