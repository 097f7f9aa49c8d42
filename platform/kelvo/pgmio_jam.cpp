#include "kelvo/pgmio_jam.h"

#include <cstdio>

#include "kelvo/pgmio_svf.h"
#include "kelvo_internal.h"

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

}  // namespace

bool PGMIO_JAM::create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                   std::string* out) {
    if (examine || blank_check_pass) {
        kelvo_set_error("STAPL output: an SRAM configuration cannot be examined or blank-checked",
                        nullptr);
        return false;
    }
    std::vector<PGMIO_REPLAY_STEP> steps;
    if (!pgmio_build_sram_replay(elements, true, &steps)) {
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
    s += "FAILED_6: PRINT \"Unrecognized device in the chain\";\nEXIT 6;\n";
    s += "FAILED_10: PRINT \"Device configuration failed: CONF_DONE did not rise\";\nEXIT 10;\n";
    s += "ENDPROC;\n";
    *out = std::move(s);
    return true;
}

bool PGMIO_JAM::create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                   const FIO_PATH& path, bool byte_code) {
    if (byte_code) {
        kelvo_set_error("STAPL output: byte-code files are not written yet", nullptr);
        return false;
    }
    std::string text;
    if (!create_output_text(elements, &text)) {
        return false;
    }
    std::string error;
    if (!kelvo_write_file(path.text(), text.data(), text.size(), &error)) {
        kelvo_set_error(error, nullptr);
        return false;
    }
    return true;
}
