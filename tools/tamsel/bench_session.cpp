#include "bench_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "sim/bench.h"

std::string BENCH_SESSION::default_state_file(const std::string& bench_file) {
    return bench_file + ".state";
}

std::string BENCH_SESSION::lock_file(const std::string& state_file) {
    return state_file + ".lock";
}

bool BENCH_SESSION::lock(unsigned lock_wait_s,
                         const std::function<void(const std::string&)>& on_wait,
                         std::string* error) {
    // A lock file of its own: the state file is replaced by every save, a lock on it would go
    // with the old file.
    const std::string path = lock_file(m_state_file);
    m_lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (m_lock_fd < 0) {
        *error = "cannot lock the bench state " + m_state_file + " (" + path +
                 "): " + std::strerror(errno);
        return false;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(lock_wait_s);
    bool told = false;
    for (;;) {
        if (::flock(m_lock_fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = "cannot lock the bench state " + m_state_file + " (" + path +
                     "): " + std::strerror(errno);
            return false;
        }
        if (clock::now() >= deadline) {
            *error = "the bench state " + m_state_file + " is in use by another command" +
                     (lock_wait_s ? " (waited " + std::to_string(lock_wait_s) + " s)" : "");
            return false;
        }
        if (!told && on_wait) {
            on_wait("waiting for the bench state " + m_state_file +
                    ", which another command is using");
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool BENCH_SESSION::open(const std::string& bench_file, unsigned lock_wait_s,
                         const std::function<void(const std::string&)>& on_wait,
                         std::string* error) {
    const char* env = std::getenv("TAMSEL_BENCH");
    const std::string file = !bench_file.empty() ? bench_file : env ? env : "";
    try {
        if (file.empty()) {
            m_bench = sim::current_bench();
            return true;
        }
        // The state is read only under its lock.
        auto bench = sim::Bench::from_file(file, false);
        m_state_file = bench->state_file.empty() ? default_state_file(file) : bench->state_file;
        bench->state_file.clear();  // saved by save(), so that a failed save is reported
        if (!lock(lock_wait_s, on_wait, error)) {
            m_state_file.clear();
            return false;
        }
        // Nobody else writes this state now: what a killed writer left goes.
        sim::Bench::remove_stale_state_temps(m_state_file);
        bench->load_state_file(m_state_file);
        m_bench = bench;
        sim::set_current_bench(bench);
        m_installed = true;
        return true;
    } catch (const std::exception& e) {
        // Some bench errors name only the cable and key: make sure the file is named.
        const std::string what = e.what();
        const bool named = what.find(file) != std::string::npos ||
                           (!m_state_file.empty() && what.find(m_state_file) != std::string::npos);
        *error = named ? what : "bench file " + file + ": " + what;
        if (bench_file.empty()) {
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
    m_bench.reset();
    if (m_lock_fd >= 0) {
        ::close(m_lock_fd);  // gives the lock back
    }
}
