// PRIVATE_TMPDIR: a fresh directory that TMPDIR names while the object lives, so that a
// temporary file the code under test leaves behind shows. At the end TMPDIR is as it was and
// the directory is gone.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

class PRIVATE_TMPDIR {
  public:
    // The directory is /tmp/<prefix>XXXXXX; path() is empty when it cannot be made.
    explicit PRIVATE_TMPDIR(const std::string& prefix) {
        std::string templ = "/tmp/" + prefix + "XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            return;
        }
        m_path = templ;
        const char* old = getenv("TMPDIR");
        m_had_tmpdir = old != nullptr;
        m_old_tmpdir = old ? old : "";
        setenv("TMPDIR", m_path.c_str(), 1);
    }
    ~PRIVATE_TMPDIR() {
        if (m_path.empty()) {
            return;
        }
        if (m_had_tmpdir) {
            setenv("TMPDIR", m_old_tmpdir.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    PRIVATE_TMPDIR(const PRIVATE_TMPDIR&) = delete;
    PRIVATE_TMPDIR& operator=(const PRIVATE_TMPDIR&) = delete;

    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
    bool m_had_tmpdir = false;
    std::string m_old_tmpdir;
};
