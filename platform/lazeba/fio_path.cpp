#include "lazeba/fio_path.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct EXTENSION_ENTRY {
    int type;
    const char* text;
};

// One table, one text per type.
constexpr EXTENSION_ENTRY k_extensions[] = {
    {FIO_EXTENSION_TYPE_INFO::FIO_EXT_PROGRAMMING_FILE, ".tpf"},
    {FIO_EXTENSION_TYPE_INFO::FIO_EXT_JAM, ".jam"},
    {FIO_EXTENSION_TYPE_INFO::FIO_EXT_JBC, ".jbc"},
    {FIO_EXTENSION_TYPE_INFO::FIO_EXT_SRAM_BITSTREAM, ".tsb"},
    {FIO_EXTENSION_TYPE_INFO::FIO_EXT_SERIAL_IMAGE, ".tsc"},
    {FIO_EXTENSION_TYPE_INFO::FIO_EXT_HEX_IMAGE, ".thx"},
};

}  // namespace

FIO_PATH::FIO_PATH(const std::string& text) : m_text(text) {}
FIO_PATH::FIO_PATH(const char* text) : m_text(text ? text : "") {}

std::string FIO_PATH::get_file_name() const {
    const auto slash = m_text.find_last_of('/');
    return slash == std::string::npos ? m_text : m_text.substr(slash + 1);
}

std::string FIO_PATH::get_extension() const {
    const std::string name = get_file_name();
    const auto dot = name.find_last_of('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0)
        return "";
    return name.substr(dot + 1);
}

std::string FIO_PATH::get_base_name() const {
    const std::string name = get_file_name();
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

std::string FIO_PATH::get_directory() const {
    const auto slash = m_text.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    if (slash == 0)
        return "/";
    return m_text.substr(0, slash);
}

std::string FIO_PATH::get_full_path() const {
    if (m_text.empty())
        return "";
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(m_text, ec);
    if (ec)
        p = m_text;
    return p.lexically_normal().string();
}

FIO_PATH FIO_PATH::resolved_against(const std::string& directory) const {
    if (m_text.empty() || is_absolute() || directory.empty())
        return *this;
    return FIO_PATH((std::filesystem::path(directory) / m_text).lexically_normal().string());
}

bool FIO_PATH::create_directory(std::string* error) const {
    const std::string dir = get_directory();
    if (dir.empty())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec && !std::filesystem::is_directory(dir)) {
        if (error)
            *error = "Can't create directory " + dir + ": " + ec.message();
        return false;
    }
    return true;
}

bool FIO_FILE_SYSTEM::exists(const FIO_PATH& path) {
    std::error_code ec;
    return !path.is_empty() && std::filesystem::exists(path.text(), ec);
}

bool FIO_FILE_SYSTEM::is_directory(const FIO_PATH& path) {
    std::error_code ec;
    return !path.is_empty() && std::filesystem::is_directory(path.text(), ec);
}

std::string FIO_EXTENSION_TYPE_INFO::get_extension_string(int type) {
    for (const auto& e : k_extensions)
        if (e.type == type)
            return e.text;
    return "";
}

int FIO_EXTENSION_TYPE_INFO::get_extension_type(const std::string& extension) {
    std::string ext = lower(extension);
    if (!ext.empty() && ext[0] != '.')
        ext.insert(ext.begin(), '.');
    for (const auto& e : k_extensions)
        if (ext == e.text)
            return e.type;
    return -1;
}
