// Runs openocd against a remote-bitbang port with a time limit; the child never outlives the
// call.
#pragma once

#include <string>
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

}  // namespace frontends_test
