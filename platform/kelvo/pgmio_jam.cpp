#include "kelvo/pgmio_jam.h"

#include <climits>
#include <cstdio>
#include <map>

#include "kelvo/pgmio_jbi_opcodes.h"
#include "kelvo/pgmio_jbi_writer.h"
#include "kelvo/pgmio_svf.h"
#include "kelvo_internal.h"
#include "lazeba/fio_path.h"

namespace {

// STAPL hex constants read like numbers: the rightmost digit holds bits 0 to 3 (bit 0 is
// shifted first). Long constants are broken into lines.
std::string stapl_hex(const PGM_BIT_ARRAY& a) {
    static const char digits[] = "0123456789ABCDEF";
    const uint64_t n_digits = (static_cast<uint64_t>(a.n_bits()) + 3) / 4;
    std::string s = "$";
    s.reserve(n_digits + n_digits / 32 + 2);
    for (uint64_t d = n_digits; d-- > 0;) {
        s += digits[a.get_data_in_dword(static_cast<uint32_t>(d * 4), 4)];
        if (d != 0 && (n_digits - d) % 64 == 0) {
            s += "\n\t";
        }
    }
    return s;
}

// A STAPL comment line (text after an apostrophe); control characters dropped.
std::string comment(const std::string& text) {
    std::string out = "' ";
    for (char c : text) {
        if (c == '\n') {
            out += "\n' ";
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            out += c;
        }
    }
    return out + "\n";
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c != '"' && static_cast<unsigned char>(c) >= 0x20) {
            out += c;
        }
    }
    return out + "\"";
}

// What a failed check prints before its exit (the STAPL exit codes of the replay).
std::string failure_text(int code) {
    switch (code) {
        case 6:
            return "Unrecognized device in the chain";
        case 10:
            return "Device configuration failed: CONF_DONE did not rise";
        default:
            return "Check failed";
    }
}

// Data scans at least this long are stored compressed (the bitstreams).
constexpr uint32_t kCompressFromBits = 1024;

std::vector<uint8_t> shift_bytes(const PGM_BIT_ARRAY& a) {
    const uint8_t* p = a.get_base_address();
    return std::vector<uint8_t>(p, p + (a.n_bits() + 7) / 8);
}

class BYTE_CODE {
  public:
    BYTE_CODE() : m_w(2) {}

    // An initial Boolean array of the scan bits.
    uint32_t data(const std::string& name, const PGM_BIT_ARRAY& bits) {
        return m_w.add_bool_data(name, shift_bytes(bits), bits.n_bits(),
                                 bits.n_bits() >= kCompressFromBits);
    }
    void push(uint32_t v) { m_w.emit(JBI_OP_PUSH, {v}); }
    // A whole-array scan: count, end, start on the stack.
    void scan(uint8_t opcode, uint32_t symbol, uint32_t n) {
        push(n);
        push(n - 1);
        push(0);
        m_w.emit(opcode, {symbol});
    }
    // DRSCAN with capture into capture, compare under mask; jumps to the failure of code
    // when the compare fails.
    void checked_scan(uint32_t in, uint32_t capture, uint32_t expect, uint32_t mask, uint32_t n,
                      int code) {
        push(n);      // count
        push(n - 1);  // input end
        push(0);      // input start
        push(n - 1);  // output end
        push(0);      // output start
        m_w.emit(JBI_OP_DRSCAN_CAPTURE, {in, capture});
        for (int i = 0; i < 3; ++i) {
            push(n - 1);
            push(0);
        }
        m_w.emit(JBI_OP_COMPARE, {capture, expect, mask});
        m_jumps.emplace_back(m_w.emit(JBI_OP_JUMP_IF_ZERO, {0}), code);
    }
    void wait_idle(uint32_t clocks, uint32_t us) {
        push(0);
        push(0);
        push(us);
        push(clocks);
        m_w.emit(JBI_OP_WAIT, {JBI_IDLE, JBI_IDLE});
    }
    void exit(int code) {
        push(static_cast<uint32_t>(code));
        m_w.emit(JBI_OP_EXIT);
    }
    PGMIO_JBI_WRITER& writer() { return m_w; }

