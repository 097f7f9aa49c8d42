// tamsel sim-server: a bench cable's chain offered to outside JTAG tools over the
// remote-bitbang protocol on the loopback interface, until SIGINT or SIGTERM.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench_session.h"
#include "commands.h"
#include "sim/bench.h"
#include "sim/remote_bitbang.h"

namespace {

// The handler only writes one byte to a pipe, which is async-signal-safe; the main thread
// waits on the other end.
std::atomic<int> g_signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
    const int saved_errno = errno;
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const char c = 's';
        [[maybe_unused]] const ssize_t n = write(fd, &c, 1);
    }
    errno = saved_errno;
}

// SIGINT and SIGTERM handlers for the lifetime of the object; the previous handlers come back
// afterwards. A second signal ends the process the usual way.
class STOP_SIGNALS {
  public:
    static constexpr int k_signals[] = {SIGINT, SIGTERM};

    STOP_SIGNALS() {
        if (pipe2(m_pipe, O_CLOEXEC) != 0) {
            m_pipe[0] = m_pipe[1] = -1;
            return;
        }
        // A full pipe must not block the handler: one byte is enough to wake the waiter.
        fcntl(m_pipe[1], F_SETFL, fcntl(m_pipe[1], F_GETFL) | O_NONBLOCK);
        g_signal_fd.store(m_pipe[1]);
        for (std::size_t i = 0; i < std::size(k_signals); ++i) {
            // A signal ignored by whoever started us (nohup, a background job) stays ignored.
            struct sigaction current {};
            if (sigaction(k_signals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
                continue;
            }
            struct sigaction sa {};
            sa.sa_handler = on_stop_signal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND;
            m_installed[i] = sigaction(k_signals[i], &sa, &m_previous[i]) == 0;
        }
    }
    ~STOP_SIGNALS() {
        for (std::size_t i = 0; i < std::size(k_signals); ++i) {
            if (m_installed[i]) {
                sigaction(k_signals[i], &m_previous[i], nullptr);
            }
        }
        g_signal_fd.store(-1);
        for (int fd : m_pipe) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    STOP_SIGNALS(const STOP_SIGNALS&) = delete;
    STOP_SIGNALS& operator=(const STOP_SIGNALS&) = delete;

    bool ok() const { return m_pipe[0] >= 0; }

    // Returns when a stop signal has come.
    void wait() {
        for (;;) {
            char c = 0;
            const ssize_t n = read(m_pipe[0], &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
    }

  private:
    int m_pipe[2] = {-1, -1};
    struct sigaction m_previous[std::size(k_signals)]{};
    bool m_installed[std::size(k_signals)] = {};
};

// Blocks the stop signals on this thread for the lifetime of the object, so that a thread
// started meanwhile never takes them.
class SIGNALS_BLOCKED {
  public:
    SIGNALS_BLOCKED() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : STOP_SIGNALS::k_signals) {
            sigaddset(&set, s);
        }
        m_ok = pthread_sigmask(SIG_BLOCK, &set, &m_previous) == 0;
    }
    ~SIGNALS_BLOCKED() {
        if (m_ok) {
            pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        }
    }
    SIGNALS_BLOCKED(const SIGNALS_BLOCKED&) = delete;
    SIGNALS_BLOCKED& operator=(const SIGNALS_BLOCKED&) = delete;

  private:
    sigset_t m_previous{};
    bool m_ok = false;
};

}  // namespace

int cmd_sim_server(const SIM_SERVER_OPTIONS& options, BENCH_SESSION& session) {
    sim::Bench& bench = session.bench();
    unsigned cable = 0;
    if (options.cable) {
        cable = *options.cable;
    } else if (bench.cable_count() != 0) {
        cable = bench.cable(0).persistent_id();
    } else {
        std::fputs("tamsel: the JTAG server offers no cable\n", stderr);
        return EXIT_USAGE;
    }
    if (!bench.find_cable(cable)) {
        std::fprintf(stderr, "tamsel: no cable with id %u (see \"tamsel cables\")\n", cable);
        return EXIT_USAGE;
    }

    STOP_SIGNALS signals;
    if (!signals.ok()) {
        std::fprintf(stderr, "tamsel: cannot wait for signals: %s\n", std::strerror(errno));
        return EXIT_FAILED;
    }
    sim::RemoteBitbangServer server(bench, cable);
    // A client's quit saves the state where the other commands keep it (nothing without a
    // bench file).
    server.set_state_file(session.state_file());
    bool started = false;
    {
        SIGNALS_BLOCKED blocked;
        started = server.start(static_cast<std::uint16_t>(options.port));
    }
    if (!started) {
        std::fprintf(stderr, "tamsel: cannot start the remote-bitbang server on port %u: %s\n",
                     options.port, server.error().c_str());
        return EXIT_FAILED;
    }
    std::printf("Listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    signals.wait();
    server.stop();
    std::printf("Stopped after %u client session(s)\n", server.sessions());
    if (!server.error().empty()) {
        std::printf("Last client error: %s\n", server.error().c_str());
    }
    std::fflush(stdout);
    return EXIT_OK;
}
