/*
 * Programs, checks and reads a single VDN1 device in a socket adapter, by setting and getting
 * lettered parameters on the chain handle. initialize must come first: it locks the chain, sets up
 * the adapter and picks the programming parameters by silicon ID. Each operation then sets the
 * voltage levels it needs and works row by row on the mapped data of the current device tree,
 * where pattern words come from the file and read-back words from the device. A failed operation
 * restores the saved parameters and releases the chain, while a successful one keeps it locked for
 * the next until end.
 */
#include "fpga/pgme_vdn1_algorithm.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_jtag.h"
#include "pgme_messages.h"
#include "pgme_socket_adapter.h"

namespace {

// Sent under K for a row that has no pattern words.
constexpr std::uint32_t kNoPatternRow = 255;
// The row-0 option bit and the row that says whether it applies.
constexpr unsigned kOptionRow = 1024;
// How many leading words of row 0 are looked at to decide whether that row is programmed at all.
constexpr unsigned kOptionCheckWords = 64;
constexpr std::uint32_t kOptionBit = 0x800;

// The pattern, read-back and mask words of a row never reach past its word count; a row
// record that says otherwise is a damaged file.
void check_row(const PGMIO_PCF_ROW_RECORD& row) {
    // A row without a pattern passes with no pattern words, but its read-back and both masks must
    // still cover the word count, since the loops index them without further checks.
    if ((row.has_pattern() && row.m_pattern.size() < row.m_n_words) ||
        row.m_read_back.size() < row.m_n_words || row.m_verify_mask.size() < row.m_n_words ||
        row.m_row_mask.size() < row.m_n_words) {
        PGME_INTERNAL_ERROR("row record shorter than its word count");
    }
}

}  // namespace

