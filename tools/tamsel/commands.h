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

struct SIM_SERVER_OPTIONS {
    unsigned port = 0;              // 0 = an ephemeral port
    std::optional<unsigned> cable;  // default: the server's first cable
};

enum class REPLAY_FORMAT { SVF, JAM };

class BENCH_SESSION;

int cmd_run(const RUN_OPTIONS& options, BENCH_SESSION& session);
// Writes the SVF or STAPL-source replay of the chain file's configuration to output.
int cmd_replay(REPLAY_FORMAT format, const std::string& chain_file, const std::string& output);
// Serves a bench cable over remote bitbang on 127.0.0.1 until SIGINT or SIGTERM.
int cmd_sim_server(const SIM_SERVER_OPTIONS& options, BENCH_SESSION& session);