    // The failure blocks the compares jump to.
    void failures() {
        std::map<int, uint32_t> at;
        for (const auto& [jump, code] : m_jumps) {
            at.emplace(code, 0);
        }
        for (auto& [code, where] : at) {
            where = m_w.here();
            m_w.emit(JBI_OP_APPEND_STRING, {m_w.add_string(failure_text(code))});
            m_w.emit(JBI_OP_PRINT);
            exit(code);
        }
        for (const auto& [jump, code] : m_jumps) {
            m_w.patch(jump, 0, at[code]);
        }
    }

  private:
    PGMIO_JBI_WRITER m_w;
    std::vector<std::pair<uint32_t, int>> m_jumps;
};

}  // namespace

bool PGMIO_JAM::create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                   std::string* out) {
    if (examine || blank_check_pass) {
        kelvo_set_error("STAPL output: an SRAM configuration cannot be examined or blank-checked",
                        nullptr);
        return false;
    }
    std::vector<PGMIO_REPLAY_STEP> steps;
    if (!pgmio_build_sram_replay(elements, true, &steps, replay)) {
        return false;
    }
    std::string devices;
    for (size_t i = 0; i < elements->size(); ++i) {
        devices += (i ? " " : "") + (*elements)[i]->get_device()->get_name();
    }

    // Data arrays for the data scans, the procedure for the scans themselves.
    std::string data;
    std::string proc;
    unsigned n_data = 0;
    unsigned n_check = 0;
    for (const auto& st : steps) {
        switch (st.kind) {
            case PGMIO_REPLAY_STEP::COMMENT:
                proc += comment(st.text);
                break;
            case PGMIO_REPLAY_STEP::IR_SCAN:
                proc +=
                    "IRSCAN " + std::to_string(st.tdi.n_bits()) + ", " + stapl_hex(st.tdi) + ";\n";
                break;
            case PGMIO_REPLAY_STEP::DR_SCAN: {
                const std::string len = std::to_string(st.tdi.n_bits());
                const std::string range = "[" + std::to_string(st.tdi.n_bits() - 1) + "..0]";
                const std::string name = "SCAN_" + std::to_string(++n_data);
                data += "BOOLEAN " + name + "[" + len + "] = " + stapl_hex(st.tdi) + ";\n";
                if (!st.check) {
                    proc += "DRSCAN " + len + ", " + name + range + ";\n";
                    break;
                }
                data += "BOOLEAN " + name + "_EXPECT[" + len + "] = " + stapl_hex(st.tdo) + ";\n";
                data += "BOOLEAN " + name + "_MASK[" + len + "] = " + stapl_hex(st.mask) + ";\n";
                proc += "DRSCAN " + len + ", " + name + range + ", COMPARE " + name + "_EXPECT" +
                        range + ", " + name + "_MASK" + range + ", CHECK_OK;\n";
                proc +=
                    "IF (!CHECK_OK) THEN GOTO FAILED_" + std::to_string(st.failure_code) + ";\n";
                ++n_check;
                break;
            }
            case PGMIO_REPLAY_STEP::IDLE:
                if (st.clocks == 0 && st.wait_us == 0) {
                    break;
                }
                proc += "WAIT IDLE, " + std::to_string(st.clocks) + " CYCLES";
                if (st.wait_us) {
                    proc += ", " + std::to_string(st.wait_us) + " USEC";
                }
                proc += ";\n";
                break;
        }
    }

    std::string s;
    s += "NOTE \"CREATOR\" \"Tamsel STAPL writer\";\n";
    s += "NOTE \"DEVICE\" " + quoted(devices) + ";\n";
    s += "NOTE \"STAPL_VERSION\" \"JESD71\";\n";
    s += "NOTE \"MAX_FREQUENCY\" \"10000000\";\n";
    s += "ACTION CONFIGURE = DO_CONFIGURE;\n";
    s += "DATA CONFIGURATION_DATA;\n" + data + "ENDDATA;\n";
    s += "PROCEDURE DO_CONFIGURE USES CONFIGURATION_DATA;\n";
    if (n_check) {
        s += "BOOLEAN CHECK_OK;\n";
    }
    s += "DRSTOP IDLE;\nIRSTOP IDLE;\nSTATE RESET;\nSTATE IDLE;\n";
    s += proc;
    s += "STATE IDLE;\nEXIT 0;\n";
    for (int code : {6, 10}) {
        const std::string c = std::to_string(code);
        s += "FAILED_" + c + ": PRINT " + quoted(failure_text(code)) + ";\nEXIT " + c + ";\n";
    }
    s += "ENDPROC;\n";
    *out = std::move(s);
    return true;
}