// Only the first element of the chain is served. With an empty chain the element is null, which
// set_active_device allows for and initialize turns into a failure.
PGME_VDN1_ALGORITHM::PGME_VDN1_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view,
                                         ZEP_CHAIN* chain)
    : PGME_ALGORITHM(owner, view->device_chain(), chain, "VDN1",
                     "single-device VDN1 programming algorithm", "1.0", false),
      m_element(view->device_chain()->empty() ? nullptr : view->device_chain()->front()) {
    set_family(DEV_FAMILY_VDN1);
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

// ---- helpers ----

PGMIO_PCF_FILE_INFO* PGME_VDN1_ALGORITHM::current_tree() {
    // The result depends on the device tree selected at the time of the call, so pointers taken
    // from it go stale in meaning once set_device_tree selects another.
    PGMIO_PCF_INFO* pcf = m_element->get_pcf_info();
    PGMIO_PCF_FILE_INFO* tree = pcf->get_tree(pcf->get_device_tree());
    PGME_ASSERT(tree != NULL);
    return tree;
}

PGMIO_PCF_MAPPED_DATA* PGME_VDN1_ALGORITHM::current_mapped() {
    PGMIO_PCF_INFO* pcf = m_element->get_pcf_info();
    PGMIO_PCF_MAPPED_DATA* mapped = pcf->get_mapped_tree(pcf->get_device_tree());
    PGME_ASSERT(mapped != NULL);
    return mapped;
}

bool PGME_VDN1_ALGORITHM::set_letter(const char* letter, std::uint32_t value) {
    const ZEP_ERROR code = zep_set_parameter(m_chain, letter, value);
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

// The letter is used twice: its first character starts the adapter command, and the whole string
// names the chain parameter that carries the command.
bool PGME_VDN1_ALGORITHM::set_buffer(const char* letter, const std::vector<std::uint32_t>& words) {
    PGME_ADAPTER_COMMAND command(letter[0]);
    command.add_dwords(words.data(), static_cast<unsigned>(words.size()));
    const ZEP_ERROR code = zep_set_parameter(m_chain, letter, command.data(), command.length());
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

// On failure *value keeps its old content, so callers must test the result before they use the
// word.
bool PGME_VDN1_ALGORITHM::get_letter(const char* letter, std::uint32_t* value) {
    unsigned v = 0;
    const ZEP_ERROR code = zep_get_parameter(m_chain, letter, &v);
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    *value = v;
    return true;
}

// H goes first and then the level set. The value is the pulse length when programming; the read
// operations pass 0.
bool PGME_VDN1_ALGORITHM::set_levels(unsigned level_set, unsigned value) {
    if (!set_letter("H", value)) {
        return false;
    }
    PGME_VDN_SOCKET_ADAPTER adapter(m_element, nullptr, m_chain);
    if (!adapter.apply_level_set({level_set, 16})) {
        pgme_post(make_EPGME_PROCESSING_ERROR("the socket adapter did not take level set " +
                                              std::to_string(level_set) + " of device 1"));
        return false;
    }
    return true;
}

bool PGME_VDN1_ALGORITHM::stopped() {
    return get_user_stop();
}

// ---- selection and hardware ----

bool PGME_VDN1_ALGORITHM::set_active_device(unsigned device_index, unsigned op_mask) {
    const std::uint32_t m = m_element != nullptr ? m_element->get_operation_mask() : 0;
    if (m != 0) {
        // Only `active` is ever cleared: the other fields keep what the run allows.
        pgme_mark_operations(m_device_op_mask, m & op_mask, true);
    }
    m_active_device = device_index;
    return device_index == DEFAULT_STATE || m_device_op_mask.active;
}

// Locks the chain, then sets up the adapter with tree 0 selected. When it returns false the chain
// is not left held.
bool PGME_VDN1_ALGORITHM::request_hardware() {
    pgme_debug("request_hardware(%d): Requesting hardware", __LINE__);
    const ZEP_ERROR code = zep_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS);
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    // Must be set before the adapter set-up, because release_hardware does nothing while the flag
    // is false and the failure path below relies on it to unlock.
    m_hardware_held = true;
    m_element->get_pcf_info()->set_device_tree(0);
    if (!PGME_VDN_SOCKET_ADAPTER(m_element, nullptr, m_chain).setup()) {
        // The set-up names what it found wrong in the socket, but not a cable that refused it.
        pgme_post(
            make_EPGME_PROCESSING_ERROR("the socket adapter could not be set up for device 1 (" +
                                        m_element->get_device()->get_name() + ")"));
        release_hardware();
        return false;
    }
    return true;
}

bool PGME_VDN1_ALGORITHM::release_hardware() {
    if (!m_hardware_held) {
        return true;
    }
    // Cleared before the call, so the chain is given back once per lock however often an
    // operation, its failure path and end ask for it.
    m_hardware_held = false;
    return PGME_ALGORITHM::release_hardware();
}

// Common exit of failed operations and of end. Parameters go back first, undoing the choice
// check_siid made in the tree; running it twice only stores the same pointer again.
bool PGME_VDN1_ALGORITHM::restore_and_release() {
    if (m_element != nullptr && m_saved_parameters != nullptr) {
        current_tree()->set_parameters(m_saved_parameters);
    }
    release_hardware();
    return true;
}

// ---- start and silicon ID ----

bool PGME_VDN1_ALGORITHM::initialize(unsigned device_index) {
    set_active_device(device_index, 0xFFFFFFFFu);
    if (m_element == nullptr) {
        return false;
    }
    // Taken before read_siid, since a matching silicon ID replaces the parameters of the tree and
    // restore_and_release needs the earlier ones.
    m_saved_parameters = current_tree()->get_pcf_parameters();
    if (!m_device_op_mask.active) {
        return false;
    }
    if (!request_hardware()) {
        return false;
    }
    if (!set_letter("F", 0)) {
        current_tree()->set_parameters(m_saved_parameters);
        release_hardware();
        return false;
    }
    if (read_siid(DEFAULT_STATE) != 1) {
        // read_siid has put the record back and released the chain.
        return false;
    }
    return true;
}

// Reads the silicon-ID words one at a time: row and column go out under m and the word comes back
// under e. The words are collected in one flat table across all records, in record order, which is
// the order check_siid expects. Returns 1 on a match; otherwise it cleans up and returns 0.
unsigned PGME_VDN1_ALGORITHM::read_siid(unsigned /*device_index*/) {
    m_element->get_pcf_info()->set_device_tree(0);
    std::uint32_t table[MAX_SID_WORDS] = {};
    unsigned c = 0;
    bool ok = true;
    for (PGMIO_PCF_WORD_RECORD& record : current_mapped()->m_sid_words) {
        for (unsigned k = 0; ok && k < record.get_n_words(); ++k) {
            // The table has a fixed size, so a tree that asks for more words fails here instead of
            // writing past its end.
            if (c >= MAX_SID_WORDS) {
                pgme_debug("more than %u silicon-ID words", MAX_SID_WORDS);
                ok = false;
                break;
            }
            std::uint32_t value = 0;
            ok = set_buffer("m", {record.get_row(), record.get_first_column() + k}) &&
                 get_letter("e", &value);
            if (ok) {
                table[c++] = value;
                record.get_data()[k] = value;
            }
        }
    }
    if (ok && check_siid(table)) {
        m_element->get_pcf_info()->set_device_tree(0);
        return 1;
    }
    // A failed transfer ends here too, so this message can follow a chain error that was already
    // reported.
    pgme_post(make_EPGME_DEVICE_SIID_ERROR(1));
    restore_and_release();
    return 0;
}

// Compares the words read with each candidate of the tree and takes the first that fits. The match
// decides which parameter record, and so which pulse length and flags, the later operations use.
bool PGME_VDN1_ALGORITHM::check_siid(const std::uint32_t* words) {
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    const PGMIO_PCF_MAPPED_DATA* mapped = current_mapped();
    const unsigned w = tree->get_sid_words_per_candidate();
    const std::uint16_t* values = tree->get_sid_values();
    // The candidates' records follow the current one.
    unsigned first = 0;
    // Finds the index of the current parameter record. Candidate c uses record first + c: with the
    // current record at index 2, candidate 0 uses record 2 and candidate 1 uses record 3.
    while (first < tree->get_n_parameter_records() &&
           tree->get_parameter_record(first) != tree->get_pcf_parameters()) {
        ++first;
    }
    // The word count indexes both the table read and the candidate values, so it must be nonzero,
    // fit the table and equal the total of the mapped records.
    if (w == 0 || w > MAX_SID_WORDS || w != mapped->get_total_sid_words()) {
        pgme_debug("silicon-ID words of the tree do not match its candidates");
        return false;
    }
    for (unsigned c = 0; c < tree->get_n_sid_values(); ++c) {
        const PGMIO_PCF_PARAMETERS* p = tree->get_parameter_record(first + c);
        if (p == nullptr) {
            pgme_debug("silicon-ID candidate %u has no parameter record", c);
            break;
        }
        // For such a record the last word is accepted whatever was read; the words before it must
        // still match.
        const bool lenient = (p->flags() & PGMIO_PCF_PARAMETERS::FLAG_LENIENT_LAST_SID) != 0 &&
                             p->erased_level() == 1;
        std::string name;
        unsigned k = 0;
        bool matched = true;
        for (const PGMIO_PCF_WORD_RECORD& record : mapped->m_sid_words) {
            for (unsigned i = 0; matched && i < record.get_n_words(); ++i) {
                const std::uint32_t mask = record.get_mask()[i];
                // Candidates lie one after another, w words each: with w = 9, word 3 of candidate
                // 2 is values[21]. The mask is applied to both sides, so bits outside it do not
                // matter.
                const std::uint32_t expected = values[std::size_t{c} * w + k] & mask;
                // The name is built from the low bytes of the expected words, not from those read,
                // so a lenient last word still shows the value of the file.
                name.push_back(static_cast<char>(expected & 0xFFu));
                if ((words[k] & mask) == expected || (lenient && k == w - 1)) {
                    ++k;
                } else {
                    matched = false;
                }
            }
        }
        if (!matched || k != w) {
            continue;
        }
        std::string text = name.substr(0, 8);
        if (const std::size_t zero = text.find('\0'); zero != std::string::npos) {
            text.resize(zero);
        }
        // A tree of fewer than nine words has no revision byte.
        const signed char revision = name.size() > 8 ? static_cast<signed char>(name[8]) : 0;
        // The first eight bytes, cut at a zero, are the name and the ninth is the revision. It is
        // sign-extended before printing: 0x01 shows as 1, 0x81 as FFFFFF81.
        char shown[300];
        std::snprintf(shown, sizeof shown, "%s (%X)", text.c_str(),
                      static_cast<unsigned>(static_cast<int>(revision)));
        pgme_post(make_IPGME_DISPLAY_SIID(1, shown));
        // From here on current_tree()->get_pcf_parameters() gives the matched record, which
        // program and verify read.
        tree->set_parameters(p);
        return true;
    }
    return false;
}

// ---- row-0 option bit ----

bool PGME_VDN1_ALGORITHM::clear_option_bit() {
    std::vector<PGMIO_PCF_ROW_RECORD>& rows = current_mapped()->m_rows;
    // Outside the rows the rule needs, there is no option bit to look at.
    if (rows.size() <= kOptionRow || !rows[0].has_pattern() || !rows[kOptionRow].has_pattern() ||
        rows[0].m_pattern.size() < kOptionCheckWords || rows[kOptionRow].m_pattern.empty()) {
        return false;
    }
    const std::uint32_t* row0 = rows[0].get_pattern();
    bool programmed = false;
    for (unsigned i = 0; i < kOptionCheckWords; ++i) {
        programmed = programmed || row0[i] != 0xFFFF;
    }
    if (programmed && (rows[kOptionRow].get_pattern()[0] & 1u) != 0 &&
        (row0[1] & kOptionBit) != 0) {
        rows[0].get_pattern()[1] &= ~kOptionBit;
        return true;
    }
    return false;
}

// Sets the bit without looking at its former state, so it belongs only after a clear_option_bit
// that returned true.
void PGME_VDN1_ALGORITHM::set_option_bit() {
    std::vector<PGMIO_PCF_ROW_RECORD>& rows = current_mapped()->m_rows;
    if (!rows.empty() && rows[0].has_pattern() && rows[0].m_pattern.size() > 1) {
        rows[0].get_pattern()[1] |= kOptionBit;
    }
}

// ---- rows ----

bool PGME_VDN1_ALGORITHM::read_back_rows(unsigned level_set, unsigned value) {
    bool ok = set_levels(level_set, value);
    pgme_debug("initial verify for device %d", 1);
    std::vector<PGMIO_PCF_ROW_RECORD>& rows = current_mapped()->m_rows;
    const unsigned r_count = static_cast<unsigned>(rows.size());
    for (unsigned r = 0; ok && r < r_count; ++r) {
        PGMIO_PCF_ROW_RECORD& row = rows[r];
        check_row(row);
        if (m_device_op_mask.active && row.has_pattern()) {
            // Layout of the command: first column, word count, then one verify mask per word. A
            // row of 3 words at column 0 sends 0, 3 and three masks. The words are then fetched by
            // reading e once per word, in order.
            std::vector<std::uint32_t> command{row.get_base_column(), row.get_n_words()};
            command.insert(command.end(), row.get_verify_mask(),
                           row.get_verify_mask() + row.get_n_words());
            ok = set_letter("G", r) && set_buffer("n", command);
            for (unsigned i = 0; ok && i < row.get_n_words(); ++i) {
                ok = get_letter("e", &row.get_read_back()[i]);
            }
            // Bits outside the row mask are dropped, so they read as 0 in everything that uses the
            // words later.
            for (unsigned i = 0; ok && i < row.get_n_words(); ++i) {
                row.get_read_back()[i] &= row.get_row_mask()[i];
            }
        }
        set_percent_complete(r, r_count);
        ok = ok && !stopped();
    }
    // Applied to the read-back words, not to the pattern, and also when the loop ended early.
    apply_verify_mask(false);
    return ok;
}

unsigned PGME_VDN1_ALGORITHM::count_row_mismatches() {
    unsigned n = 0;
    for (const PGMIO_PCF_ROW_RECORD& row : current_mapped()->m_rows) {
        if (!row.has_pattern()) {
            continue;
        }
        check_row(row);
        for (unsigned i = 0; i < row.get_n_words(); ++i) {
            // Counts words, not bits. Read 0x0F against pattern 0x0D differs in 0x02: with row
            // mask 0x0F that is one mismatch, with 0x0D none.
            n += ((row.get_read_back()[i] ^ row.get_pattern()[i]) & row.get_row_mask()[i]) != 0;
        }
    }
    return n;
}

// Forces the bits of the verify-mask fields to one fixed level, in the pattern or in the read-back
// words, so that they no longer depend on what was there.
void PGME_VDN1_ALGORITHM::apply_verify_mask(bool to_pattern) {
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    const PGMIO_PCF_PARAMETERS* p = tree->get_pcf_parameters();
    // The bits are set when the flag asks for it or the erased level is 1; otherwise they are
    // cleared.
    const bool set_mode =
        p != nullptr &&
        ((p->flags() & PGMIO_PCF_PARAMETERS::FLAG_VERIFY_MASK_SET) != 0 || p->erased_level() == 1);
    std::vector<PGMIO_PCF_ROW_RECORD>& rows = current_mapped()->m_rows;
    for (unsigned f = 0; f < tree->get_n_fields(); ++f) {
        const PGMIO_PCF_FIELD& field = tree->get_data_fields()[f];
        // An exact comparison: a field that carries further flags besides this one is skipped.
        if (field.get_flags() != PGMIO_PCF_FIELD::FLAG_VERIFY_MASK) {
            continue;
        }
        // Field columns select row records and field rows select words within them. Start column
        // 10 with 2 columns and start row 4 with 3 rows touches words 4 to 6 of records 10 and 11;
        // with base column 4 those are indexes 0 to 2.
        for (unsigned k = field.get_start_col();
             k < unsigned{field.get_start_col()} + field.get_n_cols() && k < rows.size(); ++k) {
            PGMIO_PCF_ROW_RECORD& row = rows[k];
            std::uint32_t* words = to_pattern ? row.get_pattern() : row.get_read_back();
            const unsigned base = row.get_base_column();
            for (unsigned at = field.get_start_row();
                 at < unsigned{field.get_start_row()} + field.get_n_rows(); ++at) {
                // Only words of the row itself: the reader checks this, a tree built otherwise
                // must not write past the row.
                if (words == nullptr || at < base || at - base >= row.get_n_words()) {
                    continue;
                }
                if (set_mode) {
                    words[at - base] |= field.get_mask();
                } else {
                    words[at - base] &= ~field.get_mask();
                }
            }
        }
    }
}

// Replaces the pattern words with those read from the device, so the pattern from the file is gone
// afterwards. Needs a completed read_back_rows.
void PGME_VDN1_ALGORITHM::restore_row_data(unsigned tree) {
    PGMIO_PCF_MAPPED_DATA* mapped = m_element->get_pcf_info()->get_mapped_tree(tree);
    if (mapped == nullptr) {
        return;
    }
    for (PGMIO_PCF_ROW_RECORD& row : mapped->m_rows) {
        if (row.has_pattern()) {
            check_row(row);
            std::memcpy(row.get_pattern(), row.get_read_back(),
                        std::size_t{row.get_n_words()} * sizeof(std::uint32_t));
        }
    }
}

// ---- operations ----

unsigned PGME_VDN1_ALGORITHM::program(unsigned device_index) {
    set_percent_complete(0);
    pgme_post(make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(1));
    set_active_device(device_index, PGM_OP_PROGRAM);
    const PGMIO_PCF_PARAMETERS* p = current_tree()->get_pcf_parameters();
    // A pulse or level the adapter does not take would program nothing: stop before a row.
    bool ok = set_levels(LEVELS_PROGRAM, p->prog1_pulse_length());
    const bool option_rule = (p->flags() & PGMIO_PCF_PARAMETERS::FLAG_ROW0_OPTION_BIT) != 0;
    const bool cleared = ok && option_rule && clear_option_bit();
    std::vector<PGMIO_PCF_ROW_RECORD>& rows = current_mapped()->m_rows;
    const unsigned r_count = static_cast<unsigned>(rows.size());
    // Announces the number of rows; the loop below then sends one entry per row, either words
    // under o or the no-pattern value under K.
    ok = ok && set_letter("I", r_count);
    for (unsigned i = 0; ok && i < r_count; ++i) {
        if (!m_device_op_mask.active) {
            continue;
        }
        const PGMIO_PCF_ROW_RECORD& row = rows[i];
        check_row(row);
        if (row.has_pattern()) {
            // Word count and the pulse limit come first, then the pattern words.
            std::vector<std::uint32_t> command{row.get_n_words(), p->prog1_max_pulses()};
            command.insert(command.end(), row.get_pattern(), row.get_pattern() + row.get_n_words());
            ok = set_buffer("o", command);
        } else {
            ok = set_letter("K", kNoPatternRow);
        }
    }
    for (unsigned j = 0; ok && j < r_count; ++j) {
        std::uint32_t status = 0;
        // J selects the row and f returns its status; any status but 1 fails the operation.
        ok = set_letter("J", j) && get_letter("f", &status);
        if (ok && status != 1) {
            pgme_debug("row %u of device 1 reports status %u", j, status);
            pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE("Program", 1));
            ok = false;
        }
        set_percent_complete(j, r_count);
        ok = ok && !stopped();
    }
    if (ok && m_device_op_mask.verify_after_program) {
        ok = read_back_rows(LEVELS_CHALLENGE, 0);
    }
    // Done after a failure as well, so that the pattern equals the file again. verify clears the
    // bit anew when its own check needs it.
    if (option_rule && cleared) {
        set_option_bit();
    }
    if (!ok) {
        restore_and_release();
    }
    return ok ? 1 : 0;
}

// Reads each row that has a pattern and requires all bits under its row mask to be 1. Unlike
// read_back_rows, it sends the row mask as the mask of the read command.
unsigned PGME_VDN1_ALGORITHM::blank_check(unsigned device_index) {
    set_percent_complete(0);
    pgme_post(make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(1));
    set_active_device(device_index, PGM_OP_BLANK_CHECK);
    bool ok = set_levels(LEVELS_BLANK_CHECK, 0);
    std::vector<PGMIO_PCF_ROW_RECORD>& rows = current_mapped()->m_rows;
    const unsigned r_count = static_cast<unsigned>(rows.size());
    for (unsigned r = 0; ok && r < r_count; ++r) {
        PGMIO_PCF_ROW_RECORD& row = rows[r];
        check_row(row);
        if (row.has_pattern()) {
            std::vector<std::uint32_t> command{row.get_base_column(), row.get_n_words()};
            command.insert(command.end(), row.get_row_mask(),
                           row.get_row_mask() + row.get_n_words());
            ok = set_letter("G", r) && set_buffer("n", command);
            for (unsigned i = 0; ok && i < row.get_n_words(); ++i) {
                ok = get_letter("e", &row.get_read_back()[i]);
            }
            // A read that failed leaves words of an earlier read: those prove nothing.
            for (unsigned k = 0; ok && k < row.get_n_words(); ++k) {
                const std::uint32_t mask = row.get_row_mask()[k];
                // With mask 0x0F a read of 0xFF passes and 0x0E fails. The first bad word ends the
                // check, so the error is posted once.
                if ((row.get_read_back()[k] & mask) != mask) {
                    pgme_post(make_EPGME_DEVICE_BLANK_CHECK_ERROR(1));
                    pgme_debug("Blank-check failed at address %04X:%04X", r,
                               row.get_base_column() + k);
                    ok = false;
                }
            }
        }
        set_percent_complete(r, r_count);
        ok = ok && !stopped();
    }
    if (!ok) {
        restore_and_release();
        return 0;
    }
    return 1;
}

// Reads the device at one of two level sets and compares the result with the pattern under the row
// mask.
unsigned PGME_VDN1_ALGORITHM::verify(unsigned device_index) {
    set_percent_complete(0);
    set_active_device(device_index, PGM_OP_VERIFY);
    pgme_post(make_IPGME_PERFORMING_VERIFY_ON_DEVICE("", 1));
    const PGMIO_PCF_PARAMETERS* p = current_tree()->get_pcf_parameters();
    const bool option_rule = (p->flags() & PGMIO_PCF_PARAMETERS::FLAG_ROW0_OPTION_BIT) != 0;
    bool cleared = false;
    unsigned level_set = LEVELS_FINAL_VERIFY;
    // In this case the option bit is taken out of the pattern first, as program does, and the high
    // verify levels are used. With verify_after_program_2 the pattern is compared as it stands, at
    // the final levels.
    if (!m_device_op_mask.verify_after_program_2) {
        cleared = option_rule && clear_option_bit();
        level_set = LEVELS_HIGH_VERIFY;
    }
    bool ok = read_back_rows(level_set, 0);
    if (ok) {
        const unsigned mismatches = count_row_mismatches();
        if (mismatches != 0) {
            pgme_debug("%u words of device 1 differ from the file", mismatches);
        }
        ok = mismatches == 0;
    }
    if (option_rule && cleared) {
        set_option_bit();
    }
    if (!ok) {
        pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(1));
        restore_and_release();
        return 0;
    }
    return 1;
}

