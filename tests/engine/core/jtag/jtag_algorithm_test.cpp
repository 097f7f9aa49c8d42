// The JTAG algorithm base on the bench: IDCODE reading and checking, instruction loading, and
// the generic operation-mask builder.
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "jtag_test_util.h"
#include "pgme_engine.h"
#include "pgme_jtag_algorithm.h"
#include "support/param_names.h"

namespace scan_test {
namespace {

// A family object that keeps the generic rules. Its constructor selects nothing, so each test
// drives set_active_device itself.
class TEST_JTAG_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    TEST_JTAG_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain, ZEP_CHAIN* chain,
                        std::initializer_list<unsigned> families)
        : PGME_JTAG_ALGORITHM(owner, jtag_chain, chain, "TEST", "JTAG test algorithm", "1.0") {
        for (unsigned f : families) {
            set_family(f);
        }
    }
    bool set_active_device(unsigned device_index, unsigned op_mask) override {
        return set_active_device_generic(device_index, op_mask);
    }
    bool reset_active_device() override { return reset_active_device_generic(); }
    unsigned n_active_count() const { return m_n_active; }
};

// One that keeps the base's set_active_device.
class BARE_JTAG_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    using PGME_JTAG_ALGORITHM::PGME_JTAG_ALGORITHM;
};

constexpr unsigned k_idcode_opcode = 0x006;
constexpr unsigned k_data_opcode = 0x002;  // instruction-list index 12
const std::vector<std::string> k_devices = {"VF2A20", "VF5C40", "VF2A20"};

class JtagAlgorithmTest : public ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return tamsel::testing::make_bench_with(k_devices);
    }
    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        ASSERT_TRUE(m_owner.set_hardware(1));
        m_elements[1].set_operation_mask(0);  // takes no part
        m_algorithm = std::make_unique<TEST_JTAG_ALGORITHM>(
            &m_owner, &m_chain, m_owner.get_chain_id(), std::initializer_list<unsigned>{54, 55});
        ASSERT_TRUE(m_algorithm->set_active_device(DEFAULT_STATE, DEFAULT_STATE));
    }
    void TearDown() override {
        if (m_algorithm) {
            EXPECT_TRUE(m_algorithm->unlock_devices(true));
        }
        m_algorithm.reset();
        ENGINE_BENCH_TEST::TearDown();
    }
    void lock(std::vector<unsigned> claims = {k_idcode_opcode, k_data_opcode}) {
        ASSERT_TRUE(m_algorithm->lock_devices(claims.data(), static_cast<unsigned>(claims.size())));
        // Scans need the handles locked; closing them in unlock_devices gives the lock back.
        std::vector<ZEP_OPEN*> locked(k_devices.size());
        ASSERT_TRUE(m_algorithm->get_locked_open_ids(locked.data()));
        bench().log().clear();
        m_messages.clear();
    }
    sim::Device& device(unsigned p) { return cable().device(p); }

    PGME_PROGRAMMER m_owner;
    ELEMENTS m_elements{k_devices, k_every_op};
    PGME_JTAG_CHAIN m_chain{m_elements.vector()};
    std::unique_ptr<TEST_JTAG_ALGORITHM> m_algorithm;
};

