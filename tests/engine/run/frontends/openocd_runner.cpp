/*
 * Finds an OpenOCD program and runs it as a child process that talks to a remote_bitbang server on
 * a local port. run_openocd builds the command line, sends the child's output to a temporary file,
 * polls until it exits or the time is up, and returns exit code and output. Child and TempFile
 * clean up on every return.
 */
#include "openocd_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; it passes our environment on to the child.
extern char** environ;

namespace frontends_test {

// Returns the first match in PATH order, or an empty string if there is none. /usr/bin is tried
// last even when PATH omits it.
std::string find_openocd() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/bin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) {
            continue;
        }
        const std::string candidate = dir + "/openocd";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

namespace {

// Kills and reaps the child on every path out of run_openocd.
struct Child {
    pid_t pid = -1;
    ~Child() {
        // Only a real child: kill with -1 would signal every process we may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

struct TempFile {
    std::string path;
    int fd = -1;
    TempFile() {
        // An array, because mkstemp overwrites the X's in place.
        char name[] = "/tmp/frontends-openocd-XXXXXX";
        fd = ::mkstemp(name);
        if (fd >= 0) {
            path = name;
        }
    }
    ~TempFile() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

}  // namespace

OpenocdResult run_openocd(const std::string& program, unsigned port,
                          const std::vector<std::string>& taps,
                          const std::vector<std::string>& commands, int timeout_ms) {
    OpenocdResult result;
    std::vector<std::string> args = {program,
                                     "-c",
                                     "adapter driver remote_bitbang",
                                     "-c",
                                     "remote_bitbang host 127.0.0.1",
                                     "-c",
                                     "remote_bitbang port " + std::to_string(port),
                                     "-c",
                                     "transport select jtag",
                                     "-c",
                                     "gdb_port disabled",
                                     "-c",
                                     "tcl_port disabled",
                                     "-c",
                                     "telnet_port disabled"};
    for (const auto& t : taps) {
        args.push_back("-c");
        args.push_back("jtag newtap " + t);
    }
    // Taps must be declared before init, and commands that use the chain come after it.
    args.push_back("-c");
    args.push_back("init");
    for (const auto& c : commands) {
        args.push_back("-c");
        args.push_back(c);
    }
    std::vector<char*> argv;
    // argv points into these strings, so args must not change from here on.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Declared before child and so destroyed after it: the process is gone before its output file
    // is removed.
    TempFile out;
    if (out.fd < 0) {
        result.output = "cannot create the output file";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 2);
    Child child;
    const int rc =
        posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // After a failed spawn the pid is unspecified and must not reach the destructor.
        child.pid = -1;
        result.output = "cannot start " + program;
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t w = ::waitpid(child.pid, &status, WNOHANG);
        if (w == child.pid) {
            // Already reaped, so the number may belong to another process by now.
            child.pid = -1;
            // Death by signal follows the shell's convention: SIGKILL, 9, gives 137.
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            break;  // Child's destructor kills it
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Opened anew to read from the start, as out.fd shares its offset with the child. After a
    // timeout this is the output so far.
    std::ifstream f(out.path);
    std::stringstream ss;
    ss << f.rdbuf();
    result.output = ss.str();
    return result;
}

}  // namespace frontends_test
