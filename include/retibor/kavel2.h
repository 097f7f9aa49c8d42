// Retibor: the soft-processor flash programmer. A soft processor inside an FPGA writes flash
// images to its own flash memory; this object takes one request at a time: common_init, the
// image file (process_file_input), the arguments (arguments_parser), then execute.
//
// Flash programming through a soft processor is not available on this bench yet: execute
// answers KAVEL2_ERR_UNAVAILABLE for a complete request.
#pragma once

#include <array>
#include <cstdint>
#include <string>

enum : int {
    KAVEL2_OK = 0,
    KAVEL2_ERR_NO_ARGUMENTS = 1,  // execute before arguments_parser
    KAVEL2_ERR_UNAVAILABLE = 2,   // soft-processor flash programming is not available
    KAVEL2_ERR_NO_FILE = 3,       // process_file_input: the file cannot be read
};

inline constexpr unsigned KAVEL2_N_OPTIONS = 20;

// The arguments of one request, as arguments_parser received them.
struct KAVEL2_ARGUMENTS {
    std::string cable;
    std::string read_file;
    std::uint32_t base_address = 0;
    std::uint32_t csr_base_address = 0;
    std::array<std::uint32_t, 4> reserved_a{};
    std::uint32_t address_mask = 0;
    std::array<std::uint32_t, 2> reserved_b{};
    std::uint32_t device_number = 0;  // chain position + 1
    std::uint32_t instance_id = 0;
    std::uint32_t reserved_c = 0;
    std::array<bool, KAVEL2_N_OPTIONS> options{};
};

class KAVEL2_PROGRAMMER_ENGINE {
  public:
    KAVEL2_PROGRAMMER_ENGINE() = default;
    KAVEL2_PROGRAMMER_ENGINE(const KAVEL2_PROGRAMMER_ENGINE&) = delete;
    KAVEL2_PROGRAMMER_ENGINE& operator=(const KAVEL2_PROGRAMMER_ENGINE&) = delete;

    // Starts a new request: forgets the file and the arguments of the previous one.
    void common_init();
    // The image to write; KAVEL2_ERR_NO_FILE (and no file kept) when it cannot be read.
    int process_file_input(const std::string& path);
    // The arguments of the request; `reserved` is not read.
    int arguments_parser(const std::string& cable, const std::string& read_file,
                         const void* reserved, std::uint32_t base_address,
                         std::uint32_t csr_base_address, std::uint32_t a0, std::uint32_t a1,
                         std::uint32_t a2, std::uint32_t a3, std::uint32_t address_mask,
                         std::uint32_t b0, std::uint32_t b1, std::uint32_t device_number,
                         std::uint32_t instance_id, std::uint32_t c0,
                         const std::array<bool, KAVEL2_N_OPTIONS>& options);
    // Runs the request; 0 on success, else a KAVEL2_ERR_ code (text in last_error).
    int execute();

    // What the current request holds, and what happened.
    const std::string& get_input_file() const { return m_input_file; }
    bool has_arguments() const { return m_has_arguments; }
    const KAVEL2_ARGUMENTS& get_arguments() const { return m_arguments; }
    unsigned get_n_init() const { return m_n_init; }
    unsigned get_n_execute() const { return m_n_execute; }
    const std::string& last_error() const { return m_last_error; }

  private:
    std::string m_input_file;
    bool m_has_arguments = false;
    KAVEL2_ARGUMENTS m_arguments;
    unsigned m_n_init = 0;
    unsigned m_n_execute = 0;
    std::string m_last_error;
};
