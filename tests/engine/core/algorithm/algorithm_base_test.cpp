// The algorithm base without a bench: device counting, family set, handle lookup, abstract
// operations, progress arithmetic and the user-stop poll.
#include <gtest/gtest.h>

#include <zofos/cfg.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "algorithm_test_support.h"
#include "pgme_engine.h"
#include "support/param_names.h"

using namespace algtest;

namespace {

// Expects body to raise the internal error with this expression text.
void expect_internal_error(const std::function<void()>& body, const std::string& expression,
                           const char* file_suffix = nullptr) {
    try {
        body();
        ADD_FAILURE() << "no internal error, expected \"" << expression << "\"";
    } catch (const MSG_INTERNAL_ERROR& e) {
        EXPECT_EQ(e.expression(), expression);
        EXPECT_EQ(e.component(), "PGME");
        if (file_suffix) {
            EXPECT_TRUE(e.file().ends_with(file_suffix)) << e.file();
        }
    }
}

PGM_CHILD child(unsigned op_mask, const char* device = nullptr, unsigned map_type = 0) {
    PGM_CHILD c;
    c.op_mask = op_mask;
    c.flash_map_type = map_type;
    if (device) {
        c.device = PGM_DEVICE_INDEX::lookup_device(device);
        EXPECT_NE(c.device, nullptr) << device;
        c.display_name = device;
    }
    return c;
}

// How one element of a counting case is built.
using SETUP = std::function<void(PGM_CHAIN_ELEMENT&)>;

struct COUNT_CASE {
    const char* what;
    const char* device;
    unsigned element_mask;
    SETUP setup;
    const char* algorithm;
    std::vector<unsigned> families;
    unsigned op_mask;
    bool qpfl_pass;
    bool npfl_pass;
    unsigned expected;
};

void PrintTo(const COUNT_CASE& c, std::ostream* os) {
    *os << c.what << ": " << (*c.device ? c.device : "no device") << " under " << c.algorithm
        << ", counts " << c.expected;
}

const SETUP none = [](PGM_CHAIN_ELEMENT&) {};

// Flash children behind a parallel loader: CFI flashes with masks program, none, program.
void cfi_children(PGM_CHAIN_ELEMENT& e) {
    e.add_child(child(PGM_OP_PROGRAM, "CFI_8Mb"));
    e.add_child(child(0, "CFI_8Mb"));
    e.add_child(child(PGM_OP_PROGRAM, "CFI_16Mb"));
}

const std::vector<COUNT_CASE> k_count_cases = {
    {"plain element, operation requested",
     "VF2A20",
     PGM_OP_PROGRAM,
     none,
     "SRAM",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     1},
    {"plain element, other operation",
     "VF2A20",
     PGM_OP_PROGRAM,
     none,
     "SRAM",
     {54},
     PGM_OP_VERIFY,
     false,
     false,
     0},
    {"plain element, mask 0", "VF2A20", 0, none, "SRAM", {54}, DEFAULT_STATE, false, false, 0},
    {"plain element, family not served",
     "VF2A20",
     PGM_OP_PROGRAM,
     none,
     "SRAM",
     {55},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"plain element under EKP",
     "VF2A20",
     PGM_OP_PROGRAM,
     none,
     "EKP",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"plain element under PFL",
     "VF2A20",
     PGM_OP_PROGRAM,
     none,
     "PFL",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"element without device",
     "",
     PGM_OP_PROGRAM,
     none,
     "SRAM",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"key element under EKP",
     "VF2A20",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) { e.set_ekp(true); },
     "EKP",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     1},
    {"key element under SRAM",
     "VF2A20",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) { e.set_ekp(true); },
     "SRAM",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"unified-engine element",
     "VF2A20",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) { e.set_use_unified_engine(true); },
     "SRAM",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"device flash child ahead of the CFI page",
     "VF2A20",
     0,
     [](PGM_CHAIN_ELEMENT& e) { e.add_child(child(PGM_OP_PROGRAM)); },
     "SRAM",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     1},
    {"soft-processor flash child is not the device's",
     "VF2A20",
     0,
     [](PGM_CHAIN_ELEMENT& e) {
         e.add_child(child(PGM_OP_PROGRAM));
         e.set_has_ufp_child(true);
     },
     "SRAM",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"flash behind the CFI page is not the device's",
     "VF2A20",
     0,
     cfi_children,
     "SRAM",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"LOKUDA SRAM image under SRAM",
     "LKD16",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) { e.set_sram_pugabon(true); },
     "SRAM",
     {61},
     PGM_OP_PROGRAM,
     false,
     false,
     1},
    {"LOKUDA SRAM image under Lokuda",
     "LKD16",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) { e.set_sram_pugabon(true); },
     "Lokuda",
     {61},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"LOKUDA without family 61 served",
     "LKD16",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) { e.set_sram_pugabon(true); },
     "SRAM",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"LOKUDA flash element, own mask",
     "LKD16",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) { e.set_pugabon(true); },
     "Lokuda",
     {61},
     PGM_OP_PROGRAM,
     false,
     false,
     1},
    {"LOKUDA flash element, mapped children",
     "LKD16",
     0,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_pugabon(true);
         e.add_child(child(PGM_OP_PROGRAM, nullptr, 2));
         e.add_child(child(PGM_OP_PROGRAM, nullptr, 8));
         e.add_child(child(PGM_OP_PROGRAM, nullptr, 3));
         e.add_child(child(PGM_OP_VERIFY, nullptr, 4));
     },
     "Lokuda",
     {61},
     PGM_OP_PROGRAM,
     false,
     false,
     2},
    {"LOKUDA key element",
     "LKD16",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) { e.set_ekp_pugabon(true); },
     "Lokuda EKP",
     {61},
     PGM_OP_PROGRAM,
     false,
     false,
     1},
    {"PFL element counts its CFI children",
     "VF2A20",
     0,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_pfl(true);
         cfi_children(e);
     },
     "PFL",
     {54, 34},
     PGM_OP_PROGRAM,
     false,
     false,
     2},
    {"PFL element without family 34 served",
     "VF2A20",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_pfl(true);
         cfi_children(e);
     },
     "PFL",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"PFL element whose first flash is not CFI",
     "VF2A20",
     0,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_pfl_ip_present(true);
         e.add_child(child(PGM_OP_PROGRAM, "VSC16"));
         e.add_child(child(PGM_OP_PROGRAM, "CFI_8Mb"));
     },
     "PFL",
     {54, 34},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"PFL element during the quad-SPI pass",
     "VF2A20",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_pfl(true);
         cfi_children(e);
     },
     "PFL",
     {54, 34},
     PGM_OP_PROGRAM,
     true,
     false,
     0},
    {"quad-SPI element, pass, no CFI family: own mask",
     "VF2A20",
     0,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_has_qpfl_child(true);
         e.add_child(child(PGM_OP_PROGRAM));
     },
     "QPFL",
     {54},
     PGM_OP_PROGRAM,
     true,
     false,
     0},
    {"quad-SPI element outside its pass: device mask with children",
     "VF2A20",
     0,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_has_qpfl_child(true);
         e.add_child(child(PGM_OP_PROGRAM));
     },
     "QPFL",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     1},
    {"NAND element in its pass with CFI family",
     "VF2A20",
     0,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_npfl_ip_present(true);
         e.add_child(child(PGM_OP_VERIFY, "CFI_8Mb"));
     },
     "NPFL",
     {54, 34},
     PGM_OP_VERIFY,
     false,
     true,
     1},
    {"serial-flash element with family 10",
     "VF2A20",
     0,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_sfl(true);
         e.add_child(child(PGM_OP_PROGRAM, "VSC16"));
     },
     "SFL",
     {54, 10},
     PGM_OP_PROGRAM,
     false,
     false,
     1},
    {"serial-flash element, child not asked",
     "VF2A20",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_sfl(true);
         e.add_child(child(PGM_OP_VERIFY, "VSC16"));
     },
     "SFL",
     {54, 10},
     PGM_OP_PROGRAM,
     false,
     false,
     0},
    {"serial-flash element without family 10: plain rule",
     "VF2A20",
     PGM_OP_PROGRAM,
     [](PGM_CHAIN_ELEMENT& e) {
         e.set_has_sfl_child(true);
         e.add_child(child(PGM_OP_VERIFY, "VSC16"));
     },
     "SRAM",
     {54},
     PGM_OP_PROGRAM,
     false,
     false,
     1},
};

