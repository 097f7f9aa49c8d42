// The one reading of numbers and saved bytes that every bench file, model parameter and saved
// state shares.

#include <gtest/gtest.h>

#include <optional>

#include "sim/device.h"
#include "sim/flash/spi_nor.h"
#include "sim/number.h"

namespace {

using nlohmann::json;

// A nullopt in the expected column means the value is refused: parse_number reports bad input
// through its return value and never wraps it. 18446744073709551615 is the largest 64-bit value
// and is read, while one more gives nullopt and not 0.
TEST(SimNumber, ReadsJsonIntegersDecimalAndHexTextOnly) {
    const struct {
        json value;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {json(10), 10},
        {json("010"), 10},  // decimal: a leading zero is no octal
        {json("0x10"), 16},
        {json("0X1f"), 31},
        {json("18446744073709551615"), UINT64_MAX},
        {json("18446744073709551616"), std::nullopt},
        {json("0x10000000000000000"), std::nullopt},
        {json(-1), std::nullopt},
        {json("-1"), std::nullopt},
        {json("+1"), std::nullopt},
        {json(" 1"), std::nullopt},
        {json("1 "), std::nullopt},
        {json("0x"), std::nullopt},
        {json(""), std::nullopt},
        {json("12ab"), std::nullopt},
        {json("0x1g"), std::nullopt},
        {json(1.5), std::nullopt},
        {json(true), std::nullopt},
        {json(nullptr), std::nullopt},
    };
    // All cases share one assertion, so the dumped value is what tells which of them failed.
    for (const auto& c : cases) {
        EXPECT_EQ(sim::parse_number(c.value), c.expected) << c.value.dump();
    }
    // The second argument is an inclusive upper limit: 0xFF passes under 0xFF, 256 does not.
    EXPECT_EQ(sim::parse_number(json("0xFF"), 0xFF), 0xFFu);
    EXPECT_EQ(sim::parse_number(json("256"), 0xFF), std::nullopt);
    // Where parse_number returns nullopt, number() throws. Its message starts with the caller's
    // label, then gives the range and the text as it was written, so "0x100" is not turned into
    // 256.
    try {
        sim::number(json("0x100"), "flash \"silicon_id\"", 0xFF);
        FAIL();
    } catch (const sim::BenchError& e) {
        EXPECT_STREQ(e.what(),
                     "flash \"silicon_id\": expected a number from 0 to 255, not \"0x100\"");
    }
}

// "010" is ten for a flash model's parameter as for every other model.
TEST(SimNumber, ModelsShareTheReading) {
    const sim::SpiNorParams p =
        sim::SpiNorParams::from_json(json{{"silicon_id", "010"}, {"size_bytes", "0x200000"}});
    EXPECT_EQ(p.silicon_id, 10);
    // 0x200000 is 2097152, the same as 2 << 20.
    EXPECT_EQ(p.size_bytes, 2u << 20);
}

// Each byte becomes two lowercase hex digits in memory order, and reading takes either case. Empty
// text is a valid empty list. Refused are an odd number of digits ("0"), a character that is no
// hex digit ("0g") and JSON that is not text (12).
TEST(SimNumber, SavedBytesRoundTripAndMalformedTextIsRefused) {
    const std::uint8_t bytes[] = {0x00, 0x7f, 0xa5, 0xff};
    EXPECT_EQ(sim::encode_bytes(bytes, 4), "007fa5ff");
    EXPECT_EQ(sim::decode_bytes(json("007FA5ff"), "x"),
              std::vector<std::uint8_t>(bytes, bytes + 4));
    EXPECT_TRUE(sim::decode_bytes(json(""), "x").empty());
    for (const json& bad : {json("0"), json("0g"), json(12)}) {
        EXPECT_THROW(sim::decode_bytes(bad, "x"), sim::BenchError) << bad.dump();
    }
}

}  // namespace
