// Pin-state file parser, against a register with named and unnamed pins; what it accepts must
// build a clamp vector.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/pgm_bit_array.h"
#include "kelvo/pgmio_ips.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PGM_JTAG_BSR bsr = [] {
        PGM_JTAG_BSR b;
        b.m_cells = 40;
        b.m_clamp_capable = true;
        b.m_pin_names = {"P1", "P2", "", "CLK"};
        return b;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> states;
    std::string error;
    if (pgmio_parse_ips(text, bsr, &states, &error)) {
        PGM_JTAG_BSR held = bsr;
        held.m_pin_states = states;
        PGM_BIT_ARRAY bits(3 * bsr.n_bsr_cells());
        held.make_bsr_vector(bits, 0);
    }
    return 0;
}
