// The simulated bench behind the JTAG server for one command. With a bench file the device
// memories are read from its state file before the command and written back after it, so a
// later command sees what an earlier one programmed.
#pragma once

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
    // Drops the bench (without saving: call save first).
    ~BENCH_SESSION();

    // Empty file: the bench named by TAMSEL_BENCH, else the built-in one. False with the reason
    // (naming the file) in *error.
    bool open(const std::string& bench_file, std::string* error);
    // Writes the device memories to the state file (nothing to do without a bench file).
    bool save(std::string* error);

    sim::Bench& bench() { return *m_bench; }
    // The state file in use ("" without a bench file).
    const std::string& state_file() const { return m_state_file; }

    // "FILE.state" unless the bench file names its own "state_file".
    static std::string default_state_file(const std::string& bench_file);

  private:
    std::shared_ptr<sim::Bench> m_bench;
    std::string m_state_file;
    bool m_installed = false;  // the bench replaced the process's current bench
};