TEST_F(JtagAlgorithmTest, ReadsTheIdcodesOfTheActiveDevicesOnly) {
    lock();
    EXPECT_EQ(m_algorithm->read_idcode(DEFAULT_STATE, true, true), 2u);
    EXPECT_EQ(m_messages.texts(),
              (std::vector<std::string>{"Device 1 contains JTAG ID code 0x02A110DD",
                                        "Device 3 contains JTAG ID code 0x02A110DD"}));
    // IDCODE into the two active devices with 16 idle clocks, one 32-bit read each, 1 idle
    // clock, a flush; the inactive device stays in BYPASS and is never read.
    std::set<int> ir, dr;
    for (const auto& e : events_of(bench(), sim::EventKind::IrLoad)) {
        ir.insert(e.position);
        EXPECT_EQ(e.value, k_idcode_opcode);
    }
    for (const auto& e : events_of(bench(), sim::EventKind::DrScan)) {
        dr.insert(e.position);
        EXPECT_EQ(e.length, 32u);
    }
    EXPECT_EQ(ir, (std::set<int>{0, 2}));
    EXPECT_EQ(dr, (std::set<int>{0, 2}));
    EXPECT_EQ(device(1).instruction(), 0x3FFu);
    std::vector<uint64_t> idle;
    for (const auto& e : events_of(bench(), sim::EventKind::Idle)) {
        idle.push_back(e.length);
    }
    EXPECT_EQ(idle, (std::vector<uint64_t>{16, 1}));
    ASSERT_FALSE(bench().log().events().empty());
    EXPECT_EQ(bench().log().events().back().kind, sim::EventKind::Flush);
    EXPECT_EQ(m_elements[0].vdata().n_bits(), 32u);
    EXPECT_EQ(m_elements[1].vdata().n_bits(), 1u);

    // One device, quietly; an inactive one reads nothing and counts nothing.
    m_messages.clear();
    bench().log().clear();
    EXPECT_EQ(m_algorithm->read_idcode(2, false, true), 1u);
    EXPECT_TRUE(m_messages.posted().empty());
    ASSERT_EQ(events_of(bench(), sim::EventKind::DrScan).size(), 1u);
    EXPECT_EQ(events_of(bench(), sim::EventKind::DrScan)[0].position, 2);
    bench().log().clear();
    EXPECT_EQ(m_algorithm->read_idcode(1, true, true), 0u);
    EXPECT_TRUE(events_of(bench(), sim::EventKind::DrScan).empty());
    EXPECT_TRUE(m_messages.posted().empty());
}

struct MISMATCH_CASE {
    const char* name;
    bool show;
    bool report;
    std::vector<std::string> texts;
};

void PrintTo(const MISMATCH_CASE& c, std::ostream* os) {
    *os << c.name << ": show " << (c.show ? "on" : "off") << ", report "
        << (c.report ? "on" : "off") << ", " << c.texts.size() << " message(s)";
}

class IdcodeMismatchTest : public JtagAlgorithmTest,
                           public ::testing::WithParamInterface<MISMATCH_CASE> {};

TEST_P(IdcodeMismatchTest, StopsAtTheFirstMismatch) {
    lock();
    ASSERT_TRUE(device(2).set_fault("idcode", 0x12345678u));
    EXPECT_EQ(m_algorithm->read_idcode(DEFAULT_STATE, GetParam().show, GetParam().report), 0u);
    EXPECT_EQ(m_messages.texts(), GetParam().texts);
}

const char* const k_mismatch_text =
    "Can't configure device. Expected JTAG ID code 0x02A110DD for device 3, but found JTAG ID "
    "code 0x12345678. Make sure the location of the target device on the circuit board matches "
    "the device's location in the device chain in the Chain Description File (.cdf).";

INSTANTIATE_TEST_SUITE_P(
    ShowReport, IdcodeMismatchTest,
    ::testing::Values(MISMATCH_CASE{"show_and_report",
                                    true,
                                    true,
                                    {"Device 1 contains JTAG ID code 0x02A110DD", k_mismatch_text}},
                      MISMATCH_CASE{"report_only", false, true, {k_mismatch_text}},
                      MISMATCH_CASE{"silent", false, false, {}}),
    tamsel::testing::CASE_NAME{});

struct READ_FAULT_CASE {
    const char* function;
    unsigned nth;
};

void PrintTo(const READ_FAULT_CASE& c, std::ostream* os) {
    *os << c.function << " call " << c.nth;
}

class IdcodeReadFaultTest : public JtagAlgorithmTest,
                            public ::testing::WithParamInterface<READ_FAULT_CASE> {};

