#include "fpga/pgme_pr_algorithm.h"

#include <cstdio>
#include <memory>
#include <string>

#include <kelvo/pgmio_bitfield.h>
#include <kelvo/pgmio_error.h>
#include <modeno/gen_clock.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

constexpr std::uint32_t kIrIdle = 1, kIrDoubleCycle = 2, kIrStart = 3, kIrReset = 4, kIrData = 5,
                        kIrFinish = 6, kIrStatus = 7, kIrPreStatus = 8, kIrEnd = 9;
constexpr std::uint64_t kTimeoutUs = 10000000;
constexpr std::uint16_t kPlainDone[14] = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint16_t kCompressedDone[7] = {0xB43C, 0xBAEF, 0x000F, 0x46E0,
                                              0x0004, 0x0000, 0x000E};
const char* const kBitNames[17] = {"CRC_ERROR",
                                   "PR_ERROR",
                                   "PR_DONE",
                                   "PR_READY",
                                   "FREEZE",
                                   "READY_FOR_PR_DATA",
                                   "JTAG_STATE_IDLE",
                                   "JTAG_STATE_BIT0",
                                   "JTAG_STATE_BIT1",
                                   "JTAG_STATE_BIT2",
                                   "CRC_ERROR_REG",
                                   "PR_ERROR_REG",
                                   "PR_DONE_REG",
                                   "INFO_INTERNAL_HOST",
                                   "INFO_BITSTREAM_INCOMPATIBLE_REG",
                                   "INFO_ENHANCED_DECOMPRESSION_IS_ENABLED",
                                   "INFO_FIFO_IS_EMPTY"};

bool bit(std::uint32_t status, unsigned n) {
    return ((status >> n) & 1u) != 0;
}

void pr_error(const std::string& text) {
    pgme_post(make_EPGME_PR_ERROR_MESSAGE(text));
}

}  // namespace

PGME_PR_ALGORITHM::PGME_PR_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain,
                                     ZEP_CHAIN* chain, std::uint32_t hardware_id)
    : PGME_JTAG_ALGORITHM(owner, jtag_chain, chain, "PR", "PR programming algorithm", "1.0"),
      m_hardware_id(hardware_id) {
    cfg_read_ini_file();
    m_double_cycle = cfg_is_on("pgme_pr_double_cycle", false);
}

PGME_PR_ALGORITHM::~PGME_PR_ALGORITHM() = default;

bool PGME_PR_ALGORITHM::set_active_device_pr(unsigned op_mask, unsigned device) {
    if (device == DEFAULT_STATE) {
        m_n_active = 0;
    }
    bool any = false;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        const unsigned position = element->get_position();
        PGME_ALG_OP_MASK& record = op_mask_at(position);
        record.active = 0;
        const bool eligible =
            element->get_pr_ip_present() || !element->get_prpof().get_file_name().empty();
        const std::uint32_t mask = element->get_prpof_operation_mask();
        if (eligible && mask != 0 && (mask & op_mask) != 0 &&
            (device == DEFAULT_STATE || device == position)) {
            record.active = 1;
            any = true;
            if (device == DEFAULT_STATE) {
                ++m_n_active;
            }
        }
    }
    m_jtag_chain->set_padding(device);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = device;
    return any;
}

bool PGME_PR_ALGORITHM::shift_node_ir(std::uint32_t node, std::uint32_t instruction) {
    if (instruction == m_node_ir) {
        return true;
    }
    const SLD_ERROR code = sld_node_access_ir(node, instruction, nullptr, 0);
    m_node_ir = instruction;
    return code == SLD_OK;
}

// Initialize -----------------------------------------------------------------------------------

