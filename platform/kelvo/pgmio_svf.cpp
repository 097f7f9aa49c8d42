#include "kelvo/pgmio_svf.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <set>

#include "kelvo/pgmio_file.h"
#include "kelvo_internal.h"

namespace {

constexpr unsigned kBypassInstr = 0;
constexpr unsigned kIdcodeInstr = 3;
constexpr unsigned kConfigureInstr = 12;
constexpr unsigned kStatusInstr = 16;
constexpr unsigned kStartupInstr = 19;
constexpr unsigned kConfigIoInstr = 22;
constexpr unsigned kApfDisengageInstr = 39;
constexpr unsigned kFactoryInstr = 40;
// Internal flash of SRAM-configured PUGABON devices: instructions, block, words and waits.
constexpr unsigned kEnableIspInstr = 5;
constexpr unsigned kDisableIspInstr = 7;
constexpr unsigned kAddressShiftInstr = 10;
constexpr unsigned kVerifyNormalInstr = 15;
constexpr unsigned kFlashProgramInstr = 45;
constexpr unsigned kFlashEraseInstr = 47;
constexpr unsigned kFlashStatusInstr = 48;
constexpr unsigned kFlashBlock = 8;
constexpr unsigned kFlashAddressBits = 23;
constexpr uint32_t kFlashFeatureBase = 0x80000;
constexpr uint32_t kFlashMarkWord = 0x6C48A50F;
constexpr uint32_t kFlashControlWord = 0xFFF7E7FF;
constexpr uint64_t kIspEnterWaitUs = 10000;
constexpr uint64_t kFlashEraseUs = 350000;
constexpr uint64_t kFlashProgramUs = 320;
// The engine's waits and idle clocks: after a data read, the factory instruction, the IOCSR
// write, and the oscillator-bypass opcodes before and after configuration.
constexpr uint64_t kReadIdle = 1;
constexpr uint64_t kFactoryWaitUs = 100000;
constexpr uint64_t kFactoryIdleClocks = 100000;
constexpr uint64_t kIocsrWaitUs = 100;
constexpr uint64_t kIocsrIdle = 4096;
constexpr uint64_t kIocsrEndIdle = 1024;
constexpr uint32_t kIntoscBefore = 0x2EE;
constexpr uint32_t kIntoscAfter = 0x1EE;
// Idle clocks the engine gives every instruction load, and the configure instruction's extra
// clocks in Run-Test/Idle mode.
constexpr uint64_t kInstrIdle = 16;
constexpr uint64_t kRtiConfigureIdle = 8192;
// A device is refused above this many bitstream bits (the longest a data scan may be here).
constexpr uint64_t kMaxScanBits = 0xFFFFFFFFull;
// STAPL exit codes of a failed check: unrecognized device, configuration failure.
constexpr int kExitUnrecognizedDevice = 6;
constexpr int kExitConfigurationFailure = 10;

struct DEVICE_PLAN {
    const PGM_CHAIN_ELEMENT* element = nullptr;
    const PGM_DEVICE* device = nullptr;
    unsigned ir_length = 0;
    bool configure = false;
    PGMIO_JTAG_CONSTANTS status;
};

bool status_constants(const PGM_CHAIN_ELEMENT* e, PGMIO_JTAG_CONSTANTS* out) {
    const PGMIO_PCF_FILE_INFO* tree = e->get_pcf_info()->get_tree(0);
    if (!tree && e->get_device()->get_pcf_info()) {
        const auto& records =
            e->get_device()->get_pcf_info()->get_pcf_file_info(e->get_device()->get_name());
        if (!records.empty()) {
            tree = records[0];
        }
    }
    if (!tree || tree->get_jtag_constants()->m_dr_length == 0 ||
        tree->get_jtag_constants()->m_condone_index >= tree->get_jtag_constants()->m_dr_length) {
        return false;
    }
    *out = *tree->get_jtag_constants();
    return true;
}

class REPLAY_BUILDER {
  public:
    REPLAY_BUILDER(const std::vector<DEVICE_PLAN>& plan, std::vector<PGMIO_REPLAY_STEP>* steps)
        : m_plan(plan), m_steps(steps) {}

    void comment(const std::string& text) {
        PGMIO_REPLAY_STEP s;
        s.text = text;
        m_steps->push_back(std::move(s));
    }

