#include "kelvo/pgmio_jbi_writer.h"

#include <algorithm>
#include <stdexcept>

#include "kelvo/pgmio_jbi.h"
#include "kelvo/pgmio_jbi_opcodes.h"

namespace {

void append_be32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

}  // namespace

PGMIO_JBI_WRITER::PGMIO_JBI_WRITER(int format) : m_format(format) {
    if (format != 1 && format != 2) {
        throw std::invalid_argument("byte-code format must be 1 or 2");
    }
}

uint32_t PGMIO_JBI_WRITER::add_string(const std::string& text) {
    auto it = m_string_offsets.find(text);
    if (it != m_string_offsets.end()) {
        return it->second;
    }
    const uint32_t offset = uint32_t(m_strings.size());
    m_strings.append(text);
    m_strings.push_back('\0');
    m_string_offsets.emplace(text, offset);
    return offset;
}

uint32_t PGMIO_JBI_WRITER::add_data(const std::vector<uint8_t>& bytes) {
    const uint32_t offset = uint32_t(m_data.size());
    m_data.insert(m_data.end(), bytes.begin(), bytes.end());
    return offset;
}

uint32_t PGMIO_JBI_WRITER::add_symbol(const std::string& name, uint8_t attribute, uint32_t value,
                                      uint32_t dimension) {
    const uint32_t name_offset = add_string(name);
    if (m_format == 1 && name_offset > 0xFFFF) {
        throw std::length_error("format-1 symbol names need a string table below 64 KiB");
    }
    m_symbols.push_back({attribute, name_offset, value, dimension});
    return uint32_t(m_symbols.size() - 1);
}

uint32_t PGMIO_JBI_WRITER::add_scalar(const std::string& name, int32_t value) {
    return add_symbol(name, JBI_ATTR_SCALAR, uint32_t(value), 0);
}

uint32_t PGMIO_JBI_WRITER::add_array(const std::string& name, uint32_t dimension, bool integer) {
    return add_symbol(name, integer ? JBI_ATTR_INT_ARRAY : JBI_ATTR_BOOL_ARRAY, 0, dimension);
}

uint32_t PGMIO_JBI_WRITER::add_bool_data(const std::string& name, const std::vector<uint8_t>& bytes,
                                         uint32_t bit_count, bool compressed) {
    if (compressed) {
        const std::vector<uint8_t> block = compress(bytes);
        return add_symbol(name, JBI_ATTR_BOOL_COMPRESSED, add_data(block), uint32_t(block.size()));
    }
    return add_symbol(name, JBI_ATTR_BOOL_DATA, add_data(bytes), bit_count);
}

uint32_t PGMIO_JBI_WRITER::add_int_data(const std::string& name,
                                        const std::vector<int32_t>& values) {
    std::vector<uint8_t> words;
    for (int32_t v : values) {
        append_be32(words, uint32_t(v));
    }
    return add_symbol(name, JBI_ATTR_INT_DATA, add_data(words), uint32_t(values.size()));
}

uint32_t PGMIO_JBI_WRITER::add_procedure(const std::string& name, uint8_t attribute,
                                         uint32_t code_offset) {
    m_procedures.push_back({add_string(name), 0, attribute, code_offset});
    return uint32_t(m_procedures.size() - 1);
}

uint32_t PGMIO_JBI_WRITER::add_action(const std::string& name,
                                      const std::vector<uint32_t>& procedures) {
    if (procedures.empty()) {
        throw std::invalid_argument("an action needs a procedure");
    }
    for (size_t i = 0; i < procedures.size(); ++i) {
        if (procedures[i] >= m_procedures.size() || (i > 0 && procedures[i] == 0)) {
            // Index 0 ends a chain, so procedure 0 can only come first.
            throw std::invalid_argument("bad procedure index in an action");
        }
        m_procedures[procedures[i]].next = i + 1 < procedures.size() ? procedures[i + 1] : 0;
    }
    m_actions.push_back({add_string(name), procedures.front()});
    return uint32_t(m_actions.size() - 1);
}

void PGMIO_JBI_WRITER::add_note(const std::string& key, const std::string& value) {
    const uint32_t k = add_string(key);
    m_notes.emplace_back(k, add_string(value));
}

uint32_t PGMIO_JBI_WRITER::emit(uint8_t opcode, std::initializer_list<uint32_t> args) {
    if (args.size() != jbi_argument_count(opcode)) {
        throw std::invalid_argument("argument count does not match the opcode");
    }
    const uint32_t at = here();
    m_code.push_back(opcode);
    for (uint32_t a : args) {
        append_be32(m_code, a);
    }
    return at;
}

void PGMIO_JBI_WRITER::emit_bytes(const std::vector<uint8_t>& bytes) {
    m_code.insert(m_code.end(), bytes.begin(), bytes.end());
}

