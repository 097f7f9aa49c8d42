// VDN1 configuration devices in a socket through the real run driver: program, verify,
// examine and blank check against the socket model, the silicon ID picking the parameter
// record of each revision, a cell that does not program, refused pulses and reads, a VDN2 in
// the VDN1's place, server failures and a user stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/models/vdn1.h"
#include "sim/models/vdn2.h"
#include "support/family_test.h"
#include "support/socket_bench.h"

namespace {

using ::testing::HasSubstr;

class Vdn1Road : public tamsel::testing::FAMILY_TEST {
  protected:
    virtual nlohmann::json model_params() { return nlohmann::json::object(); }
    std::shared_ptr<sim::Bench> make_bench() override {
        sim::SocketConfig config;
        config.model = "vdn1";
        config.params = model_params();
        return tamsel::testing::make_socket_bench(150, "VDN1", nullptr, config);
    }
    // The VDN1 element with pseudo-random row patterns in every device tree.
    PGM_CHAIN_ELEMENT* add_vdn1(unsigned op_mask, unsigned seed = 1) {
        PGM_CHAIN_ELEMENT* e = add_element("VDN1", op_mask);
        PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
        for (unsigned t = 0; t < pcf.get_n_trees(); ++t) {
            std::uint32_t x = 2463534242u * (seed + 1);
            for (PGMIO_PCF_ROW_RECORD& r : pcf.get_mapped_tree(t)->m_rows) {
                for (unsigned i = 0; i < r.m_pattern.size(); ++i) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    r.m_pattern[i] = x & r.m_row_mask[i];
                }
            }
        }
        pcf.svf_update_tree(0);
        return e;
    }
    sim::Vdn1Device& model() {
        return dynamic_cast<sim::Vdn1Device&>(*tamsel::testing::socket_of(bench()).device_model());
    }
    // Cells of the model that differ from tree 0's patterns.
    unsigned differences(PGM_CHAIN_ELEMENT* e) {
        unsigned n = 0;
        const auto& rows = e->get_pcf_info()->get_mapped_tree(0)->m_rows;
        for (unsigned r = 0; r < rows.size(); ++r) {
            for (unsigned i = 0; i < rows[r].m_n_words; ++i) {
                n += model().word(r, rows[r].m_base_column + i) != rows[r].m_pattern[i];
            }
        }
        return n;
    }
    bool erased() {
        for (unsigned r = 0; r < model().rows(); ++r) {
            for (unsigned c = 0; c < model().words(); ++c) {
                if (model().word(r, c) != 0xFFFF) {
                    return false;
                }
            }
        }
        return true;
    }
    unsigned sets_of(const std::string& letter) {
        unsigned n = 0;
        for (const auto& s : tamsel::testing::parameter_sets(bench())) {
            n += s.rfind(letter + "=", 0) == 0;
        }
        return n;
    }
};