bool PGME_PR_ALGORITHM::initialize(unsigned device) {
    m_ip_found = false;
    set_active_device_pr(0xFFFFFFFF, device);
    m_hubs.assign(device_chain()->size(), 0);

    const char* name = nullptr;
    SLD_ERROR code = sld_get_hardware_name(m_hardware_id, &name);
    if (code == SLD_OK) {
        code = sld_refresh_device(name);
    }
    std::uint32_t count = 0;
    const SLD_DEVICE_ID* devices = nullptr;
    if (code == SLD_OK) {
        code = sld_get_device(name, &count, &devices);
    }
    if (code != SLD_OK) {
        report_sld_error(code);
        return false;
    }
    if (count != device_chain()->size()) {
        pgme_post(
            make_EPGME_CHAIN_LENGTH_MISMATCH(static_cast<unsigned>(device_chain()->size()), count));
        return false;
    }
    bool good = true;
    for (std::uint32_t i = 0; i < count && good; ++i) {
        PGM_CHAIN_ELEMENT* element = (*device_chain())[i];
        if (!op_mask_at(element->get_position()).active) {
            continue;
        }
        std::uint8_t n_nodes = 0;
        bool found = false;
        SLD_NODE_INFO info{};
        std::uint8_t index = 0;
        if (sld_hub_open(name, devices[i], &m_hubs[i]) == SLD_OK &&
            sld_hub_get_number_of_nodes(m_hubs[i], &n_nodes) == SLD_OK) {
            pgme_debug("Detected hardware: %s node count->%d", name, n_nodes);
            for (std::uint8_t k = 0; k < n_nodes && !found; ++k) {
                if (sld_hub_get_node_info(m_hubs[i], k, &info) == SLD_OK &&
                    info.manufacturer == kManufacturer && info.node_id == kNodeId) {
                    found = true;
                    index = k;
                }
            }
        }
        if (!found) {
            pgme_post(make_EPGME_PR_IP_NOT_IN_CHAIN());
            good = false;
            break;
        }
        m_ip_found = true;
        element->set_pr_ip_present(true);
        m_ip_version = info.version;
        pgme_debug("Device %d PR IP is version %d", static_cast<int>(i + 1), m_ip_version);
        code = sld_node_open(m_hubs[i], index, &m_node);
        if (code == SLD_OK) {
            code = sld_node_lock_manual(m_node, 10000);
        }
        if (code != SLD_OK) {
            report_sld_error(code);
            good = false;
            break;
        }
        // A node that cannot be read now will not take a stream either.
        std::uint32_t status = 0;
        if (!read_status(&status)) {
            good = false;
            break;
        }
        pgme_post(make_IPGME_PR_MESSAGE(
            bit(status, 13) ? "Detected PR Sobedel is configured as Internal Host"
                            : "Detected PR Sobedel is configured as External Host"));
    }
    return good;
}

// Status ---------------------------------------------------------------------------------------

bool PGME_PR_ALGORITHM::get_pr_status(std::uint32_t node, std::uint32_t* status, bool wait) {
    const std::uint64_t start = gen_now_us();
    const std::uint32_t bits = m_ip_version == 1 ? 15 : 17;
    for (;;) {
        if (m_node_ir != kIrStatus) {
            const SLD_ERROR ir = sld_node_access_ir(node, kIrStatus, nullptr, 0);
            m_node_ir = kIrStatus;
            if (ir != SLD_OK) {
                report_sld_error(ir);
                return false;
            }
        }
        const std::uint32_t zero = 0;
        std::uint32_t read = 0;
        SLD_ERROR code = sld_node_access_dr(node, bits, &zero, &read, 0);
        if (code == SLD_OK) {
            code = sld_node_flush(node);
        }
        if (code != SLD_OK) {
            report_sld_error(code);
            return false;
        }
        *status = read;
        m_last_status = read;
        pgme_debug("---- PR IP INFO is 0x%08X ----", read);
        for (unsigned b = 0; b < bits; ++b) {
            pgme_debug("PR IP INFO - %s : %d", kBitNames[b], bit(read, b) ? 1 : 0);
        }
        if (!wait) {
            return true;
        }
        if (bit(read, 5) && bit(read, 4) && bit(read, 3) && !bit(read, 2) && !bit(read, 1) &&
            !bit(read, 0)) {
            return true;
        }
        if (gen_now_us() - start > kTimeoutUs) {
            pgme_post(make_EPGME_PR_ACCESS_TIMEOUT());
            return false;
        }
        code = sld_node_rti(node, 5000);
        if (code != SLD_OK) {
            report_sld_error(code);
            return false;
        }
    }
}

