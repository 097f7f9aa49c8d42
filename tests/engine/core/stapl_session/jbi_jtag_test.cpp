// The STAPL player's JTAG sequencing: TAP walks and padding queued bit by bit, and padded scans
// through a three-device bench chain.
#include <climits>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "pgme_jbi.h"
#include "sim/bench.h"
#include "support/bench_fixture.h"
#include "support/message_recorder.h"

namespace {

using tamsel::testing::BenchTest;
using tamsel::testing::MESSAGE_RECORDER;

// Bits are packed lowest first: bit 10 is bit 2 of byte 1, since 10 / 8 = 1 and 10 % 8 = 2. The
// index is not checked, so callers stay below the pending count.
bool bit(const std::vector<uint8_t>& bits, int i) {
    return (bits[i / 8] >> (i % 8)) & 1;
}

// Queued TMS (or TDI) bits from position `from` to the end of what is pending.
std::vector<int> queued(const std::vector<uint8_t>& bits, int from, int to) {
    // The range is half open: `to` is one past the last bit copied, and equal bounds give an empty
    // vector.
    std::vector<int> out;
    for (int i = from; i < to; ++i) {
        out.push_back(bit(bits, i));
    }
    return out;
}

// A player whose TAP model sits in `state`, with nothing pending.
struct PlayerAt {
    // The walk into `state` stays queued in the player. `start` records where it ends, so tms()
    // and tdi() show only what a test queues afterwards, and pending counts are compared relative
    // to it.
    explicit PlayerAt(uint32_t state) : player(nullptr) {
        player.goto_state(state, 0);
        start = player.get_pending_bits();
    }
    std::vector<int> tms() const {
        return queued(player.get_tms_buffer(), start, player.get_pending_bits());
    }
    std::vector<int> tdi() const {
        return queued(player.get_tdi_buffer(), start, player.get_pending_bits());
    }
    PGME_JBI_PLAYER player;
    int start = 0;
};

// Tries all 256 pairs of the 16 TAP states and replays the queued TMS bits through next_state, so
// the walk is checked against the state table and not against a fixed list.
TEST(JbiTapWalk, EveryWalkReachesItsTargetAndExtraClocksOnlyInStableStates) {
    for (uint32_t from = 0; from < 16; ++from) {
        for (uint32_t to = 0; to < 16; ++to) {
            PlayerAt p(from);
            p.player.goto_state(to, 3);
            uint32_t s = from;
            const std::vector<int> tms = p.tms();
            const bool stable =
                to == JBI_RESET || to == JBI_IDLE || to == JBI_DRPAUSE || to == JBI_IRPAUSE;
            // In a stable target the last 3 bits are the extra clocks, so IDLE to IDLE queues 3
            // bits and has a walk of 0. For other targets the extra clocks are dropped and every
            // queued bit belongs to the walk.
            const size_t walk = tms.size() - (stable ? 3 : 0);
            for (size_t i = 0; i < walk; ++i) {
                s = PGME_JBI_PLAYER::next_state(s, tms[i]);
            }
            EXPECT_EQ(s, to) << from << " -> " << to;
            EXPECT_LE(walk, 9u) << from << " -> " << to;
            for (size_t i = walk; i < tms.size(); ++i) {
                // Test-Logic-Reset holds with TMS high, while idle and the two pause states hold
                // with TMS low. The next check confirms that such a clock really leaves the TAP in
                // place.
                EXPECT_EQ(tms[i], to == JBI_RESET ? 1 : 0);
                EXPECT_EQ(PGME_JBI_PLAYER::next_state(s, tms[i]), to);
            }
            // TDI stays high during walks and extra clocks alike.
            for (int d : p.tdi()) {
                EXPECT_EQ(d, 1);
            }
            EXPECT_EQ(p.player.get_current_state(), to);
        }
    }
}

TEST(JbiTapWalk, KnownWalks) {
    struct Case {
        uint32_t from, to, extra;
        std::vector<int> tms;
    };
    // Leaving exit-2 for the shift state takes the long way through update and capture: from
    // DREXIT2, 1,1,0,0 is Update-DR, Select-DR, Capture-DR, Shift-DR. The row asking for 5 extra
    // clocks in DRSHIFT gets none, as each would shift a bit. DRPAUSE to IDLE is a walk of 1,1,0
    // plus two idle clocks.
    const Case cases[] = {
        {JBI_IDLE, JBI_DRSHIFT, 0, {1, 0, 0}},          {JBI_DREXIT2, JBI_DRSHIFT, 0, {1, 1, 0, 0}},
        {JBI_IREXIT2, JBI_IRSHIFT, 0, {1, 1, 1, 0, 0}}, {JBI_IDLE, JBI_IDLE, 5, {0, 0, 0, 0, 0}},
        {JBI_IDLE, JBI_DRSHIFT, 5, {1, 0, 0}},          {JBI_RESET, JBI_RESET, 3, {1, 1, 1}},
        {JBI_DRPAUSE, JBI_IDLE, 2, {1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        PlayerAt p(c.from);
        p.player.goto_state(c.to, c.extra);
        EXPECT_EQ(p.tms(), c.tms) << c.from << " -> " << c.to;
        EXPECT_EQ(p.tdi(), std::vector<int>(c.tms.size(), 1));
    }
}

TEST(JbiSequencing, ReserveGrowsBothBuffersKeepingQueuedBits) {
    PlayerAt p(JBI_IDLE);
    // The player is already idle, so the walk is empty and every requested clock adds one bit.
    // Taking `start` off the count brings the total to exactly 200.
    p.player.goto_state(JBI_IDLE, 200 - p.start);
    ASSERT_EQ(p.player.get_pending_bits(), 200);
    const std::vector<uint8_t> tms_before = p.player.get_tms_buffer();
    EXPECT_EQ(p.player.reserve_bits(7000), 0);
    EXPECT_EQ(p.player.get_capacity(), 8192);  // still fits below the margin
    // 200 pending plus 8000 asked is 8200 bits, more than the 8192 held, so both buffers grow
    // together to 2076 bytes, which is 16608 bits. The 7000 before it needed only 7200.
    EXPECT_EQ(p.player.reserve_bits(8000), 0);
    EXPECT_EQ(p.player.get_tms_buffer().size(), 2076u);
    EXPECT_EQ(p.player.get_tdi_buffer().size(), 2076u);
    EXPECT_EQ(p.player.get_capacity(), 16608);
    EXPECT_EQ(queued(p.player.get_tms_buffer(), 0, 200), queued(tms_before, 0, 200));
}

TEST(JbiSequencing, ScanQueuesPaddingDataAndStopWalk) {
    PlayerAt p(JBI_IDLE);
    p.player.set_dr_stop_state(JBI_IDLE);
    // Null padding data means ones, while the postamble below passes a real zero byte. The two
    // kinds can therefore be told apart in the TDI bits.
    ASSERT_EQ(p.player.set_predr(2, 0, nullptr), 0);
    const uint8_t post = 0x00;
    ASSERT_EQ(p.player.set_postdr(1, 0, &post), 0);
    const uint8_t data[] = {0xA5};
    ASSERT_EQ(p.player.scan_dr(8, data, 0), 0);
    const std::vector<int> tms = p.tms();
    const std::vector<int> tdi = p.tdi();
    // IDLE -> DRSHIFT (1,0,0), 11 shift clocks, DREXIT1 -> DRUPDATE -> IDLE (1,0).
    ASSERT_EQ(tms.size(), 3u + 11u + 2u);
    // TMS rises with the last of the 2 + 8 + 1 bits, because the clock that leaves the shift state
    // still shifts one bit. Raising it after the last bit would shift one too many.
    EXPECT_EQ(std::vector<int>(tms.begin() + 3, tms.begin() + 14),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    // Two preamble ones, then 0xA5 lowest bit first (1,0,1,0,0,1,0,1), then the postamble zero.
    EXPECT_EQ(std::vector<int>(tdi.begin() + 3, tdi.begin() + 14),
              (std::vector<int>{1, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(std::vector<int>(tms.begin() + 14, tms.end()), (std::vector<int>{1, 0}));
    EXPECT_EQ(p.player.get_current_state(), JBI_IDLE);
}

// A stop state equal to the shift state leaves the TAP in the exit-1 state: walking back into
// the shift state would shift one more bit on the way out of it.
TEST(JbiSequencing, StopStateEqualToTheShiftStateStaysInExit1) {
    struct Case {
        bool ir;
        std::vector<int> tms;
        uint32_t state;
    };
    // The DR row is the walk 1,0,0 into the shift state, then two data clocks 0,1, the last of
    // which enters exit-1. The IR row needs one more 1 to pass Select-DR. No stop walk follows in
    // either.
    const Case cases[] = {
        {false, {1, 0, 0, 0, 1}, JBI_DREXIT1},
        {true, {1, 1, 0, 0, 0, 1}, JBI_IREXIT1},
    };
    for (const Case& c : cases) {
        PlayerAt p(JBI_IDLE);
        p.player.set_dr_stop_state(JBI_DRSHIFT);
        p.player.set_ir_stop_state(JBI_IRSHIFT);
        const uint8_t data[] = {0x3};
        ASSERT_EQ(c.ir ? p.player.scan_ir(2, data, 0) : p.player.scan_dr(2, data, 0), 0);
        EXPECT_EQ(p.tms(), c.tms) << c.ir;
        EXPECT_EQ(p.player.get_current_state(), c.state) << c.ir;
    }
}

TEST(JbiSequencing, PaddingCounts) {
    PGME_JBI_PLAYER player(nullptr);
    ASSERT_EQ(player.set_postir(4, 0, nullptr), 0);
    // A negative count is accepted with status 0 but changes nothing, so the 4 set before it
    // stays. A later valid count replaces the old one, even when it is smaller.
    EXPECT_EQ(player.set_postir(-1, 0, nullptr), 0);
    EXPECT_EQ(player.get_ir_postamble_count(), 4);
    EXPECT_EQ(player.set_postir(2, 0, nullptr), 0);
    EXPECT_EQ(player.get_ir_postamble_count(), 2);
    const uint8_t data[] = {0x0C};
    EXPECT_EQ(player.set_predr(3, 1, data), 0);
    EXPECT_EQ(player.get_dr_preamble_count(), 3);
}

// A padding, and the padded scan built from it, are buffers of the player: bounded like the
// arrays of a file, with the same status.
TEST(JbiSequencing, PaddingAndPaddedScansAreBounded) {
    PlayerAt p(JBI_IDLE);
    PGME_JBI_PLAYER& player = p.player;
    player.set_dr_stop_state(JBI_IDLE);
    // The limit counts bytes: 16 bytes hold 128 bits, so a padding of 128 passes and 129 is
    // refused. The refused postamble keeps its former count of 0.
    player.set_buffer_limit(16);
    EXPECT_EQ(player.set_predr(128, 0, nullptr), 0);
    EXPECT_EQ(player.set_postdr(129, 0, nullptr), JBI_OUT_OF_MEMORY);
    EXPECT_EQ(player.get_dr_postamble_count(), 0);
    // Adding 7 to this count to round it up to bytes would overflow a 32-bit int. It must still
    // end in the plain out-of-memory status.
    EXPECT_EQ(player.set_preir(INT32_MAX, 0, nullptr), JBI_OUT_OF_MEMORY);
    const uint8_t data[4] = {};
    EXPECT_EQ(player.scan_dr(1, data, 0), JBI_OUT_OF_MEMORY);  // 129 bits
    // The size is settled before anything is queued: a refused scan leaves not even the walk to
    // the shift state behind.
    EXPECT_EQ(player.get_pending_bits(), p.start);
    ASSERT_EQ(player.set_predr(96, 0, nullptr), 0);
    EXPECT_EQ(player.scan_dr(32, data, 0), 0);  // 128 bits
    // 3 clocks into the shift state, 96 + 32 shifted bits, and 2 clocks from exit-1 to idle.
    EXPECT_EQ(player.get_pending_bits() - p.start, 3 + 128 + 2);
}

// Three devices with IDCODEs; position 0 nearest TDI.
class JbiChainTest : public BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return tamsel::testing::make_bench_with({"VF2A20", "VF5C40", "VF2A20"});
    }
    // The player gets its handle only after the open and the lock succeeded, and reset_tap comes
    // last because it already talks to the server through that handle.
    void SetUp() override {
        BenchTest::SetUp();
        ASSERT_EQ(zep_open_entire_device_chain(chain(), &open_, ZEP_CHAIN_JTAG, "JAM Player"),
                  ZEP_OK);
        ASSERT_EQ(zep_lock(open_, 10000, 0), ZEP_OK);
        player_.set_open_handle(open_);
        ASSERT_EQ(player_.reset_tap(), 0);
    }
    // gtest runs TearDown even after a fatal failure in SetUp, so the handle may still be null
    // here. Unlocking comes before closing.
    void TearDown() override {
        if (open_ != nullptr) {
            zep_unlock(open_);
            zep_close_device(open_);
        }
        BenchTest::TearDown();
    }
    // IR and DR padding that puts every device but `target` into BYPASS.
    void pad_for(unsigned target) {
        // The preamble is shifted first and ends up farthest along, in the devices nearer TDO; the
        // postamble fills those nearer TDI. For target 0 that gives two preamble DR bits and no
        // postamble, as each device in BYPASS has a one-bit data register. Null data makes the IR
        // padding all ones, the BYPASS instruction.
        int ir_pre = 0, ir_post = 0;
        for (unsigned p = 0; p < 3; ++p) {
            (p > target ? ir_pre : ir_post) += p == target ? 0 : cable().device(p).ir_length();
        }
        ASSERT_EQ(player_.set_preir(ir_pre, 0, nullptr), 0);
        ASSERT_EQ(player_.set_postir(ir_post, 0, nullptr), 0);
        ASSERT_EQ(player_.set_predr(2 - target, 0, nullptr), 0);
        ASSERT_EQ(player_.set_postdr(target, 0, nullptr), 0);
    }
    uint32_t read_idcode(unsigned target) {
        pad_for(target);
        const sim::DeviceSpec& spec = cable().device(target).spec();
        const uint32_t opcode = *spec.opcode(3);
        const uint8_t ir[] = {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
        // EXPECT rather than ASSERT, since gtest's fatal checks return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(player_.scan_ir(static_cast<int32_t>(spec.ir_length), ir, 0), 0);
        const uint8_t zeros[4] = {};
        uint8_t out[4] = {};
        EXPECT_EQ(player_.scan_dr_capture(32, zeros, 0, out, 0), 0);
        // The first bit captured is bit 0 of the IDCODE. The top byte is cast first, because
        // shifting it as an int could reach the sign bit.
        return out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
    }

    ZEP_OPEN* open_ = nullptr;
    PGME_JBI_PLAYER player_{nullptr};
};

TEST_F(JbiChainTest, PaddedIdcodeScanOfEachPosition) {
    for (unsigned target = 0; target < 3; ++target) {
        EXPECT_EQ(read_idcode(target), *cable().device(target).spec().idcode) << target;
        // The walk to the stop state waits for the next batch.
        EXPECT_GT(player_.get_pending_bits(), 0);
        // The simulated chain can only be checked for its final state once the queued stop walk
        // has been sent.
        ASSERT_EQ(player_.flush(nullptr), 0);
        EXPECT_EQ(cable().device(target).instruction(), *cable().device(target).spec().opcode(3));
        for (unsigned p = 0; p < 3; ++p) {
            if (p != target) {
                EXPECT_EQ(cable().device(p).instruction(), cable().device(p).spec().bypass());
            }
        }
        EXPECT_EQ(cable().chain().state(), sim::Tap::RunTestIdle);
    }
}

TEST_F(JbiChainTest, CaptureWithPreambleStartsAtTheData) {
    // Position 0 as target behind a 3-bit DR preamble: two BYPASS bits and one extra bit that
    // falls out of the end of the chain.
    pad_for(0);
    const sim::DeviceSpec& spec = cable().device(0).spec();
    const uint32_t opcode = *spec.opcode(3);
    const uint8_t ir[] = {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    ASSERT_EQ(player_.scan_ir(static_cast<int32_t>(spec.ir_length), ir, 0), 0);
    ASSERT_EQ(player_.set_predr(2, 0, nullptr), 0);
    const uint8_t zeros[4] = {};
    // 32 bits stored from bit 4 end at bit 35, so five bytes are needed. The ones in the first
    // byte show whether the low four bits are preserved.
    uint8_t out[5] = {0xFF, 0, 0, 0, 0};
    ASSERT_EQ(player_.scan_dr_capture(32, zeros, 0, out, 4), 0);
    uint64_t got = 0;
    for (int i = 0; i < 5; ++i) {
        got |= uint64_t{out[i]} << (8 * i);
    }
    EXPECT_EQ(got & 0xF, 0xFu);  // bits below out start untouched
    EXPECT_EQ(static_cast<uint32_t>(got >> 4), *spec.idcode);
}

TEST_F(JbiChainTest, ScansWithoutCaptureGoAsOneSequence) {
    bench().log().clear();
    pad_for(1);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(player_.scan_ir(10, data, 0), 0);
        ASSERT_EQ(player_.scan_dr(64, data, 0), 0);
    }
    // Each round shifts 10 + 64 data bits besides padding and walks, so 20 rounds exceed 1400
    // bits, and all of them are still waiting here.
    ASSERT_GT(player_.get_pending_bits(), 20 * 70);
    ASSERT_EQ(player_.flush(nullptr), 0);
    int sequences = 0;
    for (const sim::Event& e : bench().log().events()) {
        sequences += e.kind == sim::EventKind::Sequence;
    }
    EXPECT_EQ(sequences, 1);
    EXPECT_EQ(cable().chain().state(), sim::Tap::RunTestIdle);
}

TEST_F(JbiChainTest, WaitSendsPendingBitsThenDelays) {
    player_.goto_state(JBI_DRPAUSE, 0);
    bench().log().clear();
    // The walk from DRPAUSE to idle joins the bits already queued, so one sequence precedes the
    // delay. Delaying first would spend the time in the wrong state.
    ASSERT_EQ(player_.wait_in_state(250, JBI_IDLE), 0);
    const auto& events = bench().log().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, sim::EventKind::Sequence);
    EXPECT_EQ(events[1].kind, sim::EventKind::Delay);
    EXPECT_EQ(events[1].value, 250u);
    EXPECT_EQ(cable().chain().state(), sim::Tap::RunTestIdle);
}

TEST_F(JbiChainTest, ServerFailuresGiveStatus25AndAreReported) {
    MESSAGE_RECORDER recorder;
    bench().inject_fault("zep_delay", 1, ZEP_ERR_BAD_HANDLE);
    EXPECT_EQ(player_.wait_in_state(10, JBI_IDLE), 25);
    EXPECT_EQ(recorder.posted().size(), 1u);
    // Queues bits so that the flush below has something to send and reaches the injected fault.
    player_.goto_state(JBI_DRSHIFT, 0);
    bench().inject_fault("zep_any_sequence", 1, ZEP_ERR_BAD_HANDLE);
    EXPECT_EQ(player_.flush(nullptr), 25);
    // A failed flush drops its bits, so a later flush does not send them again. The recorder is
    // shared by all three faults, hence the rising message counts.
    EXPECT_EQ(player_.get_pending_bits(), 0);
    EXPECT_EQ(recorder.posted().size(), 2u);
    bench().inject_fault("zep_test_logic_reset", 1, ZEP_ERR_BAD_HANDLE);
    EXPECT_EQ(player_.reset_tap(), 25);
    EXPECT_EQ(recorder.posted().size(), 3u);
}

TEST_F(JbiChainTest, SetNcsDrivesPinEightOtherKeysAreTraced) {
    MESSAGE_RECORDER recorder;
    // The key matches in either letter case, and any nonzero value, such as the 5 below, drives
    // the pin high.
    EXPECT_EQ(player_.export_value("set_ncs", 0), 0);
    EXPECT_EQ(cable().pin_levels & 8, 0u);
    EXPECT_EQ(player_.export_value("SET_NCS", 5), 0);
    EXPECT_EQ(cable().pin_levels & 8, 8u);
    EXPECT_EQ(player_.export_value("USERCODE", 0x1234), 0);
    bench().inject_fault("zep_direct_pin_control", 1, ZEP_ERR_BAD_HANDLE);
    // A failed pin call returns status 25 but posts no message, unlike the delay, sequence and
    // reset failures. The last check covers every export in this test.
    EXPECT_EQ(player_.export_value("SET_NCS", 1), 25);
    EXPECT_TRUE(recorder.posted().empty());
}

TEST_F(JbiChainTest, PrintPostsPrefixedOrPlainText) {
    MESSAGE_RECORDER recorder;
    player_.print("hello");
    // The setting picks both the message id and whether the text gets its prefix.
    player_.set_plain_print(true);
    player_.print("plain");
    EXPECT_EQ(recorder.ids(),
              (std::vector<std::string>{"IPGME_JBI_MESSAGE", "IPGME_JBI_DUMMY_MESSAGE"}));
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"Programming status: hello", "plain"}));
}

}  // namespace