class CountTest : public ::testing::TestWithParam<COUNT_CASE> {
  protected:
    CFG_SCOPED_OVERRIDE m_settings;
};

TEST_P(CountTest, CountsTheElementByItsKind) {
    const COUNT_CASE& c = GetParam();
    CHAIN chain;
    PGM_CHAIN_ELEMENT* e = chain.add(c.device, c.element_mask);
    c.setup(*e);
    TEST_ALGORITHM alg(nullptr, chain.elements(), nullptr, c.families, c.algorithm);
    EXPECT_EQ(alg.n_active(c.op_mask, c.qpfl_pass, c.npfl_pass, DEFAULT_STATE), c.expected);
    EXPECT_EQ(alg.n_active(c.op_mask, c.qpfl_pass, c.npfl_pass, 0), c.expected);
    // The kind decides, given at construction; the display name plays no part.
    TEST_ALGORITHM kinded(nullptr, chain.elements(), nullptr, c.families,
                          pgme_alg_kind_of_name(c.algorithm), "Some display name");
    EXPECT_EQ(kinded.n_active(c.op_mask, c.qpfl_pass, c.npfl_pass, DEFAULT_STATE), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CountTest, ::testing::ValuesIn(k_count_cases),
                         [](const ::testing::TestParamInfo<COUNT_CASE>& info) {
                             return tamsel::testing::test_name(info.param.what);
                         });

TEST(AlgorithmCount, SumsOverTheChainAndChecksTheElements) {
    CHAIN chain({"VF2A20", "VF5C40", "VF2A20"});
    chain[1].set_operation_mask(PGM_OP_VERIFY);
    TEST_ALGORITHM alg(nullptr, chain.elements(), nullptr, {54, 55});
    EXPECT_EQ(alg.n_active(DEFAULT_STATE, false, false, DEFAULT_STATE), 3u);
    EXPECT_EQ(alg.n_active(PGM_OP_PROGRAM, false, false, DEFAULT_STATE), 2u);
    EXPECT_EQ(alg.n_active(PGM_OP_PROGRAM, false, false, 1), 0u);

    std::vector<PGM_CHAIN_ELEMENT*> empty;
    TEST_ALGORITHM none(nullptr, &empty, nullptr, {54});
    EXPECT_EQ(none.n_active(DEFAULT_STATE, false, false, DEFAULT_STATE), 0u);

    std::vector<PGM_CHAIN_ELEMENT*> holes = {&chain[0], nullptr};
    TEST_ALGORITHM broken(nullptr, &holes, nullptr, {54});
    expect_internal_error([&] { broken.n_active(DEFAULT_STATE, false, false, DEFAULT_STATE); },
                          "element != NULL");
    expect_internal_error([&] { alg.n_active(DEFAULT_STATE, false, false, 3); },
                          "device_index < device_chain()->size()");
}

TEST(AlgorithmCount, SerialFlashElementNeedsExactlyOneChild) {
    CHAIN chain({"VF2A20"});
    chain[0].set_sfl(true);
    chain[0].add_child(child(PGM_OP_PROGRAM, "VSC16"));
    chain[0].add_child(child(PGM_OP_PROGRAM, "VSC16"));
    TEST_ALGORITHM alg(nullptr, chain.elements(), nullptr, {54, 10}, "SFL");
    expect_internal_error([&] { alg.n_active(PGM_OP_PROGRAM, false, false, DEFAULT_STATE); },
                          "element->get_n_children() == 1");
}

TEST(AlgorithmCount, CountingFormsRecordPositions) {
    CHAIN chain({"VF2A20", "VF2A20", "VF2A20", "VF2A20"}, 0);
    for (unsigned i : {1u, 3u}) {
        chain[i].set_pfl(true);
        cfi_children(chain[i]);
    }
    chain[2].set_has_npfl_child(true);
    chain[2].add_child(child(PGM_OP_VERIFY, "CFI_8Mb"));

    TEST_ALGORITHM pfl(nullptr, chain.elements(), nullptr, {54, 34}, "PFL");
    EXPECT_EQ(pfl.count_pfl_devices(PGM_OP_PROGRAM, false, false), 2u);
    EXPECT_EQ(pfl.get_active_devices(), (std::vector<unsigned>{1, 3}));
    EXPECT_EQ(pfl.count_pfl_devices(PGM_OP_PROGRAM, true, false), 0u);
    EXPECT_TRUE(pfl.get_active_devices().empty());

    TEST_ALGORITHM npfl(nullptr, chain.elements(), nullptr, {54, 34}, "NPFL");
    EXPECT_EQ(npfl.count_npfl_devices(PGM_OP_VERIFY, false, true), 1u);
    EXPECT_EQ(npfl.get_active_devices(), (std::vector<unsigned>{2}));
    EXPECT_EQ(npfl.count_npfl_devices(PGM_OP_PROGRAM, false, true), 0u);
    EXPECT_EQ(npfl.count_npfl_devices(PGM_OP_VERIFY, false, false), 0u);
    // Without the CFI family an element counts by its own mask and records nothing.
    chain[2].set_operation_mask(PGM_OP_VERIFY);
    TEST_ALGORITHM plain_npfl(nullptr, chain.elements(), nullptr, {54}, "NPFL");
    EXPECT_EQ(plain_npfl.count_npfl_devices(PGM_OP_VERIFY, false, true), 1u);
    EXPECT_TRUE(plain_npfl.get_active_devices().empty());

    chain[0].set_prpof(FIO_PATH("design.rbf"));
    chain[0].set_prpof_operation_mask(PGM_OP_PROGRAM);
    chain[1].set_pr_ip_present(true);
    chain[1].set_prpof_operation_mask(PGM_OP_VERIFY);
    chain[3].set_pr_ip_present(true);
    chain[3].set_prpof_operation_mask(PGM_OP_PROGRAM);
    chain[3].set_use_unified_engine(true);
    TEST_ALGORITHM pr(nullptr, chain.elements(), nullptr, {54}, "PR");
    EXPECT_EQ(pr.count_pr_devices(PGM_OP_PROGRAM), 1u);
    EXPECT_EQ(pr.get_active_devices(), (std::vector<unsigned>{0}));
}

TEST(AlgorithmBase, FamilySetAndSpecialTreatment) {
    CHAIN chain({"VF2A20", "VF2A20"});
    TEST_ALGORITHM alg(nullptr, chain.elements(), nullptr, {54, 10});
    EXPECT_TRUE(alg.is_family_set(54));
    EXPECT_TRUE(alg.is_family_set(10));
    EXPECT_FALSE(alg.is_family_set(55));
    EXPECT_FALSE(alg.is_family_set(200));
    EXPECT_EQ(alg.get_active_device(), DEFAULT_STATE);
    EXPECT_EQ(alg.device_chain(), chain.elements());

    EXPECT_FALSE(alg.any_active_needs_special_treatment());
    EXPECT_EQ(alg.get_active_device(), 1u);
    chain[1].set_flag(PGM_FLAG_VAPEKAVES_SPECIAL_TREAT, 1u << 2);
    EXPECT_TRUE(alg.any_active_needs_special_treatment());
    // An inactive element does not count even when it needs the treatment.
    chain[1].set_operation_mask(0);
    TEST_ALGORITHM fresh(nullptr, chain.elements(), nullptr, {54});
    EXPECT_FALSE(fresh.any_active_needs_special_treatment());
}

TEST(AlgorithmBase, AbstractOperationsAndUnknownTapPosition) {
    CHAIN chain({"VF2A20"});
    PGME_ALGORITHM alg(nullptr, chain.elements(), nullptr, "BASE", "base", "1.0", false);
    const std::vector<std::function<void()>> calls = {
        [&] { alg.initialize(DEFAULT_STATE); },
        [&] { alg.read_siid(DEFAULT_STATE); },
        [&] { alg.read_idcode(DEFAULT_STATE, true, true); },
        [&] { alg.erase(DEFAULT_STATE); },
        [&] { alg.program(DEFAULT_STATE); },
        [&] { alg.blank_check(DEFAULT_STATE); },
        [&] { alg.verify(DEFAULT_STATE); },
        [&] { alg.examine(DEFAULT_STATE); },
        [&] { alg.secure(DEFAULT_STATE); },
        [&] { alg.status_check(DEFAULT_STATE); },
        [&] { alg.end(DEFAULT_STATE); },
        [&] { alg.get_jic_device_name_from_id(*chain.elements(), 0); },
        [&] { alg.get_cfi_name_of_device(0); },
        [&] { alg.set_active_device(DEFAULT_STATE, DEFAULT_STATE); },
        [&] { alg.reset_active_device(); },
    };
    for (const auto& call : calls) {
        expect_internal_error(call, "virtual function not defined", "pgme_algorithm.h");
    }
    expect_internal_error([&] { alg.get_handle_index(0); }, "Illegal tap position",
                          "pgme_algorithm.cpp");
}

TEST(AlgorithmBase, EntryPointGuardTurnsInternalErrorsIntoAFailure) {
    MESSAGE_CAPTURE messages;
    CHAIN chain({"VF2A20"});
    PGME_ALGORITHM alg(nullptr, chain.elements(), nullptr, "BASE", "base", "1.0", false);
    // The failure value comes back in place of the body's result.
    EXPECT_EQ(pgme_guarded(9u, [&] { return alg.initialize(DEFAULT_STATE) ? 1u : 2u; }), 9u);
    ASSERT_EQ(messages.ids(), std::vector<std::string>{"EPGME_PROCESSING_ERROR"});
    const std::string& text = messages.posted()[0].text;
    EXPECT_NE(text.find("virtual function not defined"), std::string::npos) << text;
    EXPECT_NE(text.find("pgme_algorithm.h"), std::string::npos) << text;
    EXPECT_EQ(pgme_guarded(0u, [] { return 7u; }), 7u);
    EXPECT_EQ(messages.posted().size(), 1u);
}

// Progress --------------------------------------------------------------------------------------

std::vector<unsigned> g_reported;
void record_percent(unsigned percent) {
    g_reported.push_back(percent);
}

class ProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_reported.clear();
        g_last_percent = 0;
        g_last_progress_value = 0;
        g_last_progress_delta = 0;
        g_progress_units = 0;
        m_owner.set_progress_func(record_percent);
        m_owner.set_external_progress_meter(&m_word);
    }
    PGME_PROGRAMMER m_owner;
    unsigned m_word = 0;
    CHAIN m_chain{{"VF2A20"}};
};