bool PGME_PR_ALGORITHM::reset_pr_ip(std::uint32_t node) {
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        if (get_user_stop()) {
            return false;
        }
        if (!shift_node_ir(node, kIrReset)) {
            return false;
        }
        pgme_debug("Resetting PR IP : Issue 5000 RTI");
        const SLD_ERROR code = sld_node_rti(node, 5000);
        if (code != SLD_OK) {
            report_sld_error(code);
            return false;
        }
        std::uint32_t status = 0;
        if (!get_pr_status(node, &status, false)) {
            return false;
        }
        if (!bit(status, 4) && bit(status, 6)) {
            return true;
        }
    }
    pr_error(
        "Can't reset the PR sobedel. This issue occured because the design was corrupted by an "
        "incompatible PR bitstream in the previous PR operation. You must reconfigure the device "
        "with a good design.");
    return false;
}

bool PGME_PR_ALGORITHM::calc_pr_done_count(const std::vector<std::uint16_t>& words, unsigned* first,
                                           bool* compressed) {
    const std::size_t n = words.size();
    auto at = [&](std::size_t i) -> std::uint16_t { return i < n ? words[i] : 0xFFFF; };
    unsigned found = 0;
    for (std::size_t start = 0; start <= n; ++start) {
        bool plain = true;
        for (std::size_t k = 0; k < 14 && plain; ++k) {
            plain = at(start + k) == kPlainDone[k];
        }
        bool packed = !plain;
        for (std::size_t k = 0; k < 7 && packed; ++k) {
            packed = at(start + k) == kCompressedDone[k];
        }
        if (!plain && !packed) {
            continue;
        }
        if (packed) {
            *compressed = true;
        }
        pgme_debug(plain ? "Plain PR: Found PR_DONE instruction at word addressing 0x%08X or %d"
                         : "Compressed PR: Found PR_DONE instruction at word addressing 0x%08X or "
                           "%d",
                   static_cast<unsigned>(start), static_cast<int>(start));
        if (found == 0) {
            *first = static_cast<unsigned>(start);
        }
        ++found;
    }
    pgme_debug(
        "Found %d PR_DONE instruction in this PR bitstream (checking available for plain "
        "and compressed bitstream)",
        static_cast<int>(found));
    if (found == 2) {
        pgme_post(make_IPGME_PR_MESSAGE("Found 2 PR_DONE instructions in the specified bitstream"));
        return true;
    }
    return false;
}

bool PGME_PR_ALGORITHM::wait_fifo_empty(std::uint32_t node) {
    for (unsigned i = 0; i < 100; ++i) {
        std::uint32_t status = 0;
        if (!get_pr_status(node, &status, false)) {
            return false;
        }
        if (bit(status, 16)) {
            return true;
        }
        const SLD_ERROR code = sld_node_rti(node, 1000);
        if (code != SLD_OK) {
            report_sld_error(code);
            return false;
        }
    }
    pr_error("Timed out waiting for fifo to be empty.");
    return false;
}

bool PGME_PR_ALGORITHM::wait_pr_done(std::uint32_t node) {
    for (unsigned i = 0; i < 100; ++i) {
        std::uint32_t status = 0;
        if (!get_pr_status(node, &status, false)) {
            return false;
        }
        if (bit(status, 12)) {
            return true;
        }
        // An error the controller already latched ends the wait; the report names it.
        if (bit(status, 10) || bit(status, 11) || bit(status, 14)) {
            return false;
        }
        const SLD_ERROR code = sld_node_rti(node, 1000);
        if (code != SLD_OK) {
            report_sld_error(code);
            return false;
        }
    }
    pr_error("Timed out waiting for PR_DONE.");
    return false;
}

bool PGME_PR_ALGORITHM::pr_report_status(std::uint32_t status) {
    if (bit(status, 14)) {
        pr_error("Detected incompatible PR bitstream during operation");
        return false;
    }
    if (bit(status, 10)) {
        pr_error("Detected CRC_ERROR goes high during operation");
        return false;
    }
    if (bit(status, 11)) {
        pr_error("Detected PR_ERROR goes high during operation");
        return false;
    }
    if (bit(status, 12)) {
        pgme_post(make_IPGME_PR_MESSAGE("Detected PR_DONE goes high during operation"));
        return true;
    }
    pr_error("PR_DONE did not go high at the end of the PR operation");
    return false;
}

