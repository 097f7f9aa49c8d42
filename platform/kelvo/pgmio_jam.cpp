#include "kelvo/pgmio_jam.h"

#include <climits>
#include <cstdio>
#include <map>
#include <memory>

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
    // DRSCAN whose captured bits stay in capture (no compare).
    void capture_scan(uint32_t in, uint32_t capture, uint32_t n) {
        push(n);
        push(n - 1);
        push(0);
        push(n - 1);
        push(0);
        m_w.emit(JBI_OP_DRSCAN_CAPTURE, {in, capture});
    }
    void export_array(const std::string& key, uint32_t array, int32_t x, int32_t y) {
        push(static_cast<uint32_t>(y));
        push(static_cast<uint32_t>(x));
        push(array);
        m_w.emit(JBI_OP_EXPORT_ARRAY, {m_w.add_string(key)});
    }
    void exit(int code) {
        push(static_cast<uint32_t>(code));
        m_w.emit(JBI_OP_EXIT);
    }
    // The text printed before the exit of a failure code (the replay's texts otherwise).
    void set_failure_text(int code, const std::string& text) { m_texts[code] = text; }
    PGMIO_JBI_WRITER& writer() { return m_w; }

    // The failure blocks the compares jump to.
    void failures() {
        std::map<int, uint32_t> at;
        for (const auto& [jump, code] : m_jumps) {
            at.emplace(code, 0);
        }
        for (auto& [code, where] : at) {
            where = m_w.here();
            auto custom = m_texts.find(code);
            m_w.emit(
                JBI_OP_APPEND_STRING,
                {m_w.add_string(custom != m_texts.end() ? custom->second : failure_text(code))});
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
    std::map<int, std::string> m_texts;
};

// The in-system programming of the socket CPLDs (NUMOL7, NOMAS) over JTAG. Each device takes
// its own operations one after the other while every other device is in BYPASS: IDCODE check,
// enter ISP, then erase, blank check, program, verify, secure as its mask asks (or the rows
// read for examine), leave ISP. The device times its erase and program pulses itself; the
// waits below cover them.
constexpr unsigned kIdcode = 3, kEnterIsp = 5, kLeaveIsp = 7, kRowAddress = 10, kBulkErase = 11,
                   kProgram = 12, kRead = 15;
constexpr uint32_t kEraseUs = 500000;
constexpr uint32_t kProgramUs = 2000;
constexpr uint32_t kRowNumberBits = 9;
// STAPL exit codes: unrecognized device, device not blank, verify failure.
constexpr int kExitIdcode = 6, kExitBlankCheck = 9, kExitVerify = 11;

bool is_numol_element(const PGM_CHAIN_ELEMENT* e) {
    const PGM_DEVICE* d = e != nullptr ? e->get_device() : nullptr;
    return d != nullptr && (d->get_user_family_type() == DEV_FAMILY_NUMOL7 ||
                            d->get_user_family_type() == DEV_FAMILY_NOMAS);
}

class NUMOL_PROGRAM {
  public:
    NUMOL_PROGRAM(const std::vector<PGM_CHAIN_ELEMENT*>& chain, BYTE_CODE& b)
        : m_chain(chain), m_b(b) {}

    // The chain's scans need every device's IR length.
    bool check_chain() const {
        for (size_t i = 0; i < m_chain.size(); ++i) {
            const PGM_DEVICE* d = m_chain[i]->get_device();
            if (d == nullptr || d->jtag_info()->get_ir_length() == 0) {
                kelvo_set_error("STAPL output: the device at position " + std::to_string(i) +
                                    " has no JTAG instruction register",
                                nullptr);
                return false;
            }
        }
        return true;
    }

    // One device's work under an action: what = the operations (PGM_OP_ bits), examine reads
    // and exports its rows.
    bool device(size_t index, uint32_t what, bool examine) {
        PGM_CHAIN_ELEMENT* e = m_chain[index];
        PGMIO_PCF_INFO* pcf = e->get_pcf_info();
        const PGMIO_PCF_FILE_INFO* tree = pcf->get_tree(pcf->get_device_tree());
        PGMIO_PCF_MAPPED_DATA* mapped = pcf->get_mapped_tree(pcf->get_device_tree());
        std::unique_ptr<PGM_CHAIN_ELEMENT> templates;
        if (tree == nullptr || mapped == nullptr) {
            // Without a file (a blank check) the device's own template trees describe the rows.
            templates = std::make_unique<PGM_CHAIN_ELEMENT>(e->get_device());
            templates->create_pcf_tree(true);
            pcf = templates->get_pcf_info();
            tree = pcf->get_tree(pcf->get_device_tree());
            mapped = pcf->get_mapped_tree(pcf->get_device_tree());
        }
        if (tree == nullptr || mapped == nullptr) {
            kelvo_set_error(
                "STAPL output: " + e->get_device()->get_name() + " has no programming data",
                nullptr);
            return false;
        }
        const unsigned blocks = tree->get_device_constants()->get_n_blocks();
        const PGM_IDCODE id = e->get_device()->jtag_info()->idcode(0);
        if (id.mask != 0) {
            ir(index, kIdcode);
            PGM_BIT_ARRAY value(32);
            value.set_data_in_dword(0, 32, id.value & id.mask);
            PGM_BIT_ARRAY mask(32);
            mask.set_data_in_dword(0, 32, id.mask);
            checked(index, PGM_BIT_ARRAY(32, true), value, mask, kExitIdcode);
        }
        ir(index, kEnterIsp);
        if (what & PGM_OP_PROGRAM) {
            ir(index, kBulkErase);
            m_b.wait_idle(1, kEraseUs);
        }
        if (what & PGM_OP_BLANK_CHECK) {
            rows(index, *mapped, blocks, ROWS::BLANK);
        }
        if (what & PGM_OP_PROGRAM) {
            rows(index, *mapped, blocks, ROWS::PROGRAM);
        }
        if (what & PGM_OP_VERIFY) {
            rows(index, *mapped, blocks, ROWS::VERIFY);
        }
        if (examine) {
            rows(index, *mapped, blocks, ROWS::EXAMINE);
        }
        if (what & PGM_OP_SECURE) {
            for (const PGMIO_PCF_WORD_RECORD& r : mapped->m_security_words) {
                if (!security(index, r, blocks)) {
                    return false;
                }
            }
        }
        ir(index, kLeaveIsp);
        return true;
    }

  private:
    enum class ROWS { BLANK, PROGRAM, VERIFY, EXAMINE };

    // Scan bits of the chain with the device at index holding `bits`, every other device one
    // bypass bit (DR) or its IR of ones: the device nearest TDO goes first.
    PGM_BIT_ARRAY whole(size_t index, const PGM_BIT_ARRAY& bits, bool instruction,
                        bool fill) const {
        uint32_t n = 0;
        for (size_t i = 0; i < m_chain.size(); ++i) {
            n += i == index
                     ? bits.n_bits()
                     : (instruction ? m_chain[i]->get_device()->jtag_info()->get_ir_length() : 1);
        }
        PGM_BIT_ARRAY out(n, false);
        uint32_t at = 0;
        for (size_t k = m_chain.size(); k-- > 0;) {
            const uint32_t len =
                k == index
                    ? bits.n_bits()
                    : (instruction ? m_chain[k]->get_device()->jtag_info()->get_ir_length() : 1);
            for (uint32_t b = 0; b < len; ++b) {
                out.set_bit(at + b, k == index ? bits.get_bit(b) : fill);
            }
            at += len;
        }
        return out;
    }
    void ir(size_t index, unsigned instruction) {
        const PGM_BIT_ARRAY bits = whole(index, m_chain[index]->instr(instruction), true, true);
        m_b.scan(JBI_OP_IRSCAN, m_b.data("IR_" + std::to_string(++m_n), bits), bits.n_bits());
    }
    void dr(size_t index, const PGM_BIT_ARRAY& bits) {
        const PGM_BIT_ARRAY all = whole(index, bits, false, false);
        m_b.scan(JBI_OP_DRSCAN, m_b.data("DR_" + std::to_string(++m_n), all), all.n_bits());
    }
    void checked(size_t index, const PGM_BIT_ARRAY& in, const PGM_BIT_ARRAY& expect,
                 const PGM_BIT_ARRAY& mask, int code) {
        const PGM_BIT_ARRAY i = whole(index, in, false, false);
        const PGM_BIT_ARRAY x = whole(index, expect, false, false);
        const PGM_BIT_ARRAY m = whole(index, mask, false, false);
        const std::string name = "DR_" + std::to_string(++m_n);
        const uint32_t capture = m_b.writer().add_array(name + "_CAPTURE", i.n_bits(), false);
        m_b.checked_scan(m_b.data(name, i), capture, m_b.data(name + "_EXPECT", x),
                         m_b.data(name + "_MASK", m), i.n_bits(), code);
    }
    void address(size_t index, uint32_t row) {
        ir(index, kRowAddress);
        PGM_BIT_ARRAY a(kRowNumberBits);
        a.set_data_in_dword(0, kRowNumberBits, row);
        dr(index, a);
    }
    static PGM_BIT_ARRAY row_bits(const uint32_t* words, unsigned n, unsigned blocks) {
        PGM_BIT_ARRAY out(80 * blocks, true);
        for (unsigned w = 0; w < n && w < 80; ++w) {
            out.set_data_in_dword(w * blocks, blocks, words[w]);
        }
        return out;
    }
    void rows(size_t index, PGMIO_PCF_MAPPED_DATA& mapped, unsigned blocks, ROWS kind) {
        for (uint32_t r = 0; r < mapped.m_rows.size(); ++r) {
            PGMIO_PCF_ROW_RECORD& row = mapped.m_rows[r];
            if (!row.has_pattern()) {
                continue;
            }
            const unsigned n = row.get_n_words();
            address(index, r);
            if (kind == ROWS::PROGRAM) {
                // Cells outside the programmed-verify mask stay erased.
                std::vector<uint32_t> words(n);
                for (unsigned w = 0; w < n; ++w) {
                    words[w] = row.get_pattern()[w] | ~row.get_verify_mask()[w];
                }
                ir(index, kProgram);
                dr(index, row_bits(words.data(), n, blocks));
                m_b.wait_idle(1, kProgramUs);
                continue;
            }
            ir(index, kRead);
            const PGM_BIT_ARRAY ones = row_bits(nullptr, 0, blocks);
            if (kind == ROWS::EXAMINE) {
                const PGM_BIT_ARRAY all = whole(index, ones, false, false);
                const std::string name = "DR_" + std::to_string(++m_n);
                const uint32_t capture =
                    m_b.writer().add_array(name + "_CAPTURE", all.n_bits(), false);
                m_b.capture_scan(m_b.data(name, all), capture, all.n_bits());
                m_b.export_array("ROW", capture, static_cast<int32_t>(r),
                                 static_cast<int32_t>(index));
                continue;
            }
            const bool blank = kind == ROWS::BLANK;
            const PGM_BIT_ARRAY expect = blank ? ones : row_bits(row.get_pattern(), n, blocks);
            PGM_BIT_ARRAY m(80 * blocks, false);
            for (unsigned w = 0; w < n; ++w) {
                m.set_data_in_dword(w * blocks, blocks,
                                    blank ? row.get_row_mask()[w] : row.get_verify_mask()[w]);
            }
            checked(index, ones, expect, m, blank ? kExitBlankCheck : kExitVerify);
        }
    }
    bool security(size_t index, const PGMIO_PCF_WORD_RECORD& r, unsigned blocks) {
        const unsigned n = r.get_n_words();
        if (n != 16 && n > 80) {
            kelvo_set_error("STAPL output: a security record is longer than a row", nullptr);
            return false;
        }
        // Sixteen words are every fifth column word of the row.
        std::vector<uint32_t> words(80, 0xFFFFFFFFu);
        for (unsigned i = 0; i < n; ++i) {
            words[n == 16 ? 5 * i : i] = ~r.get_mask()[i];
        }
        address(index, r.get_row());
        ir(index, kProgram);
        dr(index, row_bits(words.data(), 80, blocks));
        m_b.wait_idle(1, kProgramUs);
        return true;
    }

    const std::vector<PGM_CHAIN_ELEMENT*>& m_chain;
    BYTE_CODE& m_b;
    unsigned m_n = 0;
};

}  // namespace

