// Serial NOR flash model: the behaviour the active-serial and loader algorithms rely on.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/device.h"
#include "sim/flash/spi_nor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// All simulated times here are in nanoseconds, so one millisecond is 1'000'000 and 10 * kMs is 10
// ms.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kLater = std::uint64_t{1} << 62;  // a time past every busy period

// The size is left at the parameter default, which the erase and whole-chip tests below expect to
// be 2 MiB.
sim::SpiNorParams basic() {  // 16 Mbit, 32 sectors, BP2..0, silicon ID
    sim::SpiNorParams p;
    p.name = "basic";
    p.jedec_id = {0x20, 0x20, 0x15};
    p.silicon_id = 0x14;
    return p;
}

// bp_mask 0x5C covers bits 2, 3, 4 and 6, so the protection level is not one contiguous field: bit
// 5 between them is the top/bottom bit. At 32 MiB the part is larger than three address bytes can
// reach, which is why four_byte goes with the size.
sim::SpiNorParams micron() {  // 256 Mbit, BP3 in bit 6, TB in bit 5
    sim::SpiNorParams p;
    p.name = "micron";
    p.jedec_id = {0x20, 0xBA, 0x19};
    p.size_bytes = 32u << 20;
    p.subsector_4k = true;
    p.four_byte = true;
    p.flag_status = true;
    p.micron_nvcr = true;
    p.bp_mask = 0x5C;
    p.tb_mask = 0x20;
    p.protection_division = 10;
    return p;
}

// The 10 us program time is longer than the 1 us a Bus transaction takes, so two words sent back
// to back still find the part busy. The AAI test depends on that.
sim::SpiNorParams sst() {  // word programming, powers up protected
    sim::SpiNorParams p;
    p.name = "sst";
    p.jedec_id = {0xBF, 0x25, 0x41};
    p.silicon_id = 0x41;
    p.aai = true;
    p.startup_protected = true;
    p.page_program_ns = 10'000;
    return p;
}

// All five ID bytes are given here, where the other parts give three. The identification test
// reads five to cover both lengths.
sim::SpiNorParams spansion() {
    sim::SpiNorParams p;
    p.name = "spansion";
    p.jedec_id = {0x01, 0x02, 0x19, 0x4D, 0x01};
    p.size_bytes = 32u << 20;
    p.four_byte = true;
    p.bank_register = true;
    p.config_register = true;
    return p;
}

// Drives one flash; every transaction advances time by 1 us.
struct Bus {
    explicit Bus(sim::SpiNorParams p) : f(std::move(p)) {}
    sim::SpiNorFlash f;
    std::uint64_t t = 0;

