// End to end on the built-in bench: find the cable, read the chain, read an IDCODE.
#include <vector>

#include "support/bench_fixture.h"

namespace {

using Smoke = tamsel::testing::BenchTest;

TEST_F(Smoke, DefaultBenchReadsItsChainAndAnIdcode) {
    ZEP_HARDWARE hw{};
    ASSERT_EQ(zep_find_hardware(1, &hw, 1000), ZEP_OK);
    ASSERT_EQ(zep_lock_chain(hw.chain, 10000), ZEP_OK);
    unsigned n = 0;
    // Without a record buffer the call only reports the count, here 3, so that the vector can be
    // sized for the second call.
    ASSERT_EQ(zep_read_device_chain(hw.chain, &n, nullptr, true), ZEP_ERR_NEED_RECORDS);
    ASSERT_EQ(n, 3u);
    std::vector<ZEP_DEVICE> recs(n);
    ASSERT_EQ(zep_read_device_chain(hw.chain, &n, recs.data(), true), ZEP_OK);
    // The mask drops the top four bits, the version field of an IDCODE.
    EXPECT_EQ(recs[0].idcode & 0x0FFFFFFF, 0x02A110DDu);
    EXPECT_EQ(recs[1].idcode & 0x0FFFFFFF, 0x02B220DDu);
    EXPECT_EQ(recs[2].idcode, 0u);
    ZEP_DEVICE noid{0, 0, 8, 0, "NOID8"};
    // The third device has no IDCODE to tell its IR length, and until that is defined no IR scan
    // can be placed on this chain.
    ASSERT_EQ(zep_define_device(hw.chain, 2, &noid), ZEP_OK);
    ZEP_OPEN* h = nullptr;
    ZEP_CLAIM claim{ZEP_CLAIM_INSTRUCTION, 0x006};
    ASSERT_EQ(zep_open_device(hw.chain, 1, &h, &claim, 1, "Velmora Programmer"), ZEP_OK);
    // The chain lock has to go first, because a held chain lock makes zep_lock fail.
    ASSERT_EQ(zep_unlock_chain(hw.chain), ZEP_OK);
    ASSERT_EQ(zep_lock(h, 10000, 1), ZEP_OK);
    unsigned char id[4] = {};
    ASSERT_EQ(zep_access_ir(h, 0x006u), ZEP_OK);
    ASSERT_EQ(zep_access_dr(h, 32, 0x10, 0, 0, nullptr, 0, 32, id), ZEP_OK);
    ASSERT_EQ(zep_flush(h), ZEP_OK);
    EXPECT_EQ(id[0] | id[1] << 8 | id[2] << 16 | (id[3] & 0x0F) << 24, 0x02B220DD);
    EXPECT_EQ(zep_unlock(h), ZEP_OK);
    EXPECT_EQ(zep_close_device(h), ZEP_OK);
    EXPECT_GT(bench().stats().tck_cycles, 0u);
}

}  // namespace
