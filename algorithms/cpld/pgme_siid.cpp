// Silicon-id query for auto-detect: NABISU and PEVULI CPLDs and the VDNE configuration devices
// share one IDCODE, so the host reads the silicon id from the user flash to tell them apart.
#include <array>
#include <climits>
#include <memory>

#include <kelvo/pgm_chain_element.h>
#include <nilagan/japi.h>

#include "pgme_engine.h"
#include "pgme_error.h"

namespace {

// Instruction-list indices, in the order of the claims.
constexpr unsigned kInstrBgpEnable = 25;
constexpr unsigned kInstrAddress = 10;
constexpr unsigned kInstrRead = 15;
constexpr unsigned kInstrBgpLeave = 26;
constexpr unsigned kInstrHubSelect = 24;
constexpr unsigned kInstrHubData = 23;
constexpr std::array<unsigned, 6> kClaimedInstr = {kInstrBgpEnable, kInstrAddress,   kInstrRead,
                                                   kInstrBgpLeave,  kInstrHubSelect, kInstrHubData};

// Words of the device's first programming-file entry: user-flash start word address, user-flash
// size in bits, address width.
constexpr unsigned kWordUfmStart = 0;
constexpr unsigned kWordUfmBits = 1;
constexpr unsigned kWordAddressWidth = 2;

constexpr unsigned kDrFlags = 0x10;
constexpr unsigned kSiidWords = 5;
constexpr const char* kMakerPrefix = "MORVIX";
constexpr const char* kVdneMarker = "04";
constexpr std::uint32_t kHubWord0 = 0x08086E0A;
constexpr std::uint32_t kHubWord1 = 0x03806E00;
constexpr std::uint32_t kVdneSelect = 0x459;
constexpr unsigned kVdneSelectBits = 11;
constexpr std::uint32_t kVdneWord = 0x0100A0DD;

const char* const kClientName = "Programmer Auto-Detect Nabisu/Pevuli and VDNE";

std::uint32_t reverse_bits(std::uint32_t v, unsigned n) {
    std::uint32_t r = 0;
    for (unsigned k = 0; k < n; ++k) {
        if ((v >> k) & 1u) {
            r |= 1u << (n - 1 - k);
        }
    }
    return r;
}

// The private handle: unlocked and closed however the query ends.
class SIID_HANDLE {
  public:
    ZEP_OPEN* open = nullptr;
    SIID_HANDLE() = default;
    SIID_HANDLE(const SIID_HANDLE&) = delete;
    SIID_HANDLE& operator=(const SIID_HANDLE&) = delete;
    ~SIID_HANDLE() {
        if (open) {
            zep_unlock(open);
            zep_close_device(open);
        }
    }
};

bool ir(ZEP_OPEN* open, std::uint32_t opcode) {
    return zep_access_ir(open, opcode, nullptr, 0) == ZEP_OK;
}

bool idle(ZEP_OPEN* open, unsigned clocks) {
    return zep_run_test_idle(open, clocks) == ZEP_OK;
}

bool write_dr(ZEP_OPEN* open, std::uint32_t value, unsigned bits) {
    std::array<unsigned char, 4> buf{};
    for (unsigned i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<unsigned char>(value >> (8 * i));
    }
    return zep_access_dr(open, bits, kDrFlags, 0, bits, buf.data(), 0, 0, nullptr) == ZEP_OK;
}

bool read_dr(ZEP_OPEN* open, unsigned bits, std::uint32_t& value) {
    std::array<unsigned char, 4> buf{};
    if (zep_access_dr(open, bits, kDrFlags, 0, 0, nullptr, 0, bits, buf.data()) != ZEP_OK) {
        return false;
    }
    value = 0;
    for (unsigned i = 0; i < buf.size(); ++i) {
        value |= static_cast<std::uint32_t>(buf[i]) << (8 * i);
    }
    if (bits < 32) {
        value &= (1u << bits) - 1;
    }
    return true;
}

// A 32-bit hub word read as eight nibbles, low nibble first.
bool read_hub_word(ZEP_OPEN* open, std::uint32_t& word) {
    word = 0;
    for (unsigned i = 0; i < 8; ++i) {
        std::uint32_t nibble = 0;
        if (!read_dr(open, 4, nibble)) {
            return false;
        }
        word |= nibble << (4 * i);
    }
    return true;
}

}  // namespace