TEST_P(IdcodeReadFaultTest, FailedReadIsNotComparedWithStaleData) {
    lock();
    // A good read first, so the capture buffers hold matching IDCODEs.
    ASSERT_EQ(m_algorithm->read_idcode(DEFAULT_STATE, false, true), 2u);
    bench().inject_fault(GetParam().function, GetParam().nth, ZEP_ERR_BAD_CHAIN);
    EXPECT_EQ(m_algorithm->read_idcode(DEFAULT_STATE, true, true), 0u);
    EXPECT_EQ(m_messages.texts(), std::vector<std::string>{"Can't access JTAG chain"});
}

INSTANTIATE_TEST_SUITE_P(Calls, IdcodeReadFaultTest,
                         ::testing::Values(READ_FAULT_CASE{"zep_access_ir_multiple", 1},
                                           READ_FAULT_CASE{"zep_access_dr_multiple", 1},
                                           READ_FAULT_CASE{"zep_run_test_idle", 2},
                                           READ_FAULT_CASE{"zep_flush", 1}));

TEST_F(JtagAlgorithmTest, LoadInstructionBypassesTheOthersAndKeepsPadding) {
    lock();
    m_chain.set_padding(5, 6, 7, 8);
    unsigned long captured = 0;
    ASSERT_TRUE(m_algorithm->load_instruction(12, 1, &captured));
    EXPECT_EQ(device(0).instruction(), k_data_opcode);
    EXPECT_EQ(device(1).instruction(), 0x3FFu);
    EXPECT_EQ(device(2).instruction(), k_data_opcode);
    EXPECT_EQ(captured, 1ul);
    ASSERT_EQ(events_of(bench(), sim::EventKind::Idle).size(), 1u);
    EXPECT_EQ(events_of(bench(), sim::EventKind::Idle)[0].length, 16u);
    unsigned a = 0, ab = 0, b = 0, bb = 0;
    m_chain.get_padding(a, ab, b, bb);
    EXPECT_EQ(std::vector<unsigned>({a, ab, b, bb}), std::vector<unsigned>({5, 6, 7, 8}));

    // Idle other than 1 adds no clocks.
    bench().log().clear();
    ASSERT_TRUE(m_algorithm->load_instruction(3, 0));
    EXPECT_TRUE(events_of(bench(), sim::EventKind::Idle).empty());
    EXPECT_EQ(device(0).instruction(), k_idcode_opcode);
}

TEST_F(JtagAlgorithmTest, LoadInstructionOutsideTheClaimsFails) {
    lock({k_idcode_opcode});
    EXPECT_FALSE(m_algorithm->load_instruction(12, 1));
    EXPECT_EQ(m_messages.texts(),
              std::vector<std::string>{"Unexpected error in JTAG server -- error code 39"});
    EXPECT_TRUE(events_of(bench(), sim::EventKind::Idle).empty());
}

TEST_F(JtagAlgorithmTest, DebugHubErrorsForwardToTheReporter) {
    m_algorithm->report_sld_error(11);
    m_algorithm->report_sld_error(0);
    m_algorithm->report_sld_error(8);
    EXPECT_EQ(m_messages.texts(),
              (std::vector<std::string>{"Device chain in use",
                                        "Unexpected error in JTAG server -- error code 8"}));
}

TEST(JtagAlgorithmBase, SetActiveDeviceOfTheBaseIsAnInternalError) {
    CFG_SCOPED_OVERRIDE settings;
    ELEMENTS elements({"VF2A20"}, k_every_op);
    PGME_JTAG_CHAIN chain(elements.vector());
    BARE_JTAG_ALGORITHM algorithm(nullptr, &chain, nullptr, "BARE", "bare", "1.0");
    try {
        algorithm.set_active_device(DEFAULT_STATE, DEFAULT_STATE);
        FAIL() << "no internal error";
    } catch (const MSG_INTERNAL_ERROR& e) {
        EXPECT_EQ(e.expression(), "virtual function not defined");
        EXPECT_NE(e.file().find("pgme_jtag_algorithm.h"), std::string::npos) << e.file();
    }
}

