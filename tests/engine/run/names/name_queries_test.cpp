// The flash-name queries of the programmer against the bench models of every loader: a chain
// of VF5C40, an FPGA carrying a loader image, VF5C40, whose elements carry no flash children
// (as a host has them after auto-detect). Each query must name the flash, post nothing, leave
// the host's elements as they were and give every node and device back (the bench audit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <pirule/sld.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "sim/flash/spi_nor.h"
#include "sim/models/debug_hub.h"
#include "sim/models/pfl_loader.h"
#include "support/family_test.h"

namespace {

constexpr std::uint32_t kMbit = 1u << 17;  // bytes

sim::SpiNorParams spi(const char* name, std::vector<std::uint8_t> id, std::uint32_t mbit) {
    sim::SpiNorParams p;
    p.name = name;
    p.jedec_id = std::move(id);
    p.size_bytes = mbit * kMbit;
    return p;
}
sim::SpiNorParams vsc4() {  // silicon id 0x12, no JEDEC id
    auto p = spi("vsc4", {0x00, 0x00, 0x00}, 4);
    p.silicon_id = 0x12;
    return p;
}
sim::SpiNorParams vdnq128() {  // "VDNQ128"
    auto p = spi("n25q128", {0x20, 0xBA, 0x18}, 128);
    p.micron_nvcr = true;
    p.flag_status = true;
    p.bp_mask = 0x5C;
    p.tb_mask = 0x20;
    return p;
}
sim::SpiNorParams macronix8() {  // "QSPI_8Mb" behind the quad-SPI loader
    auto p = spi("mx8", {0xC2, 0x20, 0x14}, 8);
    p.subsector_4k = true;
    return p;
}

nlohmann::json flashes_json(const std::vector<sim::SpiNorParams>& flashes) {
    nlohmann::json f = nlohmann::json::array();
    for (const auto& p : flashes) {
        f.push_back(p.to_json());
    }
    return f;
}
nlohmann::json sfl_node(const std::vector<sim::SpiNorParams>& flashes, unsigned version = 3) {
    return {{"type", "sfl"},
            {"id", 4},
            {"version", version},
            {"loader", "sfl"},
            {"flashes", flashes_json(flashes)}};
}
nlohmann::json qpfl_node(const std::vector<sim::SpiNorParams>& flashes, unsigned id = 11) {
    return {{"type", "qpfl"}, {"id", id}, {"loader", "qpfl"}, {"flashes", flashes_json(flashes)}};
}
nlohmann::json pfl_node(const std::vector<nlohmann::json>& flashes, unsigned version = 6) {
    return {
        {"type", "pfl"}, {"id", 5}, {"version", version}, {"loader", "pfl"}, {"flashes", flashes}};
}
nlohmann::json npfl_node(const std::string& part, unsigned id = 12) {
    return {{"type", "npfl"}, {"id", id}, {"version", 1}, {"loader", "npfl"}, {"part", part}};
}
nlohmann::json test_node(unsigned id, unsigned manufacturer = 0x6E) {
    return {{"type", "test"}, {"id", id}, {"manufacturer", manufacturer}, {"loader", "test"}};
}

class NameQueries : public tamsel::testing::FAMILY_TEST {
  protected:
    // VF5C40, the FPGA (position 1) configured with a loader image of these nodes, VF5C40.
    PGM_CHAIN_ELEMENT* chain(const std::vector<nlohmann::json>& nodes, bool configured = true) {
        add_device("VF5C40", 0);
        nlohmann::json loaded = nlohmann::json::array();
        for (const auto& n : nodes) {
            if (n.contains("loader")) {
                loaded.push_back(n["loader"]);
            }
        }
        nlohmann::json params = {{"nodes", nodes}};
        if (configured) {
            params["loaded"] = loaded;
        }
        PGM_CHAIN_ELEMENT* e = add_device("VF2A20", 0, "debug_hub", params);
        add_device("VF5C40", 0);
        return e;
    }
    // A fresh empty bench for the next case of a table.
    void reset_bench() {
        m_chain.clear();
        m_owned.clear();
        m_configs.clear();
        use_bench(tamsel::testing::make_bench_with({}));
        ASSERT_TRUE(m_programmer.set_hardware(cable().persistent_id()));
    }
    sim::DebugHub& hub() { return dynamic_cast<sim::DebugHub&>(cable().device(1)); }
    // Every query posts nothing and holds nothing afterwards.
    void expect_quiet() {
        EXPECT_TRUE(ids().empty()) << ::testing::PrintToString(ids());
        EXPECT_TRUE(bench().audit().clean()) << bench().audit().describe();
    }
    const char* hardware_name() {
        const char* name = nullptr;
        EXPECT_EQ(sld_get_hardware_name(1, &name), SLD_OK);
        return name;
    }
    PGM_JIC_ID jic(unsigned position = 1) {
        return m_programmer.check_for_jic_ip(m_chain.at(position), hardware_name(), nullptr,
                                             nullptr);
    }
};

// ---- parallel flash loader ----------------------------------------------------------------

struct CfiCase {
    nlohmann::json flash;
    const char* name;
};

class CfiNames : public NameQueries, public ::testing::WithParamInterface<CfiCase> {};

TEST_P(CfiNames, TheFlashIsNamedByItsSize) {
    PGM_CHAIN_ELEMENT* e = chain({pfl_node({GetParam().flash})});
    e->set_has_pfl_child(true);
    EXPECT_EQ(m_programmer.get_cfi_name(m_chain, 1), GetParam().name);
    EXPECT_EQ(m_programmer.get_n_cfi_flash(m_chain, 1), 1u);
    expect_quiet();
    EXPECT_EQ(e->get_n_children(), 0u);  // the temporary child went again
    EXPECT_TRUE(e->has_pfl_child());
    EXPECT_FALSE(e->is_pfl());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, CfiNames,
    ::testing::Values(CfiCase{{{"part", "TVF128P16"}}, "CFI_128Mb"},
                      CfiCase{{{"part", "TVF32P16"}, {"pair", true}}, "2*CFI_32Mb"},
                      CfiCase{{{"part", "TVF64S32"}}, "CFI_64Mb"},  // x32
                      CfiCase{{{"part", "SPA16B8"}}, "CFI_16Mb"},   // x8, AMD
                      CfiCase{{{"part", "TVF64D16"}}, "CFI_64Mb"},  // two dies of 32
                      CfiCase{{{"part", "TVF01P16"}}, "CFI_1Mb"}));

TEST_F(NameQueries, SeveralCfiFlashesAreCountedAndListedInFlashOrder) {
    PGM_CHAIN_ELEMENT* e =
        chain({pfl_node({{{"part", "TVF128P16"}}, {{"part", "SPA16B8"}}, {{"part", "TVF64S32"}}})});
    e->set_has_pfl_child(true);
    EXPECT_EQ(m_programmer.get_n_cfi_flash(m_chain, 1), 3u);
    std::vector<std::string> names;
    m_programmer.get_cfi_name_list(&names, m_chain, 1, 3);
    EXPECT_EQ(names, (std::vector<std::string>{"CFI_128Mb", "CFI_16Mb", "CFI_64Mb"}));
    names.clear();
    m_programmer.get_cfi_name_list(&names, m_chain, 1, 2);
    EXPECT_EQ(names, (std::vector<std::string>{"CFI_128Mb", "CFI_16Mb"}));
    EXPECT_EQ(m_programmer.get_cfi_name(m_chain, 1), "CFI_128Mb");
    expect_quiet();
    EXPECT_TRUE(e->has_pfl_child());

    // No flash asked for: nothing is asked of the loader and nothing changes.
    names.clear();
    bench().record_calls(true);
    m_programmer.get_cfi_name_list(&names, m_chain, 1, 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(bench().count_calls("sld_*"), 0u);
    EXPECT_TRUE(e->has_pfl_child());

    // One more flash than the loader drives cannot be named: the whole list is empty.
    names = {"old"};
    m_programmer.get_cfi_name_list(&names, m_chain, 1, 4);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(e->has_pfl_child());
    expect_quiet();
}

TEST_F(NameQueries, NoCfiLoaderGivesAnEmptyNameAndClearsTheChildFlag) {
    // The loader image not loaded; an old loader without an information register; a flash
    // whose bus is never granted.
    for (const auto& [node, configured] : std::vector<std::pair<nlohmann::json, bool>>{
             {pfl_node({{{"part", "TVF128P16"}}}), false},
             {pfl_node({{{"part", "TVF128P16"}}}, 2), true},
             {pfl_node({{{"part", "TVF128P16"}}}), true}}) {
        reset_bench();
        PGM_CHAIN_ELEMENT* e = chain({node}, configured);
        if (configured && node["version"] == 6) {
            hub().find_node<sim::HubNode>()->set_fault("grant_never", true);
        }
        e->set_has_pfl_child(true);
        EXPECT_EQ(m_programmer.get_cfi_name(m_chain, 1), "") << node.dump();
        EXPECT_FALSE(e->has_pfl_child());
        EXPECT_EQ(m_programmer.get_n_cfi_flash(m_chain, 1),
                  configured && node["version"] == 6 ? 1u : 0u);
        expect_quiet();
    }
}

TEST_F(NameQueries, AQueryLeavesTheHostsElementsAndConfigurationAlone) {
    PGM_CHAIN_ELEMENT* e = chain({pfl_node({{{"part", "TVF128P16"}}})});
    PGM_CHILD own;
    own.kind = 4;
    own.op_mask = PGM_OP_VERIFY;
    own.display_name = "host's page";
    e->add_child(own);
    e->set_initiate_config(true);
    m_chain[0]->set_initiate_config(true);
    bench().record_calls(true);
    EXPECT_EQ(m_programmer.get_cfi_name(m_chain, 1), "CFI_128Mb");
    ASSERT_EQ(e->get_n_children(), 1u);
    EXPECT_EQ(e->children()[0], own);
    EXPECT_TRUE(e->get_initiate_config());
    EXPECT_TRUE(m_chain[0]->get_initiate_config());
    // The loader mark the discovery set goes too: a marked element without children is one
    // no loader road could take.
    EXPECT_FALSE(e->get_pfl_ip_present());
    EXPECT_FALSE(e->is_pfl());
    // Nothing asked the loader to configure its FPGA from the flash.
    EXPECT_EQ(hub().find_node<sim::PflLoaderNode>()->config_requests(), 0u);
    EXPECT_EQ(jic(), PGM_JIC_PFL);
    expect_quiet();

    // Nor the serial flash loader's FPGA, which would take the flash's contents at once.
    reset_bench();
    PGM_CHAIN_ELEMENT* s = chain({sfl_node({vdnq128()})});
    s->set_initiate_config(true);
    EXPECT_EQ(m_programmer.get_jic_device_name_from_id(m_chain, 1), "QSPI128MB");
    EXPECT_TRUE(s->get_initiate_config());
    EXPECT_EQ(jic(), PGM_JIC_SFL);
    expect_quiet();
}

// ---- NAND loader --------------------------------------------------------------------------

TEST_F(NameQueries, NandFlashesAreNamedByTheirDensity) {
    for (const auto& [part, name] :
         std::vector<std::pair<std::string, std::string>>{{"NAND256W3A", "NAND_256Mb"},
                                                          {"NAND128W3B", "NAND_128Mb"},
                                                          {"NAND01GW3B", "NAND_1Gb"}}) {
        reset_bench();
        PGM_CHAIN_ELEMENT* e = chain({npfl_node(part)});
        EXPECT_EQ(m_programmer.get_npfl_device_name(m_chain, 1), name) << part;
        EXPECT_EQ(e->get_n_children(), 0u);
        EXPECT_FALSE(e->has_npfl_child());  // as the host had it
        expect_quiet();
    }
}

TEST_F(NameQueries, ANandLoaderThatNeverGrantsTheBusOrIsAbsentGivesNoName) {
    PGM_CHAIN_ELEMENT* e = chain({npfl_node("NAND256W3A")});
    e->set_has_npfl_child(true);
    hub().find_node<sim::HubNode>()->set_fault("grant_never", true);
    EXPECT_EQ(m_programmer.get_npfl_device_name(m_chain, 1), "");
    EXPECT_FALSE(e->has_npfl_child());
    EXPECT_EQ(m_programmer.get_npfl_device_name(m_chain, 0), "");  // no hub there
    expect_quiet();
}

// ---- quad-SPI and serial flash loaders -----------------------------------------------------

TEST_F(NameQueries, QuadSpiFlashesAreNamedWithTheirCascadeCount) {
    chain({qpfl_node({macronix8(), macronix8()})});
    EXPECT_EQ(m_programmer.get_qpfl_device_name(m_chain, 1), "QSPI_8Mb*2");
    EXPECT_EQ(m_programmer.get_qpfl_device_name(m_chain, 0), "");
    EXPECT_EQ(m_programmer.get_qpfl_device_name(m_chain, 7), "");  // past the chain
    expect_quiet();
}

TEST_F(NameQueries, SerialFlashesGetTheirGenericNames) {
    struct Case {
        std::vector<sim::SpiNorParams> flashes;
        unsigned version;
        const char* name;
        const char* legacy;  // under "pgme_sfl_legacy_auto_detect_flow"
    };
    const std::vector<Case> cases = {
        {{vdnq128()}, 3, "QSPI128MB", "VDNS128"},
        {{vdnq128(), vdnq128()}, 3, "QSPI256MB", "VDNS128"},  // "VDNQ128*2"
        {{vsc4()}, 1, "VSC4", "VDNS4"},                       // no vendor prefix: unchanged
    };
    for (const Case& c : cases) {
        for (const bool legacy : {false, true}) {
            reset_bench();
            cfg_set_value("pgme_sfl_legacy_auto_detect_flow", legacy ? "on" : "off");
            chain({sfl_node(c.flashes, c.version)});
            EXPECT_EQ(m_programmer.get_jic_device_name_from_id(m_chain, 1),
                      legacy ? c.legacy : c.name)
                << c.name << (legacy ? " legacy" : "");
            expect_quiet();
        }
    }
    cfg_set_value("pgme_sfl_legacy_auto_detect_flow", "off");
}

TEST_F(NameQueries, ASerialQueryWithoutALoaderGivesNoName) {
    chain({sfl_node({vdnq128()})}, false);
    EXPECT_EQ(m_programmer.get_jic_device_name_from_id(m_chain, 1), "");
    EXPECT_TRUE(bench().audit().clean()) << bench().audit().describe();
}

// ---- generic quad-SPI names ---------------------------------------------------------------

TEST(GenericQspiName, NamesOfKnownVendorsBecomeSizes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"VDNQ256", "QSPI256MB"},
        {"VDNQ128*2", "QSPI256MB"},
        {"VDNQ1024", "QSPI1GB"},
        {"MT25QU01G", "QSPI1GB"},  // six characters skipped, unit G
        {"MT25QL512", "QSPI512MB"},
        {"S25FL128*2", "QSPI256MB"},
        {"S25FL256 * 3", "QSPI768MB"},  // blanks around the star
        {"MX66L1G45G", "QSPI1GB"},
        {"MX25L512*3", "QSPI1GB"},     // 1536 Mbit: whole gigabits
        {"VDNQL512", "QSPI512MB"},     // "VDNQL": five characters skipped
        {"VDNQ256A", "VDNQ256A"},      // a VDNQ name with an A stays
        {"VDNQ64", "VDNQ64"},          // below 128 Mbit
        {"S25FL064*1", "S25FL064*1"},  // 64 Mbit: unchanged
        {"VSC16", "VSC16"},            // no vendor prefix
        {"", ""},
        // Shapes that cannot be read come back unchanged.
        {"MT25Q", "MT25Q"},  // shorter than the skip
        {"xMT25Q", "xMT25Q"},
        {"S25F*L128", "S25F*L128"},    // no vendor
        {"S25FL*2", "S25FL*2"},        // no size
        {"MT25Q*2", "MT25Q*2"},        // the star inside the skipped part
        {"S25FL128*", "S25FL128*"},    // empty count
        {"S25FL128*x", "S25FL128*x"},  // count not a number
        {"S25FL128*0", "S25FL128*0"},
        {"S25FL128*4", "S25FL128*4"},                  // more than three cascaded flashes
        {"S25FL99999999999*2", "S25FL99999999999*2"},  // size beyond 32 bits
        {"VDNQ 256", "VDNQ 256"},                      // without a star the size is not trimmed
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(PGME_PROGRAMMER::get_generic_qspi_name(in), out) << in;
    }
}

