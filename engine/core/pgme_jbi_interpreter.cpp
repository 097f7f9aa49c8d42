// The byte-code interpreter of the STAPL player: header and symbol set-up, procedure choice,
// the instruction loop, and the progress tick. A byte-code file is outside input: every table,
// index, bit range, jump target and stack access is checked before it is used.
#include <kelvo/pgmio_jbi.h>
#include <kelvo/pgmio_jbi_opcodes.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "pgme_engine.h"
#include "pgme_jbi.h"

uint32_t g_jam_estimate = 0;

namespace {

constexpr int STACK_SIZE = 128;
constexpr size_t MESSAGE_SIZE = 1024;
constexpr uint8_t ATTR_ALLOCATED = 0x80;

int translate_exit_code(int32_t code) {
    switch (code) {
        case 4:
            return 8;
        case 6:
            return 2;
        case 7:
            return 3;
        case 9:
            return 5;
        case 10:
            return 4;
        case 11:
            return 6;
        case 12:
            return 9;
        case 14:
        case 15:
            return 10;
        case 18:
            return 12;
        case 19:
            return 13;
        case 20:
            return 14;
        case 21:
            return 15;
        case 22:
            return 16;
        default:
            return code;
    }
}

bool get_bit(const uint8_t* data, uint64_t i) {
    return (data[i >> 3] >> (i & 7)) & 1;
}

void set_bit(uint8_t* data, uint64_t i, bool value) {
    if (value) {
        data[i >> 3] |= uint8_t(1u << (i & 7));
    } else {
        data[i >> 3] &= uint8_t(~(1u << (i & 7)));
    }
}

// Whether entry ("NAME=value") names name, ignoring case; value gets the text after "=".
bool entry_names(const char* entry, const char* name, const char** value) {
    const char* eq = std::strchr(entry, '=');
    if (eq == nullptr) {
        return false;
    }
    const size_t n = size_t(eq - entry);
    if (std::strlen(name) != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (std::toupper(static_cast<unsigned char>(entry[i])) !=
            std::toupper(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    *value = eq + 1;
    return true;
}

class JBI_RUN {
  public:
    JBI_RUN(PGME_JBI_PLAYER* player, const uint8_t* program, int32_t size, void* user)
        : m_player(player), m_program(program), m_size(size), m_user(user) {}

    int run(const char* action, char** init_list, uint32_t* error_address, int32_t* exit_code);

  private:
    struct SYMBOL {
        int64_t slot = 0;
        uint32_t size = 0;  // elements (bits for Boolean arrays)
        uint8_t attr = 0;
        const uint8_t* data = nullptr;  // read-only storage inside the file
        std::vector<uint8_t> owned;     // storage of the run (attribute bit 0x80)
        const uint8_t* bytes() const { return (attr & ATTR_ALLOCATED) ? owned.data() : data; }
        bool has_storage() const { return bytes() != nullptr; }
    };

    int setup_symbols();
    int setup_symbol(uint32_t index);
    int apply_format1_list(char** init_list);
    int frequency_control(const char* action, bool* applied);
    int restore_frequency();
    int choose_start(const char* action, char** init_list, bool* nothing_to_run);
    bool skipped(uint32_t procedure) const;
    int next_procedure(uint32_t from, bool include_from, uint32_t* found, bool* none);
    int procedure_start(uint32_t procedure);
    int execute(uint8_t op, const uint32_t* args, uint32_t next_pc, bool* done, int32_t* exit_code);

    // Stack helpers: each sets status 20 instead of touching memory it does not own.
    bool need(int n) {
        if (m_sp < n) {
            m_status = JBI_STACK_OVERFLOW;
            return false;
        }
        return true;
    }
    void push(int32_t v) {
        if (m_sp >= STACK_SIZE) {
            m_status = JBI_STACK_OVERFLOW;
            return;
        }
        m_stack[m_sp++] = v;
    }
    int32_t pop() { return m_stack[--m_sp]; }
    int32_t& top(int depth) { return m_stack[m_sp - depth]; }

    int jump(uint32_t target);
    const char* string(uint32_t k) const { return jbi_get_string(m_program, m_size, m_h, k); }
    SYMBOL* symbol(uint32_t k) {
        if (k >= m_symbols.size()) {
            m_status = JBI_BOUNDS_ERROR;
            return nullptr;
        }
        return &m_symbols[k];
    }
    // A Boolean array whose bits start .. start + count - 1 all exist.
    SYMBOL* bits(uint32_t k, int64_t start, int64_t count);
    uint8_t* writable(SYMBOL* s);
    void append(const char* text);
    int alloc(SYMBOL* s, uint64_t bytes);

    PGME_JBI_PLAYER* m_player;
    const uint8_t* m_program;
    int32_t m_size;
    void* m_user;
    PGMIO_JBI_HEADER m_h;
    int m_v = 0;
    int m_status = JBI_SUCCESS;
    std::vector<SYMBOL> m_symbols;
    std::vector<uint8_t> m_procedure_state;
    uint32_t m_current = 0;
    uint32_t m_pc = 0;
    int32_t m_stack[STACK_SIZE] = {};
    int m_sp = 0;
    char m_message[MESSAGE_SIZE + 1] = {};
    size_t m_message_length = 0;
};

int JBI_RUN::alloc(SYMBOL* s, uint64_t bytes) {
    if (bytes > m_player->get_buffer_limit()) {
        return JBI_OUT_OF_MEMORY;
    }
    try {
        s->owned.assign(size_t(bytes), 0);
    } catch (const std::bad_alloc&) {
        return JBI_OUT_OF_MEMORY;
    }
    s->attr |= ATTR_ALLOCATED;
    s->data = nullptr;
    return JBI_SUCCESS;
}

int JBI_RUN::setup_symbol(uint32_t index) {
    SYMBOL& s = m_symbols[index];
    const uint8_t* record =
        m_program + m_h.symbol_table + uint64_t(index) * m_h.symbol_record_size();
    const uint8_t a = record[0] & 0x7F;
    const uint32_t value = jbi_get_be32(record + 3 + 2 * m_v);
    const uint32_t dimension = jbi_get_be32(record + 7 + 2 * m_v);
    s.attr = a;
    const uint64_t offset = uint64_t(m_h.data_section) + value;
    const uint64_t file_size = uint64_t(m_size);
    if ((a & 0x0C) == 0x04) {
        s.slot = int32_t(value);
    } else if ((a & 0x1E) == 0x0E) {
        // Compressed Boolean array: the block (dimension bytes) must lie inside the file.
        if (dimension < 4 || offset + dimension > file_size) {
            return JBI_BOUNDS_ERROR;
        }
        const uint32_t length = uint32_t(jbi_get_dword(m_program + offset));
        if (int status = alloc(&s, length); status != JBI_SUCCESS) {
            return status;
        }
        const int32_t produced = PGMIO_JBI_JTAG::jbi_uncompress(
            m_program + offset, int32_t(dimension), s.owned.data(), int32_t(length), m_v);
        if (produced != int32_t(length)) {
            return JBI_IO_ERROR;
        }
        s.size = 8 * length;
    } else if ((a & 0x1E) == 0x0C) {
        if (offset + (uint64_t(dimension) + 7) / 8 > file_size) {
            return JBI_BOUNDS_ERROR;
        }
        s.data = m_program + offset;
        s.size = dimension;
    } else if ((a & 0x1C) == 0x1C) {
        if (offset + 4 * uint64_t(dimension) > file_size) {
            return JBI_BOUNDS_ERROR;
        }
        s.data = m_program + offset;
        s.size = dimension;
    } else if ((a & 0x0C) == 0x08 && dimension > 0) {
        const uint64_t bytes = (a & 0x10) ? 4 * uint64_t(dimension) : (uint64_t(dimension) + 7) / 8;
        if (int status = alloc(&s, bytes); status != JBI_SUCCESS) {
            return status;
        }
        s.size = dimension;
    }
    return JBI_SUCCESS;
}

int JBI_RUN::setup_symbols() {
    if (m_h.symbol_count == 0) {
        return JBI_SUCCESS;
    }
    try {
        m_symbols.resize(m_h.symbol_count);
    } catch (const std::bad_alloc&) {
        return JBI_OUT_OF_MEMORY;
    }
    // Every record is set up; the first failure is the one reported.
    int status = JBI_SUCCESS;
    for (uint32_t i = 0; i < m_h.symbol_count; ++i) {
        const int s = setup_symbol(i);
        if (status == JBI_SUCCESS) {
            status = s;
        }
    }
    return status;
}

int JBI_RUN::apply_format1_list(char** init_list) {
    for (char** entry = init_list; *entry != nullptr; ++entry) {
        if (std::strchr(*entry, '=') == nullptr) {
            continue;
        }
        for (uint32_t i = 0; i < m_symbols.size(); ++i) {
            const uint8_t* record = m_program + m_h.symbol_table + uint64_t(i) * 11;
            const char* name = string((uint32_t(record[1]) << 8) | record[2]);
            if (name == nullptr) {
                return JBI_BOUNDS_ERROR;
            }
            const char* value = nullptr;
            if (entry_names(*entry, name, &value)) {
                m_symbols[i].slot = jbi_atol(value);
            }
        }
    }
    return JBI_SUCCESS;
}

int JBI_RUN::frequency_control(const char* action, bool* applied) {
    *applied = false;
    if (m_h.note_count == 0 || action == nullptr || jbi_stricmp(action, "KEY_PROGRAM") != 0) {
        return JBI_SUCCESS;
    }
    char value[1024];
    for (const char* key : {"MAX_FREQUENCY", "MIN_FREQUENCY", "NOM_FREQUENCY"}) {
        const int r =
            PGMIO_JBI_JTAG::jbi_get_note(m_program, m_size, nullptr, key, value, int(sizeof value));
        if (r == PGMIO_JBI_NOTE_ABSENT) {
            return JBI_SUCCESS;
        }
        if (r != 0) {
            return r;
        }
    }
    char need[8];
    const int r = PGMIO_JBI_JTAG::jbi_get_note(m_program, m_size, nullptr, "NEED_FREQUENCY_CONTROL",
                                               need, int(sizeof need));
    if (r != 0 && r != PGMIO_JBI_NOTE_ABSENT) {
        return r;
    }
    if (r == 0 && jbi_stricmp(need, "0") == 0) {
        return JBI_SUCCESS;
    }
    const long hz = std::strtol(value, nullptr, 10);
    PGME_PROGRAMMER* owner = m_player->get_owner();
    ZEP_CHAIN* chain = owner != nullptr ? owner->get_chain_id() : nullptr;
    ZEP_OPEN* open = m_player->get_open_handle();
    m_player->set_plain_print(true);
    *applied = true;
    if (open != nullptr) {
        zep_unlock(open);
    }
    bool ok = chain != nullptr && zep_lock_chain(chain, 10000) == 0;
    if (ok) {
        if (hz != 0) {
            ok = zep_set_parameter(chain, "Set_TCK_Frequency_KHz", unsigned(hz / 1000)) == 0 &&
                 zep_set_parameter(chain, "Set_TCK_Frequency_Control", 1u) == 0;
        } else {
            ok = zep_set_parameter(chain, "Set_TCK_Frequency_Control", 0u) == 0;
        }
        zep_unlock_chain(chain);
    }
    if (ok && open != nullptr) {
        ok = zep_lock(open, 10000, 0) == 0;
    }
    if (!ok) {
        m_player->print("Current hardware doesn't support security key programming");
        return JBI_JTAG_SERVER_ERROR;
    }
    return JBI_SUCCESS;
}

int JBI_RUN::restore_frequency() {
    PGME_PROGRAMMER* owner = m_player->get_owner();
    ZEP_CHAIN* chain = owner != nullptr ? owner->get_chain_id() : nullptr;
    ZEP_OPEN* open = m_player->get_open_handle();
    if (open != nullptr) {
        zep_unlock(open);
    }
    bool ok = chain != nullptr && zep_lock_chain(chain, 10000) == 0;
    if (ok) {
        ok = zep_set_parameter(chain, "Set_TCK_Frequency_Control", 0u) == 0;
        zep_unlock_chain(chain);
    }
    if (open != nullptr) {
        // Relock even after a failure so that the session's handle stays usable.
        ok = zep_lock(open, 10000, 0) == 0 && ok;
    }
    return ok ? JBI_SUCCESS : JBI_JTAG_SERVER_ERROR;
}

bool JBI_RUN::skipped(uint32_t procedure) const {
    const uint8_t state = m_procedure_state[procedure];
    return state == 1 || (state & 0xC0) == 0x40;
}

// The first procedure from `from` (itself when include_from) along the chain that is not
// skipped. A chain that loops or leaves the table is a bounds error.
int JBI_RUN::next_procedure(uint32_t from, bool include_from, uint32_t* found, bool* none) {
    uint32_t p = from;
    bool first = include_from;
    for (uint32_t steps = 0; steps <= m_h.procedure_count; ++steps) {
        if (!first) {
            p = jbi_get_be32(m_program + m_h.procedure_table + uint64_t(p) * 13 + 4);
            if (p == 0) {
                *none = true;
                return JBI_SUCCESS;
            }
            if (p >= m_h.procedure_count) {
                return JBI_BOUNDS_ERROR;
            }
        }
        first = false;
        if (!skipped(p)) {
            *found = p;
            *none = false;
            return JBI_SUCCESS;
        }
    }
    return JBI_BOUNDS_ERROR;
}

int JBI_RUN::procedure_start(uint32_t procedure) {
    const uint32_t offset =
        jbi_get_be32(m_program + m_h.procedure_table + uint64_t(procedure) * 13 + 9);
    const uint64_t target = uint64_t(m_h.code_section) + offset;
    if (target >= m_h.code_end) {
        return JBI_BOUNDS_ERROR;
    }
    m_current = procedure;
    m_pc = uint32_t(target);
    return JBI_SUCCESS;
}

int JBI_RUN::choose_start(const char* action, char** init_list, bool* nothing_to_run) {
    *nothing_to_run = false;
    if (m_v == 0) {
        m_pc = m_h.code_section;
        return JBI_SUCCESS;
    }
    if (action == nullptr || m_h.action_count < 1) {
        return JBI_ACTION_NOT_FOUND;
    }
    const uint8_t* record = nullptr;
    for (uint32_t i = 0; i < m_h.action_count; ++i) {
        const uint8_t* r = m_program + m_h.action_table + uint64_t(i) * 12;
        const char* name = string(jbi_get_be32(r));
        if (name == nullptr) {
            return JBI_BOUNDS_ERROR;
        }
        if (jbi_stricmp(name, action) == 0) {
            record = r;
            break;
        }
    }
    if (record == nullptr) {
        return JBI_ACTION_NOT_FOUND;
    }
    const uint32_t first = jbi_get_be32(record + 8);
    if (first >= m_h.procedure_count) {
        return JBI_BOUNDS_ERROR;
    }
    try {
        m_procedure_state.assign(m_h.procedure_count, 0);
    } catch (const std::bad_alloc&) {
        return JBI_OUT_OF_MEMORY;
    }
    // Walk the chain once to set each procedure's state; a loop ends as a bounds error.
    uint32_t p = first;
    for (uint32_t steps = 0;; ++steps) {
        if (steps >= m_h.procedure_count) {
            return JBI_BOUNDS_ERROR;
        }
        const uint8_t* r = m_program + m_h.procedure_table + uint64_t(p) * 13;
        uint8_t state = r[8] & 3;
        if (state != 0 && init_list != nullptr) {
            const char* name = string(jbi_get_be32(r));
            if (name == nullptr) {
                return JBI_BOUNDS_ERROR;
            }
            for (char** entry = init_list; *entry != nullptr; ++entry) {
                const char* value = nullptr;
                if (entry_names(*entry, name, &value)) {
                    state |= jbi_atol(value) != 0 ? 0x80 : 0x40;
                }
            }
        }
        m_procedure_state[p] = state;
        p = jbi_get_be32(r + 4);
        if (p == 0) {
            break;
        }
        if (p >= m_h.procedure_count) {
            return JBI_BOUNDS_ERROR;
        }
    }
    uint32_t start = 0;
    bool none = false;
    if (int status = next_procedure(first, true, &start, &none); status != JBI_SUCCESS) {
        return status;
    }
    if (none) {
        *nothing_to_run = true;
        return JBI_SUCCESS;
    }
    return procedure_start(start);
}

int JBI_RUN::jump(uint32_t target) {
    const uint64_t pc = uint64_t(m_h.code_section) + target;
    if (pc >= m_h.code_end) {
        return JBI_BOUNDS_ERROR;
    }
    m_pc = uint32_t(pc);
    return JBI_SUCCESS;
}

JBI_RUN::SYMBOL* JBI_RUN::bits(uint32_t k, int64_t start, int64_t count) {
    SYMBOL* s = symbol(k);
    if (s == nullptr) {
        return nullptr;
    }
    if (!s->has_storage() || (s->attr & 0x10) || start < 0 || count < 0 ||
        start + count > int64_t(s->size)) {
        m_status = JBI_BOUNDS_ERROR;
        return nullptr;
    }
    return s;
}

// Arrays kept inside the file are copied on their first write: the program stays read-only.
uint8_t* JBI_RUN::writable(SYMBOL* s) {
    if (!(s->attr & ATTR_ALLOCATED)) {
        const uint64_t bytes =
            (s->attr & 0x10) ? 4 * uint64_t(s->size) : (uint64_t(s->size) + 7) / 8;
        const uint8_t* source = s->data;
        if (int status = alloc(s, bytes); status != JBI_SUCCESS) {
            m_status = status;
            return nullptr;
        }
        if (source != nullptr && (s->attr & 0x10)) {
            // Words in the file are big-endian; the run's integer arrays hold native words.
            for (uint32_t i = 0; i < s->size; ++i) {
                const int32_t v = int32_t(jbi_get_be32(source + 4 * size_t(i)));
                std::memcpy(s->owned.data() + 4 * size_t(i), &v, 4);
            }
        } else if (source != nullptr && bytes > 0) {
            std::memcpy(s->owned.data(), source, size_t(bytes));
        }
    }
    return s->owned.data();
}

void JBI_RUN::append(const char* text) {
    const size_t n = std::min(std::strlen(text), MESSAGE_SIZE - m_message_length);
    std::memcpy(m_message + m_message_length, text, n);
    m_message_length += n;
    m_message[m_message_length] = '\0';
}

int JBI_RUN::execute(uint8_t op, const uint32_t* args, uint32_t next_pc, bool* done,
                     int32_t* exit_code) {
    const bool f2 = m_v != 0;
    auto binary = [&](auto f) {
        if (need(2)) {
            const int32_t y = pop();
            const int32_t x = pop();
            push(f(x, y));
        }
    };
    auto state_arg = [&](uint32_t s) {
        if (s > JBI_IRUPDATE) {
            m_status = JBI_BOUNDS_ERROR;
            return false;
        }
        return true;
    };
    auto jtag = [&](int result) {
        if (result != 0) {
            m_status = result;
        }
    };
    uint8_t word[4];
    switch (op) {
        case JBI_OP_NOP:
            break;
        case JBI_OP_DUP:
            if (need(1)) {
                push(top(1));
            }
            break;
        case JBI_OP_SWAP:
            if (need(2)) {
                std::swap(top(1), top(2));
            }
            break;
        case JBI_OP_ADD:
            binary([](int32_t x, int32_t y) { return int32_t(uint32_t(x) + uint32_t(y)); });
            break;
        case JBI_OP_SUB:
            binary([](int32_t x, int32_t y) { return int32_t(uint32_t(x) - uint32_t(y)); });
            break;
        case JBI_OP_MUL:
            binary([](int32_t x, int32_t y) { return int32_t(uint32_t(x) * uint32_t(y)); });
            break;
        case JBI_OP_DIV:
        case JBI_OP_MOD:
            if (need(2)) {
                const int32_t y = pop();
                const int32_t x = pop();
                if (y == 0) {
                    m_status = JBI_DIVIDE_BY_ZERO;
                } else if (x == INT32_MIN && y == -1) {
                    m_status = JBI_INTEGER_OVERFLOW;
                } else {
                    push(op == JBI_OP_DIV ? x / y : x % y);
                }
            }
            break;
        case JBI_OP_SHL:
            binary([](int32_t x, int32_t y) { return int32_t(uint32_t(x) << (uint32_t(y) & 31)); });
            break;
        case JBI_OP_SHR:
            binary([](int32_t x, int32_t y) { return x >> (uint32_t(y) & 31); });
            break;
        case JBI_OP_NOT:
            if (need(1)) {
                top(1) = ~top(1);
            }
            break;
        case JBI_OP_AND:
            binary([](int32_t x, int32_t y) { return x & y; });
            break;
        case JBI_OP_OR:
            binary([](int32_t x, int32_t y) { return x | y; });
            break;
        case JBI_OP_XOR:
            binary([](int32_t x, int32_t y) { return x ^ y; });
            break;
        case JBI_OP_LOGICAL_NOT:
            if (need(1)) {
                top(1) = top(1) == 0 ? 1 : 0;
            }
            break;
        case JBI_OP_GT:
            binary([](int32_t x, int32_t y) { return int32_t(x > y); });
            break;
        case JBI_OP_LT:
            binary([](int32_t x, int32_t y) { return int32_t(x < y); });
            break;
        case JBI_OP_EQ:
            binary([](int32_t x, int32_t y) { return int32_t(x == y); });
            break;
        case JBI_OP_RETURN:
            if (f2 && m_sp == 0) {
                uint32_t next = 0;
                bool none = false;
                if (int s = next_procedure(m_current, false, &next, &none); s != JBI_SUCCESS) {
                    m_status = s;
                } else if (none) {
                    *exit_code = 0;
                    *done = true;
                } else {
                    m_status = procedure_start(next);
                }
            } else if (need(1)) {
                const uint32_t r = uint32_t(pop());
                if (r == 0) {
                    m_status = JBI_BOUNDS_ERROR;
                } else {
                    m_status = jump(r);
                }
            }
            break;
        case JBI_OP_COMPARE_MASKED:
            if (need(4)) {
                const int32_t x = pop();
                const int32_t y = pop();
                const int32_t mask = pop();
                const int32_t count = pop();
                if (count < 1 || count > 32) {
                    m_status = JBI_BOUNDS_ERROR;
                } else {
                    push((x & mask) == (y & mask) ? 1 : 0);
                }
            }
            break;
        case JBI_OP_PRINT_NUMBER:
            if (need(1)) {
                char text[12];
                jbi_ltoa(text, pop());
                append(text);
            }
            break;
        case JBI_OP_PRINT:
            m_player->print(m_message);
            m_message_length = 0;
            m_message[0] = '\0';
            break;
        case JBI_OP_DRSCAN_VALUE:
        case JBI_OP_IRSCAN_VALUE:
            if (need(2)) {
                const int32_t value = pop();
                const int32_t count = pop();
                if (count < 0 || count > 32) {
                    m_status = JBI_BOUNDS_ERROR;
                    break;
                }
                jbi_make_dword(word, uint32_t(value));
                jtag(op == JBI_OP_DRSCAN_VALUE ? m_player->scan_dr(count, word, 0)
                                               : m_player->scan_ir(count, word, 0));
            }
            break;
        case JBI_OP_DRSCAN_VALUE_CAPTURE:
        case JBI_OP_IRSCAN_VALUE_CAPTURE:
            if (need(2)) {
                const int32_t value = pop();
                const int32_t count = top(1);
                if (count < 0 || count > 32) {
                    m_status = JBI_BOUNDS_ERROR;
                    break;
                }
                uint8_t out[4] = {};
                jbi_make_dword(word, uint32_t(value));
                jtag(op == JBI_OP_DRSCAN_VALUE_CAPTURE
                         ? m_player->scan_dr_capture(count, word, 0, out, 0)
                         : m_player->scan_ir_capture(count, word, 0, out, 0));
                top(1) = jbi_get_dword(out);
            }
            break;
        case JBI_OP_PREDR_ONES:
        case JBI_OP_POSTDR_ONES:
        case JBI_OP_PREIR_ONES:
        case JBI_OP_POSTIR_ONES:
        case JBI_OP_PREDR_VALUE:
        case JBI_OP_POSTDR_VALUE:
        case JBI_OP_PREIR_VALUE:
        case JBI_OP_POSTIR_VALUE: {
            const bool with_value = (op & 1) != 0;
            if (!need(with_value ? 2 : 1)) {
                break;
            }
            const int32_t count = pop();
            const uint8_t* data = nullptr;
            if (with_value) {
                jbi_make_dword(word, uint32_t(pop()));
                if (count > 32) {
                    m_status = JBI_BOUNDS_ERROR;
                    break;
                }
                data = word;
            }
            switch (op & ~1) {
                case JBI_OP_PREDR_ONES:
                    jtag(m_player->set_predr(count, 0, data));
                    break;
                case JBI_OP_POSTDR_ONES:
                    jtag(m_player->set_postdr(count, 0, data));
                    break;
                case JBI_OP_PREIR_ONES:
                    jtag(m_player->set_preir(count, 0, data));
                    break;
                default:
                    jtag(m_player->set_postir(count, 0, data));
                    break;
            }
            break;
        }
        case JBI_OP_PRINT_CHAR:
            if (need(1)) {
                const uint32_t c = uint32_t(pop()) & 0xFF;
                const char text[2] = {char(c >= 1 && c <= 127 ? c : 127), '\0'};
                append(text);
            }
            break;
        case JBI_OP_EXIT:
            if (need(1)) {
                const int32_t code = pop();
                *exit_code = f2 ? translate_exit_code(code) : code;
            }
            *done = true;
            break;
        case JBI_OP_POP:
            if (need(1)) {
                pop();
            }
            break;
        case JBI_OP_ABS:
            if (need(1) && top(1) < 0 && top(1) != INT32_MIN) {
                top(1) = -top(1);
            }
            break;
        case JBI_OP_SHUFFLE: {
            // Each step needs its own depth; one that lacks entries is skipped.
            auto swap_with = [&](int depth) {
                if (need(depth)) {
                    std::swap(top(1), top(depth));
                }
            };
            auto copy_of = [&](int depth) {
                if (need(depth)) {
                    push(top(depth));
                }
            };
            swap_with(2);
            swap_with(8);
            swap_with(2);
            swap_with(7);
            copy_of(9);
            swap_with(3);
            swap_with(2);
            copy_of(7);
            copy_of(7);
            break;
        }
        case JBI_OP_PUSH_ZERO:
            push(0);
            break;
        case JBI_OP_PUSH:
            push(int32_t(args[0]));
            break;
        case JBI_OP_PUSH_VAR:
            if (SYMBOL* s = symbol(args[0])) {
                push(int32_t(uint32_t(uint64_t(s->slot))));
            }
            break;
        case JBI_OP_JUMP:
            m_status = jump(args[0]);
            break;
        case JBI_OP_CALL:
            push(int32_t(next_pc - m_h.code_section));
            if (m_status == JBI_SUCCESS) {
                m_status = jump(args[0]);
            }
            break;
        case JBI_OP_NEXT:
            if (SYMBOL* s = symbol(args[0]); s != nullptr && need(3)) {
                const int64_t step = top(1);
                const int64_t end = top(2);
                const uint32_t loop_top = uint32_t(top(3));
                const int64_t v = s->slot;
                if ((step < 0 && v > end) || (step >= 0 && v < end)) {
                    s->slot = v + step;
                    m_status = jump(loop_top);
                } else {
                    m_sp -= 3;
                }
            }
            break;
        case JBI_OP_APPEND_STRING:
            if (const char* text = string(args[0])) {
                append(text);
            } else {
                m_status = JBI_BOUNDS_ERROR;
            }
            break;
        case JBI_OP_STATE:
        case JBI_OP_STATE_2:
            if (state_arg(args[0])) {
                m_player->goto_state(args[0], 0);
            }
            break;
        case JBI_OP_IRSTOP:
            if (state_arg(args[0])) {
                m_player->set_ir_stop_state(args[0]);
            }
            break;
        case JBI_OP_DRSTOP:
            if (state_arg(args[0])) {
                m_player->set_dr_stop_state(args[0]);
            }
            break;
        case JBI_OP_SWAP_N:
        case JBI_OP_DUP_N: {
            const uint64_t depth = uint64_t(args[0]) + 1;
            if (depth > uint64_t(m_sp)) {
                m_status = JBI_STACK_OVERFLOW;
            } else if (op == JBI_OP_SWAP_N) {
                std::swap(top(1), top(int(depth)));
            } else {
                push(top(int(depth)));
            }
            break;
        }
        case JBI_OP_POP_VAR:
            if (SYMBOL* s = symbol(args[0]); s != nullptr && need(1)) {
                s->slot = pop();
            }
            break;
        case JBI_OP_POP_ELEMENT:
            if (SYMBOL* s = symbol(args[0]); s != nullptr && need(2)) {
                const int32_t index = pop();
                const int32_t x = pop();
                if ((s->attr & 0x1C) != 0x18 || index < 0 || uint32_t(index) >= s->size ||
                    !s->has_storage()) {
                    m_status = JBI_BOUNDS_ERROR;
                } else if (uint8_t* d = writable(s)) {
                    std::memcpy(d + 4 * size_t(index), &x, 4);
                }
            }
            break;
        case JBI_OP_POP_BITS:
            if (SYMBOL* s = symbol(args[0]); s != nullptr && need(3)) {
                const int64_t n = pop();
                const int64_t start = pop();
                const uint32_t x = uint32_t(pop());
                const int64_t count = f2 ? n + 1 - start : n;
                if ((s->attr & 0x1C) != 0x08 || count < 1 || count > 32) {
                    m_status = JBI_BOUNDS_ERROR;
                } else if (bits(args[0], start, count) != nullptr) {
                    if (uint8_t* d = writable(s)) {
                        for (int64_t i = 0; i < count; ++i) {
                            set_bit(d, uint64_t(start + i), (x >> i) & 1);
                        }
                    }
                }
            }
            break;
        case JBI_OP_JUMP_IF_ZERO:
            if (need(1) && pop() == 0) {
                m_status = jump(args[0]);
            }
            break;
        case JBI_OP_DRSCAN:
        case JBI_OP_IRSCAN:
            if (need(f2 ? 3 : 2)) {
                const int32_t start = pop();
                if (f2) {
                    pop();
                }
                const int32_t count = pop();
                if (SYMBOL* s = bits(args[0], start, count)) {
                    jtag(op == JBI_OP_DRSCAN ? m_player->scan_dr(count, s->bytes(), start)
                                             : m_player->scan_ir(count, s->bytes(), start));
                }
            }
            break;
        case JBI_OP_PREDR:
        case JBI_OP_POSTDR:
        case JBI_OP_PREIR:
        case JBI_OP_POSTIR:
            if (need(2)) {
                const int64_t start = pop();
                const int64_t n = pop();
                const int64_t count = f2 ? n - start + 1 : n;
                if (count < 0) {
                    break;  // a negative count leaves the padding as it was
                }
                if (SYMBOL* s = bits(args[0], start, count)) {
                    const int32_t c = int32_t(count);
                    const int32_t st = int32_t(start);
                    switch (op) {
                        case JBI_OP_PREDR:
                            jtag(m_player->set_predr(c, st, s->bytes()));
                            break;
                        case JBI_OP_POSTDR:
                            jtag(m_player->set_postdr(c, st, s->bytes()));
                            break;
                        case JBI_OP_PREIR:
                            jtag(m_player->set_preir(c, st, s->bytes()));
                            break;
                        default:
                            jtag(m_player->set_postir(c, st, s->bytes()));
                            break;
                    }
                }
            }
            break;
        case JBI_OP_EXPORT:
            if (need(1)) {
                const int32_t x = pop();
                if (const char* key = string(args[0])) {
                    jtag(m_player->export_value(key, uint32_t(x)));
                } else {
                    m_status = JBI_BOUNDS_ERROR;
                }
            }
            break;
        case JBI_OP_PUSH_ELEMENT:
            if (SYMBOL* s = symbol(args[0]); s != nullptr && need(1)) {
                const int32_t index = top(1);
                const uint8_t a = s->attr & 0x1F;
                if ((a != 0x19 && a != 0x1C) || index < 0 || uint32_t(index) >= s->size ||
                    !s->has_storage()) {
                    m_status = JBI_BOUNDS_ERROR;
                } else if (s->attr & ATTR_ALLOCATED) {
                    std::memcpy(&top(1), s->owned.data() + 4 * size_t(index), 4);
                } else {
                    top(1) = int32_t(jbi_get_be32(s->data + 4 * size_t(index)));
                }
            }
            break;
        case JBI_OP_PUSH_BITS:
            if (SYMBOL* s = symbol(args[0]); s != nullptr && need(2)) {
                const int64_t n = pop();
                const int64_t start = top(1);
                const int64_t count = f2 ? n + 1 - start : n;
                if ((s->attr & 0x18) != 0x08 || count < 1 || count > 32) {
                    m_status = JBI_BOUNDS_ERROR;
                } else if (bits(args[0], start, count) != nullptr) {
                    uint32_t v = 0;
                    for (int64_t i = 0; i < count; ++i) {
                        v |= uint32_t(get_bit(s->bytes(), uint64_t(start + i))) << i;
                    }
                    top(1) = int32_t(v);
                }
            }
            break;
        case JBI_OP_RESIZE:
            if (SYMBOL* s = symbol(args[0]); s != nullptr && need(1)) {
                const int32_t n = pop();
                if (n > 0 && uint32_t(n) > s->size) {
                    const uint64_t bytes =
                        (s->attr & 0x10) ? 4 * uint64_t(n) : (uint64_t(n) + 7) / 8;
                    s->owned.clear();
                    s->size = uint32_t(n);
                    if (int status = alloc(s, bytes); status != JBI_SUCCESS) {
                        s->size = 0;
                        s->data = nullptr;
                        m_status = status;
                    }
                }
            }
            break;
        case JBI_OP_EXPORT_ARRAY:
            if (need(3)) {
                const uint32_t k = uint32_t(pop());
                const int32_t x = pop();
                const int32_t y = pop();
                SYMBOL* s = symbol(k);
                const char* name = string(args[0]);
                if (s == nullptr || (s->attr & 0x18) != 0x08 || name == nullptr) {
                    m_status = JBI_BOUNDS_ERROR;
                } else if (PGME_JBI_EXPORT_ARRAY_HOOK hook = m_player->get_export_array_hook()) {
                    if (uint8_t* d = writable(s)) {
                        hook(name, d, x, y, m_user);
                    }
                }
            }
            break;
        case JBI_OP_COPY_BITS:
            if (need(f2 ? 4 : 3)) {
                int64_t count, s1, s2;
                if (f2) {
                    s1 = pop();
                    const int64_t e1 = pop();
                    s2 = pop();
                    const int64_t e2 = pop();
                    count = std::min(e1 - s1 + 1, e2 - s2 + 1);
                    if (count < 0 || s1 < 0) {
                        count = -count;
                        s1 = 0;
                    }
                } else {
                    count = pop();
                    s1 = pop();
                    s2 = pop();
                }
                if (count < 1) {
                    m_status = JBI_BOUNDS_ERROR;
                    break;
                }
                SYMBOL* src = bits(args[0], s1, count);
                SYMBOL* dst = src != nullptr ? bits(args[1], s2, count) : nullptr;
                if (dst == nullptr) {
                    break;
                }
                std::vector<uint8_t> copy(src->bytes(), src->bytes() + (src->size + 7) / 8);
                if (uint8_t* d = writable(dst)) {
                    for (int64_t i = 0; i < count; ++i) {
                        set_bit(d, uint64_t(s2 + i), get_bit(copy.data(), uint64_t(s1 + i)));
                    }
                }
            }
            break;
        case JBI_OP_REVERSE_BITS:
            if (need(3)) {
                const int64_t count = pop();
                const int64_t s = pop();
                const int64_t t = pop();
                if (count < 1) {
                    m_status = JBI_BOUNDS_ERROR;
                    break;
                }
                SYMBOL* dst = bits(args[0], t, count);
                SYMBOL* src = dst != nullptr ? bits(args[1], s, count) : nullptr;
                if (src == nullptr) {
                    break;
                }
                std::vector<uint8_t> copy(src->bytes(), src->bytes() + (src->size + 7) / 8);
                if (uint8_t* d = writable(dst)) {
                    for (int64_t i = 0; i < count; ++i) {
                        set_bit(d, uint64_t(t + count - 1 - i),
                                get_bit(copy.data(), uint64_t(s + i)));
                    }
                }
            }
            break;
        case JBI_OP_DRSCAN_CAPTURE:
        case JBI_OP_IRSCAN_CAPTURE:
            if (need(f2 ? 5 : 3)) {
                int64_t o, i, count;
                if (f2) {
                    o = pop();
                    const int64_t oe = pop();
                    i = pop();
                    const int64_t ie = pop();
                    count = pop();
                    if (count > oe - o + 1 || count > ie - i + 1) {
                        m_status = JBI_BOUNDS_ERROR;
                        break;
                    }
                } else {
                    o = pop();
                    i = pop();
                    count = pop();
                }
                SYMBOL* in = bits(args[0], i, count);
                SYMBOL* out = in != nullptr ? bits(args[1], o, count) : nullptr;
                if (out == nullptr) {
                    break;
                }
                uint8_t* d = writable(out);
                if (d == nullptr) {
                    break;
                }
                // The input may be the output array: scan from a copy.
                std::vector<uint8_t> copy(in->bytes(), in->bytes() + (in->size + 7) / 8);
                const int32_t c = int32_t(count);
                jtag(op == JBI_OP_DRSCAN_CAPTURE
                         ? m_player->scan_dr_capture(c, copy.data(), int32_t(i), d, int32_t(o))
                         : m_player->scan_ir_capture(c, copy.data(), int32_t(i), d, int32_t(o)));
            }
            break;
        case JBI_OP_WAIT:
            if (need(f2 ? 4 : 2)) {
                const int32_t cycles = pop();
                const int32_t microseconds = pop();
                if (f2) {
                    m_sp -= 2;
                }
                if (!state_arg(args[0]) || !state_arg(args[1]) || cycles < 0 || microseconds < 0) {
                    m_status = JBI_BOUNDS_ERROR;
                    break;
                }
                if (cycles != 0) {
                    m_player->goto_state(args[0], uint32_t(cycles));
                }
                if (microseconds != 0) {
                    jtag(m_player->wait_in_state(uint32_t(microseconds), args[0]));
                    if (m_status != JBI_SUCCESS) {
                        break;
                    }
                }
                if (args[1] != args[0]) {
                    m_player->goto_state(args[1], 0);
                }
            }
            break;
        case JBI_OP_COMPARE:
            if (need(f2 ? 6 : 4)) {
                int64_t st0, st1, st2, count;
                if (f2) {
                    st0 = pop();
                    const int64_t e0 = pop();
                    st1 = pop();
                    const int64_t e1 = pop();
                    st2 = pop();
                    const int64_t e2 = pop();
                    count = std::min({e0 - st0 + 1, e1 - st1 + 1, e2 - st2 + 1});
                } else {
                    st0 = pop();
                    st1 = pop();
                    st2 = pop();
                    count = pop();
                }
                if (count < 1) {
                    push(1);
                    m_status = JBI_BOUNDS_ERROR;
                    break;
                }
                SYMBOL* a0 = bits(args[0], st0, count);
                SYMBOL* a1 = a0 != nullptr ? bits(args[1], st1, count) : nullptr;
                SYMBOL* a2 = a1 != nullptr ? bits(args[2], st2, count) : nullptr;
                if (a2 == nullptr) {
                    break;
                }
                bool equal = true;
                for (int64_t i = 0; i < count && equal; ++i) {
                    if (get_bit(a2->bytes(), uint64_t(st2 + i)) &&
                        get_bit(a0->bytes(), uint64_t(st0 + i)) !=
                            get_bit(a1->bytes(), uint64_t(st1 + i))) {
                        equal = false;
                    }
                }
                push(equal ? 1 : 0);
            }
            break;
        default:
            m_status = JBI_ILLEGAL_OPCODE;
            break;
    }
    return m_status;
}

int JBI_RUN::run(const char* action, char** init_list, uint32_t* error_address,
                 int32_t* exit_code) {
    if (int s = jbi_read_header(m_program, m_size, &m_h); s != PGMIO_JBI_OK) {
        return JBI_IO_ERROR;
    }
    m_v = m_h.version;
    m_status = setup_symbols();
    if (m_status == JBI_SUCCESS && m_v == 0 && init_list != nullptr) {
        m_status = apply_format1_list(init_list);
    }
    bool frequency_applied = false;
    if (m_status == JBI_SUCCESS) {
        m_status = frequency_control(action, &frequency_applied);
    }
    if (m_status == JBI_SUCCESS) {
        m_status = m_player->reset_tap();
    }
    bool nothing_to_run = false;
    if (m_status == JBI_SUCCESS) {
        m_status = choose_start(action, init_list, &nothing_to_run);
    }
    if (m_status == JBI_SUCCESS && !nothing_to_run) {
        uint32_t count = 0;
        for (bool done = false; !done;) {
            const uint32_t p = m_pc;
            uint32_t args[3] = {};
            if (p >= m_h.code_end) {
                m_status = JBI_BOUNDS_ERROR;
            } else {
                const uint8_t op = m_program[p];
                const uint32_t nargs = jbi_argument_count(op);
                if (uint64_t(p) + 1 + 4 * nargs > m_h.code_end) {
                    m_status = JBI_BOUNDS_ERROR;
                } else if (!jbi_opcode_valid(op)) {
                    m_status = JBI_ILLEGAL_OPCODE;
                } else {
                    for (uint32_t i = 0; i < nargs; ++i) {
                        args[i] = jbi_get_be32(m_program + p + 1 + 4 * i);
                    }
                    m_pc = p + 1 + 4 * nargs;
                    execute(op, args, m_pc, &done, exit_code);
                }
            }
            if (m_status == JBI_SUCCESS && (m_sp < 0 || m_sp >= STACK_SIZE)) {
                m_status = JBI_STACK_OVERFLOW;
            }
            ++count;
            if (m_status == JBI_SUCCESS && count % 10 == 0 && !m_player->tick()) {
                m_status = JBI_USER_ABORT;
            }
            if (m_status != JBI_SUCCESS) {
                *error_address = p - m_h.code_section;
                break;
            }
        }
    }
    if (frequency_applied) {
        const int s = restore_frequency();
        if (m_status == JBI_SUCCESS) {
            m_status = s;
        }
    }
    return m_status;
}

}  // namespace

int PGME_JBI_PLAYER::play(const uint8_t* program, int32_t size, const char* action,
                          char** init_list, uint32_t* error_address, int32_t* exit_code,
                          void* user) {
    int status;
    try {
        JBI_RUN run(this, program, size, user);
        status = run.run(action, init_list, error_address, exit_code);
    } catch (const std::bad_alloc&) {
        status = JBI_OUT_OF_MEMORY;
    }
    free_scan_arrays();
    // What the file queued last has not reached the chain yet: a run whose last batch is lost
    // did not do its work.
    if (get_pending_bits() > 0) {
        const int sent = flush(nullptr);
        if (status == JBI_SUCCESS) {
            status = sent;
        }
    }
    return status;
}

bool PGME_JBI_PLAYER::tick() {
    const uint32_t t = ++m_tick_count;
    const uint32_t estimate = g_jam_estimate;
    const uint32_t before = m_percent;
    if (estimate < 1 || estimate <= t) {
        // No estimate, or the run outlasts it: the estimate follows the run and the percent
        // creeps up ever more slowly.
        g_jam_estimate = estimate + 1;
        if (m_percent < 99 && t % (10u << (m_percent / 10)) == 0) {
            ++m_percent;
        }
    } else {
        const uint32_t percent = uint32_t(uint64_t(t) * 100 / estimate);
        if (percent > m_percent) {
            m_percent = percent;
        }
    }
    if (m_owner == nullptr) {
        return true;
    }
    // Only a percent this tick changed: the percent a previous play left must not replace the
    // 100 the session reported after it.
    if (m_percent != before) {
        m_owner->set_percent_complete(m_percent);
    }
    if (t % 10 == 0) {
        return !m_owner->get_user_stop();
    }
    return true;
}
