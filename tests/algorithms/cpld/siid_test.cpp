// Silicon-id query for auto-detect, end to end against the CPLD model on the bench.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pgme_engine.h"
#include "sim/models/nabisu_cpld.h"
#include "support/engine_fixture.h"

namespace {

using tamsel::testing::check_audit;

constexpr std::uint32_t kHub0 = 0x08086E0A;
constexpr std::uint32_t kHub1 = 0x03806E00;
constexpr std::uint32_t kVdneWord = 0x0100A0DD;
// Opcodes of tks240a for the instructions the query loads.
constexpr std::uint32_t kOpBgpEnable = 0x2D0, kOpAddress = 0x203, kOpRead = 0x205,
                        kOpBgpLeave = 0x2D1, kOpHubSelect = 0x00E, kOpHubData = 0x00C;

nlohmann::json vdne_params() {
    return {{"silicon_id", "MORVIX0401"}, {"hub_words", {kHub0, kHub1}}, {"vdne_word", kVdneWord}};
}

struct SIID_CHAIN {
    std::string label;
    bool three_devices;  // the CPLD between two FPGAs, else alone
    nlohmann::json params;
};

class SiidTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = std::make_shared<sim::Bench>();
        sim::Cable& c = b->add_cable({});
        if (m_chain.three_devices) {
            c.add_device("VF2A20");
        }
        c.add_device("tks240a", "nabisu_cpld", m_chain.params);
        if (m_chain.three_devices) {
            c.add_device("VF5C40");
        }
        return b;
    }
    unsigned cpld_position() const { return m_chain.three_devices ? 1 : 0; }
    sim::NabisuCpld& cpld() {
        return dynamic_cast<sim::NabisuCpld&>(cable().device(cpld_position()));
    }
    ZEP_HARDWARE hardware() {
        ZEP_HARDWARE hw{};
        EXPECT_EQ(zep_find_hardware(1, &hw, 1000), ZEP_OK);
        return hw;
    }
    bool query(std::string& siid, bool& vdne, const std::string& name = "tks240a") {
        ZEP_HARDWARE hw = hardware();
        return m_programmer.get_nabisu_siid(&hw, name, siid, nullptr, 0, cpld_position(), vdne);
    }
    std::vector<std::uint32_t> loaded_instructions() {
        std::vector<std::uint32_t> v;
        for (const auto& e : bench().log().events()) {
            if (e.kind == sim::EventKind::IrLoad && e.position == static_cast<int>(cpld_position()))
                v.push_back(e.value);
        }
        return v;
    }

    SIID_CHAIN m_chain{"one", false, {{"silicon_id", "MORVIX0102"}}};
    PGME_PROGRAMMER m_programmer;
};

TEST_F(SiidTest, ReadsTheSiliconIdOfALoneCpld) {
    std::string siid;
    bool vdne = true;
    EXPECT_TRUE(query(siid, vdne));
    EXPECT_EQ(siid, "MORVIX0102");
    EXPECT_FALSE(vdne);
    // No VDNE test for an id without "04"; background programming left again.
    EXPECT_EQ(loaded_instructions(),
              (std::vector<std::uint32_t>{kOpBgpEnable, kOpAddress, kOpRead, kOpBgpLeave}));
    EXPECT_FALSE(cpld().in_background_programming());
    // Address register took the silicon-id address; five words were read past it.
    EXPECT_EQ(cpld().address(), cpld().silicon_id_address() + 5);
    std::vector<std::uint64_t> delays;
    for (const auto& e : bench().log().events())
        if (e.kind == sim::EventKind::Delay)
            delays.push_back(e.value);
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{1, 500}));
    EXPECT_TRUE(m_messages.posted().empty());
}

TEST_F(SiidTest, NullHardwareTouchesNothing) {
    std::string siid = "untouched";
    bool vdne = true;
    EXPECT_FALSE(m_programmer.get_nabisu_siid(nullptr, "tks240a", siid, nullptr, 0, 0, vdne));
    EXPECT_EQ(siid, "untouched");
    EXPECT_TRUE(bench().log().events().empty());
}

TEST_F(SiidTest, BrokenNamesAreInternalErrors) {
    std::string siid;
    bool vdne = false;
    ZEP_HARDWARE hw = hardware();
    EXPECT_THROW(m_programmer.get_nabisu_siid(&hw, "", siid, nullptr, 0, 0, vdne),
                 MSG_INTERNAL_ERROR);
    EXPECT_THROW(m_programmer.get_nabisu_siid(&hw, "no_such_cpld", siid, nullptr, 0, 0, vdne),
                 MSG_INTERNAL_ERROR);
}

