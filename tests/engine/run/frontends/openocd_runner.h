// Runs openocd against a remote-bitbang port with a time limit; the child never outlives the
// call.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace frontends_test {

// Path of the openocd program, "" when it is not installed.
std::string find_openocd();

struct OpenocdResult {
    int exit_code = -1;  // -1: killed after the time limit
    std::string output;  // stdout and stderr together
};

// Connects openocd to 127.0.0.1:port through its remote_bitbang driver, declares the taps
// (one "jtag newtap" line each, without the command word) and runs the commands, each as its
// own -c argument, after init.
OpenocdResult run_openocd(const std::string& program, unsigned port,
                          const std::vector<std::string>& taps,
                          const std::vector<std::string>& commands, int timeout_ms = 30000);

// openocd has exited, but the server may still be reading what it sent last: wait (at most
// 20 s) until the server has finished `sessions` sessions, so that stop() drops nothing.
template <typename SERVER>
void wait_for_sessions(const SERVER& server, unsigned sessions) {
    for (int i = 0; i < 4000 && server.sessions() < sessions; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace frontends_test
