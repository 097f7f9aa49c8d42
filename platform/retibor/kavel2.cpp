/*
 * Runs flash programming jobs for a soft processor against flash contents held in memory. A
 * process-wide store maps a target (cable, device number, instance, base address) to its flash,
 * and the engine looks its target up there. A job goes through common_init, then the image load
 * and the argument setup, then execute, which erases, programs, verifies and reads back in that
 * order. State passes between the steps in the engine's members, and a step that fails returns a
 * code and leaves its text in m_last_error.
 */
#include "retibor/kavel2.h"

#include <murla/msg.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// Eight digits, zero-padded: 0x1000 gives 0x00001000. With the prefix and the terminator that is
// 11 characters, so the 16-byte buffer cannot overflow.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

KAVEL2_FLASH_STORE& KAVEL2_FLASH_STORE::instance() {
    static KAVEL2_FLASH_STORE store;
    return store;
}

KAVEL2_FLASH& KAVEL2_FLASH_STORE::attach(const KAVEL2_TARGET& target, std::size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& slot = m_flashes[target];
    // Attaching a target again frees the flash it had, so references and pointers to that one must
    // be dropped first.
    slot = std::make_unique<KAVEL2_FLASH>(size);
    return *slot;
}

KAVEL2_FLASH* KAVEL2_FLASH_STORE::find(const KAVEL2_TARGET& target) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_flashes.find(target);
    // The lock covers the lookup alone; the flash stays owned by the store, and the pointer holds
    // until the target is attached again or the store is cleared.
    return it == m_flashes.end() ? nullptr : it->second.get();
}

void KAVEL2_FLASH_STORE::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flashes.clear();
}

void KAVEL2_PROGRAMMER_ENGINE::common_init() {
    m_input_file.clear();
    m_image.clear();
    m_has_arguments = false;
    m_arguments = KAVEL2_ARGUMENTS{};
    m_last_error.clear();
    ++m_n_init;
}

int KAVEL2_PROGRAMMER_ENGINE::process_file_input(const std::string& path) {
    // The old image goes first, so a failed load cannot leave it behind for a later program or
    // verify.
    m_input_file.clear();
    m_image.clear();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (path.empty() || !in) {
        m_last_error = "can't read flash image '" + path + "'";
        return KAVEL2_ERR_NO_FILE;
    }
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure; refusing it here keeps the unsigned cast below from turning it
    // into a huge size.
    if (size <= 0) {
        m_last_error = "flash image '" + path + "' is empty or unreadable";
        return KAVEL2_ERR_NO_FILE;
    }
    if (static_cast<std::uint64_t>(size) > KAVEL2_MAX_IMAGE_BYTES) {
        m_last_error = "flash image '" + path + "' is too large";
        return KAVEL2_ERR_TOO_LARGE;
    }
    std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(image.data()), size)) {
        m_last_error = "can't read flash image '" + path + "'";
        return KAVEL2_ERR_NO_FILE;
    }
    m_image = std::move(image);
    m_input_file = path;
    return KAVEL2_OK;
}

int KAVEL2_PROGRAMMER_ENGINE::arguments_parser(
    const std::string& cable, const std::string& read_file, const void* /*reserved*/,
    std::uint32_t base_address, std::uint32_t csr_base_address, std::uint32_t a0, std::uint32_t a1,
    std::uint32_t a2, std::uint32_t a3, std::uint32_t read_length, std::uint32_t b0,
    std::uint32_t b1, std::uint32_t device_number, std::uint32_t instance_id, std::uint32_t c0,
    const std::array<bool, KAVEL2_N_OPTIONS>& options) {
    // Cleared before the checks, so after a refused call execute reports missing arguments instead
    // of running with the previous ones.
    m_has_arguments = false;
    m_arguments = KAVEL2_ARGUMENTS{};
    if (cable.empty()) {
        m_last_error = "no cable given";
        return KAVEL2_ERR_BAD_ARGUMENTS;
    }
    if (device_number == 0) {
        m_last_error = "device numbers start at 1";
        return KAVEL2_ERR_BAD_ARGUMENTS;
    }
    m_arguments.cable = cable;
    m_arguments.read_file = read_file;
    m_arguments.base_address = base_address;
    m_arguments.csr_base_address = csr_base_address;
    m_arguments.reserved_a = {a0, a1, a2, a3};
    m_arguments.read_length = read_length;
    m_arguments.reserved_b = {b0, b1};
    m_arguments.device_number = device_number;
    m_arguments.instance_id = instance_id;
    m_arguments.reserved_c = c0;
    m_arguments.options = options;
    m_has_arguments = true;
    return KAVEL2_OK;
}

