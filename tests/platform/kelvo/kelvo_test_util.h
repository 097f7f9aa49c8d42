#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// A scratch directory removed with the fixture.
class SCRATCH_DIR {
  public:
    SCRATCH_DIR() {
        char tmpl[] = "/tmp/kelvo_test_XXXXXX";
        if (mkdtemp(tmpl))
            m_path = tmpl;
    }
    ~SCRATCH_DIR() {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(file(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return file(name);
    }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};
