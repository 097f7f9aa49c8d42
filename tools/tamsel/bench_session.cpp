#include "bench_session.h"

#include <cstdlib>
#include <exception>

#include "sim/bench.h"

std::string BENCH_SESSION::default_state_file(const std::string& bench_file) {
    return bench_file + ".state";
}

bool BENCH_SESSION::open(const std::string& bench_file, std::string* error) {
    try {
        if (bench_file.empty()) {
            m_bench = sim::current_bench();
            return true;
        }
        auto bench = sim::Bench::from_file(bench_file);
        // from_file has already read a state file the bench names; take over saving it so
        // that a failed save is reported instead of being lost in the destructor.
        if (bench->state_file.empty()) {
            m_state_file = default_state_file(bench_file);
            bench->load_state_file(m_state_file);
        } else {
            m_state_file = bench->state_file;
        }
        bench->state_file.clear();
        m_bench = bench;
        sim::set_current_bench(bench);
        m_installed = true;
        return true;
    } catch (const std::exception& e) {
        // Some bench errors name only the cable and key: make sure the file is named.
        const char* env = std::getenv("TAMSEL_BENCH");
        const std::string source = !bench_file.empty() ? bench_file : env ? env : "";
        const std::string what = e.what();
        const bool named = source.empty() || what.find(source) != std::string::npos ||
                           (!m_state_file.empty() && what.find(m_state_file) != std::string::npos);
        *error = named ? what : "bench file " + source + ": " + what;
        if (bench_file.empty() && !source.empty()) {
            *error += " (named by TAMSEL_BENCH)";
        }
        m_state_file.clear();
        return false;
    }
}

bool BENCH_SESSION::save(std::string* error) {
    if (!m_bench || m_state_file.empty()) {
        return true;
    }
    try {
        m_bench->save_state_file(m_state_file);
        return true;
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
}

BENCH_SESSION::~BENCH_SESSION() {
    if (m_installed) {
        // The bench from a file is ours: put the default back so that its clock goes with it.
        sim::set_current_bench(nullptr);
    }
}