bool PGME_PR_ALGORITHM::error_check(bool* error_seen) {
    std::uint32_t status = 0;
    if (!read_status(&status)) {
        return false;
    }
    if (bit(status, 10) || bit(status, 11) || bit(status, 14)) {
        *error_seen = true;
    }
    return true;
}

// Program --------------------------------------------------------------------------------------

bool PGME_PR_ALGORITHM::program_element(PGM_CHAIN_ELEMENT* element) {
    const unsigned position = element->get_position();
    pgme_post(make_IPGME_PARTIAL_RECONFIG_STARTED(position + 1));

    // The partial bitstream, as a chain element of its own.
    auto temporary = std::make_unique<PGM_CHAIN_ELEMENT>();
    temporary->set_path(FIO_PATH(element->get_prpof().get_full_path()));
    temporary->set_operation_mask(PGM_OP_PROGRAM);
    if (!temporary->create_chain_element(true, nullptr, true, 0, false, false) ||
        temporary->get_bitfield() == nullptr) {
        // A file the user named that cannot be read is an input error, not a broken invariant.
        pgme_post(make_EPGME_PROCESSING_ERROR(PGMIO_ERROR::last()));
        return false;
    }
    const PGMIO_BITFIELD* data = temporary->get_bitfield();
    const std::uint64_t n = data->get_bit_size();
    std::uint64_t bytes = (n + 7) / 8;
    if (n % 16 != 0) {
        pgme_debug("(databuf_bit_size %% 16) != 0");
        ++bytes;
    }
    const std::uint64_t n_words = (bytes + 1) / 2;
    pgme_debug("PR bitstream size (bit) : %llu", static_cast<unsigned long long>(n));
    pgme_debug("PR bitstream size (byte) : %llu", static_cast<unsigned long long>(bytes));
    pgme_debug("PR bitstream size (word) : %llu", static_cast<unsigned long long>(n_words));
    // Bits past the data read as ones, never as whatever follows the buffer.
    std::vector<std::uint16_t> words(static_cast<std::size_t>(n_words), 0xFFFF);
    const std::uint8_t* base = data->get_base_address();
    for (std::uint64_t b = 0; b < n; ++b) {
        if (((base[b / 8] >> (b % 8)) & 1u) == 0) {
            words[b / 16] = static_cast<std::uint16_t>(words[b / 16] & ~(1u << (b % 16)));
        }
    }
    const std::size_t w = words.size();

    std::uint32_t status = 0;
    bool good = shift_node_ir(m_node, kIrPreStatus) && read_status(&status);
    bool ready = false;
    bool error_seen = false;
    const bool header = w >= 2 && words[0] == 0x200 && (words[1] == 0 || words[1] == 1);
    if (good && header && (m_ip_version == 1 || !bit(status, 15))) {
        pr_error(
            "This bitstream is enhanced compressed, but enhanced decompression isn't enabled "
            "in the PR IP.");
        good = false;
    }
    if (good && (bit(status, 4) || !bit(status, 6))) {
        good = (!bit(status, 6) || shift_node_ir(m_node, kIrIdle)) && reset_pr_ip(m_node);
    }
    unsigned first = 0;
    bool compressed = false;
    bool two_done = false;
    std::size_t double_at = SIZE_MAX;
    if (good) {
        good = shift_node_ir(m_node, kIrIdle);
    }
    if (good) {
        two_done = calc_pr_done_count(words, &first, &compressed);
        if (two_done) {
            double_at = first + (compressed ? 8 : 15);
        }
        if (two_done || m_double_cycle || (header && (words[1] & 1u) != 0)) {
            pgme_post(make_IPGME_PR_MESSAGE(
                "Configuring Partial Reconfiguration Sobedel to handle double PR cycle"));
            pgme_debug("Issue double PR cycle instruction");
            good = shift_node_ir(m_node, kIrDoubleCycle);
        }
    }
    if (good) {
        good = shift_node_ir(m_node, kIrStart);
        ready = good && get_pr_status(m_node, &status, true);
        good = ready;
    }
    if (good) {
        good = shift_node_ir(m_node, kIrData);
        std::size_t check = w / 100 + 1;
        for (std::size_t i = 0; i < w && good && !error_seen; ++i) {
            if (header && i % 32 == 0) {
                good = wait_fifo_empty(m_node) && shift_node_ir(m_node, kIrData);
                if (!good) {
                    break;
                }
            }
            const std::uint32_t word = words[i];
            const SLD_ERROR code = sld_node_access_dr(m_node, 16, &word, nullptr, 0);
            if (code != SLD_OK) {
                report_sld_error(code);
                good = false;
                break;
            }
            if (i == check) {
                check += w / 10;
                good = error_check(&error_seen) && shift_node_ir(m_node, kIrData);
            }
            if (good && i == double_at && (two_done || m_double_cycle)) {
                pgme_debug("Double PR: just sent first PR_DONE instruction");
                pgme_debug("Issue 5000 RTI to meet back-to-back PR_REQUEST spec");
                const SLD_ERROR rti = sld_node_rti(m_node, 5000);
                if (rti != SLD_OK) {
                    report_sld_error(rti);
                    good = false;
                }
            }
            if (i < 20) {
                pgme_debug("The FIRST 20 PR data being programmed at data_word_count %d is 0x%04X",
                           static_cast<int>(i), word);
            } else if (i + 20 >= w) {
                pgme_debug("The LAST 20 PR data being programmed at data_word_count %d is 0x%04X",
                           static_cast<int>(i), word);
            }
            set_percent_complete(static_cast<unsigned>(i), static_cast<unsigned>(w + 1));
        }
    }
    if (good && !error_seen) {
        good = wait_pr_done(m_node);
    }
    const bool finished = shift_node_ir(m_node, kIrFinish);
    bool result = false;
    if (finished && good) {
        const SLD_ERROR code = sld_node_rti(m_node, 1000);
        if (code != SLD_OK) {
            report_sld_error(code);
        }
        result = code == SLD_OK && read_status(&status);
    }
    // The report names what the controller saw, also when it ended the stream with an error.
    const std::uint32_t seen = m_last_status;
    if (result || (finished && (bit(seen, 10) || bit(seen, 11) || bit(seen, 14)))) {
        status = seen;
        result = pr_report_status(status) && result;
    }
    if (ready && !(result && !bit(status, 4) && bit(status, 6))) {
        const bool reset =
            (!bit(status, 6) || shift_node_ir(m_node, kIrIdle)) && reset_pr_ip(m_node);
        result = result && reset;
    }
    if (result && ready && !error_seen) {
        pgme_post(make_IPGME_PR_MESSAGE(
            "Successfully performed Partial Reconfiguration operation at device index " +
            std::to_string(position + 1)));
        return true;
    }
    pr_error("Failed to perform Partial Reconfiguration operation at device index " +
             std::to_string(position + 1));
    return false;
}

