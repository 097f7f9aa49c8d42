#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgmio_error.h"
#include "kelvo_internal.h"

namespace {
thread_local std::string t_last_error;
}

std::string PGMIO_ERROR::last() {
    return t_last_error;
}
void PGMIO_ERROR::clear() {
    t_last_error.clear();
}

void kelvo_set_error(const std::string& text, std::string* out) {
    t_last_error = text;
    if (out)
        *out = text;
}

std::string kelvo_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool kelvo_iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && kelvo_lower(a) == kelvo_lower(b);
}

bool kelvo_parse_decimal(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

bool kelvo_parse_number(const std::string& text, uint64_t* value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (text.size() > 18)
            return false;
        uint64_t v = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else
                return false;
            v = (v << 4) | static_cast<uint64_t>(d);
        }
        *value = v;
        return true;
    }
    return kelvo_parse_decimal(text, value);
}

std::string kelvo_hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// A random 32-bit tag for temporary names: unpredictable, so nobody can place a file there.
std::string random_tag() {
    std::random_device rd;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(rd()));
    return text;
}

}  // namespace

bool kelvo_read_binary_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* out,
                            std::string* error) {
    // Non-blocking so that a named pipe without a writer cannot hold the open; only a regular
    // file is read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        kelvo_set_error("Can't open file " + path + ": " + errno_text(), error);
        return false;
    }
    struct FD_CLOSER {
        int fd;
        ~FD_CLOSER() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        kelvo_set_error("Can't read file " + path + ": " + errno_text(), error);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        kelvo_set_error("Can't read file " + path + ": it is a directory", error);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        kelvo_set_error("Can't read file " + path + ": it is not a regular file", error);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        kelvo_set_error("File " + path + " is too large (" + std::to_string(st.st_size) + " bytes)",
                        error);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    out->assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            kelvo_set_error("Can't read file " + path +
                                (n < 0 ? ": " + errno_text() : std::string(": it got shorter")),
                            error);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool kelvo_read_text_file(const std::string& path, uint64_t max_bytes, std::string* out,
                          std::string* error) {
    std::vector<uint8_t> bytes;
    if (!kelvo_read_binary_file(path, max_bytes, &bytes, error))
        return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
}

std::vector<std::string> kelvo_element_inputs(const std::vector<PGM_CHAIN_ELEMENT*>* elements) {
    std::vector<std::string> inputs;
    if (!elements)
        return inputs;
    for (const PGM_CHAIN_ELEMENT* e : *elements) {
        if (!e)
            continue;
        if (!e->get_path().is_empty())
            inputs.push_back(e->get_path().text());
        if (!e->get_prpof().is_empty())
            inputs.push_back(e->get_prpof().text());
        if (!e->get_ips_path().is_empty())
            inputs.push_back(e->get_ips_path().text());
        for (const PGM_CHILD& c : e->children())
            if (!c.file.is_empty())
                inputs.push_back(c.file.text());
    }
    return inputs;
}

KELVO_STAGED_FILE::~KELVO_STAGED_FILE() {
    discard();
}

void KELVO_STAGED_FILE::discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tmp.empty()) {
        ::unlink(m_tmp.c_str());
        m_tmp.clear();
    }
}

bool KELVO_STAGED_FILE::fail(const std::string& why, std::string* error) {
    discard();
    kelvo_set_error("Can't write file " + m_path + ": " + why, error);
    return false;
}

bool KELVO_STAGED_FILE::check_target(std::string* why) {
    struct stat st;
    if (::lstat(m_path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *why = errno_text();
            return false;
        }
        m_replaces = false;
        return true;
    }
    // Writing through a link or onto a device, pipe or directory would replace or feed
    // something that is not ours to change.
    if (S_ISLNK(st.st_mode)) {
        *why = "it is a symbolic link (name the file it points to)";
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = "it is a directory";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
        return false;
    }
    m_replaces = true;
    m_mode = st.st_mode & 07777;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return true;
}

bool KELVO_STAGED_FILE::prepare(const std::string& path, const std::vector<std::string>& inputs,
                                std::string* error) {
    discard();
    m_path = path;
    m_committed = false;
    std::string why;
    if (!check_target(&why))
        return fail(why, error);
    if (m_replaces) {
        for (const std::string& in : inputs) {
            struct stat st;
            if (::stat(in.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
                return fail("it is the input file " + in, error);
        }
    }
    for (int attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
        const std::string tmp = path + "." + random_tag() + ".tmp";
        const mode_t mode = m_replaces ? (m_mode & 0777) : 0666;
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              m_private ? (mode & 0600) : mode);
        if (fd >= 0) {
            m_fd = fd;
            m_tmp = tmp;
        } else if (errno != EEXIST) {
            return fail(errno_text(), error);
        }
    }
    if (m_fd < 0)
        return fail("no free temporary name", error);
    return true;
}

bool KELVO_STAGED_FILE::write(const void* data, size_t n, std::string* error) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(m_fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return fail(errno_text(), error);
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool KELVO_STAGED_FILE::commit(std::string* error) {
    if (m_fd < 0)
        return fail("nothing staged", error);
    const int fd = m_fd;
    m_fd = -1;
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string why = errno_text();
        return fail(why, error);
    }
    // The target may have changed since prepare: look again just before it is replaced.
    const bool replaced = m_replaces;
    std::string why;
    if (!check_target(&why))
        return fail(why, error);
    if (m_replaces != replaced)
        return fail("it was created by someone else meanwhile", error);
    if (m_replaces) {
        if (::rename(m_tmp.c_str(), m_path.c_str()) != 0)
            return fail(errno_text(), error);
    } else {
        // A new path stays new: never replace what another writer put there meanwhile.
        if (::renameat2(AT_FDCWD, m_tmp.c_str(), AT_FDCWD, m_path.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS)
                return fail(
                    errno == EEXIST ? "it was created by someone else meanwhile" : errno_text(),
                    error);
            if (::link(m_tmp.c_str(), m_path.c_str()) != 0)
                return fail(
                    errno == EEXIST ? "it was created by someone else meanwhile" : errno_text(),
                    error);
            ::unlink(m_tmp.c_str());
        }
    }
    m_tmp.clear();
    m_committed = true;
    return true;
}

void KELVO_STAGED_FILE::undo() {
    if (m_committed && !m_replaces)
        ::unlink(m_path.c_str());
    m_committed = false;
}

bool kelvo_write_file(const std::string& path, const void* data, size_t n, std::string* error,
                      const std::vector<std::string>& inputs, bool private_file) {
    KELVO_STAGED_FILE f;
    if (private_file)
        f.set_private();
    return f.prepare(path, inputs, error) && f.write(data, n, error) && f.commit(error);
}

void kelvo_wipe(std::vector<uint8_t>& bytes) {
    volatile uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i)
        p[i] = 0;
    bytes.clear();
}

bool kelvo_dump_json(const nlohmann::json& j, int indent, const std::string& what, std::string* out,
                     std::string* error) {
    try {
        *out = j.dump(indent);
        return true;
    } catch (const nlohmann::json::exception&) {
        // Linux names may hold any bytes; JSON holds only UTF-8.
        kelvo_set_error(what + ": a name or path in it is not valid UTF-8 text", error);
        return false;
    }
}

std::string kelvo_data_dir() {
    const char* env = std::getenv("TAMSEL_DATA_DIR");
    if (env && *env)
        return env;
#ifdef TAMSEL_DEFAULT_DATA_DIR
    return TAMSEL_DEFAULT_DATA_DIR;
#else
    return "data";
#endif
}