    void idle(uint64_t clocks, uint64_t wait_us) {
        PGMIO_REPLAY_STEP s;
        s.kind = PGMIO_REPLAY_STEP::IDLE;
        s.clocks = clocks;
        s.wait_us = wait_us;
        m_steps->push_back(std::move(s));
    }

    // One instruction per device (null: BYPASS), then the idle clocks (none: no idle step).
    void ir(const std::vector<const PGM_BIT_ARRAY*>& instr, uint64_t clocks) {
        uint32_t total = 0;
        for (const auto& d : m_plan) {
            total += d.ir_length;
        }
        PGMIO_REPLAY_STEP s;
        s.kind = PGMIO_REPLAY_STEP::IR_SCAN;
        s.tdi.init_array(total, true);
        uint32_t at = 0;
        for (size_t i = m_plan.size(); i-- > 0;) {
            if (instr[i]) {
                for (uint32_t b = 0; b < m_plan[i].ir_length; ++b) {
                    s.tdi.set_bit(at + b, instr[i]->get_bit(b));
                }
            }
            at += m_plan[i].ir_length;
        }
        m_steps->push_back(std::move(s));
        if (clocks != 0) {
            idle(clocks, 0);
        }
    }

    void ir_one(size_t p, unsigned index, uint64_t clocks) {
        std::vector<const PGM_BIT_ARRAY*> instr(m_plan.size(), nullptr);
        instr[p] = &m_plan[p].element->instr(index);
        ir(instr, clocks);
    }

    // A raw opcode to one device (one that no instruction-list entry names).
    void ir_opcode(size_t p, uint32_t opcode, uint64_t clocks) {
        PGM_BIT_ARRAY bits(m_plan[p].ir_length);
        bits.set_data_in_dword(0, m_plan[p].ir_length, opcode);
        std::vector<const PGM_BIT_ARRAY*> instr(m_plan.size(), nullptr);
        instr[p] = &bits;
        ir(instr, clocks);
    }

    void dr(PGMIO_REPLAY_STEP s) {
        s.kind = PGMIO_REPLAY_STEP::DR_SCAN;
        m_steps->push_back(std::move(s));
    }

    // The engine's IDCODE read of these devices (the others in BYPASS): 32 bits each, checked
    // against the database when `check`.
    void idcode_read(const std::vector<size_t>& devices, bool check) {
        std::vector<const PGM_BIT_ARRAY*> instr(m_plan.size(), nullptr);
        uint32_t len = 0;
        for (size_t i = 0; i < m_plan.size(); ++i) {
            const bool read = std::find(devices.begin(), devices.end(), i) != devices.end();
            if (read) {
                instr[i] = &m_plan[i].element->instr(kIdcodeInstr);
            }
            len += read ? 32 : 1;
        }
        comment("Check the IDCODEs");
        ir(instr, kInstrIdle);
        PGMIO_REPLAY_STEP s;
        s.check = check;
        s.failure_code = kExitUnrecognizedDevice;
        s.tdi.init_array(len);
        s.tdo.init_array(len);
        s.mask.init_array(len);
        uint32_t at = 0;
        for (size_t i = m_plan.size(); i-- > 0;) {
            if (instr[i]) {
                const PGM_JTAG_INFO* j = m_plan[i].device->jtag_info();
                if (j->n_idcodes() > 0) {
                    const PGM_IDCODE id = j->idcode(0);
                    s.tdo.set_data_in_dword(at, 32, id.value & id.mask);
                    s.mask.set_data_in_dword(at, 32, id.mask);
                }
                at += 32;
            } else {
                at += 1;  // BYPASS: not checked
            }
        }
        dr(std::move(s));
        idle(kReadIdle, 0);
    }

