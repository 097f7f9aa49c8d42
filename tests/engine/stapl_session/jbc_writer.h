// A small writer of format-2 STAPL byte-code files for the session and road tests: actions made
// of procedure chains, scalar symbols, notes and code assembled from a few instructions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stapl_test {

// Code of one procedure.
class CODE {
  public:
    CODE& op(uint8_t opcode) {
        m_bytes.push_back(opcode);
        return *this;
    }
    CODE& op(uint8_t opcode, uint32_t arg) {
        op(opcode);
        for (int s = 24; s >= 0; s -= 8) {
            m_bytes.push_back(static_cast<uint8_t>(arg >> s));
        }
        return *this;
    }
    CODE& push(uint32_t value) { return op(0x40, value); }
    CODE& nops(int n) {
        for (int i = 0; i < n; ++i) {
            op(0x00);
        }
        return *this;
    }
    // Appends string k (a string-table offset from the writer) and prints the buffer.
    CODE& print_string(uint32_t k) { return op(0x45, k).op(0x14); }
    // Prints the top of the stack as a decimal number (and pops it).
    CODE& print_top() { return op(0x13).op(0x14); }
    CODE& exit(uint32_t code) { return push(code).op(0x25); }
    // Return of a procedure with an empty stack: the next procedure of the action.
    CODE& ret() { return op(0x11); }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

  private:
    std::vector<uint8_t> m_bytes;
};

class JBC_WRITER {
  public:
    // Offset of text in the string table (added once).
    uint32_t string(const std::string& text) {
        size_t at = 0;
        while (at < m_strings.size()) {
            const std::string existing(reinterpret_cast<const char*>(&m_strings[at]));
            if (existing == text) {
                return static_cast<uint32_t>(at);
            }
            at += existing.size() + 1;
        }
        m_strings.insert(m_strings.end(), text.begin(), text.end());
        m_strings.push_back(0);
        return static_cast<uint32_t>(at);
    }
    // A procedure (attribute 0 always, 1 optional, 2 recommended); returns its index.
    unsigned procedure(const std::string& name, uint8_t attribute, const CODE& code) {
        m_procedures.push_back({string(name), attribute, code.bytes()});
        return static_cast<unsigned>(m_procedures.size() - 1);
    }
    // An action running the procedures in this order.
    void action(const std::string& name, const std::vector<unsigned>& procedures) {
        m_actions.push_back({string(name), procedures});
    }
    void note(const std::string& key, const std::string& value) {
        m_notes.push_back({string(key), string(value)});
    }

    std::vector<uint8_t> build() {
        // Procedure index 0 can only start a chain: keep a dummy there.
        if (m_procedures.empty() || m_procedures[0].name != string("(none)")) {
            m_procedures.insert(m_procedures.begin(), {string("(none)"), 0, {0x11}});
            for (ACTION& a : m_actions) {
                for (unsigned& p : a.procedures) {
                    ++p;
                }
            }
        }
        std::vector<uint8_t> code;
        std::vector<uint32_t> offsets;
        for (const PROC& p : m_procedures) {
            offsets.push_back(static_cast<uint32_t>(code.size()));
            code.insert(code.end(), p.code.begin(), p.code.end());
        }
        std::vector<uint32_t> next(m_procedures.size(), 0);
        for (const ACTION& a : m_actions) {
            for (size_t i = 0; i + 1 < a.procedures.size(); ++i) {
                next[a.procedures[i]] = a.procedures[i + 1];
            }
        }

        std::vector<uint8_t> out(68, 0);
        const uint32_t strings = static_cast<uint32_t>(out.size());
        out.insert(out.end(), m_strings.begin(), m_strings.end());
        const uint32_t actions = static_cast<uint32_t>(out.size());
        for (const ACTION& a : m_actions) {
            be32(out, a.name);
            be32(out, 0);
            be32(out, a.procedures.empty() ? 0 : a.procedures[0]);
        }
        const uint32_t procedures = static_cast<uint32_t>(out.size());
        for (size_t i = 0; i < m_procedures.size(); ++i) {
            be32(out, m_procedures[i].name);
            be32(out, next[i]);
            out.push_back(m_procedures[i].attribute);
            be32(out, offsets[i]);
        }
        const uint32_t notes = static_cast<uint32_t>(out.size());
        for (const NOTE& n : m_notes) {
            be32(out, n.key);
            be32(out, n.value);
        }
        const uint32_t symbols = static_cast<uint32_t>(out.size());
        const uint32_t data = symbols;
        const uint32_t code_start = static_cast<uint32_t>(out.size());
        out.insert(out.end(), code.begin(), code.end());
        const uint32_t code_end = static_cast<uint32_t>(out.size());

        put32(out, 0, 0x4A414D01);
        put32(out, 4, actions);
        put32(out, 8, procedures);
        put32(out, 12, strings);
        put32(out, 16, notes);
        put32(out, 24, symbols);
        put32(out, 28, data);
        put32(out, 32, code_start);
        put32(out, 36, code_end);
        put32(out, 48, static_cast<uint32_t>(m_actions.size()));
        put32(out, 52, static_cast<uint32_t>(m_procedures.size()));
        put32(out, 60, static_cast<uint32_t>(m_notes.size()));
        put32(out, 64, 0);
        return out;
    }

  private:
    struct PROC {
        uint32_t name;
        uint8_t attribute;
        std::vector<uint8_t> code;
    };
    struct ACTION {
        uint32_t name;
        std::vector<unsigned> procedures;
    };
    struct NOTE {
        uint32_t key, value;
    };
    static void be32(std::vector<uint8_t>& out, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) {
            out.push_back(static_cast<uint8_t>(v >> s));
        }
    }
    static void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        }
    }
    std::vector<uint8_t> m_strings;
    std::vector<PROC> m_procedures;
    std::vector<ACTION> m_actions;
    std::vector<NOTE> m_notes;
};

}  // namespace stapl_test