// The one place that posts a message; the load and argument steps just set m_last_error.
int KAVEL2_PROGRAMMER_ENGINE::fail(int code, const std::string& text) {
    m_last_error = text;
    MSG_E msg("Kavel II flash programming failed: %1!s!/EKAVEL2_FLASH_ERROR");
    msg.fill_args({text});
    msg.post();
    return code;
}

int KAVEL2_PROGRAMMER_ENGINE::execute() {
    ++m_n_execute;
    if (!m_has_arguments)
        return fail(KAVEL2_ERR_NO_ARGUMENTS,
                    "no arguments for the soft-processor flash programmer");
    const KAVEL2_ARGUMENTS& a = m_arguments;
    const KAVEL2_TARGET target{a.cable, a.device_number, a.instance_id, a.base_address};
    KAVEL2_FLASH* flash = KAVEL2_FLASH_STORE::instance().find(target);
    if (!flash) {
        return fail(KAVEL2_ERR_UNAVAILABLE, "no soft-processor flash at device " +
                                                std::to_string(a.device_number) + ", instance " +
                                                std::to_string(a.instance_id) + ", base address " +
                                                hex(a.base_address) + " on " + a.cable);
    }

    KAVEL2_REQUEST request;
    request.image_file = m_input_file;
    request.read_file = a.read_file;
    request.csr_base_address = a.csr_base_address;
    request.serial_flash = a.options[KAVEL2_OPT_SERIAL_FLASH];
    // Captures request by reference, so the record holds the operations begun before a failure.
    // Runs refused earlier in execute leave no record.
    auto done = [&](int code, const std::string& text = {}) {
        request.result = code;
        flash->m_requests.push_back(request);
        return code == KAVEL2_OK ? code : fail(code, text);
    };

    // Zero means no fault is armed. A countdown of 3 lets two runs through and fails the third,
    // then rests at 0.
    if (flash->m_fail_countdown != 0 && --flash->m_fail_countdown == 0)
        return done(flash->m_fail_code, "the flash at " + hex(a.base_address) + " did not answer");

    const bool erase = a.options[KAVEL2_OPT_ERASE];
    const bool program = a.options[KAVEL2_OPT_PROGRAM];
    const bool verify = a.options[KAVEL2_OPT_VERIFY];
    const bool read = !a.read_file.empty();
    std::vector<std::uint8_t>& bytes = flash->m_bytes;

    if ((program || verify) && m_image.empty())
        return done(KAVEL2_ERR_NO_FILE, "no flash image for program or verify");
    // Checked before the erase, so a refused image leaves the flash as it was. std::mismatch below
    // also relies on it, as it may read as many flash bytes as the image has.
    if ((program || verify) && m_image.size() > bytes.size()) {
        return done(KAVEL2_ERR_TOO_LARGE, "image of " + std::to_string(m_image.size()) +
                                              " bytes does not fit the flash of " +
                                              std::to_string(bytes.size()) + " bytes");
    }
    if (erase) {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xFF});
        request.operations.push_back("erase");
    }
    if (program) {
        // The programmer erases the sectors it writes, so the image replaces what was there.
        std::copy(m_image.begin(), m_image.end(), bytes.begin());
        request.operations.push_back("program");
    }
    if (verify) {
        request.operations.push_back("verify");
        const auto diff = std::mismatch(m_image.begin(), m_image.end(), bytes.begin());
        if (diff.first != m_image.end()) {
            // With base 0x1000 and the first difference at byte 0x10, the reported address is
            // 0x00001010.
            const auto offset = static_cast<std::uint32_t>(diff.first - m_image.begin());
            return done(KAVEL2_ERR_VERIFY,
                        "verify failed at address " + hex(a.base_address + offset));
        }
    }
    if (read) {
        request.operations.push_back("read");
        // A read length beyond the end is cut to the flash size.
        const std::size_t n = std::min<std::size_t>(a.read_length, bytes.size());
        std::ofstream out(a.read_file, std::ios::binary | std::ios::trunc);
        // The flush makes a late write error show up here, not after success was reported.
        if (!out ||
            !out.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(n)) ||
            !out.flush()) {
            return done(KAVEL2_ERR_READ_FILE, "can't write read-back file '" + a.read_file + "'");
        }
    }
    return done(KAVEL2_OK);
}