// Turns the device contents into a new bitfield on the element. The order matters: rows are read,
// copied over the pattern, converted by svf_update_tree, and only then is the converted buffer
// copied out.
unsigned PGME_VDN1_ALGORITHM::examine(unsigned device_index) {
    set_percent_complete(0);
    set_active_device(device_index, PGM_OP_EXAMINE);
    pgme_post(make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(1));
    if (!read_back_rows(LEVELS_EXAMINE, 0)) {
        restore_and_release();
        return 0;
    }
    PGMIO_PCF_INFO* pcf = m_element->get_pcf_info();
    const unsigned t = pcf->get_device_tree();
    restore_row_data(t);
    pcf->svf_update_tree(t);
    const std::uint64_t b = pcf->get_jed_bits_size();
    auto* read = new PGMIO_BITFIELD("Programmer", b, false, 0, false, 0, false, 0);
    // Rounded up to whole bytes: 10 bits copy 2 bytes.
    std::memcpy(read->get_base_address(), pcf->get_jed_buf(), (b + 7) / 8);
    read->set_device_name(m_element->get_device()->get_name());
    m_element->set_bitfield(read);
    return 1;
}

// Can be called after a failed operation too, since the release is skipped once the chain has been
// given back.
bool PGME_VDN1_ALGORITHM::end(unsigned /*device_index*/) {
    restore_and_release();
    return true;
}

// Makes a one-element chain for a VDN2 device with the operation mask of this element, or 0
// without one, and selects tree 1 in it. The caller owns both the vector and the element inside.
std::vector<PGM_CHAIN_ELEMENT*>* PGME_VDN1_ALGORITHM::create_companion_chain() {
    PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("VDN2");
    if (device == nullptr) {
        PGME_INTERNAL_ERROR("new_element != 0");
    }
    // Held by a smart pointer so that an error during the set-up frees it; release then passes it
    // to the vector.
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(device);
    element->set_operation_mask(m_element != nullptr ? m_element->get_operation_mask() : 0);
    PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, false, 0, false, false);
    element->get_pcf_info()->set_device_tree(1);
    return new std::vector<PGM_CHAIN_ELEMENT*>{element.release()};
}