  private:
    const std::vector<DEVICE_PLAN>& m_plan;
    std::vector<PGMIO_REPLAY_STEP>* m_steps;
};

// SVF hex: the last bit shifted is the most significant; long strings are broken into
// lines, which SVF readers skip as white space.
std::string svf_hex(const PGM_BIT_ARRAY& a) {
    static const char digits[] = "0123456789ABCDEF";
    const uint64_t n = a.n_bits();
    const uint64_t n_digits = (n + 3) / 4;
    std::string s;
    s.reserve(n_digits + n_digits / 32 + 1);
    for (uint64_t d = n_digits; d-- > 0;) {
        // Bits past the end read as 0.
        const unsigned v = a.get_data_in_dword(static_cast<uint32_t>(d * 4), 4);
        s += digits[v];
        if (d != 0 && (n_digits - d) % 64 == 0) {
            s += "\n\t";
        }
    }
    return s;
}

std::string comment_lines(const std::string& text) {
    std::string out;
    std::string line;
    auto flush = [&] {
        out += "! " + line + "\n";
        line.clear();
    };
    for (char c : text) {
        if (c == '\n') {
            flush();
        } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
            line += c;
        }
    }
    if (!line.empty()) {
        flush();
    }
    return out;
}

}  // namespace

PGMIO_SVF::PGMIO_SVF(int supply_millivolts, bool check_idcode, uint32_t tck_hz, int min_idle_clocks,
                     bool waits_in_seconds)
    : m_supply_millivolts(supply_millivolts),
      m_check_idcode(check_idcode),
      m_tck_hz(tck_hz ? tck_hz : 1),
      m_min_idle_clocks(min_idle_clocks),
      m_waits_in_seconds(waits_in_seconds) {}

namespace {

// A DR scan of one device (the others in BYPASS) writing n bits of value, bit 0 first.
PGMIO_REPLAY_STEP device_dr(size_t chain_length, size_t p, uint32_t n, uint32_t value) {
    PGMIO_REPLAY_STEP s;
    s.tdi.init_array(n + static_cast<uint32_t>(chain_length - 1));
    s.tdi.set_data_in_dword(static_cast<uint32_t>(chain_length - 1 - p), n, value);
    return s;
}

// A 1-bit status read of one device that must answer 1.
PGMIO_REPLAY_STEP status_bit_read(size_t chain_length, size_t p) {
    PGMIO_REPLAY_STEP s = device_dr(chain_length, p, 1, 0);
    s.check = true;
    s.failure_code = kExitConfigurationFailure;
    s.tdo.init_array(s.tdi.n_bits());
    s.mask.init_array(s.tdi.n_bits());
    s.tdo.set_bit(static_cast<uint32_t>(chain_length - 1 - p), true);
    s.mask.set_bit(static_cast<uint32_t>(chain_length - 1 - p), true);
    return s;
}

// The internal-flash marks of an SRAM-configured PUGABON element, as the engine writes them
// into a flash that does not hold them yet: the feature word read, the erase, the four
// marker words with their status reads, the end of in-system programming and the IDCODE
// read. The engine skips the rewrite when the flash already holds its marks; writing them
// again leaves such a flash as it was.
bool internal_flash_marks(REPLAY_BUILDER& b, const std::vector<DEVICE_PLAN>& plan, size_t p) {
    const PGM_CHAIN_ELEMENT* e = plan[p].element;
    const PGM_DEVICE* device = plan[p].device;
    const size_t n = plan.size();
    const PGM_PCF_CONTAINER* container = device->get_pcf_info();
    std::string name = device->get_name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const PGMIO_INTERNAL_FLASH_CONSTANTS* flash = nullptr;
    if (container != nullptr) {
        const auto& entries = container->get_pcf_file_info(name);
        if (entries.size() >= 2 && entries[1] != nullptr) {
            flash = entries[1]->get_internal_flash_constants();
        }
    }
    unsigned width = 0, v = 0;
    const uint32_t fid = e->get_flag(PGM_FLAG_PB_FID);
    if (fid == 0 || flash == nullptr || !flash->get_block_info(kFlashBlock, width, v) ||
        (width != 64 && width != 128) || v / 4 <= width / 32 ||
        v / 4 + width / 32 >= (1u << kFlashAddressBits)) {
        kelvo_set_error("Replay output: chain element " + std::to_string(p + 1) + " (" +
                            device->get_name() + ") has no internal-flash data",
                        nullptr);
        return false;
    }
    auto address = [&](uint32_t a) {
        // Shifted most significant bit first: register bit 22 - i holds address bit i.
        uint32_t reg = 0;
        for (unsigned i = 0; i < kFlashAddressBits; ++i) {
            reg |= ((a >> i) & 1u) << (kFlashAddressBits - 1 - i);
        }
        b.ir_one(p, kAddressShiftInstr, kInstrIdle);
        b.dr(device_dr(n, p, kFlashAddressBits, reg));
        b.idle(1, 0);
    };
    b.comment("Internal-flash marks of device " + std::to_string(p + 1));
    b.ir_one(p, kEnableIspInstr, kInstrIdle);
    b.idle(0, kIspEnterWaitUs);
    address((width / 64) * 4 + 1 + kFlashFeatureBase);
    b.ir_one(p, kVerifyNormalInstr, kInstrIdle);
    // The engine goes on only with the feature word the programming data expects.
    PGMIO_REPLAY_STEP feature = device_dr(n, p, 32, 0);
    feature.check = true;
    feature.failure_code = kExitConfigurationFailure;
    feature.tdo.init_array(feature.tdi.n_bits());
    feature.mask.init_array(feature.tdi.n_bits());
    feature.tdo.set_data_in_dword(static_cast<uint32_t>(n - 1 - p), 32, fid);
    feature.mask.set_data_in_dword(static_cast<uint32_t>(n - 1 - p), 32, 0xFFFFFFFFu);
    b.dr(std::move(feature));
    b.idle(3, 0);

    address(0);
    b.ir_one(p, kFlashEraseInstr, kInstrIdle);
    b.idle(0, kFlashEraseUs);
    b.ir_one(p, kFlashStatusInstr, kInstrIdle);
    b.dr(status_bit_read(n, p));
    b.idle(1, 0);
    const uint32_t base = v / 4;
    const uint32_t addresses[4] = {base - width / 32 - 1, (width / 64) * 14, base,
                                   base + width / 32};
    const uint32_t words[4] = {kFlashMarkWord, kFlashControlWord, kFlashMarkWord, kFlashMarkWord};
    for (int i = 0; i < 4; ++i) {
        address(addresses[i]);
        b.ir_one(p, kFlashProgramInstr, kInstrIdle);
        b.dr(device_dr(n, p, 32, words[i]));
        b.idle(3, kFlashProgramUs);
        b.ir_one(p, kFlashStatusInstr, kInstrIdle);
        b.dr(status_bit_read(n, p));
        b.idle(1, 0);
    }
    b.ir_one(p, kDisableIspInstr, kInstrIdle);
    b.idle(0, kFlashEraseUs);
    b.ir_one(p, kIdcodeInstr, kInstrIdle);
    b.dr(device_dr(n, p, 32, 0));
    b.idle(1, 0);
    b.ir_one(p, kIdcodeInstr, kInstrIdle);
    return true;
}

}  // namespace