struct PERCENT_CASE {
    const char* what;
    std::function<void(PGME_ALGORITHM&)> call;
    std::vector<unsigned> reported;
};

TEST_F(ProgressTest, PercentFormsArithmetic) {
    const std::vector<PERCENT_CASE> cases = {
        {"one argument", [](PGME_ALGORITHM& a) { a.set_percent_complete(37); }, {37}},
        {"same percent twice",
         [](PGME_ALGORITHM& a) {
             a.set_percent_complete(37);
             a.set_percent_complete(37);
         },
         {37}},
        {"value of total", [](PGME_ALGORITHM& a) { a.set_percent_complete(5, 10); }, {50}},
        {"value of total over base",
         [](PGME_ALGORITHM& a) { a.set_percent_complete(5, 10, 20); },
         {70}},
        {"64-bit product",
         [](PGME_ALGORITHM& a) { a.set_percent_complete(4000000000u, 4000000000u); },
         {100}},
        {"zero total", [](PGME_ALGORITHM& a) { a.set_percent_complete(5, 0); }, {}},
        {"zero total with base", [](PGME_ALGORITHM& a) { a.set_percent_complete(5, 0, 20); }, {}},
        {"coarse", [](PGME_ALGORITHM& a) { a.set_percent_complete_coarse(500, 1000); }, {50}},
        {"coarse below 100", [](PGME_ALGORITHM& a) { a.set_percent_complete_coarse(5, 99); }, {}},
        {"coarse zero total", [](PGME_ALGORITHM& a) { a.set_percent_complete_coarse(5, 0); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_reported.clear();
        g_last_percent = 0;
        m_word = 0;
        TEST_ALGORITHM alg(&m_owner, m_chain.elements(), nullptr, {54});
        c.call(alg);
        EXPECT_EQ(g_reported, c.reported);
        EXPECT_EQ(m_word, c.reported.empty() ? 0u : c.reported.back());
        EXPECT_EQ(g_last_percent.load(), c.reported.empty() ? 0u : c.reported.back());

        // Without an owner nothing is called.
        g_reported.clear();
        g_last_percent = 0;
        TEST_ALGORITHM orphan(nullptr, m_chain.elements(), nullptr, {54});
        c.call(orphan);
        EXPECT_TRUE(g_reported.empty());
        EXPECT_EQ(g_last_percent.load(), 0u);
    }
}

TEST_F(ProgressTest, UnitsAndServerCallbackDeltas) {
    TEST_ALGORITHM alg(&m_owner, m_chain.elements(), nullptr, {54});
    alg.set_total_units(1000);
    PGME_ALG_PROGRESS_CONTEXT context{&alg, 1000};
    alg.progress_update(0);

    struct STEP {
        unsigned done;
        unsigned delta;
        unsigned percent;
    };
    // A drop restarts the baseline; a repeated count adds nothing.
    const STEP steps[] = {{100, 100, 10}, {250, 150, 25}, {50, 50, 30}, {50, 0, 30}};
    for (const STEP& s : steps) {
        PGME_ALGORITHM::progress_update_callback(&context, s.done);
        EXPECT_EQ(g_last_progress_value.load(), s.done);
        EXPECT_EQ(g_last_progress_delta.load(), s.delta);
        EXPECT_EQ(g_last_percent.load(), s.percent);
    }
    EXPECT_EQ(g_reported, (std::vector<unsigned>{10, 25, 30}));
    EXPECT_EQ(g_progress_units.load(), 300u);

    // A record without an algorithm only tracks the counts.
    PGME_ALG_PROGRESS_CONTEXT empty{nullptr, 0};
    PGME_ALGORITHM::progress_update_callback(&empty, 400);
    EXPECT_EQ(g_last_progress_delta.load(), 350u);
    EXPECT_EQ(g_progress_units.load(), 300u);

    alg.progress_update(0);
    EXPECT_EQ(g_progress_units.load(), 0u);
    EXPECT_EQ(g_reported.size(), 3u);
}

TEST_F(ProgressTest, UserStopFromAnotherThreadIsSeenByThePoll) {
    TEST_ALGORITHM alg(&m_owner, m_chain.elements(), nullptr, {54});
    TEST_ALGORITHM orphan(nullptr, m_chain.elements(), nullptr, {54});
    EXPECT_FALSE(alg.get_user_stop());
    std::atomic<bool> polling{false};
    std::thread host([&] {
        while (!polling) {
            std::this_thread::yield();
        }
        m_owner.set_user_stop(true);
    });
    unsigned polls = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    polling = true;
    while (!alg.get_user_stop() && std::chrono::steady_clock::now() < deadline) {
        ++polls;
    }
    host.join();
    EXPECT_TRUE(alg.get_user_stop());
    EXPECT_FALSE(orphan.get_user_stop());
    m_owner.set_user_stop(false);
    EXPECT_FALSE(alg.get_user_stop());
}

}  // namespace
