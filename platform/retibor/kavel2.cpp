#include "retibor/kavel2.h"

#include <fstream>

void KAVEL2_PROGRAMMER_ENGINE::common_init() {
    m_input_file.clear();
    m_has_arguments = false;
    m_arguments = KAVEL2_ARGUMENTS{};
    m_last_error.clear();
    ++m_n_init;
}

int KAVEL2_PROGRAMMER_ENGINE::process_file_input(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) {
        m_input_file.clear();
        m_last_error = "can't read flash image '" + path + "'";
        return KAVEL2_ERR_NO_FILE;
    }
    m_input_file = path;
    return KAVEL2_OK;
}

int KAVEL2_PROGRAMMER_ENGINE::arguments_parser(
    const std::string& cable, const std::string& read_file, const void* /*reserved*/,
    std::uint32_t base_address, std::uint32_t csr_base_address, std::uint32_t a0, std::uint32_t a1,
    std::uint32_t a2, std::uint32_t a3, std::uint32_t address_mask, std::uint32_t b0,
    std::uint32_t b1, std::uint32_t device_number, std::uint32_t instance_id, std::uint32_t c0,
    const std::array<bool, KAVEL2_N_OPTIONS>& options) {
    m_arguments.cable = cable;
    m_arguments.read_file = read_file;
    m_arguments.base_address = base_address;
    m_arguments.csr_base_address = csr_base_address;
    m_arguments.reserved_a = {a0, a1, a2, a3};
    m_arguments.address_mask = address_mask;
    m_arguments.reserved_b = {b0, b1};
    m_arguments.device_number = device_number;
    m_arguments.instance_id = instance_id;
    m_arguments.reserved_c = c0;
    m_arguments.options = options;
    m_has_arguments = true;
    return KAVEL2_OK;
}

int KAVEL2_PROGRAMMER_ENGINE::execute() {
    ++m_n_execute;
    if (!m_has_arguments) {
        m_last_error = "no arguments for the soft-processor flash programmer";
        return KAVEL2_ERR_NO_ARGUMENTS;
    }
    m_last_error = "soft-processor flash programming is not available";
    return KAVEL2_ERR_UNAVAILABLE;
}