static bool pgmio_jam_numol_byte_code(const std::vector<PGM_CHAIN_ELEMENT*>* elements, bool examine,
                                      uint32_t examine_position, bool blank_check_pass,
                                      std::vector<uint8_t>* out) {
    BYTE_CODE b;
    NUMOL_PROGRAM program(*elements, b);
    if (!program.check_chain()) {
        return false;
    }
    std::string devices;
    for (size_t i = 0; i < elements->size(); ++i) {
        devices += (i ? " " : "") + (*elements)[i]->get_device()->get_name();
    }
    PGMIO_JBI_WRITER& w = b.writer();
    w.add_note("CREATOR", "Tamsel STAPL writer");
    w.add_note("DEVICE", devices);
    w.add_note("STAPL_VERSION", "JESD71");
    w.add_note("MAX_FREQUENCY", "10000000");
    b.set_failure_text(kExitIdcode, "Unrecognized device in the chain");
    b.set_failure_text(kExitBlankCheck, "Blank-check failed");
    b.set_failure_text(kExitVerify, "Verification failed");
    // One action per kind of work; each device does the part of it its mask asks for.
    struct ACTION {
        const char* name;
        uint32_t ops;
    };
    std::vector<ACTION> actions;
    if (blank_check_pass) {
        actions.push_back({"BLANKCHECK", PGM_OP_BLANK_CHECK});
    } else if (examine) {
        actions.push_back({"EXAMINE", 0});
    } else {
        actions.push_back({"PROGRAM", 0xFFFFFFFFu});
        actions.push_back({"BLANKCHECK", PGM_OP_BLANK_CHECK});
        actions.push_back({"VERIFY", PGM_OP_VERIFY});
    }
    for (const ACTION& a : actions) {
        w.add_action(a.name, {w.add_procedure(std::string("DO_") + a.name, 0, w.here())});
        w.emit(JBI_OP_DRSTOP, {JBI_IDLE});
        w.emit(JBI_OP_IRSTOP, {JBI_IDLE});
        w.emit(JBI_OP_STATE, {JBI_RESET});
        w.emit(JBI_OP_STATE, {JBI_IDLE});
        for (size_t i = 0; i < elements->size(); ++i) {
            PGM_CHAIN_ELEMENT* e = (*elements)[i];
            if (!is_numol_element(e)) {
                continue;
            }
            const bool examined = examine && i == examine_position;
            const uint32_t ops = e->get_operation_mask() & a.ops;
            if (ops == 0 && !examined) {
                continue;
            }
            if (!program.device(i, examined ? 0 : ops, examined)) {
                return false;
            }
        }
        w.emit(JBI_OP_STATE, {JBI_IDLE});
        b.exit(0);
    }
    b.failures();
    *out = w.build();
    return true;
}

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
    for (const PGM_CHAIN_ELEMENT* e : *elements) {
        if (is_numol_element(e)) {
            return pgmio_jam_numol_byte_code(elements, examine, examine_position, blank_check_pass,
                                             out);
        }
    }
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
