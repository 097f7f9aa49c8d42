// Soft-processor flash front end: do_ufp drives the soft-processor flash programmer, whose
// simulated flashes show what was erased, programmed, verified and read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pgme_engine.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using tamsel::testing::CHAIN_ELEMENTS;

constexpr const char* CABLE = "SimCable on SIM-1 [SIM-1]";
constexpr uint32_t BASE = 0x08000000;
constexpr uint32_t CSR = 0x09000040;
constexpr uint32_t INSTANCE = 3;
constexpr std::size_t FLASH_SIZE = 64;

std::vector<uint8_t> image_a() {
    return {0x12, 0x34, 0x56, 0x78, 0x00, 0xA5};
}

class UfpTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        KAVEL2_FLASH_STORE::instance().clear();
        char dir[] = "/tmp/ufp_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        ASSERT_TRUE(m_programmer.set_hardware(1));
        // The flash element sits at position 1: device number 2.
        m_elements.add("VF2A20");
        m_element = m_elements.add("VF2A20");
        m_element->set_position(1);
        m_element->set_has_ufp_child(true);
        m_element->set_flag(PGM_FLAG_UFP_INSTANCE_ID, INSTANCE);
        m_element->set_flag(PGM_FLAG_UFP_BASE_ADDRESS, BASE);
        m_element->set_flag(PGM_FLAG_UFP_CSR_BASE_ADDRESS, CSR);
    }
    void TearDown() override {
        KAVEL2_FLASH_STORE::instance().clear();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        ENGINE_BENCH_TEST::TearDown();
    }

    KAVEL2_FLASH& attach_flash() {
        return KAVEL2_FLASH_STORE::instance().attach({CABLE, 2, INSTANCE, BASE}, FLASH_SIZE);
    }
    std::string write_image(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    void add_child(const std::string& file, uint32_t mask, const std::string& display = "CFI_1Gb",
                   unsigned kind = 4) {
        PGM_CHILD child;
        child.kind = kind;
        child.op_mask = mask;
        child.file = file;
        child.display_name = display;
        m_element->add_child(child);
    }
    static std::vector<uint8_t> flash_with(const std::vector<uint8_t>& prefix) {
        std::vector<uint8_t> bytes(FLASH_SIZE, 0xFF);
        std::copy(prefix.begin(), prefix.end(), bytes.begin());
        return bytes;
    }
    KAVEL2_PROGRAMMER_ENGINE& kavel() { return *m_programmer.get_kavelii_programmer(); }

    PGME_PROGRAMMER m_programmer;
    CHAIN_ELEMENTS m_elements;
    PGM_CHAIN_ELEMENT* m_element = nullptr;
    std::string m_dir;
};

TEST_F(UfpTest, ProgramsTheImageAtTheBaseAddressWithTheRequestedArguments) {
    KAVEL2_FLASH& flash = attach_flash();
    const std::string path = write_image("app.flash", image_a());
    add_child(path, PGM_OP_PROGRAM | PGM_OP_VERIFY);

    EXPECT_TRUE(m_programmer.do_ufp(m_element, true));

    EXPECT_EQ(flash.bytes(), flash_with(image_a()));
    ASSERT_EQ(flash.requests().size(), 1u);
    EXPECT_EQ(flash.requests()[0].operations, (std::vector<std::string>{"program", "verify"}));
    EXPECT_EQ(flash.requests()[0].image_file, path);
    EXPECT_EQ(flash.requests()[0].csr_base_address, CSR);
    EXPECT_FALSE(flash.requests()[0].serial_flash);

    const KAVEL2_ARGUMENTS& a = kavel().get_arguments();
    EXPECT_EQ(a.cable, CABLE);
    EXPECT_EQ(a.read_file, "");
    EXPECT_EQ(a.base_address, BASE);
    EXPECT_EQ(a.csr_base_address, CSR);
    EXPECT_EQ(a.reserved_a, (std::array<uint32_t, 4>{}));
    EXPECT_EQ(a.read_length, 0xFFFFFFFFu);
    EXPECT_EQ(a.reserved_b, (std::array<uint32_t, 2>{}));
    EXPECT_EQ(a.device_number, 2u);
    EXPECT_EQ(a.instance_id, INSTANCE);
    EXPECT_EQ(a.reserved_c, 0u);
    std::array<bool, KAVEL2_N_OPTIONS> options{};
    options[KAVEL2_OPT_PROGRAM] = options[KAVEL2_OPT_VERIFY] = options[9] = options[18] = true;
    EXPECT_EQ(a.options, options);
    EXPECT_TRUE(m_messages.posted().empty());
}