bool pgmio_build_sram_replay(const std::vector<PGM_CHAIN_ELEMENT*>* elements, bool check_idcode,
                             std::vector<PGMIO_REPLAY_STEP>* steps,
                             const PGMIO_REPLAY_OPTIONS& options) {
    steps->clear();
    if (!elements || elements->empty()) {
        kelvo_set_error("Replay output: the chain is empty", nullptr);
        return false;
    }
    // The families the engine configures over JTAG: those whose device information has a
    // configuration wait.
    std::set<unsigned> families;
    const PGMIO_DEV_INFO_MANAGER manager(false, 0);
    for (unsigned i = 0; i < PGMIO_DEV_INFO_MANAGER::N_RECORDS; ++i) {
        const PGMIO_DEVICE_INFO* info = manager.get_device_info(i);
        if (info && info->family != 0 && info->jtag_program_initialize_microsec != 0) {
            families.insert(info->family);
        }
    }
    std::vector<DEVICE_PLAN> plan(elements->size());
    bool config_io = options.halt_on_chip_cc;
    for (size_t i = 0; i < elements->size(); ++i) {
        const PGM_CHAIN_ELEMENT* e = (*elements)[i];
        const std::string where = "Replay output: chain element " + std::to_string(i + 1);
        if (!e || !e->get_device()) {
            kelvo_set_error(where + " has no device", nullptr);
            return false;
        }
        DEVICE_PLAN& d = plan[i];
        d.element = e;
        d.device = e->get_device();
        d.ir_length = d.device->jtag_info()->get_ir_length();
        if (d.ir_length == 0 || d.ir_length > 32) {
            kelvo_set_error(
                where + " (" + d.device->get_name() + ") has no usable JTAG instruction register",
                nullptr);
            return false;
        }
        const uint32_t mask = e->get_operation_mask();
        if (mask == 0) {
            continue;
        }
        const PGMIO_DEVICE_INFO* info = d.device->get_info();
        // LOKUDA devices take SRAM configuration only as SRAM-configured PUGABON elements; the
        // unified engine drives its elements alone.
        const unsigned family = d.device->get_user_family_type();
        const bool sram = info && info->sram_count != 0 && families.count(family) != 0 &&
                          !e->is_pugabon() && !e->is_ekp() && !e->get_use_unified_engine() &&
                          (family != DEV_FAMILY_LOKUDA || e->is_sram_pugabon());
        // Erasing SRAM means nothing; the engine ignores it as well.
        const uint32_t left = sram ? (mask & ~(PGM_OP_PROGRAM | PGM_OP_ERASE)) : mask;
        if (left != 0) {
            kelvo_set_error(where + " (" + d.device->get_name() +
                                "): only SRAM configuration over JTAG can be written as a replay",
                            nullptr);
            return false;
        }
        d.configure = sram && (mask & PGM_OP_PROGRAM);
        if (d.configure && !status_constants(e, &d.status)) {
            kelvo_set_error(where + " (" + d.device->get_name() + ") has no status register data",
                            nullptr);
            return false;
        }
        config_io = config_io || (d.configure && e->use_config_io());
    }

    const size_t n = plan.size();
    REPLAY_BUILDER b(plan, steps);
    // The oscillator bypass before configuration, each device on its own.
    for (size_t p = 0; p < n; ++p) {
        if (plan[p].configure && plan[p].element->vapekaves_special_treat(2)) {
            b.comment("Bypass the internal oscillator of device " + std::to_string(p + 1));
            b.ir_opcode(p, kIntoscBefore, 0);
        }
    }
    bool any = false;
    for (size_t p = 0; p < n; ++p) {
        const DEVICE_PLAN& d = plan[p];
        if (!d.configure) {
            continue;
        }
        any = true;
        const PGMIO_DEVICE_INFO* info = d.device->get_info();
        bool ok = false;
        std::unique_ptr<PGMIO_BIT_VECTOR> stream(PGMIO_F2P::create_concatenated_bitstream(
            d.element, &ok, true, true, info->jtag_configuration_prepad_bits, 0));
        if (!ok || !stream) {
            steps->clear();
            return false;  // the data model has said why
        }
        // Family 55 wants the shift to end on a byte boundary counted with the extra TCK
        // cycles and the devices ahead of it: leading zeros fill the difference.
        uint32_t pad = 0;
        if (d.device->get_user_family_type() == DEV_FAMILY_VF5) {
            const long long r =
                ((static_cast<long long>(options.extra_tck_cycles) + static_cast<long long>(p)) %
                     8 +
                 8) %
                8;
            pad = r != 0 ? static_cast<uint32_t>(8 - r) : 0;
        }
        if (stream->n_bits() + 32ull + pad + n > kMaxScanBits) {
            kelvo_set_error("Replay output: the bitstream of chain element " +
                                std::to_string(p + 1) + " is too long",
                            nullptr);
            steps->clear();
            return false;
        }
        // A device that programs twice, when the caller allows it, is started between the
        // passes (with the same bitstream: the second-pass option changes no bit of it).
        const int passes = options.two_pass && info->fi_program_twice ? 2 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            if (pass == 1) {
                b.comment("Start device " + std::to_string(p + 1) + " between its passes");
                b.ir_one(p, kStartupInstr, kInstrIdle);
                b.idle(info->jtag_program_startup_tck, 0);
                b.idcode_read({p}, check_idcode);
            }
            b.comment("Configure device " + std::to_string(p + 1) + " (" + d.device->get_name() +
                      ")");
            if (info->need_factory_instr) {
                b.ir_one(p, kFactoryInstr, kInstrIdle);
                b.idle(kFactoryIdleClocks, kFactoryWaitUs);
            }
            b.idcode_read({p}, check_idcode);
            if (d.element->is_sram_pugabon() && !internal_flash_marks(b, plan, p)) {
                steps->clear();
                return false;
            }
            if (info->issue_apf_disengage) {
                b.ir_one(p, kApfDisengageInstr, kInstrIdle);
            }
            if (config_io) {
                b.ir_one(p, kConfigIoInstr, kInstrIdle);
            }
            const bool rti = info->jtag_program_initialize_in_rti;
            const int entries = options.por_delay_us > 0 ? 2 : 1;
            for (int entry = 0; entry < entries; ++entry) {
                if (entry == 1) {
                    b.idle(0, static_cast<uint64_t>(options.por_delay_us));
                }
                b.ir_one(p, kConfigureInstr, rti ? kInstrIdle : 0);
                b.idle(rti ? kRtiConfigureIdle : 0, info->jtag_program_initialize_microsec);
            }

            // Devices nearer TDO see these bits first: zeros, which a device ignores before its
            // sync word, then the bitstream and 32 ones; the last bits stay in the BYPASS
            // registers of the devices nearer TDI.
            PGMIO_REPLAY_STEP data;
            const uint32_t len = static_cast<uint32_t>(stream->n_bits() + 32 + pad + (n - 1));
            data.tdi.init_array(len, true);
            for (uint32_t i = 0; i < n - 1 - p + pad; ++i) {
                data.tdi.set_bit(i, false);
            }
            data.tdi.set_data_from_bytes(static_cast<uint32_t>(n - 1 - p + pad),
                                         stream->get_base_address(), stream->n_bits());
            b.dr(std::move(data));

            if (!options.skip_status_check) {
                b.ir_one(p, kStatusInstr, kInstrIdle);
                PGMIO_REPLAY_STEP status;
                const uint32_t slen = d.status.m_dr_length + static_cast<uint32_t>(n - 1);
                const uint32_t at = static_cast<uint32_t>(n - 1 - p) + d.status.m_condone_index;
                status.check = true;
                status.failure_code = kExitConfigurationFailure;
                status.tdi.init_array(slen);
                status.tdo.init_array(slen);
                status.mask.init_array(slen);
                status.tdo.set_bit(at, true);
                status.mask.set_bit(at, true);
                b.dr(std::move(status));
                b.idle(kReadIdle, 0);
            }
        }
    }
    if (any) {
        std::vector<const PGM_BIT_ARRAY*> instr(n, nullptr);
        std::vector<size_t> configured;
        uint64_t startup = 0;
        for (size_t p = 0; p < n; ++p) {
            if (plan[p].configure) {
                instr[p] = &plan[p].element->instr(kStartupInstr);
                configured.push_back(p);
            }
            // The engine gives the longest start-up of every device in the chain.
            if (const PGMIO_DEVICE_INFO* info = plan[p].device->get_info()) {
                startup = std::max<uint64_t>(startup, info->jtag_program_startup_tck);
            }
        }
        b.comment("Start the configured devices");
        b.ir(instr, kInstrIdle);
        b.idle(startup, 0);
        b.idcode_read(configured, check_idcode);
        // IOCSR of the devices that take it, then the oscillator bypass after configuration.
        for (size_t p = 0; p < n; ++p) {
            const PGM_CHAIN_ELEMENT* e = plan[p].element;
            if (!plan[p].configure || !e->vapekaves_special_treat(0)) {
                continue;
            }
            const uint32_t bits = e->get_iocsr_size();
            const PGMIO_BITFIELD* bf = e->get_bitfield();
            const int section = bf ? bf->find_section("iocsr") : -1;
            if (bits == 0 || section < 0 ||
                bf->get_sec_bit_size(static_cast<unsigned>(section)) < bits) {
                kelvo_set_error("Replay output: chain element " + std::to_string(p + 1) +
                                    " needs IOCSR data its programming file does not hold",
                                nullptr);
                steps->clear();
                return false;
            }
            b.comment("IOCSR of device " + std::to_string(p + 1));
            b.ir_one(p, kConfigIoInstr, 0);
            b.idle(kIocsrIdle, kIocsrWaitUs);
            PGMIO_REPLAY_STEP io;
            io.tdi.init_array(bits + static_cast<uint32_t>(n - 1));
            io.tdi.set_data_from_bytes(static_cast<uint32_t>(n - 1 - p),
                                       bf->get_sec_base_address(static_cast<unsigned>(section)),
                                       bits);
            b.dr(std::move(io));
            b.ir_one(p, kIdcodeInstr, 0);
            PGMIO_REPLAY_STEP id;
            id.tdi.init_array(32 + static_cast<uint32_t>(n - 1));
            b.dr(std::move(id));
            b.ir_one(p, kBypassInstr, 0);
            b.idle(kIocsrEndIdle, 0);
        }
        for (size_t p = 0; p < n; ++p) {
            if (plan[p].configure && plan[p].element->vapekaves_special_treat(2)) {
                b.comment("Oscillator bypass of device " + std::to_string(p + 1) +
                          " after configuration");
                b.ir_opcode(p, kIntoscAfter, 0);
            }
        }
    }
    return true;
}