// --- the generic operation-mask builder -----------------------------------------------------

// The fields of a record that are set, by name.
std::set<std::string> fields(const PGME_ALG_OP_MASK& r) {
    std::set<std::string> out;
    const std::pair<bool, const char*> all[] = {
        {r.active, "active"},
        {r.selected, "selected"},
        {r.selected_for_access, "selected_for_access"},
        {r.spare_3, "spare_3"},
        {r.do_program, "do_program"},
        {r.blank_check_with_program, "blank_check_with_program"},
        {r.blank_check_only, "blank_check_only"},
        {r.program_then_verify, "program_then_verify"},
        {r.verify_after_program, "verify_after_program"},
        {r.verify_only, "verify_only"},
        {r.verify_after_program_2, "verify_after_program_2"},
        {r.verify_only_2, "verify_only_2"},
        {r.do_examine, "do_examine"},
        {r.do_secure, "do_secure"},
    };
    for (const auto& [set, name] : all) {
        if (set) {
            out.insert(name);
        }
    }
    return out;
}

using FIELDS = std::set<std::string>;
const FIELDS k_sel = {"selected", "selected_for_access"};
FIELDS with(FIELDS base, std::initializer_list<const char*> more) {
    for (const char* m : more) {
        base.insert(m);
    }
    return base;
}
const FIELDS k_act = with(k_sel, {"active"});

struct CALL {
    unsigned device_index;
    unsigned op_mask;
};

struct BUILDER_CASE {
    const char* name;
    std::vector<std::string> devices;  // family 54 is served; VF5C40 (55) is not
    std::vector<uint32_t> element_masks;
    std::vector<CALL> calls;
    bool result;                   // of the last call
    std::vector<FIELDS> expected;  // per element
    unsigned n_active;
};

void PrintTo(const BUILDER_CASE& c, std::ostream* os) {
    *os << c.name;
}

constexpr uint32_t P = PGM_OP_PROGRAM, V = PGM_OP_VERIFY, B = PGM_OP_BLANK_CHECK,
                   E = PGM_OP_EXAMINE, S = PGM_OP_SECURE;

class OperationMaskBuilderTest : public ::testing::TestWithParam<BUILDER_CASE> {
  protected:
    CFG_SCOPED_OVERRIDE m_settings;
};

TEST_P(OperationMaskBuilderTest, Fields) {
    const auto& c = GetParam();
    ELEMENTS elements(c.devices, k_every_op);
    for (std::size_t i = 0; i < c.element_masks.size(); ++i) {
        elements[i].set_operation_mask(c.element_masks[i]);
    }
    PGME_JTAG_CHAIN chain(elements.vector());
    TEST_JTAG_ALGORITHM algorithm(nullptr, &chain, nullptr, {54});
    bool result = false;
    for (const auto& call : c.calls) {
        result = algorithm.set_active_device(call.device_index, call.op_mask);
    }
    EXPECT_EQ(result, c.result);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(fields(algorithm.get_op_mask(static_cast<unsigned>(i))), c.expected[i])
            << "element " << i;
    }
    EXPECT_EQ(algorithm.n_active_count(), c.n_active);
    EXPECT_EQ(algorithm.get_active_device(), c.calls.back().device_index);
}

const unsigned ALL = DEFAULT_STATE;

