// tamsel run: one programming run of a chain file on a cable, with progress, the posted
// messages and Ctrl-C as the user stop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_session.h"
#include "chain_file.h"
#include "commands.h"
#include "console.h"
#include "pgme_engine.h"
#include "sim/bench.h"

namespace {

// Set by the SIGINT handler; the handler only stores the flag and writes one byte to a pipe,
// both async-signal-safe. The watcher thread and the progress callback pass it on to the
// programmer.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> g_wake_fd{-1};

PGME_PROGRAMMER* g_programmer = nullptr;
CONSOLE* g_console = nullptr;

extern "C" void on_sigint(int) {
    const int saved_errno = errno;
    g_stop_requested.store(true);
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const char c = 's';
        [[maybe_unused]] const ssize_t n = write(fd, &c, 1);
    }
    errno = saved_errno;
}

void on_progress(unsigned percent) {
    // engage clears the stop flag when it starts: a Ctrl-C that came earlier is raised again
    // here, at the first progress of the run.
    if (g_stop_requested.load() && g_programmer && !g_programmer->get_user_stop()) {
        g_programmer->set_user_stop(true);
    }
    if (g_console) {
        g_console->progress(percent);
    }
}

// SIGINT handler and a thread that raises the programmer's user stop when Ctrl-C is pressed.
// A second Ctrl-C ends the process the usual way.
class STOP_WATCHER {
  public:
    STOP_WATCHER(PGME_PROGRAMMER& programmer, CONSOLE& console) {
        if (pipe2(m_pipe, O_CLOEXEC) != 0) {
            m_pipe[0] = m_pipe[1] = -1;
            return;
        }
        g_wake_fd.store(m_pipe[1]);
        m_thread = std::thread([this, &programmer, &console] { watch(programmer, console); });
        // A SIGINT ignored by whoever started us (nohup, a background job) stays ignored.
        struct sigaction current {};
        if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            return;
        }
        struct sigaction sa {};
        sa.sa_handler = on_sigint;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        m_installed = sigaction(SIGINT, &sa, &m_previous) == 0;
    }
    ~STOP_WATCHER() {
        if (m_installed) {
            sigaction(SIGINT, &m_previous, nullptr);
        }
        if (m_thread.joinable()) {
            const char c = 'q';
            while (write(m_pipe[1], &c, 1) < 0 && errno == EINTR) {
            }
            m_thread.join();
        }
        g_wake_fd.store(-1);
        for (int fd : m_pipe) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    STOP_WATCHER(const STOP_WATCHER&) = delete;
    STOP_WATCHER& operator=(const STOP_WATCHER&) = delete;

  private:
    void watch(PGME_PROGRAMMER& programmer, CONSOLE& console) {
        for (;;) {
            char c = 0;
            const ssize_t n = read(m_pipe[0], &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || c == 'q') {
                return;
            }
            console.note("Stopping: the run ends after the current step (Ctrl-C again to quit)");
            programmer.set_user_stop(true);
        }
    }

    int m_pipe[2] = {-1, -1};
    std::thread m_thread;
    struct sigaction m_previous {};
    bool m_installed = false;
};

bool mode_from_option(const std::string& text, PGM_PROGRAMMING_MODE* mode) {
    if (text == "jtag") {
        *mode = PGM_MODE_JTAG;
    } else if (text == "socket") {
        *mode = PGM_MODE_IN_SOCKET;
    } else if (text == "ps") {
        *mode = PGM_MODE_DOWNLOAD;
    } else if (text == "as") {
        *mode = PGM_MODE_ASC;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int cmd_run(const RUN_OPTIONS& options, BENCH_SESSION& session) {
    // Said at once: reading large programming files takes a while before the run can start.
    std::printf("Reading %s\n", options.chain_file.c_str());
    std::fflush(stdout);
    CHAIN_FILE chain;
    std::string error;
    if (!chain.read(options.chain_file, &error)) {
        std::fprintf(stderr, "tamsel: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    PGM_PROGRAMMING_MODE mode = chain.mode;
    if (!options.mode.empty() && !mode_from_option(options.mode, &mode)) {
        std::fprintf(stderr, "tamsel: unknown mode \"%s\" (jtag, socket, ps or as)\n",
                     options.mode.c_str());
        return EXIT_USAGE;
    }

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

    PGME_PROGRAMMER programmer;
    if (!programmer.set_hardware(cable)) {
        std::fprintf(stderr, "tamsel: no cable with id %u (see \"tamsel cables\")\n", cable);
        return EXIT_USAGE;
    }

    CONSOLE console;
    g_console = &console;
    g_programmer = &programmer;
    g_stop_requested.store(false);
    programmer.set_progress_func(on_progress);
    bool ok = false;
    bool explained = false;
    {
        SINK_GUARD sink(console);
        STOP_WATCHER watcher(programmer, console);
        unsigned long sram_result = 0;
        ok = programmer.engage(mode, &chain.elements, options.two_pass, &sram_result);
        explained = sink.explained();
    }
    console.finish(ok                           ? CONSOLE::OUTCOME::SUCCEEDED
                   : programmer.get_user_stop() ? CONSOLE::OUTCOME::CANCELED
                                                : CONSOLE::OUTCOME::FAILED);
    // Named as the user gave it: the --mode word, else the chain file's.
    const std::string mode_text = options.mode.empty() ? pgm_mode_name(mode) : options.mode;
    if (!ok && !explained) {
        // The engine refuses a chain that the mode cannot handle without a message of its own.
        std::fprintf(stderr,
                     "tamsel: the chain cannot be run in mode %s: a device or its operations are "
                     "not supported in this mode\n",
                     mode_text.c_str());
    }
    programmer.set_progress_func(nullptr);
    g_programmer = nullptr;
    g_console = nullptr;
    return ok ? EXIT_OK : EXIT_FAILED;
}