TEST_F(Vdn1Road, ProgramVerifyExamineAndBlankCheckInTheSocket) {
    PGM_CHAIN_ELEMENT* e = add_vdn1(PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    const std::vector<std::uint8_t> file(
        e->get_pcf_info()->get_jed_buf(),
        e->get_pcf_info()->get_jed_buf() + e->get_pcf_info()->get_jed_bits_size() / 8);
    ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(differences(e), 0u);
    // Each row is read three times: the blank check, the read-back after programming, the
    // verify.
    unsigned rows = 0;
    for (const auto& row : e->get_pcf_info()->get_mapped_tree(0)->m_rows) {
        rows += row.has_pattern();
    }
    EXPECT_EQ(sets_of("G"), 3 * rows);
    EXPECT_EQ(text_of("IPGME_DISPLAY_SIID"), "Device 1 silicon ID is VDN1 (1)");
    EXPECT_FALSE(posted("EPGME_UNSUPPORTED_COMPATIBILTY_MODE"));
    for (const auto& id : ids()) {
        EXPECT_NE(id[0], 'E') << id << " " << text_of(id);
    }

    // A later run verifies it alone, then reads it back into a new file.
    e->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(m_messages.texts());
    // The new file comes from the device, not from the patterns the element still holds.
    for (auto& row : e->get_pcf_info()->get_mapped_tree(0)->m_rows) {
        for (unsigned i = 0; i < row.m_pattern.size(); ++i) {
            row.m_pattern[i] = ~row.m_pattern[i] & row.m_row_mask[i];
        }
    }
    e->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(m_messages.texts());
    const PGMIO_BITFIELD* read = e->get_bitfield();
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->get_byte_size(), file.size());
    EXPECT_EQ(std::memcmp(read->get_base_address(), file.data(), file.size()), 0);

    // A cell that lost its charge (a 0 reading 1 cannot happen, so a 1 reading 0) fails the
    // verify.
    unsigned r = 0, c = 0;
    while (model().word(r, c) == 0) {
        c = (c + 1) % model().words();
        r += c == 0;
    }
    const std::uint16_t w = model().word(r, c);
    model().set_word(r, c, static_cast<std::uint16_t>(w & (w - 1)));
    e->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_EQ(text_of("EPGME_DEVICE_VERIFY_ERROR"), "Verification failed for device number 1");

    // A programmed device is not blank; the first word that is not is named.
    e->set_operation_mask(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_EQ(text_of("EPGME_DEVICE_BLANK_CHECK_ERROR"), "Blank-Check failed on device 1");
}

TEST_F(Vdn1Road, ACellThatDoesNotProgramFailsTheRowStatus) {
    PGM_CHAIN_ELEMENT* e = add_vdn1(PGM_OP_PROGRAM | PGM_OP_VERIFY, 2);
    const auto& row = e->get_pcf_info()->get_mapped_tree(0)->m_rows[40];
    unsigned bit = 0;
    while ((row.m_pattern[7] >> bit) & 1u) {
        ++bit;
    }
    ASSERT_TRUE(model().set_fault("stuck", {{"row", 40u}, {"column", 7u}, {"bit", bit}}));
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"), "Program failure on device number 1");
    EXPECT_EQ(differences(e), 1u) << "every other row was programmed";
}

TEST_F(Vdn1Road, ARefusedPulseStopsBeforeAnyRowIsSent) {
    add_vdn1(PGM_OP_PROGRAM);
    cable().refuse_parameter("H");
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_EQ(sets_of("o"), 0u);
    EXPECT_EQ(sets_of("I"), 0u);
    EXPECT_TRUE(erased());
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
}

TEST_F(Vdn1Road, ARefusedReadFailsTheBlankCheckInsteadOfTestingOldWords) {
    PGM_CHAIN_ELEMENT* e = add_vdn1(PGM_OP_BLANK_CHECK);
    ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(m_messages.texts());
    // Words the next read cannot replace: an old read that would fail the check if tested.
    for (auto& row : e->get_pcf_info()->get_mapped_tree(0)->m_rows) {
        std::fill(row.m_read_back.begin(), row.m_read_back.end(), 0u);
    }
    bench().clear_faults();
    bench().inject_fault("zep_get_parameter", 20000, ZEP_ERR_PARAM_REFUSED);
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_FALSE(posted("EPGME_DEVICE_BLANK_CHECK_ERROR"));
    EXPECT_EQ(bench().fired_faults().size(), 1u);
    bench().clear_faults();
}

// A VDN2 in the VDN1's socket answers the probe: the run stops with the compatibility message
// before the VDN1 road, and the failure path leaves nothing held (the audit after the test).
class Vdn2InTheVdn1Socket : public Vdn1Road {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return tamsel::testing::make_socket_bench(150, "VDN2", "vdn2");
    }
};

