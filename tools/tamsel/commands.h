// The host's commands. Each returns the process exit status: 0 success, 1 a failed operation,
// 2 bad usage or unreadable input.
#pragma once

#include <optional>
#include <string>

enum : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

struct RUN_OPTIONS {
    std::string chain_file;
    std::optional<unsigned> cable;  // default: the server's first cable
    std::string mode;               // "" = the chain file's mode; jtag | socket | ps | as
    bool two_pass = false;
};

class BENCH_SESSION;

int cmd_run(const RUN_OPTIONS& options, BENCH_SESSION& session);