// ---- which loader ---------------------------------------------------------------------------

TEST_F(NameQueries, EachLoaderIsFoundByItsNodeId) {
    const std::vector<std::pair<nlohmann::json, PGM_JIC_ID>> cases = {
        {sfl_node({vdnq128()}), PGM_JIC_SFL},
        {pfl_node({{{"part", "TVF128P16"}}}), PGM_JIC_PFL},
        {qpfl_node({macronix8()}), PGM_JIC_QPFL},
        {npfl_node("NAND256W3A"), PGM_JIC_NPFL},
    };
    for (const auto& [node, id] : cases) {
        reset_bench();
        chain({test_node(3), node});  // a loader-maker node that is not a loader comes first
        m_chain[1]->set_position(1);
        EXPECT_EQ(jic(), id) << node.dump();
        expect_quiet();
    }
}

TEST_F(NameQueries, OldQuadSpiAndNandIdsCountOnlyUnderTheSetting) {
    for (const unsigned old_id : {6u, 7u}) {
        for (const bool on : {false, true}) {
            reset_bench();
            cfg_set_value("pgm_enable_old_pfl_node_id", on ? "on" : "off");
            chain({old_id == 6 ? qpfl_node({macronix8()}, 6) : npfl_node("NAND256W3A", 7)});
            m_chain[1]->set_position(1);
            EXPECT_EQ(jic(), on ? static_cast<PGM_JIC_ID>(old_id) : PGM_JIC_NONE) << old_id;
        }
    }
    cfg_set_value("pgm_enable_old_pfl_node_id", "off");
    expect_quiet();
}

