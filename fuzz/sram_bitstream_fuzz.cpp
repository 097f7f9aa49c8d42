// SRAM bitstream checker. The first byte picks how many bits of the last byte count; the
// rest is the stream. The same bytes are also wrapped as configuration data, shifted behind
// leading zeros and padded with ones, and must then check clean.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "kelvo/sram_bitstream.h"

namespace {

void set_bit(std::vector<uint8_t>& s, size_t bit, bool v) {
    if (v)
        s[bit / 8] = static_cast<uint8_t>(s[bit / 8] | (1u << (bit % 8)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const unsigned control = data[0];
    // An exact-size copy so that any read past the stream is caught.
    const std::vector<uint8_t> stream(data + 1, data + size);
    const size_t trim = control & 7u;
    const size_t n_bits = stream.size() * 8 >= trim ? stream.size() * 8 - trim : 0;

    SRAM_BITSTREAM_INFO info;
    if (sram_bitstream_check(stream.empty() ? nullptr : stream.data(), n_bits, &info)) {
        if (info.end_bit > n_bits || info.data_bit != info.sync_bit + 64 ||
            info.end_bit - info.data_bit != 8 * static_cast<size_t>(info.data_bytes) + 32)
            fuzz_finding("accepted stream with inconsistent positions");
    } else if (info.error.empty()) {
        fuzz_finding("stream refused without a reason");
    }

    const std::vector<uint8_t> built = sram_bitstream_build(stream.data(), stream.size());
    const size_t lead = (control >> 3) & 15u;
    const size_t pad = control >> 7 ? 5 : 0;
    const size_t total = lead + built.size() * 8 + pad;
    std::vector<uint8_t> shifted((total + 7) / 8, 0);
    for (size_t b = 0; b < built.size() * 8; ++b)
        set_bit(shifted, lead + b, (built[b / 8] >> (b % 8)) & 1u);
    for (size_t b = lead + built.size() * 8; b < total; ++b)
        set_bit(shifted, b, true);
    if (!sram_bitstream_check(shifted.data(), total, &info) || info.sync_bit != lead ||
        info.data_bytes != stream.size() || info.end_bit != lead + built.size() * 8)
        fuzz_finding("a built bitstream does not check clean");
    return 0;
}