bool PGMIO_JAM::create_output_byte_code(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                        std::vector<uint8_t>* out) {
    if (examine || blank_check_pass) {
        kelvo_set_error("STAPL output: an SRAM configuration cannot be examined or blank-checked",
                        nullptr);
        return false;
    }
    std::vector<PGMIO_REPLAY_STEP> steps;
    if (!pgmio_build_sram_replay(elements, true, &steps, replay)) {
        return false;
    }
    std::string devices;
    for (size_t i = 0; i < elements->size(); ++i) {
        devices += (i ? " " : "") + (*elements)[i]->get_device()->get_name();
    }

    BYTE_CODE b;
    PGMIO_JBI_WRITER& w = b.writer();
    w.add_note("CREATOR", "Tamsel STAPL writer");
    w.add_note("DEVICE", devices);
    w.add_note("STAPL_VERSION", "JESD71");
    w.add_note("MAX_FREQUENCY", "10000000");
    w.add_action("CONFIGURE", {w.add_procedure("DO_CONFIGURE", 0, w.here())});

    w.emit(JBI_OP_DRSTOP, {JBI_IDLE});
    w.emit(JBI_OP_IRSTOP, {JBI_IDLE});
    w.emit(JBI_OP_STATE, {JBI_RESET});
    w.emit(JBI_OP_STATE, {JBI_IDLE});
    unsigned n_ir = 0;
    unsigned n_data = 0;
    for (const auto& st : steps) {
        switch (st.kind) {
            case PGMIO_REPLAY_STEP::COMMENT:
                break;
            case PGMIO_REPLAY_STEP::IR_SCAN:
                b.scan(JBI_OP_IRSCAN, b.data("IR_" + std::to_string(++n_ir), st.tdi),
                       st.tdi.n_bits());
                break;
            case PGMIO_REPLAY_STEP::DR_SCAN: {
                const std::string name = "SCAN_" + std::to_string(++n_data);
                const uint32_t n = st.tdi.n_bits();
                const uint32_t in = b.data(name, st.tdi);
                if (!st.check) {
                    b.scan(JBI_OP_DRSCAN, in, n);
                    break;
                }
                const uint32_t expect = b.data(name + "_EXPECT", st.tdo);
                const uint32_t mask = b.data(name + "_MASK", st.mask);
                const uint32_t capture = w.add_array(name + "_CAPTURE", n, false);
                b.checked_scan(in, capture, expect, mask, n, st.failure_code);
                break;
            }
            case PGMIO_REPLAY_STEP::IDLE:
                if (st.clocks == 0 && st.wait_us == 0) {
                    break;
                }
                // The player takes both as 32-bit signed numbers.
                if (st.clocks > INT32_MAX || st.wait_us > INT32_MAX) {
                    kelvo_set_error("STAPL output: a wait is too long for a byte-code file",
                                    nullptr);
                    return false;
                }
                b.wait_idle(static_cast<uint32_t>(st.clocks), static_cast<uint32_t>(st.wait_us));
                break;
        }
    }
    w.emit(JBI_OP_STATE, {JBI_IDLE});
    b.exit(0);
    b.failures();
    *out = w.build();
    return true;
}

bool PGMIO_JAM::create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                   const FIO_PATH& path, bool byte_code) {
    // The engine tells byte-code from source by the file's extension: a mismatch would be
    // read as the wrong kind of file.
    const bool jbc_path = FIO_EXTENSION_TYPE_INFO::get_extension_type(path.get_extension()) ==
                          FIO_EXTENSION_TYPE_INFO::FIO_EXT_JBC;
    if (byte_code != jbc_path) {
        kelvo_set_error(byte_code ? "STAPL output: a byte-code file needs the extension .jbc"
                                  : "STAPL output: a source file cannot have the extension .jbc",
                        nullptr);
        return false;
    }
    std::string bytes;
    if (byte_code) {
        std::vector<uint8_t> code;
        if (!create_output_byte_code(elements, &code)) {
            return false;
        }
        bytes.assign(code.begin(), code.end());
    } else if (!create_output_text(elements, &bytes)) {
        return false;
    }
    std::string error;
    if (!kelvo_write_file(path.text(), bytes.data(), bytes.size(), &error,
                          kelvo_element_inputs(elements))) {
        kelvo_set_error(error, nullptr);
        return false;
    }
    return true;
}