TEST_F(SiidTest, DeviceWithoutFlashGeometryFailsAndClosesItsHandle) {
    // NOID8 has no programming-file entry: the handle is opened and given back, no scan runs.
    std::string siid;
    bool vdne = false;
    EXPECT_FALSE(query(siid, vdne, "NOID8"));
    EXPECT_TRUE(loaded_instructions().empty());
}

TEST_F(SiidTest, TextIsTenCharactersWhateverTheFlashHolds) {
    std::string siid;
    bool vdne = false;
    cpld().set_word(cpld().silicon_id_address() + 4, 0x0000);  // characters 9 and 10 are NUL
    EXPECT_TRUE(query(siid, vdne));
    ASSERT_EQ(siid.size(), 10u);
    EXPECT_EQ(siid, std::string("MORVIX01\0\0", 10));
    EXPECT_EQ(siid.c_str()[10], '\0');
}

struct SIID_CASE {
    std::string label;
    nlohmann::json params;
    bool result;
    bool vdne;
    std::string siid;
    bool hub_checked;
};

class SiidChainTest : public SiidTest, public ::testing::WithParamInterface<SIID_CASE> {
  protected:
    void SetUp() override {
        m_chain = {"three", true, GetParam().params};
        SiidTest::SetUp();
    }
};

TEST_P(SiidChainTest, MiddleOfThreeDevices) {
    const SIID_CASE& c = GetParam();
    std::string siid;
    bool vdne = !c.vdne;
    EXPECT_EQ(query(siid, vdne), c.result);
    EXPECT_EQ(siid, c.siid);
    EXPECT_EQ(vdne, c.vdne);
    const auto ir = loaded_instructions();
    const bool hub = std::find(ir.begin(), ir.end(), kOpHubSelect) != ir.end() &&
                     std::find(ir.begin(), ir.end(), kOpHubData) != ir.end();
    EXPECT_EQ(hub, c.hub_checked);
    EXPECT_TRUE(m_messages.posted().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SiidChainTest,
    ::testing::Values(
        SIID_CASE{"Vdne", vdne_params(), true, true, "MORVIX0401", true},
        SIID_CASE{"NabisuIdWithoutVdne",
                  {{"silicon_id", "MORVIX0102"}},
                  true,
                  false,
                  "MORVIX0102",
                  false},
        SIID_CASE{"CandidateWithOtherHubWords",
                  {{"silicon_id", "MORVIX0401"},
                   {"hub_words", {kHub0, 0x1234}},
                   {"vdne_word", kVdneWord}},
                  true,
                  false,
                  "MORVIX0401",
                  true},
        SIID_CASE{"CandidateWithOtherMarker",
                  {{"silicon_id", "MORVIX0401"},
                   {"hub_words", {kHub0, kHub1}},
                   {"vdne_word", 0x0100A0DE}},
                  true,
                  false,
                  "MORVIX0401",
                  true},
        SIID_CASE{"OtherMaker", {{"silicon_id", "ZORBIX0401"}}, false, false, "ZORBIX0401", false}),
    [](const auto& info) { return info.param.label; });

class SiidVdneTest : public SiidTest {
  protected:
    SiidVdneTest() { m_chain = {"vdne", false, vdne_params()}; }
};

// A failing server call at any step of the longest path (a VDNE) gives false and leaves no
// handle open and no lock held.
TEST_F(SiidVdneTest, EveryFailingServerCallClosesAndUnlocks) {
    struct CALLS {
        const char* function;
        unsigned count;
    };
    const CALLS calls[] = {{"zep_lock_chain", 1},  {"zep_read_device_chain", 2},
                           {"zep_open_device", 1}, {"zep_lock", 1},
                           {"zep_access_ir", 8},   {"zep_run_test_idle", 10},
                           {"zep_delay", 2},       {"zep_access_dr", 25}};
    for (const auto& call : calls) {
        for (unsigned nth = 1; nth <= call.count; ++nth) {
            SCOPED_TRACE(std::string(call.function) + " #" + std::to_string(nth));
            ZEP_HARDWARE hw = hardware();
            bench().inject_fault(call.function, nth, ZEP_ERR_BAD_ARGUMENT);
            std::string siid;
            bool vdne = true;
            EXPECT_FALSE(m_programmer.get_nabisu_siid(&hw, "tks240a", siid, nullptr, 0,
                                                      cpld_position(), vdne));
            EXPECT_FALSE(vdne);
            bench().clear_faults();
            EXPECT_TRUE(check_audit(bench()));
        }
    }
    // The last read of the count above is the VDNE marker: without a fault the query succeeds.
    std::string siid;
    bool vdne = false;
    EXPECT_TRUE(query(siid, vdne));
    EXPECT_TRUE(vdne);
}

}  // namespace