bool PGME_PROGRAMMER::get_nabisu_siid(ZEP_HARDWARE* hardware, std::string name, std::string& siid,
                                      ZEP_DEVICE*, unsigned long, unsigned long position,
                                      bool& vdne) {
    if (name.empty()) {
        MSG_INTERNAL_ERROR::report("!name.empty()", "PGME", "pgme_engine.cpp", __LINE__);
    }
    if (hardware == nullptr) {
        return false;
    }
    vdne = false;

    PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
    if (device == nullptr) {
        MSG_INTERNAL_ERROR::report("device != NULL", "PGME", "pgme_engine.cpp", __LINE__);
    }
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(device);
    const bool element_ok = PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr,
                                                                    false, 0, false, false);

    std::array<ZEP_CLAIM, kClaimedInstr.size()> claims{};
    std::array<std::uint32_t, kClaimedInstr.size()> opcode{};
    for (unsigned i = 0; i < kClaimedInstr.size(); ++i) {
        opcode[i] = element->instr(kClaimedInstr[i]).get_data_in_dword(0, 10);
        claims[i] = {ZEP_CLAIM_INSTRUCTION, opcode[i]};
    }
    const auto op = [&](unsigned index) {
        for (unsigned i = 0; i < kClaimedInstr.size(); ++i) {
            if (kClaimedInstr[i] == index) {
                return opcode[i];
            }
        }
        return 0x3FFu;
    };

    if (position > UINT_MAX) {
        return false;
    }
    SIID_HANDLE handle;
    if (!JAPI::open_zep_device(hardware->chain, static_cast<unsigned>(position), &handle.open,
                               claims.data(), static_cast<unsigned>(claims.size()), kClientName,
                               true, true)) {
        return false;
    }
    ZEP_OPEN* const open = handle.open;

    // The silicon id sits 32 words past the end of the user flash.
    const PGMIO_PCF_FILE_INFO* entry = element_ok ? element->get_pcf_info()->get_tree(0) : nullptr;
    if (entry == nullptr) {
        return false;
    }
    const PGMIO_PCF_PARAMETERS* words = entry->get_pcf_parameters();
    const std::uint32_t base = words->get_word(kWordUfmStart);
    const std::uint32_t size = words->get_word(kWordUfmBits);
    const unsigned width = static_cast<std::uint8_t>(words->get_word(kWordAddressWidth));
    if ((size % 16) != 0) {
        MSG_INTERNAL_ERROR::report("(size % 16) == 0", "PGME", "pgme_engine.cpp", __LINE__);
    }
    const std::uint32_t address = base + size / 16 + 32;
    if (width == 0 || width > 32 || (width < 32 && (address >> width) != 0)) {
        return false;
    }

    if (!ir(open, op(kInstrBgpEnable)) || !idle(open, 16) || zep_delay(open, 1) != ZEP_OK ||
        !ir(open, op(kInstrAddress)) || !idle(open, 16) ||
        !write_dr(open, reverse_bits(address, width), width) || !idle(open, 1) ||
        !ir(open, op(kInstrRead)) || !idle(open, 16)) {
        return false;
    }

    std::array<std::uint16_t, kSiidWords> id{};
    for (auto& w : id) {
        std::uint32_t v = 0;
        if (!read_dr(open, 16, v) || !idle(open, 1)) {
            return false;
        }
        w = static_cast<std::uint16_t>(reverse_bits(v, 16));
    }

    if (!ir(open, op(kInstrBgpLeave)) || !idle(open, 16) || zep_delay(open, 500) != ZEP_OK) {
        return false;
    }

    std::string text(2 * kSiidWords, '\0');
    for (unsigned i = 0; i < kSiidWords; ++i) {
        text[2 * i] = static_cast<char>(id[i] & 0xFF);
        text[2 * i + 1] = static_cast<char>(id[i] >> 8);
    }
    siid = text;
    if (text.compare(0, 6, kMakerPrefix) != 0) {
        return false;
    }
    if (text.compare(6, 2, kVdneMarker) != 0) {
        return true;
    }

    // A VDNE answers with its hub words and then its own marker word.
    std::uint32_t hub0 = 0;
    std::uint32_t hub1 = 0;
    if (!ir(open, op(kInstrHubSelect)) || !write_dr(open, 0, 32) || !ir(open, op(kInstrHubData)) ||
        !read_hub_word(open, hub0) || !read_hub_word(open, hub1)) {
        return false;
    }
    if (hub0 != kHubWord0 || hub1 != kHubWord1) {
        return true;
    }
    std::uint32_t marker = 0;
    if (!ir(open, op(kInstrHubSelect)) || !write_dr(open, kVdneSelect, kVdneSelectBits) ||
        !ir(open, op(kInstrHubData)) || !read_dr(open, 32, marker)) {
        return false;
    }
    vdne = marker == kVdneWord;
    return true;
}