TEST_F(NameQueries, NoLoaderIsFoundBehindOtherNodesOrWithoutAHub) {
    // Another maker's node first hides a loader after it; only non-loader nodes of the loader
    // maker; node id 0; the loader image not loaded; a device without a debug hub.
    struct Case {
        std::vector<nlohmann::json> nodes;
        bool configured;
        unsigned position;
    };
    const std::vector<Case> cases = {
        {{test_node(4, 0x11), pfl_node({{{"part", "TVF128P16"}}})}, true, 1},
        {{test_node(3), test_node(9)}, true, 1},
        {{test_node(0), pfl_node({{{"part", "TVF128P16"}}})}, true, 1},
        {{pfl_node({{{"part", "TVF128P16"}}})}, false, 1},
        {{pfl_node({{{"part", "TVF128P16"}}})}, true, 0},
    };
    for (const Case& c : cases) {
        reset_bench();
        chain(c.nodes, c.configured);
        for (unsigned i = 0; i < m_chain.size(); ++i) {
            m_chain[i]->set_position(i);
        }
        EXPECT_EQ(jic(c.position), PGM_JIC_NONE) << c.position;
        expect_quiet();
    }
}

TEST_F(NameQueries, TheDeviceListIsCachedAndAPositionPastItHasNoLoader) {
    chain({pfl_node({{{"part", "TVF128P16"}}})});
    for (unsigned i = 0; i < m_chain.size(); ++i) {
        m_chain[i]->set_position(i);
    }
    unsigned long count = 0;
    const char* const* names = nullptr;
    bench().record_calls(true);
    EXPECT_EQ(m_programmer.check_for_jic_ip(m_chain[1], hardware_name(), &count, &names),
              PGM_JIC_PFL);
    EXPECT_EQ(count, 3u);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(bench().count_calls("sld_get_device"), 1u);
    EXPECT_EQ(m_programmer.check_for_jic_ip(m_chain[0], hardware_name(), &count, &names),
              PGM_JIC_NONE);
    EXPECT_EQ(bench().count_calls("sld_get_device"), 1u);  // from the cache

    // A position the hub does not list: no loader, no hub opened.
    PGM_CHAIN_ELEMENT extra;
    extra.set_position(5);
    const unsigned hubs = bench().count_calls("sld_hub_open");
    EXPECT_EQ(m_programmer.check_for_jic_ip(&extra, hardware_name(), &count, &names), PGM_JIC_NONE);
    EXPECT_EQ(bench().count_calls("sld_hub_open"), hubs);
    expect_quiet();

    EXPECT_THROW(m_programmer.check_for_jic_ip(nullptr, hardware_name(), nullptr, nullptr),
                 MSG_INTERNAL_ERROR);
    EXPECT_THROW(m_programmer.check_for_jic_ip(m_chain[1], nullptr, nullptr, nullptr),
                 MSG_INTERNAL_ERROR);
}

