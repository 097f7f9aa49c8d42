#include "kelvo/pgmio_bitfield.h"

#include <algorithm>
#include <cstring>

PGMIO_BITFIELD::PGMIO_BITFIELD(const std::string& creator, uint64_t n_bits, bool, uint32_t, bool,
                               uint32_t ufm_bits, bool, uint32_t, bool)
    : m_creator(creator) {
    add_section("main", 0, nullptr, n_bits);
    if (ufm_bits != 0)
        add_section("ufm", 0, nullptr, ufm_bits);
}

const uint8_t* PGMIO_BITFIELD::get_unvm_base_address() const {
    const int s = find_section("ufm");
    return s < 0 ? nullptr : get_sec_base_address(static_cast<unsigned>(s));
}

namespace {

void wipe(std::vector<uint8_t>& bytes) {
    volatile uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i)
        p[i] = 0;
}

}  // namespace

void PGMIO_BITFIELD::set_file_flag(const std::string& name, uint32_t value) {
    for (auto& f : m_flags) {
        if (f.first == name) {
            f.second = value;
            return;
        }
    }
    m_flags.emplace_back(name, value);
}

PGMIO_BITFIELD::~PGMIO_BITFIELD() {
    // Key material must not linger in freed memory.
    if (find_section("key") >= 0 || find_section("pb_ekp_backup") >= 0 ||
        find_section("pb_ekp_icb") >= 0)
        wipe(m_data);
}

uint64_t PGMIO_BITFIELD::get_bit_size() const {
    uint64_t n = 0;
    for (const auto& s : m_sections)
        n += s.bit_size;
    return n;
}

int PGMIO_BITFIELD::find_section(const std::string& name) const {
    for (size_t i = 0; i < m_sections.size(); ++i)
        if (m_sections[i].name == name)
            return static_cast<int>(i);
    return -1;
}

unsigned PGMIO_BITFIELD::add_section(const std::string& name, uint64_t address, const uint8_t* data,
                                     uint64_t bit_size) {
    PGMIO_SECTION s;
    s.name = name;
    s.address = address;
    s.bit_size = bit_size;
    s.offset = m_data.size();
    // Grow into a fresh buffer and wipe the old one, so key bytes never stay behind in freed
    // memory.
    std::vector<uint8_t> grown(m_data.size() + s.byte_size(), 0);
    if (!m_data.empty())
        std::memcpy(grown.data(), m_data.data(), m_data.size());
    wipe(m_data);
    m_data.swap(grown);
    if (data && s.byte_size())
        std::memcpy(m_data.data() + s.offset, data, s.byte_size());
    // Bits past the section's end in its last byte stay 0.
    if (bit_size % 8)
        m_data[s.offset + s.byte_size() - 1] &= static_cast<uint8_t>((1u << (bit_size % 8)) - 1);
    m_sections.push_back(s);
    return static_cast<unsigned>(m_sections.size() - 1);
}

uint8_t* PGMIO_BITFIELD::get_sec_base_address(unsigned index) {
    return index < m_sections.size() ? m_data.data() + m_sections[index].offset : nullptr;
}

const uint8_t* PGMIO_BITFIELD::get_sec_base_address(unsigned index) const {
    return index < m_sections.size() ? m_data.data() + m_sections[index].offset : nullptr;
}

uint64_t PGMIO_BITFIELD::get_sec_bit_size(unsigned index) const {
    return index < m_sections.size() ? m_sections[index].bit_size : 0;
}

uint64_t PGMIO_BITFIELD::get_sec_start_address(unsigned index) const {
    return index < m_sections.size() ? m_sections[index].address : 0;
}

uint32_t PGMIO_BITFIELD::get_sec_pfl_ip_version(unsigned index) const {
    return index < m_sections.size() ? m_sections[index].pfl_ip_version : 0;
}

bool PGMIO_BITFIELD::set_sec_pfl_ip_version(unsigned index, uint32_t version) {
    if (index >= m_sections.size())
        return false;
    m_sections[index].pfl_ip_version = version;
    return true;
}

bool PGMIO_BITFIELD::init_sec_bitfield(const uint8_t* data, unsigned index) {
    if (index >= m_sections.size() || !data)
        return false;
    std::memcpy(m_data.data() + m_sections[index].offset, data, m_sections[index].byte_size());
    return true;
}

uint8_t* PGMIO_BITFIELD::area(const char* name) {
    const int i = find_section(name);
    return i < 0 ? nullptr : get_sec_base_address(static_cast<unsigned>(i));
}

uint64_t PGMIO_BITFIELD::area_bits(const char* name) const {
    const int i = find_section(name);
    return i < 0 ? 0 : m_sections[i].bit_size;
}

const uint8_t* PGMIO_BITFIELD::key_part(const char* name, uint64_t bytes) const {
    const int i = find_section(name);
    if (i < 0 || m_sections[i].bit_size < 8 * bytes)
        return nullptr;
    return m_data.data() + m_sections[i].offset;
}
