#include "kelvo/pgm_types.h"

namespace {

struct OP_NAME {
    uint32_t bit;
    const char* name;
};
constexpr OP_NAME k_ops[] = {
    {PGM_OP_PROGRAM, "PROGRAM"},         {PGM_OP_VERIFY, "VERIFY"},
    {PGM_OP_BLANK_CHECK, "BLANK_CHECK"}, {PGM_OP_EXAMINE, "EXAMINE"},
    {PGM_OP_SECURE, "SECURE"},           {PGM_OP_READ_CHECKSUM, "READ_CHECKSUM"},
    {PGM_OP_ISP_CLAMP, "ISP_CLAMP"},     {PGM_OP_ERASE, "ERASE"},
};
constexpr const char* k_modes[] = {"DOWNLOAD", "IN_SOCKET", "JTAG", "ASC"};

}  // namespace

const char* pgm_op_name(uint32_t single_bit) {
    for (const auto& o : k_ops)
        if (o.bit == single_bit)
            return o.name;
    return "";
}

uint32_t pgm_op_from_name(const std::string& name) {
    for (const auto& o : k_ops)
        if (name == o.name)
            return o.bit;
    return 0;
}

const char* pgm_mode_name(PGM_PROGRAMMING_MODE mode) {
    return mode < 4 ? k_modes[mode] : "";
}

bool pgm_mode_from_name(const std::string& name, PGM_PROGRAMMING_MODE* mode) {
    for (unsigned i = 0; i < 4; ++i) {
        if (name == k_modes[i]) {
            *mode = static_cast<PGM_PROGRAMMING_MODE>(i);
            return true;
        }
    }
    return false;
}