TEST_F(Vdn2InTheVdn1Socket, GivesTheCompatibilityMessage) {
    add_vdn1(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_EQ(text_of("EPGME_UNSUPPORTED_COMPATIBILTY_MODE"),
              "Can't program VDN2 device with VDN1 Programmer Object File in current version of "
              "the Velmora software");
    EXPECT_EQ(text_of("IPGME_DISPLAY_SIID"), "Device 1 silicon ID is T4411");
    EXPECT_FALSE(posted("IPGME_PERFORMING_PROGRAM_ON_DEVICE"));
    EXPECT_EQ(dynamic_cast<sim::Vdn2Device&>(cable().device(0)).word(0), ~0ull);
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
}

// Revision 2 needs the longer pulse of its own parameter record: the silicon ID must install
// it, or no cell programs.
class Vdn1Revision2 : public Vdn1Road {
  protected:
    nlohmann::json model_params() override { return {{"revision", 2u}, {"min_pulse_us", 150u}}; }
};

TEST_F(Vdn1Revision2, TheSiliconIdPicksTheRevisionsParameters) {
    PGM_CHAIN_ELEMENT* e = add_vdn1(PGM_OP_PROGRAM | PGM_OP_VERIFY, 3);
    ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(text_of("IPGME_DISPLAY_SIID"), "Device 1 silicon ID is VDN1 (2)");
    EXPECT_EQ(differences(e), 0u);
    const PGMIO_PCF_FILE_INFO* tree = e->get_pcf_info()->get_tree(0);
    EXPECT_EQ(tree->get_pcf_parameters(), tree->get_parameter_record(0))
        << "the record the run found is back at the end";
}

// A device of more than 1024 rows whose file asks for the row-0 option bit: when row 0 holds
// data and bit 0 of row 1024's first word is set, bit 11 of row 0's word 1 is programmed
// (cleared) although the file has it set; a verify alone expects it so. The file itself keeps
// its bit.
class Vdn1OptionBit : public Vdn1Road {
  protected:
    static constexpr unsigned kRows = 1025;
    nlohmann::json model_params() override { return {{"rows", kRows}}; }
    PGM_CHAIN_ELEMENT* add_large(unsigned op_mask, std::uint32_t row0_word1, bool row0_data,
                                 bool row1024_asks) {
        PGM_CHAIN_ELEMENT* e = add_element("VDN1", op_mask);
        PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
        PGMIO_PCF_MAPPED_DATA& mapped = *pcf.get_mapped_tree(0);
        PGMIO_PCF_ROW_RECORD row = mapped.m_rows.at(0);
        std::fill(row.m_pattern.begin(), row.m_pattern.end(), 0xFFFFu);
        PGMIO_PCF_ROW_RECORD empty = row;
        empty.m_pattern.clear();
        mapped.m_rows.assign(kRows, empty);
        mapped.m_rows[0] = row;
        mapped.m_rows[0].m_pattern[1] = row0_word1;
        if (row0_data) {
            mapped.m_rows[0].m_pattern[63] = 0x1234;
        }
        mapped.m_rows[1024] = row;
        mapped.m_rows[1024].m_pattern[0] = row1024_asks ? 0xFFFF : 0xFFFE;
        // The silicon-ID row follows the last row.
        for (PGMIO_PCF_WORD_RECORD& sid : mapped.m_sid_words) {
            sid.m_row = kRows;
        }
        PGMIO_PCF_FILE_INFO& tree = *pcf.get_tree(0);
        for (unsigned i = 0; i < tree.get_n_parameter_records(); ++i) {
            const_cast<PGMIO_PCF_PARAMETERS*>(tree.get_parameter_record(i))->m_flags |=
                PGMIO_PCF_PARAMETERS::FLAG_ROW0_OPTION_BIT;
        }
        return e;
    }
};

TEST_F(Vdn1OptionBit, RowZeroOptionBitIsProgrammedOnlyWhenTheFileAsksForIt) {
    struct CASE {
        const char* what;
        std::uint32_t word1;
        bool row0_data, row1024_asks;
        std::uint16_t device_word1;
    };
    for (const CASE& c : {CASE{"row 0 holds data, row 1024 asks", 0xFFFF, true, true, 0xF7FF},
                          CASE{"row 1024 does not ask", 0xFFFF, true, false, 0xFFFF},
                          CASE{"row 0 is blank", 0xFFFF, false, true, 0xFFFF},
                          CASE{"the file programs the bit itself", 0xF7FF, true, true, 0xF7FF}}) {
        SCOPED_TRACE(c.what);
        use_bench(make_bench());
        ASSERT_TRUE(m_programmer.set_hardware(cable().persistent_id()));
        m_chain.clear();
        PGM_CHAIN_ELEMENT* e = add_large(PGM_OP_PROGRAM, c.word1, c.row0_data, c.row1024_asks);
        ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(m_messages.texts());
        EXPECT_EQ(model().word(0, 1), c.device_word1);
        EXPECT_EQ(model().word(0, 63), c.row0_data ? 0x1234 : 0xFFFF);
        const PGMIO_PCF_ROW_RECORD& row0 = e->get_pcf_info()->get_mapped_tree(0)->m_rows[0];
        EXPECT_EQ(row0.m_pattern[1], c.word1) << "the file keeps its own bit";
        e->set_operation_mask(PGM_OP_VERIFY);
        EXPECT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(m_messages.texts());
        EXPECT_EQ(row0.m_pattern[1], c.word1);
    }
}

// A revision no candidate names is refused before any pulse, unless the candidate lets its last
// silicon-ID word (the revision) differ.
class Vdn1Revision3 : public Vdn1Road {
  protected:
    nlohmann::json model_params() override { return {{"revision", 3u}}; }
};

TEST_F(Vdn1Revision3, AnUnknownRevisionIsRefusedUnlessItsLastWordMayDiffer) {
    for (bool lenient : {false, true}) {
        SCOPED_TRACE(lenient);
        use_bench(make_bench());
        ASSERT_TRUE(m_programmer.set_hardware(cable().persistent_id()));
        m_chain.clear();
        PGM_CHAIN_ELEMENT* e = add_vdn1(PGM_OP_PROGRAM, 6);
        if (lenient) {
            e->get_pcf_info()->get_tree(0)->get_pcf_parameters()->m_flags |=
                PGMIO_PCF_PARAMETERS::FLAG_LENIENT_LAST_SID;
        }
        EXPECT_EQ(engage(PGM_MODE_IN_SOCKET), lenient)
            << ::testing::PrintToString(m_messages.texts());
        EXPECT_EQ(posted("EPGME_DEVICE_SIID_ERROR"), !lenient);
        EXPECT_EQ(model().pulses() != 0, lenient);
    }
}

TEST_F(Vdn1Road, EveryServerFaultFailsTheRunAndLeavesNothingHeld) {
    add_vdn1(PGM_OP_PROGRAM);
    // The probe for a VDN2 comes first: a failure there only means none answered, and the
    // VDN1 road runs on. Its calls, up to the chain it gives back, are tolerated.
    bench().record_calls(true);
    ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(m_messages.texts());
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.mode = PGM_MODE_IN_SOCKET;
    std::map<std::string, unsigned> seen;
    for (const char* call : bench().call_log()) {
        const std::string name = call;
        sweep.tolerated.insert(name + "#" + std::to_string(++seen[name]));
        if (name == "zep_unlock_chain") {
            break;
        }
    }
    bench().clear_faults();
    bench().record_calls(false);
    sweep.tolerated.insert("zep_unlock_chain");
    // Past the set-ups, the silicon ID and the first rows, every row is sent alike.
    sweep.calls_per_function = 120;
    EXPECT_GT(sweep_faults(sweep), 200u);
}

TEST_F(Vdn1Road, AUserStopEndsTheRunAndGivesTheChainBack) {
    PGM_CHAIN_ELEMENT* e = add_vdn1(PGM_OP_PROGRAM | PGM_OP_VERIFY, 4);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    EXPECT_EQ(differences(e), 0u) << "the rows were sent before the status poll stopped";
    // Each row loop stops on its own: the read-back of a verify (of a device that would
    // pass), the status poll, the blank check.
    e->set_operation_mask(PGM_OP_VERIFY);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    for (unsigned mask : {PGM_OP_PROGRAM, PGM_OP_BLANK_CHECK}) {
        SCOPED_TRACE(mask);
        use_bench(make_bench());
        ASSERT_TRUE(m_programmer.set_hardware(cable().persistent_id()));
        m_chain.clear();
        add_vdn1(mask, 4);
        stop_at_first_progress();
        EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
        EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    }
}

// A cell that programmed weakly reads right at the final-verify supply but not at the higher
// supply of a verify on its own.
TEST_F(Vdn1Road, AVerifyOnItsOwnReadsAtTheHighVerifySupply) {
    PGM_CHAIN_ELEMENT* e = add_vdn1(PGM_OP_PROGRAM | PGM_OP_VERIFY, 5);
    const auto& row = e->get_pcf_info()->get_mapped_tree(0)->m_rows[9];
    unsigned bit = 0;
    while ((row.m_pattern[3] >> bit) & 1u) {
        ++bit;
    }
    ASSERT_TRUE(model().set_fault("weak", {{"row", 9u}, {"column", 3u}, {"bit", bit}}));
    EXPECT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(m_messages.texts());
    e->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_TRUE(posted("EPGME_DEVICE_VERIFY_ERROR"));
}

}  // namespace