INSTANTIATE_TEST_SUITE_P(
    Cases, OperationMaskBuilderTest,
    ::testing::Values(
        BUILDER_CASE{"program_verify_blank",
                     {"VF2A20"},
                     {P | V | B},
                     {{ALL, ALL}},
                     true,
                     {with(k_act, {"do_program", "program_then_verify", "blank_check_with_program",
                                   "verify_after_program", "verify_after_program_2"})},
                     1},
        BUILDER_CASE{"verify_only",
                     {"VF2A20"},
                     {V},
                     {{ALL, ALL}},
                     true,
                     {with(k_act, {"verify_only", "verify_only_2"})},
                     1},
        BUILDER_CASE{"blank_check_only",
                     {"VF2A20"},
                     {B},
                     {{ALL, ALL}},
                     true,
                     {with(k_act, {"blank_check_only"})},
                     1},
        BUILDER_CASE{"examine_secure",
                     {"VF2A20"},
                     {E | S},
                     {{ALL, ALL}},
                     true,
                     {with(k_act, {"do_examine", "do_secure"})},
                     1},
        // None of the requested operations: selected but not active, still counted.
        BUILDER_CASE{"no_requested_operation", {"VF2A20"}, {P}, {{ALL, V}}, true, {k_sel}, 1},
        BUILDER_CASE{"empty_mask_left_alone", {"VF2A20"}, {0}, {{ALL, ALL}}, true, {{}}, 0},
        BUILDER_CASE{"family_not_served",
                     {"VF5C40", "VF2A20"},
                     {P, P},
                     {{ALL, ALL}},
                     true,
                     {{}, with(k_act, {"do_program", "program_then_verify"})},
                     1},
        BUILDER_CASE{"one_device",
                     {"VF2A20", "VF2A20", "VF2A20"},
                     {P, P, P},
                     {{1, P}},
                     true,
                     {{}, with(k_act, {"do_program", "program_then_verify"}), {}},
                     0},
        BUILDER_CASE{"one_device_without_the_operation",
                     {"VF2A20", "VF2A20"},
                     {P, V},
                     {{1, P}},
                     false,
                     {{}, k_sel},
                     0},
        // Program and blank-check fields survive a later verify-only selection; the verify
        // fields follow the retained program_then_verify.
        BUILDER_CASE{"reselect_for_verify",
                     {"VF2A20", "VF2A20", "VF2A20"},
                     {P | B | V, P | B | V, V},
                     {{ALL, ALL}, {2, V}},
                     true,
                     {{"do_program", "program_then_verify", "blank_check_with_program"},
                      {"do_program", "program_then_verify", "blank_check_with_program"},
                      with(k_act, {"verify_only", "verify_only_2"})},
                     3},
        BUILDER_CASE{"reselect_keeps_verify_after_program",
                     {"VF2A20", "VF2A20"},
                     {P | V, P | V},
                     {{ALL, ALL}, {1, V}},
                     true,
                     {{"do_program", "program_then_verify"},
                      with(k_act, {"do_program", "program_then_verify", "verify_after_program",
                                   "verify_after_program_2"})},
                     2}),
    [](const ::testing::TestParamInfo<BUILDER_CASE>& info) {
        return std::string(info.param.name);
    });

TEST(OperationMaskBuilder, PointsTheChainAtItsRecordsAndSetsPadding) {
    CFG_SCOPED_OVERRIDE settings;
    ELEMENTS elements({"VF2A20", "NOID8", "VF2A20"}, P);
    PGME_JTAG_CHAIN chain(elements.vector());
    TEST_JTAG_ALGORITHM algorithm(nullptr, &chain, nullptr, {54});
    EXPECT_TRUE(algorithm.set_active_device(2, P));
    unsigned a = 9, ab = 9, b = 9, bb = 9;
    chain.get_padding(a, ab, b, bb);
    EXPECT_EQ(std::vector<unsigned>({a, ab, b, bb}), std::vector<unsigned>({0, 0, 2, 18}));
    EXPECT_TRUE(algorithm.reset_active_device());
    chain.get_padding(a, ab, b, bb);
    EXPECT_EQ(std::vector<unsigned>({a, ab, b, bb}), std::vector<unsigned>({0, 0, 0, 0}));
    EXPECT_EQ(algorithm.get_active_device(), DEFAULT_STATE);
    EXPECT_EQ(algorithm.n_active_count(), 2u);
}

}  // namespace
}  // namespace scan_test