bool PGME_PR_ALGORITHM::program_pr(unsigned device) {
    pgme_debug("Starting to configure PR bitstream...");
    set_percent_complete(0);
    set_active_device_pr(PGM_OP_PROGRAM, DEFAULT_STATE);
    bool result = true;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        const unsigned position = element->get_position();
        if ((device != DEFAULT_STATE && position != device) || !op_mask_at(position).active) {
            continue;
        }
        if (get_user_stop()) {
            return false;
        }
        if (!program_element(element)) {
            return false;
        }
    }
    set_percent_complete(100);
    return result;
}

// End ------------------------------------------------------------------------------------------

bool PGME_PR_ALGORITHM::end(unsigned device) {
    bool ok = true;
    if (m_node != 0) {
        // The controller must see its end instruction; closing the node releases the lock
        // either way.
        SLD_ERROR code = SLD_OK;
        if (m_node_ir != kIrEnd) {
            code = sld_node_access_ir(m_node, kIrEnd, nullptr, 0);
            m_node_ir = kIrEnd;
        }
        if (code == SLD_OK) {
            code = sld_node_unlock(m_node);
        }
        if (code != SLD_OK) {
            report_sld_error(code);
            ok = false;
        }
        code = sld_node_close(m_node);
        if (code != SLD_OK) {
            report_sld_error(code);
            ok = false;
        }
        m_node = 0;
    }
    for (std::uint32_t& hub : m_hubs) {
        if (hub != 0) {
            const SLD_ERROR code = sld_hub_close(hub);
            if (code != SLD_OK) {
                report_sld_error(code);
                ok = false;
            }
            hub = 0;
        }
    }
    (void)device;
    return ok;
}