void PGMIO_JBI_WRITER::patch(uint32_t at, int index, uint32_t value) {
    if (at >= m_code.size() || index < 0 || index >= int(jbi_argument_count(m_code[at]))) {
        throw std::out_of_range("no such instruction argument");
    }
    put_be32(m_code, at + 1 + 4 * size_t(index), value);
}

size_t PGMIO_JBI_WRITER::header_size() const {
    return size_t(m_format == 2 ? JBI_HEADER_SIZE_2 : JBI_HEADER_SIZE_1);
}

void PGMIO_JBI_WRITER::put_be32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    if (offset + 4 > out.size()) {
        throw std::out_of_range("word outside the buffer");
    }
    out[offset] = uint8_t(value >> 24);
    out[offset + 1] = uint8_t(value >> 16);
    out[offset + 2] = uint8_t(value >> 8);
    out[offset + 3] = uint8_t(value);
}

std::vector<uint8_t> PGMIO_JBI_WRITER::build() const {
    const bool f2 = m_format == 2;
    std::vector<uint8_t> out(header_size(), 0);
    put_be32(out, 0, f2 ? JBI_SIGNATURE_2 : JBI_SIGNATURE_1);

    const uint32_t strings = uint32_t(out.size());
    out.insert(out.end(), m_strings.begin(), m_strings.end());

    const uint32_t symbols = uint32_t(out.size());
    for (const SYMBOL& s : m_symbols) {
        out.push_back(s.attribute);
        if (f2) {
            append_be32(out, s.name);
        } else {
            out.push_back(uint8_t(s.name >> 8));
            out.push_back(uint8_t(s.name));
        }
        append_be32(out, s.value);
        append_be32(out, s.dimension);
    }

    const uint32_t data = uint32_t(out.size());
    out.insert(out.end(), m_data.begin(), m_data.end());

    const uint32_t actions = uint32_t(out.size());
    for (const ACTION& a : m_actions) {
        append_be32(out, a.name);
        append_be32(out, 0);
        append_be32(out, a.first);
    }
    const uint32_t procedures = uint32_t(out.size());
    for (const PROCEDURE& p : m_procedures) {
        append_be32(out, p.name);
        append_be32(out, p.next);
        out.push_back(p.attribute);
        append_be32(out, p.code_offset);
    }
    const uint32_t notes = uint32_t(out.size());
    for (const auto& [key, value] : m_notes) {
        append_be32(out, key);
        append_be32(out, value);
    }

    const uint32_t code = uint32_t(out.size());
    out.insert(out.end(), m_code.begin(), m_code.end());
    const uint32_t code_end = uint32_t(out.size());

    if (f2) {
        put_be32(out, 4, actions);
        put_be32(out, 8, procedures);
        put_be32(out, action_count_field(), uint32_t(m_actions.size()));
        put_be32(out, procedure_count_field(), uint32_t(m_procedures.size()));
    }
    put_be32(out, string_table_field(), strings);
    put_be32(out, note_table_field(), notes);
    put_be32(out, symbol_table_field(), symbols);
    put_be32(out, data_section_field(), data);
    put_be32(out, code_section_field(), code);
    put_be32(out, code_end_field(), code_end);
    put_be32(out, note_count_field(), uint32_t(m_notes.size()));
    put_be32(out, symbol_count_field(), uint32_t(m_symbols.size()));
    return out;
}

// Greedy LZ coding; the token format is documented at PGMIO_JBI_JTAG::jbi_uncompress.
std::vector<uint8_t> PGMIO_JBI_WRITER::compress(const std::vector<uint8_t>& data) {
    constexpr size_t WINDOW = 4096;
    constexpr size_t MIN_MATCH = 3;
    constexpr size_t MAX_MATCH = 130;
    constexpr size_t MAX_LITERALS = 128;
    std::vector<uint8_t> out(4);
    jbi_make_dword(out.data(), uint32_t(data.size()));
    std::vector<uint8_t> literals;
    auto flush_literals = [&] {
        if (!literals.empty()) {
            out.push_back(uint8_t(literals.size() - 1));
            out.insert(out.end(), literals.begin(), literals.end());
            literals.clear();
        }
    };
    size_t i = 0;
    while (i < data.size()) {
        size_t best = 0;
        size_t best_distance = 0;
        const size_t limit = std::min(MAX_MATCH, data.size() - i);
        for (size_t distance = 1; distance <= std::min(WINDOW, i); ++distance) {
            size_t n = 0;
            while (n < limit && data[i + n] == data[i + n - distance]) {
                ++n;
            }
            if (n > best) {
                best = n;
                best_distance = distance;
                if (n == limit) {
                    break;
                }
            }
        }
        if (best >= MIN_MATCH) {
            flush_literals();
            out.push_back(uint8_t(0x80 | (best - MIN_MATCH)));
            out.push_back(uint8_t(best_distance));
            out.push_back(uint8_t(best_distance >> 8));
            i += best;
        } else {
            literals.push_back(data[i++]);
            if (literals.size() == MAX_LITERALS) {
                flush_literals();
            }
        }
    }
    flush_literals();
    return out;
}