    // Passes the current time as the start of the transaction and only then moves the clock, so a
    // test that needs the start time of the command it just sent uses t - 1000. Reply bytes come
    // after the whole of out has been clocked. The lines argument is the bus width; a part set to
    // another width ignores the transaction.
    Bytes tx(const Bytes& out, std::size_t in_len = 0, unsigned lines = 1) {
        Bytes in(in_len);
        f.transact(out.data(), out.size(), in.data(), in.size(), t, lines);
        t += 1000;
        return in;
    }
    // A status read is itself a transaction, so calling it moves time on by 1 us.
    std::uint8_t status() { return tx({0x05}, 1)[0]; }
    void wren(unsigned lines = 1) { tx({0x06}, 0, lines); }
    void settle() { t += 10'000 * kMs; }  // past every busy time
    // Puts the address most significant byte first: with n = 3 and a = 0x012345 the shifts are 16,
    // 8 and 0, giving 01 23 45. With n = 3 the bits above bit 23 are dropped. A read that needs a
    // dummy byte passes it as data, since data follows the address directly.
    static Bytes with_address(std::uint8_t op, std::uint32_t a, unsigned n, const Bytes& data) {
        Bytes b{op};
        for (unsigned i = n; i-- > 0;) {
            b.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
        }
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    // Write enable has to be sent again for each program because the command uses up the latch.
    // The wait at the end lets the next command be accepted, as a busy part ignores it. The caller
    // picks n to match the part's current address mode.
    void program(std::uint32_t a, const Bytes& data, unsigned n = 3) {
        wren();
        tx(with_address(0x02, a, n, data));
        settle();
    }
    Bytes read(std::uint32_t a, std::size_t len, unsigned n = 3) {
        return tx(with_address(0x03, a, n, {}), len);
    }
    // Follows the same order as program(): latch, command, wait. It sends a single data byte, so a
    // configuration register is not addressed.
    void write_status(std::uint8_t s) {
        wren();
        tx({0x01, s});
        settle();
    }
};

// Each command runs in three ways on a new part and may take effect only when write enable
// directly precedes it. The predicates look at stored contents or registers rather than at
// replies, so a command that is silently ignored shows up as unchanged state.
TEST(SpiNor, WriteCommandsNeedWriteEnable) {
    struct Case {
        const char* name;
        Bytes command;
        std::function<bool(const sim::SpiNorFlash&)> done;
    };
    // The page program aims at 0x100000, outside the zeroed range, because programming can't raise
    // a zero bit. The NV configuration goes low byte first: EE CF is stored as 0xCFEE. The status
    // predicate asks for the value at kLater so that the busy and latch bits have dropped out of
    // the comparison.
    const std::vector<Case> cases = {
        {"page program",
         {0x02, 0x10, 0x00, 0x00, 0x12},
         [](const auto& f) { return f.memory()[0x100000] == 0x12; }},
        {"sector erase",
         {0xD8, 0x00, 0x00, 0x00},
         [](const auto& f) { return f.memory()[0x100] == 0xFF; }},
        {"4 KB erase",
         {0x20, 0x00, 0x10, 0x00},
         [](const auto& f) { return f.memory()[0x1000] == 0xFF && f.memory()[0] == 0; }},
        {"bulk erase", {0xC7}, [](const auto& f) { return f.memory()[0] == 0xFF; }},
        {"write status", {0x01, 0x1C}, [](const auto& f) { return f.status(kLater) == 0x1C; }},
        {"write NV config",
         {0xB1, 0xEE, 0xCF},
         [](const auto& f) { return f.nv_config() == 0xCFEE; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int mode = 0; mode < 3; ++mode) {  // none, WREN, WREN then WRDI
            Bus b(micron());
            // Zeros the first 8 KiB so that an erase is visible. The 4 KB case needs two
            // subsectors: 0x1000 must turn to 0xFF while address 0 keeps its zero.
            b.f.set_memory(0, Bytes(0x2000, 0x00));
            if (mode >= 1) {
                b.wren();
                EXPECT_TRUE(b.f.write_enabled());
            }
            if (mode == 2) {
                b.tx({0x04});
            }
            b.tx(c.command);
            b.settle();
            EXPECT_EQ(c.done(b.f), mode == 1) << "mode " << mode;
            // Holds in all three modes for different reasons: the latch was not set, was used up
            // by the command, or was cleared by 0x04.
            EXPECT_FALSE(b.f.write_enabled());
        }
    }
}

// Programming behaves as an AND with the stored byte: 0xF0 followed by 0x0F leaves 0x00, and a
// data byte of 0xFF changes nothing.
TEST(SpiNor, ProgrammingClearsBitsAndWrapsInThePage) {
    Bus b(basic());
    b.program(0x10, {0xF0});
    b.program(0x10, {0x0F, 0xFF});
    EXPECT_EQ(b.f.memory()[0x10], 0x00);
    EXPECT_EQ(b.f.memory()[0x11], 0xFF);

    // 10 bytes from page offset 0xFA: the last four land at the start of the same page.
    Bytes ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    b.program(0x1FA, ten);
    EXPECT_EQ(Bytes(b.f.memory().begin() + 0x1FA, b.f.memory().begin() + 0x200),
              Bytes(ten.begin(), ten.begin() + 6));
    EXPECT_EQ(Bytes(b.f.memory().begin() + 0x100, b.f.memory().begin() + 0x104),
              Bytes(ten.begin() + 6, ten.end()));
    // The address wraps inside the page 0x100 to 0x1FF, so the first byte of the next page must
    // still be blank.
    EXPECT_EQ(b.f.memory()[0x200], 0xFF);

    // More than a page: the last 256 bytes stay.
    Bytes long_data(260);
    for (std::size_t i = 0; i < long_data.size(); ++i) {
        long_data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    b.program(0x300, long_data);
    for (unsigned k = 0; k < 256; ++k) {
        ASSERT_EQ(b.f.memory()[0x300 + k], k < 4 ? long_data[256 + k] : long_data[k]) << k;
    }
}

// The address in an erase command may point anywhere in the block, and the low bits are ignored.
// With 01 23 45 a sector erase clears from 0x10000 and a 4 KB erase from 0x12000. The 0xDC and
// 0x21 forms take four address bytes even though the part has not been switched to four-byte mode.
TEST(SpiNor, EraseCommandsEraseExactlyTheirBlock) {
    struct Case {
        const char* name;
        sim::SpiNorParams params;
        Bytes command;
        std::uint32_t start, length;
    };
    const std::vector<Case> cases = {
        {"sector", basic(), {0xD8, 0x01, 0x23, 0x45}, 0x10000, 0x10000},
        {"4 KB", micron(), {0x20, 0x01, 0x23, 0x45}, 0x12000, 0x1000},
        {"4-byte sector", micron(), {0xDC, 0x01, 0x01, 0x23, 0x45}, 0x1010000, 0x10000},
        {"4-byte 4 KB", micron(), {0x21, 0x01, 0x01, 0x23, 0x45}, 0x1012000, 0x1000},
        {"bulk C7", basic(), {0xC7}, 0, 2u << 20},
        {"bulk 60", basic(), {0x60}, 0, 2u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus b(c.params);
        const std::uint32_t size = c.params.size_bytes;
        b.f.set_memory(0, Bytes(size, 0x00));
        b.wren();
        b.tx(c.command);
        // There is no settle() before this: the model's memory shows the erased contents as soon
        // as the transaction ends, while the busy time only governs which commands are answered.
        const auto m = b.f.memory();
        // The bytes on both sides of the block must keep their zeros. The two conditions keep the
        // index inside memory, and for a bulk erase both are false because the block is the whole
        // chip.
        if (c.start > 0) {
            EXPECT_EQ(m[c.start - 1], 0x00);
        }
        if (c.start + c.length < size) {
            EXPECT_EQ(m[c.start + c.length], 0x00);
        }
        EXPECT_TRUE(std::all_of(m.begin() + c.start, m.begin() + c.start + c.length,
                                [](std::uint8_t v) { return v == 0xFF; }));
    }
}

TEST(SpiNor, BusyFlashOnlyAnswersStatusUntilItsTimePasses) {
    Bus b(micron());
    b.f.set_memory(0, Bytes{0x5A});
    b.wren();
    b.tx({0xD8, 0x00, 0x00, 0x00});
    // The erase was started at the time before tx() added its 1 us, and the busy period is
    // measured from there.
    const std::uint64_t start = b.t - 1000;
    EXPECT_EQ(b.status() & 0x01, 0x01);
    // Bit 7 of the flag status register means ready, the opposite sense of bit 0 in the status
    // register.
    EXPECT_EQ(b.tx({0x70}, 1)[0] & 0x80, 0x00);  // flag status: not ready
    EXPECT_EQ(b.read(0, 1)[0], 0xFF);            // read ignored
    b.wren();
    EXPECT_FALSE(b.f.write_enabled());  // ignored too

    // Poll every 10 ms: ready once the sector erase time has passed, not before.
    unsigned polls = 0;
    // The expected poll count is exact. The first check falls a few microseconds after the start,
    // so after k steps of 10 ms the time is slightly above k * 10 ms. An erase of 500 ms would
    // therefore still be busy after 49 steps and ready after 50. More transactions before the loop
    // are harmless only while their total stays far below 10 ms.
    while (b.status() & 0x01) {
        b.t += 10 * kMs;
        ++polls;
    }
    EXPECT_GE(b.t - start, micron().sector_erase_ns);
    EXPECT_EQ(polls, micron().sector_erase_ns / (10 * kMs));
    EXPECT_EQ(b.tx({0x70}, 1)[0] & 0x80, 0x80);
    EXPECT_EQ(b.read(0, 1)[0], 0xFF);  // and the sector is erased
}

// The write-enable latch stays set through the cycle it was taken for, and a status read held
// over the end of the cycle sees WIP and WEL fall.
TEST(SpiNor, StatusThroughACycle) {
    struct Case {
        const char* name;
        Bytes command;
        std::uint64_t busy_ns;
    };
    const auto p = micron();
    const std::vector<Case> cases = {
        {"page program", {0x02, 0x00, 0x00, 0x00, 0x12}, p.page_program_ns},
        {"sector erase", {0xD8, 0x00, 0x00, 0x00}, p.sector_erase_ns},
        {"write status", {0x01, 0x00}, p.register_write_ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus b(p);
        b.wren();
        b.tx(c.command);
        // 0x03 is WIP in bit 0 plus WEL in bit 1. The register shows the latch as set, while
        // write_enabled() reports whether a new command could use it; the two differ during a
        // cycle.
        EXPECT_EQ(b.status(), 0x03) << "busy, the latch still set";
        EXPECT_FALSE(b.f.write_enabled()) << "taken: nothing new can use it";
        // One status transaction, a byte every tenth of the cycle.
        b.f.set_byte_ns(c.busy_ns / 10);
        const Bytes held = b.tx({0x05}, 14);
        EXPECT_EQ(held[0], 0x03);
        EXPECT_EQ(held[13], 0x00);
        // Back to bytes that take no time. The held read moved Bus::t by only 1 us however long
        // its bytes lasted, so settle() is needed before the final status read.
        b.f.set_byte_ns(0);
        b.settle();
        EXPECT_EQ(b.status(), 0x00);
    }
}

// Chip select rising off a byte boundary: the command is not done.
TEST(SpiNor, PartialByteCancelsTheCommand) {
    struct Case {
        const char* name;
        Bytes command;
        std::function<bool(const sim::SpiNorFlash&)> done;
    };
    const std::vector<Case> cases = {
        {"write enable", {0x06}, [](const auto& f) { return f.write_enabled(); }},
        {"page program",
         {0x06, 0x02, 0x00, 0x01, 0x00, 0x12},
         [](const auto& f) { return f.memory()[0x100] == 0x12; }},
        {"sector erase",
         {0x06, 0xD8, 0x00, 0x00, 0x00},
         [](const auto& f) { return f.memory()[0] == 0xFF; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero extra bits is the control case in which the command must work. One and seven are
        // the smallest and largest counts that leave a byte incomplete.
        for (unsigned extra : {0u, 1u, 7u}) {
            Bus b(micron());
            b.f.set_memory(0, Bytes(0x100, 0x00));  // programmed below 0x100, blank above
            // A leading WREN as its own transaction, then the command itself.
            const bool wren = c.command.size() > 1;
            if (wren) {
                b.wren();
            }
            const Bytes cmd(c.command.begin() + (wren ? 1 : 0), c.command.end());
            // Built from begin, clock_bytes and end because tx() ends on a byte boundary and has
            // no way to add loose bits.
            b.f.begin(b.t);
            b.f.clock_bytes(cmd.data(), nullptr, cmd.size());
            if (extra) {
                b.f.clock_partial(extra);
            }
            b.f.end(b.t);
            b.settle();
            EXPECT_EQ(c.done(b.f), extra == 0) << extra << " extra bits";
        }
    }
}

// Busy times at the data sheet's maximum: the record's times; typical ones stay below them.
TEST(SpiNor, MaximumTimes) {
    auto p = basic();
    p.sector_erase_max_ns = 3 * p.sector_erase_ns;
    p.maximum_times = true;
    Bus b(p);
    b.wren();
    b.tx({0xD8, 0x00, 0x00, 0x00});
    const std::uint64_t start = b.t - 1000;
    b.t = start + p.sector_erase_ns + kMs;
    EXPECT_EQ(b.status() & 0x01, 0x01) << "past the typical time, still erasing";
    // The busy period ends at exactly start plus the maximum: a status read at that instant
    // already reports ready.
    b.t = start + p.sector_erase_max_ns;
    EXPECT_EQ(b.status() & 0x01, 0x00);

    // The database record carries both sets of times but leaves maximum_times off, so a test has
    // to ask for the slower behaviour. The comparison after it goes through JSON twice, which
    // would reveal a field that is written but not read back.
    const auto r = sim::SpiNorParams::from_database("VSC16");
    EXPECT_GT(r.page_program_max_ns, r.page_program_ns);
    EXPECT_GT(r.sector_erase_max_ns, r.sector_erase_ns);
    EXPECT_GT(r.bulk_erase_max_ns, r.bulk_erase_ns);
    EXPECT_FALSE(r.maximum_times);
    EXPECT_EQ(sim::SpiNorParams::from_json(r.to_json()).to_json(), r.to_json());
}

TEST(SpiNor, ThreeAndFourByteAddressing) {
    Bus b(micron());
    b.program(0x000010, {0x11});
    EXPECT_EQ(b.f.memory()[0x10], 0x11);
    EXPECT_EQ(b.tx({0x70}, 1)[0] & 0x01, 0x00);

    // The mode switch is sent without write enable, and bit 0 of the flag status register follows
    // the mode.
    b.tx({0xB7});
    EXPECT_TRUE(b.f.four_byte_mode());
    EXPECT_EQ(b.tx({0x70}, 1)[0] & 0x01, 0x01);
    // 0x01000020 lies 0x20 bytes above the 16 MiB that three address bytes can reach, so a part
    // that took only three would hit another location.
    b.program(0x01000020, {0x22}, 4);
    EXPECT_EQ(b.f.memory()[0x1000020], 0x22);
    EXPECT_EQ(b.read(0x01000020, 1, 4)[0], 0x22);
    EXPECT_EQ(b.tx(Bus::with_address(0x0B, 0x01000020, 4, {0x00}), 1)[0], 0x22);

    b.tx({0xE9});
    EXPECT_FALSE(b.f.four_byte_mode());
    EXPECT_EQ(b.tx(Bus::with_address(0x13, 0x01000020, 4, {}), 1)[0], 0x22);  // always 4-byte
    EXPECT_EQ(b.tx(Bus::with_address(0x0C, 0x01000020, 4, {0x00}), 1)[0], 0x22);
    b.wren();
    // 0x12 is the program command with a fixed four-byte address. It works after 0xE9 has returned
    // the part to three-byte mode, but still needs the latch.
    b.tx(Bus::with_address(0x12, 0x01000030, 4, {0x33}));
    b.settle();
    EXPECT_EQ(b.f.memory()[0x1000030], 0x33);

    // Power-up mode: from the parameter, or from a Micron NV config with bit 0 clear.
    auto p = micron();
    p.start_4byte = true;
    EXPECT_TRUE(sim::SpiNorFlash(p).four_byte_mode());
    p = micron();
    p.nvcr = 0xFFFE;
    EXPECT_TRUE(sim::SpiNorFlash(p).four_byte_mode());

    // Spansion: the bank register's bit 7.
    Bus s(spansion());
    // The bank register is written without write enable and takes effect at once, with no wait
    // before the check.
    s.tx({0x17, 0x80});
    EXPECT_TRUE(s.f.four_byte_mode());
    EXPECT_EQ(s.tx({0x16}, 1)[0], 0x80);
    s.tx({0x17, 0x00});
    EXPECT_FALSE(s.f.four_byte_mode());
}

TEST(SpiNor, BlockProtectionIgnoresWritesToProtectedSectors) {
    struct Case {
        const char* name;
        sim::SpiNorParams params;
        std::uint8_t status;
        std::uint32_t address;
        bool protected_;
    };
    // In these cases level L protects 2^(L-1) sectors of 64 KiB, counted from the top, or from the
    // bottom when the TB bit 0x20 is set. Status 0x14 is level 5: 16 of 32 sectors, so protection
    // starts at 0x100000. Status 0x40 is bit 6 alone, which counts as level 8: 128 sectors or 8
    // MiB, starting at 0x1800000.
    const std::vector<Case> cases = {
        {"level 1: top sector", basic(), 0x04, 0x1F0000, true},
        {"level 1: below the top", basic(), 0x04, 0x1E0000, false},
        {"level 5: top half", basic(), 0x14, 0x100000, true},
        {"level 5: lower half", basic(), 0x14, 0x0F0000, false},
        {"level 6: all", basic(), 0x18, 0x000000, true},
        {"bottom level 1", micron(), 0x24, 0x000000, true},
        {"bottom level 1: sector 1", micron(), 0x24, 0x010000, false},
        {"BP3 alone: top quarter", micron(), 0x40, 0x1800000, true},
        {"BP3 alone: below it", micron(), 0x40, 0x17F0000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus b(c.params);
        b.f.set_memory(c.address, Bytes(0x10000, 0x00));
        b.write_status(c.status);
        EXPECT_EQ(b.f.is_protected(c.address), c.protected_);
        // Sectors at or above 16 MiB need four address bytes, and the count n used below follows
        // from the mode the part is then in.
        if (c.address >= (1u << 24)) {
            b.tx({0xB7});
        }
        const unsigned n = b.f.four_byte_mode() ? 4 : 3;
        b.program(c.address + 0x10000 - 0x100, {0x00}, n);  // stays inside the sector
        EXPECT_EQ(b.f.memory()[c.address + 0x10000 - 0x100], 0x00);
        // Sets the byte back to blank directly in memory, which protection does not prevent. The
        // program above ran over zeros and reads 0x00 either way; from 0xFF, the next one
        // separates a refused program from one that was carried out.
        b.f.set_memory(c.address + 0x10000 - 0x100, Bytes{0xFF});
        b.program(c.address + 0x10000 - 0x100, {0x00}, n);
        EXPECT_EQ(b.f.memory()[c.address + 0x10000 - 0x100], c.protected_ ? 0xFF : 0x00);
        // The sector was filled with zeros at the start, so a refused erase leaves 0x00 at its
        // first byte and an accepted one leaves 0xFF.
        b.wren();
        b.tx(Bus::with_address(0xD8, c.address, n, {}));
        b.settle();
        EXPECT_EQ(b.f.memory()[c.address], c.protected_ ? 0x00 : 0xFF);
        // A bulk erase is refused while anything is protected.
        b.f.set_memory(0, Bytes{0x00});
        b.wren();
        b.tx({0xC7});
        EXPECT_EQ(b.f.memory()[0], 0x00);
    }

    // Micron: the flag status register reports the refused program until cleared.
    Bus m(micron());
    m.write_status(0x24);
    m.program(0x0, {0x00});
    // Bit 7 is ready. Bits 4 and 1 are set by the refused program, and they stay until 0x50 clears
    // them, leaving 0x80.
    EXPECT_EQ(m.tx({0x70}, 1)[0], 0x80 | 0x10 | 0x02);
    m.tx({0x50});
    EXPECT_EQ(m.tx({0x70}, 1)[0], 0x80);

    // Startup-protected part: protected at every power-up until its status is cleared.
    Bus s(sst());
    EXPECT_TRUE(s.f.is_protected(0));
    s.write_status(0x00);
    s.program(0x0, {0x12});
    EXPECT_EQ(s.f.memory()[0], 0x12);
    // The protection bits were written to zero above, yet they return at power-up. Code that
    // programs such a part has to clear them again after each power cycle.
    s.f.power_cycle();
    EXPECT_EQ(s.status() & 0x1C, 0x1C);
}

// Only the first 0xAD of a sequence carries an address. The ones after it send two data bytes that
// go to the next word: A1 A2 at 0x10, A3 A4 at 0x12, A5 A6 at 0x14. One write enable covers the
// whole sequence, and 0x04 ends it.
TEST(SpiNor, AaiWordProgramming) {
    Bus b(sst());
    b.write_status(0x00);
    b.tx({0xAD, 0x00, 0x00, 0x10, 0xA1, 0xA2});  // without WREN: nothing
    b.settle();
    EXPECT_FALSE(b.f.aai_active());

    b.wren();
    b.tx({0xAD, 0x00, 0x00, 0x10, 0xA1, 0xA2});
    EXPECT_TRUE(b.f.aai_active());
    // Bit 6 reports the AAI mode. Status reads are still answered in this mode, which lets a
    // driver poll between words.
    EXPECT_EQ(b.status() & 0x43, 0x43);  // AAI, WEL, busy
    b.settle();
    b.tx({0xAD, 0xA3, 0xA4});
    b.settle();
    EXPECT_EQ(b.tx({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));  // nothing else during AAI
    b.tx({0xAD, 0xA5, 0xA6});
    b.settle();
    b.tx({0x04});
    EXPECT_FALSE(b.f.aai_active());
    EXPECT_EQ(b.status(), 0x00);
    // Reads one byte more than was written: the trailing 0xFF at 0x16 shows that nothing was
    // programmed past the third word.
    EXPECT_EQ(Bytes(b.f.memory().begin() + 0x10, b.f.memory().begin() + 0x17),
              (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xFF}));

    // A word sent while the previous one is still programming is lost.
    b.wren();
    b.tx({0xAD, 0x00, 0x00, 0x20, 0x01, 0x02});
    b.tx({0xAD, 0x03, 0x04});
    b.settle();
    b.tx({0x04});
    EXPECT_EQ(b.f.memory()[0x22], 0xFF);

    // 0x02 on these parts programs a single byte.
    b.program(0x40, {0x55, 0x66});
    EXPECT_EQ(b.f.memory()[0x40], 0x55);
    EXPECT_EQ(b.f.memory()[0x41], 0xFF);
}

// In deep power-down the part does not drive its output, so reads give 0xFF, status included. A
// loop that polls bit 0 would take that for a busy part. 0xAB wakes it, and the same command
// returns the silicon ID after three dummy bytes, repeating it for as long as it is clocked.
TEST(SpiNor, DeepPowerDownAnswersOnlyRelease) {
    Bus b(basic());
    b.tx({0xB9});
    EXPECT_TRUE(b.f.powered_down());
    EXPECT_EQ(b.tx({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(b.status(), 0xFF);
    // Both the write enable and the program are ignored, so nothing is left pending for the
    // wake-up.
    b.program(0, {0x00});
    EXPECT_EQ(b.f.memory()[0], 0xFF);
    EXPECT_EQ(b.tx({0xAB, 0, 0, 0}, 2), (Bytes{0x14, 0x14}));
    EXPECT_FALSE(b.f.powered_down());
    EXPECT_EQ(b.tx({0x9F}, 3), (Bytes{0x20, 0x20, 0x15}));
}

// A protocol setting in the NV configuration locks out a single-line host after the next power-up.
// In 0xE7 bit 3 is clear and bit 2 set, which gives quad; in 0xEB it is the other way round, which
// gives dual.
TEST(SpiNor, MicronProtocolLockOutAndRecovery) {
    struct Case {
        const char* name;
        std::uint8_t e0;  // NV config low byte: bit 3 clear = quad, bit 2 clear = dual
        unsigned lines;
    };
    for (const Case c : {Case{"quad", 0xE7, 4}, Case{"dual", 0xEB, 2}}) {
        SCOPED_TRACE(c.name);
        Bus b(micron());
        b.wren();
        b.tx({0xB1, c.e0, 0xCF});
        b.settle();
        EXPECT_EQ(b.tx({0x9F}, 3), (Bytes{0x20, 0xBA, 0x19}));  // takes effect at power-up
        b.f.power_cycle();
        EXPECT_EQ(b.f.protocol_lines(), c.lines);
        EXPECT_EQ(b.tx({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(b.tx({0xAB, 0, 0, 0}, 1)[0], 0xFF);
        EXPECT_EQ(b.status(), 0xFF);

        // The loader's recovery: quad first, then dual; the wrong width does nothing.
        for (unsigned lines : {4u, 2u}) {
            b.wren(lines);
            // Repairs the stored setting for later power-ups. The running protocol does not change
            // until the 0x61 write below, so the commands between them must stay at the same
            // width.
            b.tx({0xB1, 0xEF, 0xCF}, 0, lines);
            // Waits out the non-volatile write; a write enable sent while the part is busy would
            // be ignored and the next two register writes lost.
            b.t += 200 * kMs;
            b.wren(lines);
            b.tx({0x81, 0xC8}, 0, lines);
            b.wren(lines);
            b.tx({0x61, 0xCF}, 0, lines);
            // True only for the dual part after the quad pass, where neither the stored
            // configuration nor the active width may have changed.
            if (lines != c.lines && lines == 4) {
                EXPECT_EQ(b.f.nv_config(), 0xCF00 | c.e0);
                EXPECT_EQ(b.f.protocol_lines(), c.lines);
            }
        }
        EXPECT_EQ(b.f.protocol_lines(), 1u);
        EXPECT_EQ(b.tx({0x9F}, 3), (Bytes{0x20, 0xBA, 0x19}));
        EXPECT_EQ(b.tx({0xB5}, 2), (Bytes{0xEF, 0xCF}));
        EXPECT_EQ(b.tx({0x85}, 1)[0], 0xC8);
        // The part was already usable without a power cycle. This one shows that the stored
        // configuration was repaired too.
        b.f.power_cycle();
        EXPECT_EQ(b.f.protocol_lines(), 1u);
    }
}

TEST(SpiNor, IdentificationReads) {
    struct Case {
        sim::SpiNorParams params;
        Bytes jedec;  // five bytes of 0x9F
        std::uint8_t signature;
    };
    const std::vector<Case> cases = {
        {basic(), {0x20, 0x20, 0x15, 0x00, 0x00}, 0x14},
        {micron(), {0x20, 0xBA, 0x19, 0x00, 0x00}, 0xFF},  // no silicon ID
        {spansion(), {0x01, 0x02, 0x19, 0x4D, 0x01}, 0xFF},
        {sst(), {0xBF, 0x25, 0x41, 0x00, 0x00}, 0x41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.name);
        Bus b(c.params);
        // Reading past a three-byte ID gives 0x00, not the 0xFF of a part that does not answer.
        EXPECT_EQ(b.tx({0x9F}, 5), c.jedec);
        EXPECT_EQ(b.tx({0xAB, 0x00, 0x00, 0x00}, 1)[0], c.signature);
    }
    // A bit-serial driver sees the next byte before it clocks it.
    sim::SpiNorFlash f(basic());
    f.begin(0);
    EXPECT_EQ(f.peek_miso(), 0xFF);
    EXPECT_EQ(f.exchange(0x9F), 0xFF);
    EXPECT_EQ(f.peek_miso(), 0x20);
    EXPECT_EQ(f.exchange(0x00), 0x20);
    f.end(0);
}

TEST(SpiNor, RegisterReadsAndWrites) {
    Bus s(spansion());
    EXPECT_EQ(s.tx({0x35}, 1)[0], 0x00);
    s.wren();
    // The first data byte goes to the status register and the second to the configuration
    // register, which 0x35 reads back.
    s.tx({0x01, 0x00, 0x82});
    s.settle();
    EXPECT_EQ(s.tx({0x35}, 1)[0], 0x82);

    Bus b(basic());  // no configuration register: a 3-byte status write is not executed
    b.wren();
    b.tx({0x01, 0x04, 0x82});
    // 0x02 is the latch alone: no protection bit was written, no cycle started, and the refused
    // command did not use up the write enable.
    EXPECT_EQ(b.status(), 0x02);

    auto p = basic();
    p.atmel_config = true;
    Bus a(p);
    a.wren();
    a.tx({0x3E, 0x80});
    a.settle();
    EXPECT_EQ(a.tx({0x3F}, 1)[0], 0x80);

    // Fast read: one dummy byte; a Micron dummy-cycle count that is not whole bytes shifts
    // the data (why the algorithms use 0x03 on those parts).
    b.program(0x100, {0x12, 0x34});
    EXPECT_EQ(b.tx({0x0B, 0x00, 0x01, 0x00, 0x00}, 2), (Bytes{0x12, 0x34}));
    Bus m(micron());
    m.program(0x100, {0x12, 0x34});
    m.wren();
    m.tx({0x81, 0x4B});  // 4 dummy clocks
    // The command leaves out a dummy byte, so the 4 dummy clocks fall into the reply. The first
    // four bits read as ones, and the data follows half a byte late: F, 1, 2, 3, 4, F gives F1 23
    // 4F.
    EXPECT_EQ(m.tx({0x0B, 0x00, 0x01, 0x00}, 3), (Bytes{0xF1, 0x23, 0x4F}));
    EXPECT_EQ(m.read(0x100, 2), (Bytes{0x12, 0x34}));
}

TEST(SpiNor, SaveAndLoadRoundTrip) {
    Bus b(micron());
    b.program(0x10, {1, 2, 3});
    b.program(0x30, {4});  // a short gap joins the run
    b.program(0x1FFFF00, {5, 6});
    b.wren();
    b.tx({0xB1, 0xEE, 0xCF});
    b.settle();
    b.write_status(0x24);

    const nlohmann::json saved = b.f.save_state();
    // Memory is stored as runs of programmed bytes: the data at 0x10 and 0x30 share one run and
    // the distant bytes form another. Blank areas are left out, which keeps the text for a 32 MiB
    // part under 200 characters.
    EXPECT_EQ(saved["memory"].size(), 2u);
    EXPECT_LT(saved.dump().size(), 200u);

    sim::SpiNorFlash g(micron());
    g.load_state(saved);
    EXPECT_TRUE(std::equal(g.memory().begin(), g.memory().end(), b.f.memory().begin()));
    EXPECT_EQ(g.nv_config(), 0xCFEE);
    EXPECT_EQ(g.status(0), 0x24);
    // 0xCFEE has bit 0 clear, so loading applies the power-up address mode as well as the register
    // value.
    EXPECT_TRUE(g.four_byte_mode());  // from the loaded NV config

    // Bad states are refused whole, with the reason.
    const std::vector<std::pair<nlohmann::json, std::string>> bad = {
        {nlohmann::json::array(), "memory"},
        {{{"memory", {{{"offset", 0}, {"data", "AB$0"}}}}}, "bad hex digit"},
        {{{"memory", {{{"offset", 0}, {"data", "414"}}}}}, "odd number"},
        {{{"memory",
           {{{"offset", 0}, {"data", "414243"}}, {{"offset", 1u << 25}, {"data", "41"}}}}},
         "past the end"},
        {{{"memory", {{{"offset", -1}, {"data", "41"}}}}}, "offset"},
        {{{"memory", {{{"data", "41"}}}}}, "offset"},
    };
    for (const auto& [state, reason] : bad) {
        try {
            g.load_state(state);
            ADD_FAILURE() << "accepted " << state.dump();
        } catch (const sim::BenchError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
    // Contents from the earlier good load survive the refused ones.
    EXPECT_EQ(g.memory()[0x10], 1);
}

TEST(SpiNor, Faults) {
    Bus b(basic());
    // Bit 3 stays at one although the program writes zero, so the byte reads 0x08 while its
    // neighbour is programmed normally.
    b.f.add_stuck_bit(0x10, 3);
    b.program(0x10, {0x00, 0x00});
    EXPECT_EQ(b.f.memory()[0x10], 0x08);
    EXPECT_EQ(b.f.memory()[0x11], 0x00);

    b.f.set_memory(0x20, Bytes{0x55});
    // Affects what a read returns, not what is stored: 0x55 comes out as 0x54 through both read
    // commands, and memory() still holds 0x55. The address may be given as a hex string or as a
    // number.
    ASSERT_TRUE(b.f.set_fault("flip_bit", {{"address", "0x20"}, {"bit", 0}}));
    EXPECT_EQ(b.read(0x1F, 3), (Bytes{0xFF, 0x54, 0xFF}));
    EXPECT_EQ(b.tx({0x0B, 0x00, 0x00, 0x20, 0x00}, 1)[0], 0x54);
    EXPECT_EQ(b.f.memory()[0x20], 0x55);

    // No cycle is running here; the fault alone makes an idle part report busy, and an hour of
    // simulated time does not end it.
    ASSERT_TRUE(b.f.set_fault("stay_busy", nullptr));
    b.t += 3600'000 * kMs;
    EXPECT_EQ(b.status() & 0x01, 0x01);
    b.wren();
    EXPECT_FALSE(b.f.write_enabled());
    b.f.clear_faults();
    // Zero also shows that the write enable sent during the fault was dropped, not held back until
    // the part became ready.
    EXPECT_EQ(b.status(), 0x00);
    EXPECT_EQ(b.read(0x20, 1)[0], 0x55);

    // An unknown fault name returns false, while a known fault with values out of range throws. 1u
    // << 21 is the first address past 2 MiB, and bits run from 0 to 7.
    EXPECT_FALSE(b.f.set_fault("melt", nullptr));
    EXPECT_THROW(b.f.set_fault("stuck_bit", {{"address", 1u << 21}, {"bit", 0}}), sim::BenchError);
    EXPECT_THROW(b.f.set_fault("stuck_bit", {{"address", 0}, {"bit", 8}}), sim::BenchError);
}

TEST(SpiNor, ParametersFromJson) {
    const auto j = nlohmann::json::parse(R"({
        "name": "N25Q256", "jedec_id": ["0x20", "0xBA", 25], "size_bytes": "0x2000000",
        "subsector_4k": true, "four_byte": true, "flag_status": true, "micron_nvcr": true,
        "nvcr": "0xFFFE", "bp_mask": "0x5C", "tb_mask": "0x20", "protection_division": 10,
        "sector_erase_us": 500000})");
    const auto p = sim::SpiNorParams::from_json(j);
    EXPECT_EQ(p.jedec_id, (Bytes{0x20, 0xBA, 0x19}));
    EXPECT_EQ(p.size_bytes, 32u << 20);
    // Times are given in microseconds in the JSON and kept in nanoseconds: 500000 becomes
    // 500'000'000.
    EXPECT_EQ(p.sector_erase_ns, 500'000'000u);
    EXPECT_EQ(p.nvcr, 0xFFFE);
    EXPECT_FALSE(p.silicon_id);
    EXPECT_EQ(sim::SpiNorParams::from_json(p.to_json()).to_json(), p.to_json());

    // Some entries are well-formed numbers that clash with other parameters: 100000 does not
    // divide into whole sectors, 33554432 is 32 MiB without four_byte, and a bp_mask of 2 claims
    // the bit the status register uses for WEL.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"size_byte": 1})", "unknown field"},
        {R"({"page_size": -256})",
         "\"page_size\": expected a number from 0 to 4294967295, not -256"},
        {R"({"bp_mask": "0x1G"})", "\"bp_mask\": expected a number from 0 to 255, not \"0x1G\""},
        {R"({"silicon_id": 256})", "\"silicon_id\": expected a number from 0 to 255, not 256"},
        {R"({"size_bytes": 100000})", "multiple of sector_size"},
        {R"({"size_bytes": 33554432})", "four_byte"},
        {R"({"bp_mask": 2})", "WEL"},
        {R"({"aai": "yes"})", "true or false"},
    };
    for (const auto& [text, reason] : bad) {
        try {
            sim::SpiNorParams::from_json(nlohmann::json::parse(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const sim::BenchError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

TEST(SpiNor, WholeChipProgramAndReadBack) {
    Bus b(basic());
    // The fixed seed gives the same image on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    Bytes image(2u << 20);
    for (auto& v : image) {
        v = static_cast<std::uint8_t>(rng());
    }
    // No erase is needed because a new model starts blank. Addresses step by a full page, 8192
    // pages in all, so no program wraps.
    for (std::uint32_t a = 0; a < image.size(); a += 256) {
        b.program(a, Bytes(image.begin() + a, image.begin() + a + 256));
    }
    Bytes back;
    // Reads of 2048 bytes span eight pages, which shows that a read runs on across page boundaries
    // where a program would wrap.
    for (std::uint32_t a = 0; a < image.size(); a += 2048) {
        const Bytes blk = b.tx(Bus::with_address(0x0B, a, 3, {0x00}), 2048);
        back.insert(back.end(), blk.begin(), blk.end());
    }
    EXPECT_EQ(back, image);
    EXPECT_EQ(b.read(0x1FFFFF, 2), (Bytes{image.back(), image.front()}));  // wraps at the end
}

}  // namespace
