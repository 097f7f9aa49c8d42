// The zep_ calls over the bench: scans against a bit-by-bit TAP reference, chunked shifts,
// repeat scans, claims, locks, the chain-read protocol, faults, the audit, parameters.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest-spi.h>

#include "support/bench_fixture.h"
#include "support/param_names.h"

namespace {

using tamsel::testing::BenchTest;

// Only a device with an IDCODE gets instruction 0x006, which the tests load to read it. The mask
// leaves out the top four bits, the version field.
sim::DeviceSpec spec(const std::string& name, unsigned irl, std::optional<std::uint32_t> id) {
    sim::DeviceSpec s;
    s.name = name;
    s.ir_length = irl;
    s.idcode = id;
    s.idcode_mask = 0x0FFFFFFF;
    if (id) {
        s.instructions[3] = 0x006;
    }
    return s;
}
const sim::DeviceSpec kA = spec("A10", 10, 0x02A110DD);
const sim::DeviceSpec kB = spec("B10", 10, 0x02B220DD);
// Without an IDCODE the chain read reports IR length 0 for this device, so open_dev has to define
// it before an IR scan can work.
const sim::DeviceSpec kN = spec("N8", 8, std::nullopt);

// The order of devs is the chain order: the first entry becomes position 0, and the last sits
// nearest TDO, so its bits come out first.
std::shared_ptr<sim::Bench> bench_of(const std::vector<sim::DeviceSpec>& devs,
                                     sim::CableConfig cfg = {}) {
    auto b = std::make_shared<sim::Bench>();
    sim::Cable& c = b->add_cable(cfg);
    for (const auto& d : devs) {
        c.add_device(sim::make_device("generic", d));
    }
    return b;
}

// Reads the chain, defines devices without IDCODE, opens `pos` with no claim restriction.
ZEP_OPEN* open_dev(ZEP_CHAIN* ch, const std::vector<sim::DeviceSpec>& devs, unsigned pos,
                   const char* app = "Velmora Programmer", bool lock = true) {
    unsigned n = 0;
    // With no record buffer, NEED_RECORDS is the expected answer. The call is still needed for its
    // scan, since nothing can be opened on an unread chain.
    EXPECT_EQ(zep_read_device_chain(ch, &n, nullptr, true), ZEP_ERR_NEED_RECORDS);
    for (unsigned p = 0; p < devs.size(); ++p) {
        if (!devs[p].idcode) {
            ZEP_DEVICE d{0, 0, static_cast<std::uint8_t>(devs[p].ir_length), 0, "x"};
            const ZEP_ERROR e = zep_define_device(ch, p, &d);
            // A second open_dev on the same bench finds the device already defined and gets
            // CHAIN_IN_USE. Either way its IR length is known afterwards.
            EXPECT_TRUE(e == ZEP_OK || e == ZEP_ERR_CHAIN_IN_USE) << e;
        }
    }
    // GoogleTest's ASSERT macros can't be used in a function that returns a value, so a failed
    // open is recorded and h comes back null. Callers have to test it.
    ZEP_OPEN* h = nullptr;
    EXPECT_EQ(zep_open_device(ch, pos, &h, nullptr, 0, app), ZEP_OK) << zep_get_error_info();
    if (lock && h) {
        EXPECT_EQ(zep_lock(h, 10000, 1), ZEP_OK) << zep_get_error_info();
    }
    return h;
}

// Bit-by-bit reference: the same devices driven one TCK at a time.
struct Reference {
    sim::Chain chain;
    // Leaves the TAPs in Run-Test/Idle, the state that shift() starts from and returns to, so that
    // calls can follow each other.
    explicit Reference(const std::vector<sim::DeviceSpec>& devs) {
        for (const auto& d : devs) {
            chain.add(sim::make_device("generic", d));
        }
        chain.go_to(sim::Tap::RunTestIdle);
    }
    // Makes one complete scan and returns one TDO bit for each TDI bit. tdi[0] goes in first and
    // so ends up nearest TDO. It needs at least one bit: with none, the closing clocks would end
    // in a pause state instead of Run-Test/Idle.
    std::vector<bool> shift(bool ir, const std::vector<bool>& tdi) {
        // From Run-Test/Idle, TMS 1,1,0,0 passes Select-DR, Select-IR and Capture-IR to reach
        // Shift-IR; 1,0,0 passes Select-DR and Capture-DR to reach Shift-DR.
        for (bool t : ir ? std::vector<bool>{1, 1, 0, 0} : std::vector<bool>{1, 0, 0}) {
            chain.clock(t, false);
        }
        std::vector<bool> tdo;
        for (std::size_t i = 0; i < tdi.size(); ++i) {
            // TMS goes high together with the last bit, which is still shifted while the TAP moves
            // to Exit1. For three bits that is i = 2.
            tdo.push_back(chain.clock(i + 1 == tdi.size(), tdi[i]));
        }
        // Exit1 to Update, where the shifted value takes effect, then back to Run-Test/Idle.
        chain.clock(true, false);
        chain.clock(false, false);
        return tdo;
    }
};

// One scan to compare: target is an index into devs, and dr_bits counts the target's data only,
// without the BYPASS bits of the other devices.
struct ScanCase {
    std::vector<sim::DeviceSpec> devs;
    unsigned target;
    unsigned instruction;
    unsigned dr_bits;
};

// Pads to three digits, so 0x6 gives 006. A larger value is printed in full.
std::string hex3(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "%03X", v);
    return text;
}