TEST_F(NameQueries, AHubErrorIsReportedClearsTheCacheAndClosesTheHub) {
    chain({test_node(3), pfl_node({{{"part", "TVF128P16"}}})});
    for (unsigned i = 0; i < m_chain.size(); ++i) {
        m_chain[i]->set_position(i);
    }
    for (const char* call : {"sld_get_device", "sld_hub_open", "sld_hub_get_number_of_nodes",
                             "sld_hub_get_node_info", "sld_hub_close"}) {
        m_messages.clear();
        unsigned long count = 7;
        const char* const* names = nullptr;
        bench().clear_faults();
        bench().inject_fault(call, 1, SLD_ERR_SERVER_BASE + 5);
        const bool close = std::string(call) == "sld_hub_close";
        // What was found before the error stands.
        EXPECT_EQ(m_programmer.check_for_jic_ip(m_chain[1], hardware_name(), &count, &names),
                  close ? PGM_JIC_PFL : PGM_JIC_NONE)
            << call;
        EXPECT_EQ(ids(), std::vector<std::string>{"EPGME_UNEXPECTED_ERROR"}) << call;
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(names, nullptr);
        if (close) {
            tamsel::testing::release_everything(bench());  // the refused close left it open
        }
        EXPECT_TRUE(bench().audit().clean()) << call << bench().audit().describe();
    }
    // The second node's info fails after the first was skipped.
    m_messages.clear();
    bench().clear_faults();
    bench().inject_fault("sld_hub_get_node_info", 2, SLD_ERR_SERVER_BASE + 5);
    EXPECT_EQ(jic(), PGM_JIC_NONE);
    EXPECT_EQ(ids(), std::vector<std::string>{"EPGME_UNEXPECTED_ERROR"});
    bench().clear_faults();
}

}  // namespace