// One child, one request: what each operation mask does to a flash that holds image_a or is
// blank.
struct SingleChildCase {
    const char* name;
    uint32_t mask;
    bool flash_holds_image;
    bool expected_ok;
    std::vector<std::string> operations;
    bool flash_holds_image_after;
};

void PrintTo(const SingleChildCase& c, std::ostream* os) {
    *os << c.name << " (mask 0x" << std::hex << c.mask << std::dec << ")";
}

class UfpSingleChildTest : public UfpTest, public ::testing::WithParamInterface<SingleChildCase> {};

TEST_P(UfpSingleChildTest, DoesWhatTheMaskAsks) {
    const SingleChildCase& c = GetParam();
    KAVEL2_FLASH& flash = attach_flash();
    if (c.flash_holds_image)
        flash.bytes() = flash_with(image_a());
    const std::string path = write_image("app.flash", image_a());
    add_child(path, c.mask);

    EXPECT_EQ(m_programmer.do_ufp(m_element, true), c.expected_ok);

    ASSERT_EQ(flash.requests().size(), 1u);
    EXPECT_EQ(flash.requests()[0].operations, c.operations);
    EXPECT_EQ(flash.bytes(), c.flash_holds_image_after ? flash_with(image_a()) : flash_with({}));
    // The outside programmer reports its own failures.
    EXPECT_EQ(m_messages.ids(), c.expected_ok ? std::vector<std::string>{}
                                              : std::vector<std::string>{"EKAVEL2_FLASH_ERROR"});
    // Erase and read work without the image.
    EXPECT_EQ(kavel().get_input_file().empty(), (c.mask & (PGM_OP_ERASE | PGM_OP_EXAMINE)) != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, UfpSingleChildTest,
    ::testing::Values(
        SingleChildCase{"Erase", PGM_OP_ERASE, true, true, {"erase"}, false},
        SingleChildCase{"Program", PGM_OP_PROGRAM, false, true, {"program"}, true},
        SingleChildCase{"VerifyMatch", PGM_OP_VERIFY, true, true, {"verify"}, true},
        SingleChildCase{"VerifyBlankFlash", PGM_OP_VERIFY, false, false, {"verify"}, false},
        SingleChildCase{
            "EraseThenVerifyHasNoImage", PGM_OP_ERASE | PGM_OP_VERIFY, true, false, {}, true},
        SingleChildCase{"BlankCheckIsNotAsked", PGM_OP_BLANK_CHECK, true, true, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UfpTest, ReadBackGoesToATmpDirectoryNextToTheChildFile) {
    KAVEL2_FLASH& flash = attach_flash();
    flash.bytes() = flash_with(image_a());
    fs::create_directory(m_dir + "/images");
    add_child(m_dir + "/images/app.flash", PGM_OP_EXAMINE);  // need not exist for a read
    const std::string read_back = m_dir + "/images/tmp/untitled.flash";
    ASSERT_FALSE(fs::exists(m_dir + "/images/tmp"));

    EXPECT_TRUE(m_programmer.do_ufp(m_element, true));

    EXPECT_EQ(kavel().get_arguments().read_file, read_back);
    ASSERT_EQ(flash.requests().size(), 1u);
    EXPECT_EQ(flash.requests()[0].operations, std::vector<std::string>{"read"});
    std::ifstream in(read_back, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, flash_with(image_a()));
}

// Request flags carry over to later children of the element (they share one flash): a
// verify-only child after an erase child is run with erase requested, and the serial-flash
// flag of a "VDNS"/"VDNQ" child stays set too.
TEST_F(UfpTest, RequestsCarryOverToLaterChildren) {
    KAVEL2_FLASH& flash = attach_flash();
    flash.bytes() = flash_with(image_a());
    add_child(write_image("a.flash", image_a()), PGM_OP_ERASE, "VDNQ_512Mb");
    add_child(write_image("b.flash", image_a()), PGM_OP_VERIFY, "CFI_1Gb");

    EXPECT_FALSE(m_programmer.do_ufp(m_element, true));

    ASSERT_EQ(flash.requests().size(), 2u);
    EXPECT_EQ(flash.requests()[0].operations, std::vector<std::string>{"erase"});
    EXPECT_TRUE(flash.requests()[0].serial_flash);
    // Erase is carried over, so the verify child gets no image: its request fails untouched.
    const KAVEL2_ARGUMENTS& a = kavel().get_arguments();
    EXPECT_TRUE(a.options[KAVEL2_OPT_ERASE]);
    EXPECT_TRUE(a.options[KAVEL2_OPT_VERIFY]);
    EXPECT_FALSE(a.options[KAVEL2_OPT_PROGRAM]);
    EXPECT_TRUE(a.options[KAVEL2_OPT_SERIAL_FLASH]);
    EXPECT_EQ(flash.requests()[1].result, KAVEL2_ERR_NO_FILE);
    EXPECT_EQ(flash.bytes(), flash_with({}));
}

TEST_F(UfpTest, SkipsChildrenWithoutMaskAndOtherBlockKinds) {
    KAVEL2_FLASH& flash = attach_flash();
    const std::string path = write_image("app.flash", image_a());
    add_child(path, 0);
    add_child(path, PGM_OP_ERASE, "CFI_1Gb", 2);
    add_child(path, PGM_OP_PROGRAM);

    EXPECT_TRUE(m_programmer.do_ufp(m_element, true));

    ASSERT_EQ(flash.requests().size(), 1u);
    EXPECT_EQ(flash.requests()[0].operations, std::vector<std::string>{"program"});
    EXPECT_EQ(kavel().get_n_init(), 2u);  // the mask-0 child is initialised, then skipped
    EXPECT_EQ(kavel().get_n_execute(), 1u);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(UfpTest, AFailedExecuteStopsLaterChildrenAndFailsTheRun) {
    KAVEL2_FLASH& flash = attach_flash();
    flash.inject_failure(1, KAVEL2_ERR_DEVICE);
    const std::string path = write_image("app.flash", image_a());
    add_child(path, PGM_OP_PROGRAM);
    add_child(path, PGM_OP_PROGRAM);

    const std::string trace = m_dir + "/trace.txt";
    setenv("MURLA_DEBUG_FILE", trace.c_str(), 1);
    msg_set_debug_level(2);
    const bool ok = m_programmer.do_ufp(m_element, true);
    msg_set_debug_level(-1);
    unsetenv("MURLA_DEBUG_FILE");

    EXPECT_FALSE(ok);
    EXPECT_EQ(kavel().get_n_init(), 2u);     // the second child is still prepared ...
    EXPECT_EQ(kavel().get_n_execute(), 1u);  // ... but not run
    ASSERT_EQ(flash.requests().size(), 1u);
    EXPECT_EQ(flash.requests()[0].result, KAVEL2_ERR_DEVICE);
    EXPECT_EQ(flash.bytes(), flash_with({}));
    EXPECT_EQ(m_messages.ids(), std::vector<std::string>{"EKAVEL2_FLASH_ERROR"});
    const std::string text = read_text(trace);
    EXPECT_NE(text.find("Performing Kavel II Flash Programming..."), std::string::npos) << text;
    EXPECT_NE(text.find("KavelII Flash Programmer Return Code = 8"), std::string::npos) << text;
}

TEST_F(UfpTest, NotOkRunsNothingButStillPreparesEachChild) {
    KAVEL2_FLASH& flash = attach_flash();
    const std::string path = write_image("app.flash", image_a());
    add_child(path, PGM_OP_PROGRAM);
    add_child(path, PGM_OP_PROGRAM);

    EXPECT_FALSE(m_programmer.do_ufp(m_element, false));

    EXPECT_EQ(kavel().get_n_init(), 2u);
    EXPECT_EQ(kavel().get_n_execute(), 0u);
    EXPECT_EQ(kavel().get_input_file(), path);
    EXPECT_FALSE(kavel().has_arguments());
    EXPECT_TRUE(flash.requests().empty());
}

// Failures before the flash is touched: each fails the run with the programmer's message.
TEST_F(UfpTest, MissingFileOrFlashFailsCleanly) {
    struct Case {
        const char* name;
        bool attach;
        bool file_exists;
        int code;
    };
    for (const Case& c : {Case{"missing file", true, false, KAVEL2_ERR_NO_FILE},
                          Case{"no flash at the target", false, true, KAVEL2_ERR_UNAVAILABLE}}) {
        SCOPED_TRACE(c.name);
        KAVEL2_FLASH_STORE::instance().clear();
        m_element->children().clear();
        m_messages.clear();
        KAVEL2_FLASH* flash = c.attach ? &attach_flash() : nullptr;
        add_child(c.file_exists ? write_image("app.flash", image_a()) : m_dir + "/absent.flash",
                  PGM_OP_PROGRAM);

        EXPECT_FALSE(m_programmer.do_ufp(m_element, true));

        EXPECT_EQ(m_messages.ids(), std::vector<std::string>{"EKAVEL2_FLASH_ERROR"});
        EXPECT_FALSE(kavel().last_error().empty());
        if (flash) {
            ASSERT_EQ(flash->requests().size(), 1u);
            EXPECT_EQ(flash->requests()[0].result, c.code);
            EXPECT_EQ(flash->bytes(), flash_with({}));
        }
    }
}

// The programmer's own checks of what it is given.
TEST(Kavel2Programmer, RefusesBadInput) {
    KAVEL2_FLASH_STORE::instance().clear();
    tamsel::testing::MESSAGE_RECORDER messages;
    KAVEL2_PROGRAMMER_ENGINE kavel;
    const std::array<bool, KAVEL2_N_OPTIONS> program = [] {
        std::array<bool, KAVEL2_N_OPTIONS> o{};
        o[KAVEL2_OPT_PROGRAM] = true;
        return o;
    }();
    auto parse = [&](const std::string& cable, uint32_t device) {
        return kavel.arguments_parser(cable, "", nullptr, BASE, CSR, 0, 0, 0, 0, 0xFFFFFFFF, 0, 0,
                                      device, INSTANCE, 0, program);
    };
    kavel.common_init();
    EXPECT_EQ(parse("", 2), KAVEL2_ERR_BAD_ARGUMENTS);
    EXPECT_FALSE(kavel.has_arguments());
    EXPECT_EQ(parse(CABLE, 0), KAVEL2_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(kavel.execute(), KAVEL2_ERR_NO_ARGUMENTS);

    char dir[] = "/tmp/ufp_kavel_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string empty = std::string(dir) + "/empty.flash";
    std::ofstream(empty).close();
    EXPECT_EQ(kavel.process_file_input(empty), KAVEL2_ERR_NO_FILE);
    EXPECT_TRUE(kavel.get_input_file().empty());

    // An image larger than the flash is refused before anything is written.
    const std::string big = std::string(dir) + "/big.flash";
    std::ofstream(big, std::ios::binary) << std::string(FLASH_SIZE + 1, '\0');
    KAVEL2_FLASH& flash =
        KAVEL2_FLASH_STORE::instance().attach({CABLE, 2, INSTANCE, BASE}, FLASH_SIZE);
    EXPECT_EQ(kavel.process_file_input(big), KAVEL2_OK);
    EXPECT_EQ(parse(CABLE, 2), KAVEL2_OK);
    EXPECT_EQ(kavel.execute(), KAVEL2_ERR_TOO_LARGE);
    EXPECT_EQ(flash.bytes(), std::vector<uint8_t>(FLASH_SIZE, 0xFF));
    EXPECT_EQ(messages.ids(), std::vector<std::string>(2, "EKAVEL2_FLASH_ERROR"));

    fs::remove_all(dir);
    KAVEL2_FLASH_STORE::instance().clear();
}

}  // namespace
