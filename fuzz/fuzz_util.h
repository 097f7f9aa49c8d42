// Helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

// Stops the run as a finding: libFuzzer saves the input that got here.
[[noreturn]] inline void fuzz_finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

// A private directory for the files a target hands to a parser by path; removed at exit.
inline const std::string& fuzz_scratch_dir();
inline void fuzz_remove_scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(fuzz_scratch_dir(), ec);
}
inline const std::string& fuzz_scratch_dir() {
    // Never destroyed: the exit handler still needs it.
    static const std::string* dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamsel-fuzz-XXXXXX";
        if (!::mkdtemp(templ.data()))
            fuzz_finding("cannot create a scratch directory");
        auto* kept = new std::string(templ);
        std::atexit(fuzz_remove_scratch_dir);
        return kept;
    }();
    return *dir;
}

// Replaces the file with exactly these bytes.
inline void fuzz_write_file(const std::string& path, const void* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
        fuzz_finding("cannot write a scratch file");
}