// Chain, target device, its instruction (hex) and the DR length: "A10_B10_dev1_ir006_dr40".
std::string scan_case_name(const ScanCase& c) {
    // GoogleTest refuses two cases with the same name, so cases must differ in chain, target,
    // instruction or length.
    std::string out;
    for (const auto& d : c.devs) {
        out += d.name + "_";
    }
    return out + "dev" + std::to_string(c.target) + "_ir" + hex3(c.instruction) + "_dr" +
           std::to_string(c.dr_bits);
}

// GoogleTest finds this function through the namespace of ScanCase when it prints a parameter.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << "chain";
    for (const auto& d : c.devs) {
        *os << ' ' << d.name;
    }
    *os << ", device " << c.target << ", IR " << hex3(c.instruction) << "h, " << c.dr_bits
        << " DR bits";
}

// BenchTest already brings GoogleTest's Test base, so the parameter comes from WithParamInterface;
// TestWithParam would add a second one.
class ScanTest : public BenchTest, public ::testing::WithParamInterface<ScanCase> {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override { return bench_of(GetParam().devs); }
};

// Makes the same IR load and two DR scans through the zep_ calls and through Reference, then
// compares the captured bits. Both chains have to be built from the same specs in the same order.
TEST_P(ScanTest, MatchesBitByBitReference) {
    const ScanCase& tc = GetParam();
    ZEP_OPEN* h = open_dev(chain(), tc.devs, tc.target);
    ASSERT_NE(h, nullptr);
    Reference ref(tc.devs);
    // The reference's IR stream: the target's instruction, BYPASS elsewhere, TDO end first.
    std::vector<bool> ir;
    for (std::size_t p = tc.devs.size(); p-- > 0;) {
        const std::uint32_t v = p == tc.target ? tc.instruction : tc.devs[p].bypass();
        for (unsigned i = 0; i < tc.devs[p].ir_length; ++i) {
            ir.push_back((v >> i) & 1);
        }
    }
    std::vector<bool> ir_tdo = ref.shift(true, ir);
    unsigned cap = 0;
    ASSERT_EQ(zep_access_ir(h, tc.instruction, &cap, 0), ZEP_OK) << zep_get_error_info();
    // The target's capture follows that of the devices nearer TDO. In A10, B10, N8 the offset is 8
    // for target 1, 8 + 10 = 18 for target 0, and 0 for target 2, where the loop doesn't run.
    std::size_t ir_off = 0;
    for (std::size_t p = tc.devs.size() - 1; p > tc.target; --p) {
        ir_off += tc.devs[p].ir_length;
    }
    unsigned ref_cap = 0;
    for (unsigned i = 0; i < tc.devs[tc.target].ir_length; ++i) {
        ref_cap |= unsigned{ir_tdo[ir_off + i]} << i;
    }
    EXPECT_EQ(cap, ref_cap);
    // The JTAG standard fixes the two lowest Capture-IR bits at 01, so this also catches an error
    // that both sides share.
    EXPECT_EQ(cap & 3u, 1u);

    // The seed comes from the case, 40 * 7 + 1 = 281 for 40 bits and target 1, so a failing run
    // can be repeated with the same data.
    std::mt19937 rng(tc.dr_bits * 7 + tc.target);
    // Each device between the target and TDO holds BYPASS and adds one bit ahead of the target's
    // data.
    const std::size_t after = tc.devs.size() - 1 - tc.target;
    // The second round starts from the state the first one left, so a scan that ended in the wrong
    // place would show there.
    for (int round = 0; round < 2; ++round) {
        // Rounded up to whole bytes: 100 bits need 13 bytes, 3 bits need 1.
        std::vector<unsigned char> data((tc.dr_bits + 7) / 8), got(data.size());
        for (auto& d : data) {
            d = static_cast<unsigned char>(rng());
        }
        std::vector<bool> tdi(after, false);
        for (unsigned i = 0; i < tc.dr_bits; ++i) {
            tdi.push_back((data[i / 8] >> (i % 8)) & 1);
        }
        // Adds one bit for each device on the TDI side. With target 1 of three devices and 100
        // data bits, the reference shifts 1 + 100 + 1 = 102 bits.
        tdi.resize(tdi.size() + tc.target, false);
        const std::vector<bool> tdo = ref.shift(false, tdi);
        ASSERT_EQ(
            zep_access_dr(h, tc.dr_bits, 0, 0, tc.dr_bits, data.data(), 0, tc.dr_bits, got.data()),
            ZEP_OK)
            << zep_get_error_info();
        for (unsigned i = 0; i < tc.dr_bits; ++i) {
            // The reference returns the BYPASS bits too, so they are skipped here; zep_access_dr
            // has to leave them out of got by itself.
            ASSERT_EQ(((got[i / 8] >> (i % 8)) & 1) != 0, tdo[after + i])
                << "round " << round << " bit " << i;
        }
    }
    close(h);
}

// The target sits at either end and in the middle. Lengths of 3, 5, 7 and 100 bits end inside a
// byte, and 40, 64 and 100 run past the 32 bits of an IDCODE.
INSTANTIATE_TEST_SUITE_P(
    Chains, ScanTest,
    ::testing::Values(ScanCase{{kA}, 0, 0x006, 32}, ScanCase{{kA, kB}, 1, 0x006, 40},
                      ScanCase{{kA, kB}, 0, 0x3FF, 3}, ScanCase{{kA, kB, kN}, 0, 0x006, 32},
                      ScanCase{{kA, kB, kN}, 1, 0x006, 100},
                      ScanCase{{kA, kB, kN}, 1, 0x2AA, 7},  // unknown: BYPASS
                      ScanCase{{kA, kB, kN}, 2, 0xFF, 5}, ScanCase{{kA, kN, kB}, 1, 0x01, 64}),
    [](const ::testing::TestParamInfo<ScanCase>& info) {
        return tamsel::testing::test_name(scan_case_name(info.param));
    });

