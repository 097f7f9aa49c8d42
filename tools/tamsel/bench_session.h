// The simulated bench behind the JTAG server for one command. With a bench file the command
// holds an exclusive lock on the bench's state for its whole run, reads the device memories
// from the state file first and, when it changed devices, writes them back at the end, so
// that a later command sees what an earlier one programmed and two commands never mix their
// states.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace sim {
class Bench;
}

class BENCH_SESSION {
  public:
    BENCH_SESSION() = default;
    BENCH_SESSION(const BENCH_SESSION&) = delete;
    BENCH_SESSION& operator=(const BENCH_SESSION&) = delete;
    // Drops the bench (without saving: call save first) and gives the lock back.
    ~BENCH_SESSION();

    // Empty file: the bench named by TAMSEL_BENCH, else the built-in one. While another
    // command holds the state, waits up to lock_wait_s seconds, telling on_wait once. False
    // with the reason (naming the file) in *error.
    bool open(const std::string& bench_file, unsigned lock_wait_s,
              const std::function<void(const std::string&)>& on_wait, std::string* error);
    // Writes the device memories to the state file (nothing to do without a bench file).
    bool save(std::string* error);

    sim::Bench& bench() { return *m_bench; }
    // The state file in use ("" without a bench file).
    const std::string& state_file() const { return m_state_file; }

    // "FILE.state" unless the bench file names its own "state_file".
    static std::string default_state_file(const std::string& bench_file);
    // The lock beside a state file.
    static std::string lock_file(const std::string& state_file);

  private:
    bool lock(unsigned lock_wait_s, const std::function<void(const std::string&)>& on_wait,
              std::string* error);

    std::shared_ptr<sim::Bench> m_bench;
    std::string m_state_file;
    int m_lock_fd = -1;
    bool m_installed = false;  // the bench replaced the process's current bench
};
