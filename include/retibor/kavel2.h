// Retibor: the soft-processor flash programmer. A soft processor inside an FPGA writes flash
// images to its own flash memory; this object takes one request at a time: common_init, the
// image file (process_file_input), the arguments (arguments_parser), then execute.
//
// The flashes behind soft processors are simulated: KAVEL2_FLASH_STORE holds one flash per
// target (cable text, device number, instance id, base address). A request to a target that has
// no flash attached answers KAVEL2_ERR_UNAVAILABLE. Failures post an "EKAVEL2_FLASH_ERROR"
// message with the reason.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum : int {
    KAVEL2_OK = 0,
    KAVEL2_ERR_NO_ARGUMENTS = 1,   // execute without accepted arguments
    KAVEL2_ERR_UNAVAILABLE = 2,    // no soft-processor flash at the requested target
    KAVEL2_ERR_NO_FILE = 3,        // no readable, non-empty image for program or verify
    KAVEL2_ERR_BAD_ARGUMENTS = 4,  // arguments_parser refused the arguments
    KAVEL2_ERR_TOO_LARGE = 5,      // the image does not fit the flash
    KAVEL2_ERR_VERIFY = 6,         // flash contents differ from the image
    KAVEL2_ERR_READ_FILE = 7,      // the read-back file cannot be written
    KAVEL2_ERR_DEVICE = 8,         // the flash refused the operation (injected)
};

inline constexpr unsigned KAVEL2_N_OPTIONS = 20;
// Options the programmer acts on; the others are recorded only.
enum : unsigned {
    KAVEL2_OPT_SERIAL_FLASH = 1,  // the flash is a serial configuration flash
    KAVEL2_OPT_ERASE = 6,
    KAVEL2_OPT_PROGRAM = 7,
    KAVEL2_OPT_VERIFY = 8,
};
// Images above this size are refused when read.
inline constexpr std::size_t KAVEL2_MAX_IMAGE_BYTES = std::size_t{256} << 20;

// The arguments of one request, as arguments_parser received them.
struct KAVEL2_ARGUMENTS {
    std::string cable;
    std::string read_file;  // non-empty: read the flash back into this file
    std::uint32_t base_address = 0;
    std::uint32_t csr_base_address = 0;
    std::array<std::uint32_t, 4> reserved_a{};
    std::uint32_t read_length = 0;  // bytes to read back; above the flash size = whole flash
    std::array<std::uint32_t, 2> reserved_b{};
    std::uint32_t device_number = 0;  // chain position + 1
    std::uint32_t instance_id = 0;
    std::uint32_t reserved_c = 0;
    std::array<bool, KAVEL2_N_OPTIONS> options{};
};

// Where a soft-processor flash sits.
struct KAVEL2_TARGET {
    std::string cable;
    std::uint32_t device_number = 0;
    std::uint32_t instance_id = 0;
    std::uint32_t base_address = 0;
    auto operator<=>(const KAVEL2_TARGET&) const = default;
};

// One executed request as a flash saw it.
struct KAVEL2_REQUEST {
    std::vector<std::string> operations;  // "erase", "program", "verify", "read", in order done
    std::string image_file;               // empty when none
    std::string read_file;
    std::uint32_t csr_base_address = 0;
    bool serial_flash = false;
    int result = KAVEL2_OK;
};

// A simulated flash: erased bytes are 0xFF; the image is written at offset 0 (the base address).
class KAVEL2_FLASH {
  public:
    explicit KAVEL2_FLASH(std::size_t size) : m_bytes(size, 0xFF) {}
    std::vector<std::uint8_t>& bytes() { return m_bytes; }
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
    const std::vector<KAVEL2_REQUEST>& requests() const { return m_requests; }
    // The nth execute from now (1 = the next) fails with code without touching the flash.
    void inject_failure(unsigned nth, int code = KAVEL2_ERR_DEVICE) {
        m_fail_countdown = nth;
        m_fail_code = code;
    }

  private:
    friend class KAVEL2_PROGRAMMER_ENGINE;
    std::vector<std::uint8_t> m_bytes;
    std::vector<KAVEL2_REQUEST> m_requests;
    unsigned m_fail_countdown = 0;
    int m_fail_code = KAVEL2_OK;
};

// The process-wide set of simulated flashes (the hardware behind every programmer).
class KAVEL2_FLASH_STORE {
  public:
    static KAVEL2_FLASH_STORE& instance();
    // Attaches a blank flash of size bytes at the target, replacing one already there.
    KAVEL2_FLASH& attach(const KAVEL2_TARGET& target, std::size_t size);
    // Null when nothing is attached there. The pointer stays valid until clear or a new attach
    // of the same target.
    KAVEL2_FLASH* find(const KAVEL2_TARGET& target);
    void clear();

  private:
    std::mutex m_mutex;
    std::map<KAVEL2_TARGET, std::unique_ptr<KAVEL2_FLASH>> m_flashes;
};

class KAVEL2_PROGRAMMER_ENGINE {
  public:
    KAVEL2_PROGRAMMER_ENGINE() = default;
    KAVEL2_PROGRAMMER_ENGINE(const KAVEL2_PROGRAMMER_ENGINE&) = delete;
    KAVEL2_PROGRAMMER_ENGINE& operator=(const KAVEL2_PROGRAMMER_ENGINE&) = delete;

    // Starts a new request: forgets the image and the arguments of the previous one.
    void common_init();
    // Reads the image to write; KAVEL2_ERR_NO_FILE (and no image kept) when it cannot be read or
    // is empty, KAVEL2_ERR_TOO_LARGE above KAVEL2_MAX_IMAGE_BYTES.
    int process_file_input(const std::string& path);
    // The arguments of the request; `reserved` is not read. KAVEL2_ERR_BAD_ARGUMENTS (and no
    // arguments kept) without a cable text or with device number 0.
    int arguments_parser(const std::string& cable, const std::string& read_file,
                         const void* reserved, std::uint32_t base_address,
                         std::uint32_t csr_base_address, std::uint32_t a0, std::uint32_t a1,
                         std::uint32_t a2, std::uint32_t a3, std::uint32_t read_length,
                         std::uint32_t b0, std::uint32_t b1, std::uint32_t device_number,
                         std::uint32_t instance_id, std::uint32_t c0,
                         const std::array<bool, KAVEL2_N_OPTIONS>& options);
    // Runs the request on the target's flash: erase (whole flash), program, verify, then read
    // back, each when requested. 0 on success, else a KAVEL2_ERR_ code (text in last_error,
    // also posted).
    int execute();

    // What the current request holds, and what happened.
    const std::string& get_input_file() const { return m_input_file; }
    const std::vector<std::uint8_t>& get_image() const { return m_image; }
    bool has_arguments() const { return m_has_arguments; }
    const KAVEL2_ARGUMENTS& get_arguments() const { return m_arguments; }
    unsigned get_n_init() const { return m_n_init; }
    unsigned get_n_execute() const { return m_n_execute; }
    const std::string& last_error() const { return m_last_error; }

  private:
    int fail(int code, const std::string& text);

    std::string m_input_file;
    std::vector<std::uint8_t> m_image;
    bool m_has_arguments = false;
    KAVEL2_ARGUMENTS m_arguments;
    unsigned m_n_init = 0;
    unsigned m_n_execute = 0;
    std::string m_last_error;
};