// The default bench's chain: VF2A20, VF5C40, NOID8 (IR 10, 10, 8).
const std::vector<sim::DeviceSpec> kDemo = {kA, kB, kN};

class Vesk : public BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override { return bench_of(kDemo); }
    // Pass lock = false to open a handle while another one holds its lock: the open is allowed
    // then, the lock is not.
    ZEP_OPEN* open(unsigned pos, const char* app = "Velmora Programmer", bool lock = true) {
        return open_dev(chain(), kDemo, pos, app, lock);
    }
};

TEST_F(Vesk, ChunkedPiecesJoinIntoOneShift) {
    // Same data once in one scan and once in three pieces: same capture, same TCK count.
    const unsigned n = 96;
    std::vector<unsigned char> data(n / 8);
    for (unsigned i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(0x5A ^ (i * 37));
    }
    ZEP_OPEN* h = open(1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zep_access_ir(h, 0x006u), ZEP_OK);
    std::vector<unsigned char> whole(n / 8), pieces(n / 8);
    ASSERT_EQ(zep_access_dr(h, n, 0, 0, n, data.data(), 0, n, whole.data()), ZEP_OK);
    // The second scan runs between two readings of the counter, so their difference is the cost of
    // one 96-bit scan alone.
    const auto cycles_one = cable().stats().tck_cycles;
    ASSERT_EQ(zep_access_dr(h, n, 0, 0, n, data.data(), 0, n, pieces.data()), ZEP_OK);
    const auto cycles_two = cable().stats().tck_cycles;
    ZEP_OPEN* hs[] = {h};
    const unsigned flags[] = {ZEP_DR_FIRST, ZEP_DR_MIDDLE, ZEP_DR_LAST};
    const auto before = cable().stats().tck_cycles;
    for (unsigned k = 0; k < 3; ++k) {
        // Piece k covers 32 bits, bytes 4k to 4k + 3 of both buffers. The call takes arrays with
        // one entry per handle, so for a single handle the address of a plain variable will do.
        const unsigned len = 32, zero = 0;
        const unsigned char* w = data.data() + k * 4;
        unsigned char* r = pieces.data() + k * 4;
        ASSERT_EQ(zep_access_dr_multiple(1, flags[k], hs, &len, &zero, &len, &w, &zero, &len, &r),
                  ZEP_OK)
            << zep_get_error_info();
    }
    // Equal cost shows that the pieces formed one shift. Three separate scans would each add their
    // own TAP moves and two BYPASS bits.
    EXPECT_EQ(cable().stats().tck_cycles - before, cycles_two - cycles_one);
    // Second pass captures what the first left: the same for the joined shift.
    ASSERT_EQ(zep_access_dr(h, n, 0, 0, n, data.data(), 0, n, whole.data()), ZEP_OK);
    EXPECT_EQ(whole, pieces);
    // A middle piece without a first is refused; a scan inside an open shift too.
    const unsigned len = 32;
    // The FIRST call below succeeds with the same null arrays, so this refusal comes from the
    // order of the pieces and not from the arguments.
    EXPECT_EQ(zep_access_dr_multiple(1, ZEP_DR_MIDDLE, hs, &len, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
              ZEP_ERR_SEQUENCE);
    ASSERT_EQ(zep_access_dr_multiple(1, ZEP_DR_FIRST, hs, &len, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
              ZEP_OK);
    EXPECT_EQ(zep_access_ir(h, 0x006u), ZEP_ERR_SEQUENCE);
    // Ends the shift opened above; while it is open, other scans on the handle are refused.
    ASSERT_EQ(zep_access_dr_multiple(1, ZEP_DR_LAST, hs, &len, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
              ZEP_OK);
    close(h);
}

TEST_F(Vesk, RepeatScanMeetsOrMissesItsPattern) {
    ZEP_OPEN* h = open(0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zep_access_ir(h, 0x006u), ZEP_OK);
    // Each scan captures the IDCODE: its two low bits are 01.
    struct {
        unsigned char value;
        unsigned repeat;
        ZEP_ERROR code;
        unsigned scans;
    } cases[] = {{0x01, 30, ZEP_OK, 1},
                 {0x02, 30, ZEP_ERR_NOT_RESPONDING, 30},
                 {0x02, 0, ZEP_ERR_NOT_RESPONDING, 1}};
    // The IDCODE's low byte is 0xDD, and 0xDD & 0x03 = 1. Pattern 0x01 is therefore met by the
    // first scan, which ends the repeats, while 0x02 is never met and uses up all 30. A repeat
    // count of 0 still makes one scan.
    for (const auto& c : cases) {
        const unsigned char mask = 0x03;
        const unsigned char word[4] = {0xDD, 0x10, 0xA1, 0x02};
        const unsigned char* w = word;
        ZEP_OPEN* hs[] = {h};
        const auto before = cable().stats().scans;
        EXPECT_EQ(zep_access_dr_repeat_multiple(1, 15, hs, 32, 0, 32, &w, 0, 2, nullptr, &mask,
                                                &c.value, nullptr, nullptr, c.repeat),
                  c.code);
        EXPECT_EQ(cable().stats().scans - before, c.scans);
    }
    close(h);
}

TEST_F(Vesk, InstructionsOutsideTheClaimsAreRefused) {
    ZEP_CHAIN* ch = chain();
    unsigned n = 0;
    ASSERT_EQ(zep_read_device_chain(ch, &n, nullptr, true), ZEP_ERR_NEED_RECORDS);
    // Until NOID8's IR length is known no IR scan can be placed.
    ZEP_CLAIM claims[] = {{ZEP_CLAIM_INSTRUCTION, 0x006}, {ZEP_CLAIM_INSTRUCTION, 0x005}};
    ZEP_OPEN* h = nullptr;
    ASSERT_EQ(zep_open_device(ch, 0, &h, claims, 2, "Velmora Programmer"), ZEP_OK);
    ASSERT_EQ(zep_lock(h, 1000, 1), ZEP_OK);
    // 0x006 is claimed, yet it fails: NOID8 lies between the target and TDO, and with its IR
    // length unknown the number of bits to shift past it can't be worked out.
    EXPECT_EQ(zep_access_ir(h, 0x006u), ZEP_ERR_BAD_CHAIN);
    ZEP_DEVICE d{0, 0, 8, 0, "N8"};
    // The definition is accepted while another device's handle is open and locked, and that handle
    // can use it at once.
    ASSERT_EQ(zep_define_device(ch, 2, &d), ZEP_OK);
    EXPECT_EQ(zep_access_ir(h, 0x006u), ZEP_OK);
    EXPECT_EQ(zep_access_ir(h, 0x3FFu), ZEP_OK);  // BYPASS is always allowed
    // 0x002 is in neither claim. The handle opened with claims for 0x006 and 0x005 only.
    EXPECT_EQ(zep_access_ir(h, 0x002u), ZEP_ERR_NOT_CLAIMED);
    ZEP_CLAIM bad{7, 1};
    ZEP_OPEN* h2 = nullptr;
    // A bad claim is refused at the open and not at a later scan, so h2 has nothing to close.
    EXPECT_EQ(zep_open_device(ch, 0, &h2, &bad, 1, "x"), ZEP_ERR_BAD_ARGUMENT);
    close(h);
}

TEST_F(Vesk, LocksExcludeEachOtherAndTimeOutOnTheVirtualClock) {
    ZEP_CHAIN* ch = chain();
    // A foreign lock that ends within the time-out is waited for; one that does not costs
    // exactly the time-out.
    cable().hold_foreign_lock("Other Tool", 5000, true);
    auto t0 = bench().now_ns();
    ASSERT_EQ(zep_lock_chain(ch, 10), ZEP_OK);
    // The hold is given in microseconds and the time-out in milliseconds: 5000 us is 5,000,000 ns,
    // within the 10 ms allowed.
    EXPECT_EQ(bench().now_ns() - t0, 5000000u);
    ASSERT_EQ(zep_unlock_chain(ch), ZEP_OK);
    cable().hold_foreign_lock("Other Tool", UINT64_MAX, true);
    t0 = bench().now_ns();
    EXPECT_EQ(zep_lock_chain(ch, 10000), ZEP_ERR_CHAIN_IN_USE);
    EXPECT_STREQ(zep_get_error_info(), "Other Tool");
    // 10000 ms is 10,000,000,000 ns. Only the virtual clock moves, so the test doesn't really wait
    // ten seconds.
    EXPECT_EQ(bench().now_ns() - t0, 10000000000u);
    // This lock would not end by itself within the test, and open() below needs the cable free to
    // take its own.
    cable().foreign.reset();

    ZEP_OPEN* a = open(0, "App A");
    ASSERT_NE(a, nullptr);
    // A handle lock keeps the chain lock out, and another application's handle lock.
    EXPECT_EQ(zep_lock_chain(ch, 100), ZEP_ERR_CHAIN_IN_USE);
    ZEP_OPEN* b = open(1, "App B", false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(zep_lock(b, 100, 1), ZEP_ERR_DEVICE_IN_USE);
    EXPECT_STREQ(zep_get_error_info(), "App A");
    // The failed lock left b open but unlocked, so a scan is refused for want of a lock rather
    // than because the device is in use.
    EXPECT_EQ(zep_access_ir(b, 0x006u), ZEP_ERR_NOT_LOCKED);
    // Closing a locked handle gives its lock back.
    EXPECT_EQ(zep_close_device(a), ZEP_OK);
    EXPECT_EQ(zep_lock(b, 100, 2), ZEP_OK);
    EXPECT_EQ(zep_lock_chain(ch, 100), ZEP_ERR_CHAIN_IN_USE);
    close(b);
    ASSERT_EQ(zep_lock_chain(ch, 100), ZEP_OK);
    ZEP_OPEN* c = open(2, "App C", false);
    // The exclusion works in this direction too: a held chain lock keeps out handle locks, though
    // not the open just before.
    EXPECT_EQ(zep_lock(c, 100, 1), ZEP_ERR_DEVICE_IN_USE);
    EXPECT_EQ(zep_unlock_chain(ch), ZEP_OK);
    // One unlock is enough to release the chain, so a second one is an error.
    EXPECT_EQ(zep_unlock_chain(ch), ZEP_ERR_NOT_LOCKED);
    EXPECT_EQ(zep_close_device(c), ZEP_OK);
}

TEST_F(Vesk, ChainReadCountThenRecordsAndDefinitions) {
    ZEP_CHAIN* ch = chain();
    unsigned n = 0;
    // The last argument asks for a new scan. With false and no earlier scan there is no result to
    // report.
    EXPECT_EQ(zep_read_device_chain(ch, &n, nullptr, false), ZEP_ERR_OPEN_FAILED);
    EXPECT_EQ(zep_read_device_chain(ch, &n, nullptr, true), ZEP_ERR_NEED_RECORDS);
    ASSERT_EQ(n, 3u);
    std::vector<ZEP_DEVICE> r(3);
    // The count goes in as the room in the buffer and comes back as the number of devices: 2 goes
    // in, 3 comes out, along with NEED_RECORDS.
    unsigned small = 2;
    EXPECT_EQ(zep_read_device_chain(ch, &small, r.data(), false), ZEP_ERR_NEED_RECORDS);
    EXPECT_EQ(small, 3u);
    ASSERT_EQ(zep_read_device_chain(ch, &n, r.data(), false), ZEP_OK);
    EXPECT_EQ(r[0].idcode, 0x02A110DDu);
    EXPECT_EQ(r[0].ir_length, 10);
    EXPECT_STREQ(r[1].name, "B10");
    EXPECT_EQ(r[2].idcode, 0u);
    EXPECT_EQ(r[2].ir_length, 0);
    ZEP_OPEN* h = nullptr;
    // IR length 0 means unknown, and such a device can't be opened until it is defined.
    EXPECT_EQ(zep_open_device(ch, 2, &h, nullptr, 0, "x"), ZEP_ERR_OPEN_FAILED);
    ZEP_DEVICE d{0, 0, 8, 0, "N8"};
    EXPECT_EQ(zep_define_device(ch, 2, &d), ZEP_OK);
    // A device can be defined only once, and one whose IR length is already known from its IDCODE,
    // like position 0, not at all.
    EXPECT_EQ(zep_define_device(ch, 2, &d), ZEP_ERR_CHAIN_IN_USE);
    EXPECT_EQ(zep_define_device(ch, 0, &d), ZEP_ERR_CHAIN_IN_USE);
    // Definitions survive a new scan.
    ASSERT_EQ(zep_read_device_chain(ch, &n, r.data(), true), ZEP_OK);
    EXPECT_EQ(r[2].ir_length, 8);
    EXPECT_STREQ(r[2].name, "N8");
    // A device answering a wrong IDCODE shows it.
    ASSERT_TRUE(cable().device(1).set_fault("idcode", 0x12345679u));
    ASSERT_EQ(zep_read_device_chain(ch, &n, r.data(), true), ZEP_OK);
    // The value ends in 9, so bit 0 is 1, as the standard demands of an IDCODE. A 0 there would be
    // read as a device in BYPASS.
    EXPECT_EQ(r[1].idcode, 0x12345679u);
    // The bench knows no device with this IDCODE, so the IR length is unknown again, although
    // position 1 was recognised before.
    EXPECT_EQ(r[1].ir_length, 0);
}

TEST_F(Vesk, InjectedFaultHitsTheNthCallOnly) {
    ZEP_OPEN* h = open(0);
    ASSERT_NE(h, nullptr);
    // The 2 picks out the second call of this function; the third goes through again, so the fault
    // fires once.
    bench().inject_fault("zep_access_dr", 2, ZEP_ERR_BAD_CHAIN);
    unsigned char buf[4];
    EXPECT_EQ(zep_access_dr(h, 32, 0, 0, 0, nullptr, 0, 32, buf), ZEP_OK);
    EXPECT_EQ(zep_access_dr(h, 32, 0, 0, 0, nullptr, 0, 32, buf), ZEP_ERR_BAD_CHAIN);
    EXPECT_EQ(zep_access_dr(h, 32, 0, 0, 0, nullptr, 0, 32, buf), ZEP_OK);
    close(h);
}

TEST_F(Vesk, AuditCatchesALeakedLock) {
    ZEP_CHAIN* ch = chain();
    ASSERT_EQ(zep_lock_chain(ch, 0), ZEP_OK);
    // EXPECT_NONFATAL_FAILURE runs its statement inside a static function, which can reach neither
    // the fixture nor ordinary local variables. A static pointer is visible there.
    static sim::Bench* leaked;
    leaked = &bench();
    EXPECT_NONFATAL_FAILURE(tamsel::testing::check_audit(*leaked), "1 held lock");
    ASSERT_EQ(zep_unlock_chain(ch), ZEP_OK);
    ZEP_OPEN* h = open(0);
    unsigned r = 0;
    ASSERT_EQ(zep_direct_pin_control(h, 0x8, 0, &r), ZEP_OK);
    EXPECT_EQ(r & 0x8, 0u);
    close(h);
    // Closing the handle gives back its lock but not the pin control, which the audit counts per
    // cable.
    EXPECT_NONFATAL_FAILURE(tamsel::testing::check_audit(*leaked), "1 cable(s) with pin control");
    ASSERT_FALSE(bench().audit().clean());
    // The pin control is still held at this point, so an audit at the end of the test would fail
    // it.
    skip_audit();
}

TEST_F(Vesk, BadArgumentsGiveCodesNotCrashes) {
    ZEP_CHAIN* ch = chain();
    ZEP_OPEN* h = open(0);
    ASSERT_NE(h, nullptr);
    ZEP_OPEN* stale = open(1);
    ASSERT_EQ(zep_close_device(stale), ZEP_OK);
    // No open call returned this address, and it points at no usable memory, so the call has to
    // recognise a bad handle without reading through it.
    auto bogus = reinterpret_cast<ZEP_OPEN*>(0x1234);
    unsigned char buf[8] = {};
    unsigned n = 0;
    // The calls are made while this list is built, from top to bottom, so all results are in
    // before the first comparison. The rows with stale depend on it having been closed above.
    struct {
        const char* what;
        ZEP_ERROR got, want;
    } cases[] = {
        {"find null", zep_find_hardware(1, nullptr, 0), ZEP_ERR_BAD_ARGUMENT},
        {"find unknown",
         [] {
             ZEP_HARDWARE hw;
             return zep_find_hardware(99, &hw, 0);
         }(),
         ZEP_ERR_UNKNOWN_HARDWARE},
        {"bogus chain", zep_lock_chain(reinterpret_cast<ZEP_CHAIN*>(8), 0), ZEP_ERR_BAD_HANDLE},
        {"null count", zep_read_device_chain(ch, nullptr, nullptr, true), ZEP_ERR_BAD_ARGUMENT},
        {"bogus open", zep_access_ir(bogus, 6u), ZEP_ERR_BAD_HANDLE},
        {"closed open", zep_access_ir(stale, 6u), ZEP_ERR_BAD_HANDLE},
        {"closed twice", zep_close_device(stale), ZEP_ERR_BAD_HANDLE},
        {"null handle", zep_flush(nullptr), ZEP_ERR_BAD_HANDLE},
        {"wide IR", zep_access_ir(h, 0x400u), ZEP_ERR_BAD_ARGUMENT},
        {"read past scan", zep_access_dr(h, 8, 0, 0, 0, nullptr, 4, 8, buf), ZEP_ERR_BAD_ARGUMENT},
        {"write null", zep_access_dr(h, 8, 0, 0, 8, nullptr, 0, 8, nullptr), ZEP_OK},
        {"zero length", zep_access_dr(h, 0, 0, 0, 0, nullptr, 0, 0, nullptr), ZEP_ERR_BAD_ARGUMENT},
        {"dr lengths null",
         zep_access_dr_multiple(1, 0, &h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr),
         ZEP_ERR_BAD_ARGUMENT},
        {"same device twice",
         [&] {
             // One scan can load only one instruction into a device, so naming the same handle
             // twice is refused, even with equal instructions.
             ZEP_OPEN* two[] = {h, h};
             unsigned two_ir[] = {6, 6};
             return zep_access_ir_multiple(2, two, two_ir, nullptr);
         }(),
         ZEP_ERR_BAD_ARGUMENT},
        {"no tms", zep_any_sequence(h, 4, nullptr, nullptr, nullptr), ZEP_ERR_BAD_ARGUMENT},
        {"ps on jtag", zep_passive_serial_download(h, buf, 8, &n), ZEP_ERR_WRONG_MODE},
        {"chain type",
         [&] {
             ZEP_OPEN* o;
             return zep_open_entire_device_chain(ch, &o, 9, "x");
         }(),
         ZEP_ERR_BAD_ARGUMENT},
        {"name null", zep_print_hardware_name(ch, nullptr, 10), ZEP_ERR_BAD_ARGUMENT},
    };
    // EXPECT lets the loop go on after a mismatch, and the text in what tells which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    EXPECT_NE(zep_get_error_info(), nullptr);
    close(h);
}

TEST_F(Vesk, ParametersAndTheirRefusals) {
    ZEP_CHAIN* ch = chain();
    cable().refuse_parameter("Set_TCK_Frequency_Control");
    unsigned v = 0;
    ASSERT_EQ(zep_get_parameter(ch, "JtagClock", &v), ZEP_OK);
    EXPECT_EQ(v, 6000000u);
    EXPECT_EQ(zep_set_parameter(ch, "Set_TCK_Frequency_KHz", 1000u), ZEP_OK);
    // There are two kinds of refusal: this parameter is known but the cable turns it down, while
    // MaxShiftLen below is not known at all.
    EXPECT_EQ(zep_set_parameter(ch, "Set_TCK_Frequency_Control", 1u), ZEP_ERR_PARAM_REFUSED);
    EXPECT_EQ(zep_get_parameter(ch, "MaxShiftLen", &v), ZEP_ERR_PARAM_UNKNOWN);
    ASSERT_EQ(zep_set_parameter(ch, "JtagClock", 1000000u), ZEP_OK);
    // 1 MHz: 1000 idle clocks take 1 ms.
    ZEP_OPEN* h = open(0);
    const auto t0 = bench().now_ns();
    ASSERT_EQ(zep_run_test_idle(h, 1000, 3), ZEP_OK);
    // At the 6 MHz read earlier the same 1000 clocks would take about 166,667 ns, so an exact
    // 1,000,000 ns shows that the new clock is in use.
    EXPECT_EQ(bench().now_ns() - t0, 1000000u);
    const unsigned char words[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    ASSERT_EQ(zep_set_parameter(ch, "m", words, 8), ZEP_OK);
    unsigned char back[8] = {};
    unsigned len = 0;
    // For a parameter made of bytes, the last argument is the room in the buffer, and len returns
    // the number of bytes stored.
    ASSERT_EQ(zep_get_parameter(ch, "m", back, &len, 8), ZEP_OK);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(std::memcmp(back, words, 8), 0);
    // The read of JtagClock came earlier but isn't the first entry; the first accepted setting is.
    EXPECT_EQ(cable().parameter_log.front(), "Set_TCK_Frequency_KHz=1000");
    close(h);
}

TEST_F(Vesk, EventLogKeepsSecretsOutAndShowsTheSequence) {
    ZEP_OPEN* h = open(0);
    // Cleared after the open, so that only the calls below count towards the five events.
    bench().log().clear();
    const unsigned char key[4] = {0xA5, 0x5A, 0xC3, 0x3C};
    ASSERT_EQ(zep_access_ir(h, 0x006u), ZEP_OK);
    ASSERT_EQ(zep_access_dr(h, 32, 0, 0, 32, key, 0, 0, nullptr), ZEP_OK);
    ASSERT_EQ(zep_access_dr(h, 32, ZEP_SCAN_SECRET, 0, 32, key, 0, 0, nullptr), ZEP_OK);
    // From here on scans on this handle are secret without carrying the flag, as the next one
    // shows.
    ASSERT_EQ(zep_set_secret(h, true), ZEP_OK);
    ASSERT_EQ(zep_access_dr(h, 32, 0, 0, 32, key, 0, 0, nullptr), ZEP_OK);
    ASSERT_EQ(zep_delay(h, 100), ZEP_OK);
    const auto& ev = bench().log().events();
    // One IR load, three DR scans and one delay; zep_set_secret adds no event of its own.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].kind, sim::EventKind::IrLoad);
    EXPECT_EQ(ev[0].value, 0x006u);
    EXPECT_EQ(ev[1].kind, sim::EventKind::DrScan);
    EXPECT_EQ(ev[1].length, 32u);
    EXPECT_TRUE(ev[1].has_data);
    // The first byte of the key is the least significant: A5 5A C3 3C reads as 0x3CC35AA5.
    EXPECT_EQ(ev[1].data, 0x3CC35AA5u);
    // A secret scan still appears in its place in the log, only without its data.
    EXPECT_FALSE(ev[2].has_data);
    EXPECT_EQ(ev[2].data, 0u);
    EXPECT_FALSE(ev[3].has_data);
    EXPECT_EQ(ev[4].kind, sim::EventKind::Delay);
    EXPECT_EQ(ev[4].value, 100u);
    close(h);
}

TEST_F(Vesk, LongShiftsReportAbsoluteProgress) {
    ZEP_OPEN* h = open(1);
    struct Seen {
        ZEP_OPEN* h;
        std::vector<unsigned> done;
        ZEP_ERROR nested = ZEP_OK;
    } seen{h, {}, ZEP_OK};
    // A lambda without captures converts to the plain function pointer that the call takes, so its
    // state has to travel through ctx.
    auto fn = [](void* ctx, unsigned done) {
        auto* s = static_cast<Seen*>(ctx);
        s->done.push_back(done);
        // The reporting scan is still running: calls from here are refused, not nested.
        s->nested = zep_flush(s->h);
    };
    ASSERT_EQ(zep_register_progress_callback(h, fn, &seen), ZEP_OK);
    // 10,485,760 bits, or 1,310,720 bytes, which is long enough for at least two progress reports.
    const unsigned n = 10u << 20;
    std::vector<unsigned char> data(n / 8, 0xA5);
    ASSERT_EQ(zep_access_dr(h, n, 0, 0, n, data.data(), 0, 0, nullptr), ZEP_OK);
    ASSERT_GE(seen.done.size(), 2u);
    for (std::size_t i = 1; i < seen.done.size(); ++i) {
        // The values are totals since the start of the scan and not increments, so each has to
        // exceed the one before.
        EXPECT_GT(seen.done[i], seen.done[i - 1]);
    }
    EXPECT_EQ(seen.done.back(), n + 2);  // the two BYPASS bits count as shifted
    EXPECT_EQ(seen.nested, ZEP_ERR_SEQUENCE);
    // Unregistered before seen goes out of scope, since a later report would write through a
    // pointer to it.
    ASSERT_EQ(zep_register_progress_callback(h, nullptr, nullptr), ZEP_OK);
    close(h);
}

TEST_F(Vesk, GenericDevicesRefusePassiveSerialAndActiveSerial) {
    ZEP_CHAIN* ch = chain();
    ASSERT_EQ(zep_lock_chain(ch, 1000), ZEP_OK);
    ZEP_OPEN* ps = nullptr;
    ASSERT_EQ(zep_open_entire_device_chain(ch, &ps, ZEP_CHAIN_PASSIVE_SERIAL, "Velmora Programmer"),
              ZEP_OK);
    // The handle lock can't be taken while the chain lock is held, so this order matters.
    ASSERT_EQ(zep_unlock_chain(ch), ZEP_OK);
    ASSERT_EQ(zep_lock(ps, 10000, 1), ZEP_OK);
    const unsigned char bits[16] = {0xFF};
    // Starts at 99 so that the 0 expected below must have been written by the call.
    unsigned sent = 99;
    EXPECT_EQ(zep_passive_serial_download(ps, bits, 128, &sent), ZEP_ERR_NOT_RESPONDING);
    EXPECT_EQ(sent, 0u);
    // The opposite of the "ps on jtag" case: a passive serial handle refuses JTAG scans.
    EXPECT_EQ(zep_access_ir(ps, 6u), ZEP_ERR_WRONG_MODE);
    close(ps);
    ZEP_OPEN* as = nullptr;
    ASSERT_EQ(zep_open_entire_device_chain(ch, &as, ZEP_CHAIN_ACTIVE_SERIAL, "Velmora Programmer"),
              ZEP_OK);
    ASSERT_EQ(zep_lock(as, 10000, 1), ZEP_OK);
    const unsigned char cmd = 0x9F;
    unsigned char id[3];
    EXPECT_EQ(zep_active_serial_command(as, 8, &cmd, 24, id), ZEP_ERR_UNSUPPORTED);
    close(as);
}

TEST_F(Vesk, WholeChainHandleScansRawBits) {
    ZEP_CHAIN* ch = chain();
    ZEP_OPEN* h = nullptr;
    ASSERT_EQ(zep_open_entire_device_chain(ch, &h, ZEP_CHAIN_JTAG, "Velmora Programmer"), ZEP_OK);
    ASSERT_EQ(zep_lock(h, 10000, 1), ZEP_OK);
    // 28 IR bits: NOID8 first (nearest TDO), then B, then A loads IDCODE.
    const std::uint32_t ir = 0xFFu | (0x3FFu << 8) | (0x006u << 18);
    // Split by shifts, lowest byte first, so that the order of the bits doesn't depend on the byte
    // order of the host.
    unsigned char tdi[4] = {static_cast<unsigned char>(ir), static_cast<unsigned char>(ir >> 8),
                            static_cast<unsigned char>(ir >> 16),
                            static_cast<unsigned char>(ir >> 24)};
    unsigned char cap[4] = {};
    ASSERT_EQ(zep_access_ir(h, 28, tdi, cap, 0), ZEP_OK) << zep_get_error_info();
    EXPECT_EQ(cap[0] & 3, 1);  // NOID8's Capture-IR comes out first
    unsigned char dr[5] = {};
    // 34 bits are one BYPASS bit each from NOID8 and B, then A's 32-bit IDCODE. A whole-chain
    // handle returns them all, where a device handle would leave out the BYPASS bits.
    ASSERT_EQ(zep_access_dr(h, 34, 0x10, 0, 0, nullptr, 0, 34, dr), ZEP_OK);
    std::uint64_t v = 0;
    for (int i = 4; i >= 0; --i) {
        // Runs from the last byte to the first, which puts dr[0] lowest. The 34 bits need a 64-bit
        // variable.
        v = v << 8 | dr[i];
    }
    // The shift by 2 drops the BYPASS bits of NOID8 and B.
    EXPECT_EQ((v >> 2) & 0xFFFFFFFFu, 0x02A110DDu);
    close(h);
}

// A register whose Update-DR stores into memory only when its scan carried data, as status
// polls of real devices must not re-trigger a write.
class MemDevice : public sim::Device {
  public:
    // The register is 48 bits wide: capture loads memory into it, update stores it back. Both
    // lambdas hold this, so the object has to stay at one address for as long as it is used.
    explicit MemDevice(sim::DeviceSpec s)
        : Device(std::move(s)),
          reg_(
              48, [this](sim::BitVec& st) { st.set_u64(0, memory, 48); },
              [this](const sim::BitVec& st, bool written) {
                  // A scan without data still passes through Update-DR, and storing then would
                  // overwrite memory with bits that nobody meant to write.
                  if (written) {
                      memory = st.get_u64(0, 48);
                      ++writes;
                  }
              }) {}
    std::string model() const override { return "vesk_test_mem"; }
    std::uint64_t memory = 0;
    unsigned writes = 0;

  protected:
    sim::DataRegister& select_dr(std::uint32_t ir) override {
        // Instruction 0x2 selects the memory register; any other value falls back to BYPASS. The
        // cast gives both branches a common type.
        return ir == 0x2 ? static_cast<sim::DataRegister&>(reg_) : bypass_;
    }

  private:
    sim::ShiftRegisterDR reg_;
};

class Written : public BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = bench_of({kA});
        // The bench owns the device. mem only points into it, so that the test can look at the
        // memory directly, and is valid for as long as the bench lives.
        mem = &dynamic_cast<MemDevice&>(
            b->cable(0).add_device(std::make_unique<MemDevice>(spec("M4", 4, std::nullopt))));
        return b;
    }
    MemDevice* mem = nullptr;
};

TEST_F(Written, OnlyScansWithDataWrite) {
    // The list has to match make_bench: open_dev takes from it that position 1 has no IDCODE and a
    // 4-bit IR, and defines it so.
    ZEP_OPEN* h = open_dev(chain(), {kA, spec("M4", 4, std::nullopt)}, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zep_access_ir(h, 0x2u), ZEP_OK);
    const unsigned char w[6] = {1, 2, 3, 4, 5, 6};
    unsigned char r[6] = {};
    ASSERT_EQ(zep_access_dr(h, 48, 0, 0, 48, w, 0, 0, nullptr), ZEP_OK);
    // w[0] is shifted first and becomes the lowest byte, so the bytes 1 to 6 read backwards in the
    // number.
    EXPECT_EQ(mem->memory, 0x060504030201u);
    ASSERT_EQ(zep_access_dr(h, 48, 0x10, 0, 0, nullptr, 0, 48, r), ZEP_OK);  // a poll
    EXPECT_EQ(mem->writes, 1u);
    // The last byte came back as written, so the poll captured memory up to its top byte and left
    // it unchanged.
    EXPECT_EQ(r[5], 6);
    // Three pieces with data: one write at the end.
    ZEP_OPEN* hs[] = {h};
    const unsigned flags[] = {ZEP_DR_FIRST, ZEP_DR_MIDDLE, ZEP_DR_LAST};
    const unsigned char v[6] = {9, 9, 8, 8, 7, 7};
    for (unsigned k = 0; k < 3; ++k) {
        const unsigned len = 16;
        const unsigned char* p = v + 2 * k;
        ASSERT_EQ(zep_access_dr_multiple(1, flags[k], hs, &len, nullptr, &len, &p, nullptr, nullptr,
                                         nullptr),
                  ZEP_OK);
        // Update-DR comes only with the LAST piece, so the count stays at 1 for k = 0 and 1 and
        // becomes 2 at k = 2.
        EXPECT_EQ(mem->writes, k < 2 ? 1u : 2u);
    }
    // The first piece, 9 9, ends up lowest and the last, 7 7, highest, which shows that the pieces
    // joined in order.
    EXPECT_EQ(mem->memory, 0x070708080909u);
    close(h);
}

}  // namespace