bool PGMIO_SVF::create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                   const std::string& text, std::string* out) {
    std::vector<PGMIO_REPLAY_STEP> steps;
    if (!pgmio_build_sram_replay(elements, m_check_idcode, &steps, replay)) {
        return false;
    }
    std::string s = "! Tamsel SVF file\n";
    s += comment_lines(text);
    s += "! Chain:";
    for (size_t i = 0; i < elements->size(); ++i) {
        s += " " + std::to_string(i + 1) + " " + (*elements)[i]->get_device()->get_name();
        s += i + 1 < elements->size() ? "," : "\n";
    }
    if (m_supply_millivolts > 0) {
        char v[64];
        std::snprintf(v, sizeof v, "! Supply voltage %d.%03d V\n", m_supply_millivolts / 1000,
                      m_supply_millivolts % 1000);
        s += v;
    }
    char freq[64];
    std::snprintf(freq, sizeof freq, "FREQUENCY %.2E HZ;\n", static_cast<double>(m_tck_hz));
    s += freq;
    s += "TRST OFF;\nENDIR IDLE;\nENDDR IDLE;\nHDR 0;\nHIR 0;\nTDR 0;\nTIR 0;\n";
    s += "STATE RESET;\nSTATE IDLE;\n";
    const uint64_t min_idle = m_min_idle_clocks > 0 ? static_cast<uint64_t>(m_min_idle_clocks) : 0;
    bool after_ir = false;
    for (const auto& st : steps) {
        switch (st.kind) {
            case PGMIO_REPLAY_STEP::COMMENT:
                s += comment_lines(st.text);
                break;
            case PGMIO_REPLAY_STEP::IR_SCAN:
                s += "SIR " + std::to_string(st.tdi.n_bits()) + " TDI (" + svf_hex(st.tdi) + ");\n";
                break;
            case PGMIO_REPLAY_STEP::DR_SCAN:
                s += "SDR " + std::to_string(st.tdi.n_bits()) + " TDI (" + svf_hex(st.tdi) + ")";
                if (st.check) {
                    s += "\n\tTDO (" + svf_hex(st.tdo) + ")\n\tMASK (" + svf_hex(st.mask) + ")";
                }
                s += ";\n";
                break;
            case PGMIO_REPLAY_STEP::IDLE: {
                const uint64_t wait_clocks = (st.wait_us * m_tck_hz + 999999) / 1000000;
                const uint64_t total =
                    std::max(st.clocks + wait_clocks, after_ir ? min_idle : uint64_t{0});
                if (total == 0) {
                    break;
                }
                s += "RUNTEST " + std::to_string(total) + " TCK";
                if (m_waits_in_seconds && st.wait_us != 0) {
                    char t[32];
                    std::snprintf(t, sizeof t, " %.2E SEC", static_cast<double>(st.wait_us) / 1e6);
                    s += t;
                }
                s += ";\n";
                break;
            }
        }
        after_ir = st.kind == PGMIO_REPLAY_STEP::IR_SCAN;
    }
    s += "STATE IDLE;\n! End of file\n";
    *out = std::move(s);
    return true;
}

bool PGMIO_SVF::create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                   std::string text, const FIO_PATH& path) {
    std::string svf;
    if (!create_output_text(elements, text, &svf)) {
        return false;
    }
    std::string error;
    if (!kelvo_write_file(path.text(), svf.data(), svf.size(), &error,
                          kelvo_element_inputs(elements))) {
        kelvo_set_error(error, nullptr);
        return false;
    }
    return true;
}
