// The tamsel program as a user runs it: a child process with its own arguments, output and
// exit status, on bench and chain files in a fresh temporary directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvo/sram_bitstream.h"
#include "sim/bench.h"
#include "sim/device.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const fs::path k_examples = fs::path(TAMSEL_SOURCE_DIR) / "examples";

struct RESULT {
    // No ended child gives -1, so a run that stopped before it had a child fails every check of
    // the status.
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program (argv_text[0]) in cwd (empty: ours); on_output sees the child's pid and its
// stdout so far after each read and may signal it.
RESULT run_program(std::vector<std::string> argv_text, const fs::path& dir, const fs::path& cwd,
                   const std::function<void(pid_t, const std::string&)>& on_output = {}) {
    RESULT r;
    // stderr goes to a file, not to a second pipe: the loop below then has one stream to drain and
    // the child cannot block on a full stderr pipe. The name is fixed, so two runs at the same
    // time need different directories.
    const fs::path err_file = dir / "stderr.txt";
    int out_pipe[2];
    if (pipe(out_pipe) != 0) {
        ADD_FAILURE() << "pipe";
        return r;
    }
    // execv takes writable char pointers and a null at the end. The pointers lead into the strings
    // of argv_text, which must not be changed or moved after this loop.
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // As from a terminal, whatever the test runner ignores.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // After dup2 the child's stdout is the only write end it needs. The original descriptors
        // are closed so that the program does not inherit them.
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err);
        // 126 and 127 tell a failed chdir and a failed execv from the program's usual statuses.
        // _exit is used because exit would run the exit handlers and flush the stdio buffers
        // copied from the test process.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to give up its own write end. As long as it were open, read would not report
    // the end of the output after the child has gone.
    close(out_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    for (;;) {
        pollfd p{out_pipe[0], POLLIN, 0};
        // Checked before each poll, and a poll lasts at most one second, so both a silent child
        // and one that never stops writing are ended soon after the limit.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "tamsel did not end in time";
            kill(pid, SIGKILL);
            break;
        }
        // A time-out and an interrupted poll are treated alike: go round again and look at the
        // deadline.
        if (poll(&p, 1, 1000) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = read(out_pipe[0], buf, sizeof buf);
        // 0 means that the last write end was closed, which normally happens when the child exits.
        if (n <= 0) {
            break;
        }
        r.out.append(buf, static_cast<std::size_t>(n));
        // The callback gets the whole output so far and not just the new piece, because a line can
        // be split over two reads. It runs inside this loop, so while it works nothing is read and
        // the deadline is not checked.
        if (on_output) {
            on_output(pid, r.out);
        }
    }
    close(out_pipe[0]);
    int status = 0;
    // Reached after the end of the output and after the kill alike, so the child is reaped in both
    // cases and leaves no zombie.
    waitpid(pid, &status, 0);
    // A child ended by SIGKILL, signal 9, is reported as 137, the way a shell does it.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after the child has ended, when the file is complete.
    std::ifstream e(err_file);
    std::stringstream ss;
    ss << e.rdbuf();
    r.err = ss.str();
    return r;
}

// The empty working directory means that the child stays in that of the test process, which is why
// the tests pass absolute paths.
RESULT run_tamsel(const std::vector<std::string>& args, const fs::path& dir,
                  const std::function<void(pid_t, const std::string&)>& on_output = {}) {
    std::vector<std::string> argv_text{TAMSEL_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return run_program(std::move(argv_text), dir, {}, on_output);
}

// The product is reduced before it is cut to a byte. With mul 7 and mod 253, index 36 gives 252
// and index 37 gives 259 - 253 = 6. Tests compare device memories with the same pair of numbers
// that made the file, and choose another pair where the data must be told apart.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned mul, unsigned mod) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>((mul * i) % mod);
    }
    return v;
}

// High half first and in lower case, so 0x1F becomes "1f". That is the form in which the state
// file holds a device's memory, and the tests compare the two as text.
std::string hex(const std::vector<std::uint8_t>& v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// Describes the demo bench's three devices: VF2A20, VF5C40 and NOID8, the last with no operations.
// An empty file name leaves the "file" key out. The operations are pasted in as JSON, so a caller
// passes "[]" to leave a device alone, and file names are not escaped, so they must hold no quotes
// or backslashes.
std::string chain_text(const std::string& file_a, const std::string& file_b,
                       const std::string& ops_a = "[\"PROGRAM\"]",
                       const std::string& ops_b = "[\"PROGRAM\"]") {
    auto entry = [](const char* device, const std::string& file, const std::string& ops) {
        std::string e = std::string("{\"device\": \"") + device + "\", ";
        if (!file.empty()) {
            e += "\"file\": \"" + file + "\", ";
        }
        return e + "\"operations\": " + ops + "}";
    };
    return "{\"format\": \"tamsel-chain\", \"version\": 1, \"mode\": \"JTAG\", \"chain\": [" +
           entry("VF2A20", file_a, ops_a) + ", " + entry("VF5C40", file_b, ops_b) +
           ", {\"device\": \"NOID8\", \"operations\": []}]}";
}

// Gives each test a new directory with its own copy of the example bench file. The state that
// tamsel saves lands next to the bench file, so runs within one test build on each other while
// different tests, and the examples themselves, stay apart.
class TamselCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // The child inherits the environment, and some tests start tamsel without --bench; a value
        // set outside must not reach them.
        unsetenv("TAMSEL_BENCH");
        char tmpl[] = "/tmp/tamsel_cli_XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bench_ = dir_ / "bench.json";
        fs::copy_file(k_examples / "bench.json", bench_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    RESULT run(const std::vector<std::string>& args,
               const std::function<void(pid_t, const std::string&)>& on_output = {}) {
        return run_tamsel(args, dir_, on_output);
    }
    nlohmann::json state() {
        std::ifstream f(dir_ / "bench.json.state");
        EXPECT_TRUE(f) << "no state file next to the bench file";
        // Without a file the result is a null value: the failure above is recorded and the parser
        // is not run on a stream that cannot be read.
        return f ? nlohmann::json::parse(f) : nlohmann::json();
    }
    // The state of the device at a position of cable 1.
    nlohmann::json device_state(const nlohmann::json& s, unsigned position) {
        // Positions count from 0 here, while tamsel's listings and messages number the devices
        // from 1. If nothing matches, a null value is returned after the failure.
        for (const auto& d : s["devices"]) {
            if (d["cable"] == 1 && d["position"] == position) {
                return d["state"];
            }
        }
        ADD_FAILURE() << "no state of position " << position;
        return {};
    }

    fs::path dir_;
    fs::path bench_;
};

const std::string k_demo = (k_examples / "demo.chain").string();
const std::string k_succeeded = "Configuration succeeded -- 2 device(s) configured";

// Looks at both streams: progress and outcome are expected on stdout, and stderr must hold no
// "Error". The message numbers are matched as any digits, so renumbering a message does not break
// the tests.
void expect_demo_success(const RESULT& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Progress: 100%"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("Info \\([0-9]+\\): Configuration succeeded"));
    EXPECT_THAT(r.out, HasSubstr(k_succeeded));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("Info \\([0-9]+\\): Successfully performed"));
    EXPECT_THAT(r.err, Not(HasSubstr("Error")));
}

TEST_F(TamselCli, DemoConfiguresBothFpgasAndKeepsTheirMemoryAcrossRuns) {
    const RESULT r = run({"run", k_demo, "--bench", bench_.string()});
    expect_demo_success(r);

    // What the devices hold is what the demo files carry.
    const auto a = pattern(8192, 1, 251), b = pattern(16384, 7, 253);
    // The memories are compared as hex text, so the 8,192 bytes of the first device are 16,384
    // characters.
    nlohmann::json s = state();
    EXPECT_EQ(device_state(s, 0)["conf_done"], true);
    EXPECT_EQ(device_state(s, 0)["memory"], hex(a));
    EXPECT_EQ(device_state(s, 1)["conf_done"], true);
    EXPECT_EQ(device_state(s, 1)["memory"], hex(b));

    // A later command starts from the saved memories: detect leaves them, and a run that
    // configures only VF2A20 with other data keeps VF5C40 as the first run left it.
    ASSERT_EQ(run({"detect", "--bench", bench_.string()}).status, 0);
    EXPECT_EQ(device_state(state(), 1)["memory"], hex(b));
    // Uses multiplier 3 where the demo file has 1. Finding these bytes in device 0 afterwards
    // shows that the second run wrote it and did not merely keep the old contents.
    const auto other = pattern(8192, 3, 256);
    const auto stream = sram_bitstream_build(other.data(), other.size());
    write_file(dir_ / "other.tsb", std::string(stream.begin(), stream.end()));
    // VF5C40 stays in the chain file without a file or operations: the chain still has to describe
    // every device on the cable, but only the first one is configured.
    write_file(dir_ / "one.chain", chain_text("other.tsb", "", "[\"PROGRAM\"]", "[]"));
    // --set takes one value, so the chain file after it stays the positional argument.
    const RESULT second = run({"run", "--set", "msg_debug_level=0", (dir_ / "one.chain").string(),
                               "--bench", bench_.string()});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_THAT(second.out, HasSubstr("Configuration succeeded -- 1 device(s) configured"));
    // The state is read again, because s still holds what the first run saved.
    s = state();
    EXPECT_EQ(device_state(s, 0)["memory"], hex(other));
    EXPECT_EQ(device_state(s, 1)["conf_done"], true);
    EXPECT_EQ(device_state(s, 1)["memory"], hex(b));
}

// The socket example from a scratch copy: the STAPL file reads VDN2's IDCODE through the
// socket once its set-up has run; over JTAG (no socket set-up) the device never answers.
TEST_F(TamselCli, SocketExamplePlaysItsStaplFileThroughTheSocket) {
    for (const char* f : {"bench.json", "idcode.chain", "idcode.jbc"}) {
        // The prefix is needed because SetUp has already put a bench.json into this directory, and
        // copy_file refuses to overwrite.
        fs::copy_file(k_examples / "socket" / f, dir_ / (std::string("socket_") + f));
    }
    std::string chain;
    {
        std::ifstream in(dir_ / "socket_idcode.chain");
        chain.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The chain file names its STAPL file, so the new name has to go in there as well; 10 is the
    // length of "idcode.jbc". The reading stream is closed by its scope before the same file is
    // written again.
    chain.replace(chain.find("idcode.jbc"), 10, "socket_idcode.jbc");
    write_file(dir_ / "socket_idcode.chain", chain);
    const std::string bench = (dir_ / "socket_bench.json").string();
    const std::string file = (dir_ / "socket_idcode.chain").string();
    // The empty string stands for a run without --mode, which leaves the choice to the chain file.
    // Both runs have to give the same result.
    for (const char* mode : {"", "socket"}) {
        std::vector<std::string> args = {"--bench", bench, "run", file};
        if (*mode != 0) {
            args.insert(args.end(), {"--mode", mode});
        }
        const RESULT r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("Programming status: 79827165"));  // 0x04C210DD
        EXPECT_THAT(r.out, HasSubstr("Successfully performed operation(s)"));
    }
    const RESULT jtag = run({"--bench", bench, "run", file, "--mode", "jtag"});
    EXPECT_EQ(jtag.status, 1) << jtag.out << jtag.err;
    EXPECT_THAT(jtag.err, HasSubstr("JTAG ID code specified in JEDEC STAPL Format File"));
}

// The README's demo command: the built-in bench, no options.
TEST_F(TamselCli, ReadmeDemoRunsOnTheBuiltInBench) {
    // The built-in bench is first examined in this process. If its first two devices change, the
    // test says so here and not through a puzzling failure of the child.
    auto builtin = sim::Bench::make_default();
    ASSERT_GE(builtin->cable(0).chain().size(), 2u);
    ASSERT_EQ(builtin->cable(0).device(0).model(), "sram_fpga");
    ASSERT_EQ(builtin->cable(0).device(1).model(), "sram_fpga");
    expect_demo_success(run({"run", k_demo}));
}

TEST_F(TamselCli, CablesAndDetectListTheDemoChain) {
    const RESULT cables = run({"cables", "--bench", bench_.string()});
    EXPECT_EQ(cables.status, 0) << cables.err;
    EXPECT_THAT(cables.out, ::testing::ContainsRegex("\n1 +SimCable \\[SIM-1\\] +-\n"));

    // The second command names no bench file and so lists the built-in bench, which must show the
    // same cable and devices as the example file.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"detect", "--bench", bench_.string()}, {"detect", "--cable", "1"}}) {
        const RESULT detect = run(args);
        EXPECT_EQ(detect.status, 0) << detect.err;
        EXPECT_THAT(detect.out, HasSubstr("Cable 1: SimCable [SIM-1]"));
        // Numbered from 1, as the run's messages number them.
        EXPECT_THAT(detect.out, ::testing::ContainsRegex("\n1 +0x02A110DD +VF2A20\n"));
        EXPECT_THAT(detect.out, ::testing::ContainsRegex("\n2 +0x02B220DD +VF5C40\n"));
        EXPECT_THAT(detect.out, ::testing::ContainsRegex("\n3 +- +\\(device without IDCODE\\)\n"));
    }
}

// The loader behind each configured FPGA and its flash, from the loaders example; the demo
// chain has none. Nothing is posted and the bench's memories are left as they were.
TEST_F(TamselCli, DetectLoadersNamesTheLoaderAndFlashOfEachConfiguredFpga) {
    // Works on a copy, so that the later check for a state file speaks only of this run and
    // nothing can be written into the examples.
    fs::copy(k_examples / "loaders", dir_ / "loaders", fs::copy_options::recursive);
    const std::string bench = (dir_ / "loaders" / "bench.json").string();
    const RESULT r = run({"--bench", bench, "detect", "--loaders"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\n2 +serial flash loader +QSPI256MB\n"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\n3 +quad-SPI flash loader +QSPI_8Mb\n"));
    EXPECT_THAT(r.out,
                ::testing::ContainsRegex("\n4 +parallel flash loader +CFI_128Mb, CFI_16Mb\n"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\n5 +NAND flash loader +NAND_256Mb\n"));
    EXPECT_THAT(r.out, Not(::testing::ContainsRegex("\n6 +[a-z]")));  // not configured
    EXPECT_FALSE(fs::exists(dir_ / "loaders" / "bench.json.state"));

    const RESULT none = run({"detect", "--loaders", "--bench", bench_.string()});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_THAT(none.out, HasSubstr("No device carries a flash loader"));
}

TEST_F(TamselCli, BadUsageAndUnreadableInputExitWithTwoAndNameTheProblem) {
    // A programming file with one flipped byte.
    std::string tpf;
    {
        std::ifstream f(k_examples / "vf2a20.tpf", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        tpf = ss.str();
    }
    // Changes a single bit of the middle byte. The length and the beginning of the file stay
    // right, so the damage can only be noticed by a check of the contents.
    tpf[tpf.size() / 2] = static_cast<char>(tpf[tpf.size() / 2] ^ 0x10);
    write_file(dir_ / "bad.tpf", tpf);
    fs::copy_file(k_examples / "vf5c40.tpf", dir_ / "vf5c40.tpf");
    write_file(dir_ / "bad.chain", chain_text("bad.tpf", "vf5c40.tpf"));
    // Two kinds of bad JSON: here the text breaks off early, in the next file it parses but
    // persistent_id is a string where a number belongs.
    write_file(dir_ / "broken.chain", "{\"format\": \"tamsel-chain\", \"version\": 1,");
    write_file(dir_ / "bad-bench.json", "{\"cables\": [{\"persistent_id\": \"one\"}]}");

    const std::string missing = (dir_ / "missing.chain").string();
    const std::string bench = bench_.string();
    // All of these must end with status 2, the answer to a wrong command line or an input that
    // cannot be read. A run that is refused or fails later ends with 1, as the next test shows.
    struct CASE {
        std::vector<std::string> args;
        std::string in_stderr;  // "" = anything
    } cases[] = {
        {{}, ""},
        {{"fly"}, ""},
        {{"run"}, "chain_file"},
        {{"run", k_demo, "--mode", "fly"}, "--mode"},
        {{"run", k_demo, "--bogus"}, "--bogus"},
        {{"detect", "--cable", "x"}, "--cable: the cable id must be a number"},
        {{"frobnicate"}, "unknown command \"frobnicate\" (commands: cables, detect, run, svf, jam"},
        {{"--bench", bench, "Run", k_demo}, "unknown command \"Run\""},
        {{"sim-server", "--port", "abc"}, "--port: the port must be a number from 0 to 65535"},
        {{"locate", "--port", "-1"}, "--port: the port must be a number"},
        {{"run", k_demo, "--set", "novalue", "--bench", bench}, "NAME=VALUE"},
        {{"run", k_demo, "--cable", "9", "--bench", bench}, "no cable with id 9"},
        {{"detect", "--cable", "9", "--bench", bench}, "no cable with id 9"},
        {{"run", missing, "--bench", bench}, missing},
        {{"run", (dir_ / "broken.chain").string(), "--bench", bench}, "broken.chain"},
        {{"run", (dir_ / "bad.chain").string(), "--bench", bench}, "bad.tpf"},
        {{"cables", "--bench", (dir_ / "nobench.json").string()}, "nobench.json"},
        {{"cables", "--bench", (dir_ / "bad-bench.json").string()}, "bad-bench.json"},
    };
    for (const CASE& c : cases) {
        // The command line goes into the trace, so that a failure in this loop tells which row it
        // belongs to.
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const RESULT r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.in_stderr));
        EXPECT_THAT(r.out, Not(HasSubstr("Progress")));
    }
    // Nothing was configured by any of them.
    EXPECT_FALSE(fs::exists(dir_ / "bench.json.state") &&
                 device_state(state(), 0)["conf_done"] == true);
}

TEST_F(TamselCli, FailedRunsExitWithOneAndSayWhy) {
    // The chain file has the two FPGAs the other way round.
    fs::copy_file(k_examples / "vf2a20.tpf", dir_ / "vf2a20.tpf");
    fs::copy_file(k_examples / "vf5c40.tpf", dir_ / "vf5c40.tpf");
    std::string text = chain_text("vf5c40.tpf", "vf2a20.tpf");
    // Swaps the two names by way of a third one. Replacing VF2A20 directly would leave VF5C40 in
    // the text twice, and the next find would hit the wrong one. All names have six characters,
    // and the file names are in lower case, so only the device names change. Each file still fits
    // the device that is named beside it.
    text.replace(text.find("VF2A20"), 6, "VFXXXX");
    text.replace(text.find("VF5C40"), 6, "VF2A20");
    text.replace(text.find("VFXXXX"), 6, "VF5C40");
    write_file(dir_ / "swapped.chain", text);
    const std::string bench = bench_.string();
    // In the first case the chain file expects VF5C40's code 0x02B220DD at the first place, where
    // the bench has VF2A20 with 0x02A110DD.
    struct CASE {
        std::vector<std::string> args;
        std::string stderr_regex;
    } cases[] = {
        // An engine error, posted with its number, then the run's outcome.
        {{"run", (dir_ / "swapped.chain").string(), "--bench", bench},
         "Error \\([0-9]+\\): Can't configure device\\. Expected JTAG ID code 0x02B220DD for "
         "device 1, but found JTAG ID code 0x02A110DD.*\nError \\([0-9]+\\): Operation failed"},
        // The engine refuses this chain without a message: the host says why.
        {{"run", k_demo, "--mode", "socket", "--bench", bench}, "cannot be run in mode socket"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const RESULT r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.err, ::testing::ContainsRegex(c.stderr_regex));
        EXPECT_THAT(r.out, Not(HasSubstr("Configuration succeeded")));
        EXPECT_THAT(r.out, Not(HasSubstr("Successfully performed")));
    }
}

// A chain whose first FPGA is a VF2A20 variant with a configuration memory far larger than
// the part's, so that its configuration lasts and reports progress as it goes.
std::string write_long_chain(const fs::path& dir, const fs::path& bench, std::size_t bytes) {
    const auto data = pattern(bytes, 5, 251);
    {
        std::ifstream in(bench);
        nlohmann::json b = nlohmann::json::parse(in);
        // The size has to match the stream built below, since a device of the bench refuses a
        // configuration of another size. It is counted in bits: 4 MiB of data give 33,554,432.
        b["cables"][0]["chain"][0]["params"] = {{"bitstream_bits", 8 * data.size()}};
        write_file(bench, b.dump());
    }
    const auto stream = sram_bitstream_build(data.data(), data.size());
    // Written as a raw stream, which names no device. A container for VF2A20 would be checked
    // against the size of the real part when it is read.
    write_file(dir / "long.tsb", std::string(stream.begin(), stream.end()));
    fs::copy_file(k_examples / "vf5c40.tpf", dir / "vf5c40.tpf");
    write_file(dir / "long.chain", chain_text("long.tsb", "vf5c40.tpf"));
    return (dir / "long.chain").string();
}

std::string last_line(const std::string& out) {
    // Newlines at the end are skipped first. For "a\nbc\n" end is 3 and start is 1, so substr(2,
    // 2) gives "bc". With no earlier newline start is npos, and the unsigned end - start wraps
    // round to end + 1, the length of the whole line.
    const auto end = out.find_last_not_of('\n');
    const auto start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

TEST_F(TamselCli, CtrlCDuringALongRunCancelsIt) {
    // 32 MiB, eight times what the other long runs take, to leave time for the signal to arrive
    // while the first device is still being configured.
    const std::string chain = write_long_chain(dir_, bench_, std::size_t{32} << 20);
    bool sent = false;
    const RESULT r =
        run({"run", chain, "--bench", bench_.string()}, [&](pid_t pid, const std::string& out) {
            // Once the run is under way, and before it could be done.
            const auto at = out.rfind("Progress: ");
            // The callback goes on being called after the signal; sent keeps it from sending a
            // second one.
            if (sent || at == std::string::npos) {
                return;
            }
            // rfind gave the newest report, and 10 is the length of "Progress: ". atoi stops at
            // the percent sign, and gives 0 when the number has not arrived yet, in which case the
            // next read decides.
            const int percent = std::atoi(out.c_str() + at + 10);
            if (percent > 0 && percent < 100) {
                kill(pid, SIGINT);
                sent = true;
            }
        });
    // If the run ended before the signal could be sent, the checks below would be about a run that
    // nobody cancelled.
    ASSERT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::ContainsRegex("Info \\([0-9]+\\): Operation canceled"));
    EXPECT_THAT(r.out, Not(HasSubstr("Configuration succeeded")));
    // Nothing more is started, and the progress does not end as if the run were done.
    EXPECT_THAT(r.out, Not(HasSubstr("Configuring device index 2")));
    EXPECT_THAT(last_line(r.out),
                ::testing::MatchesRegex("Progress: canceled at [0-9]+% of device 1"));
    // The cancelled device is not left configured.
    EXPECT_EQ(device_state(state(), 0)["conf_done"], false);
}

// The engine counts each device from 0 again: the host says which device a count is of, and
// only the whole run's end is an unlabelled 100 %.
TEST_F(TamselCli, ProgressNamesTheDeviceItCounts) {
    const std::string chain = write_long_chain(dir_, bench_, std::size_t{4} << 20);
    const RESULT r = run({"run", chain, "--bench", bench_.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The first line comes before the files are read.
    EXPECT_THAT(r.out, ::testing::StartsWith("Reading " + chain + "\n"));
    // The three places are compared below. Their order shows that the count of device 1 ends
    // before that of device 2 starts from 0 again, and that both come before the success message.
    const auto first = r.out.find("Progress: 100% (device 1)");
    const auto second = r.out.find("Progress: 0% (device 2)");
    const auto done = r.out.find("Successfully performed");
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, done);
    // Searched from the success message on. The newline directly after the percent sign keeps the
    // labelled lines, such as the "100% (device 1)" found above, from matching.
    EXPECT_NE(r.out.find("Progress: 100%\n", done), std::string::npos) << r.out;
    // The pattern takes 1 to 99 but neither 0 nor 100, so at least one report has to come from the
    // middle of the configuration.
    EXPECT_THAT(r.out, ::testing::ContainsRegex("Progress: [1-9][0-9]?% \\(device 1\\)"));
}

// A failed run ends on how far it came, not on a bar.
TEST_F(TamselCli, AFailedRunSaysWhereItStopped) {
    const std::string chain = write_long_chain(dir_, bench_, std::size_t{4} << 20);
    {
        std::ifstream in(bench_);
        nlohmann::json b = nlohmann::json::parse(in);
        // The fault sits on the second device, index 1 of the chain, so that the run has the whole
        // first device behind it when it fails.
        b["cables"][0]["chain"][1]["faults"] = {{"conf_done_stuck_low", true}};
        write_file(bench_, b.dump());
    }
    const RESULT r = run({"run", chain, "--bench", bench_.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(last_line(r.out), ::testing::StartsWith("Progress: failed at ")) << r.out;
}

TEST_F(TamselCli, LocateWithoutAnswersListsNothing) {
    // Finding nothing is a normal result with status 0. The loopback address and the zero time-out
    // keep the test off the network and short.
    const RESULT r = run({"locate", "--address", "127.0.0.1", "--port", "9", "--timeout", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("No network cables found"));
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The longest scan in a replay: the largest number after each occurrence of keyword.
unsigned long longest_scan(const std::string& text, const std::string& keyword) {
    unsigned long longest = 0;
    // Going on from at + 1 finds the next occurrence. strtoul reads the digits straight after the
    // keyword: "\nSDR 24 TDI" with the keyword "\nSDR " gives 24, and text without a number there
    // gives 0.
    for (std::size_t at = text.find(keyword); at != std::string::npos;
         at = text.find(keyword, at + 1)) {
        longest = std::max(longest, std::strtoul(text.c_str() + at + keyword.size(), nullptr, 10));
    }
    return longest;
}

TEST_F(TamselCli, SvfAndJamWriteTheReplayOfTheDemoChain) {
    // Text in begins must be the first bytes of the output, text in holds may stand anywhere. The
    // leading newlines pin an expected string to the start of a line. The 28 in the instruction
    // scans is the length of the three instruction registers together, 10 + 10 + 8 bits.
    struct CASE {
        std::vector<std::string> args;
        fs::path output;
        std::string begins;
        std::vector<std::string> holds;
        std::string data_scan;  // the keyword of a data scan
    } cases[] = {
        {{"svf", k_demo, (dir_ / "demo.svf").string(), "--bench", bench_.string()},
         dir_ / "demo.svf",
         "! Tamsel SVF file\n",
         {"\nFREQUENCY 1.00E+07 HZ;\n", "\nSIR 28 TDI (", "\n\tTDO (", "\n\tMASK (",
          "\nSTATE IDLE;\n"},
         "\nSDR "},
        {{"jam", k_demo, (dir_ / "demo.jam").string()},
         dir_ / "demo.jam",
         "NOTE \"",
         {"\nACTION CONFIGURE = DO_CONFIGURE;\n", "\nIRSCAN 28, $", "COMPARE", "\nEXIT 0;\n",
          "\nENDPROC;\n"},
         "\nDRSCAN "},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const RESULT r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.output.string()));
        const std::string text = read_text(c.output);
        EXPECT_EQ(text.substr(0, c.begins.size()), c.begins);
        for (const auto& h : c.holds) {
            EXPECT_THAT(text, HasSubstr(h));
        }
        // VF5C40's whole configuration goes in one data scan.
        EXPECT_GE(longest_scan(text, c.data_scan), 16384ul * 8);
    }
}

TEST_F(TamselCli, SvfAndJamRefusalsLeaveNoFile) {
    fs::copy_file(k_examples / "vf2a20.tpf", dir_ / "vf2a20.tpf");
    fs::copy_file(k_examples / "vf5c40.tpf", dir_ / "vf5c40.tpf");
    write_file(dir_ / "verify.chain",
               chain_text("vf2a20.tpf", "vf5c40.tpf", "[\"PROGRAM\", \"VERIFY\"]"));
    std::string ps = chain_text("vf2a20.tpf", "vf5c40.tpf");
    // The quotes are part of the search, so that only the value of "mode" can match; with them
    // "JTAG" has the 6 characters that are replaced.
    ps.replace(ps.find("\"JTAG\""), 6, "\"DOWNLOAD\"");
    write_file(dir_ / "ps.chain", ps);
    write_file(dir_ / "broken.chain", "{\"format\": \"tamsel-chain\", \"version\": 1,");

    const std::string out = (dir_ / "out.file").string();
    const std::string missing = (dir_ / "missing.chain").string();
    const std::string verify = (dir_ / "verify.chain").string();
    // Status 2 stands for missing arguments and a chain file that cannot be read. Status 1 is for
    // a chain that was read but cannot become a replay, or an output that cannot be created.
    struct CASE {
        std::vector<std::string> args;
        int status;
        std::string in_stderr;
    } cases[] = {
        {{"svf"}, 2, "chain_file"},
        {{"jam", k_demo}, 2, "output"},
        {{"svf", (dir_ / "broken.chain").string(), out}, 2, "broken.chain"},
        {{"jam", missing, out}, 2, missing},
        {{"svf", verify, out}, 1, "only SRAM configuration"},
        {{"jam", verify, out}, 1, "only SRAM configuration"},
        {{"svf", (dir_ / "ps.chain").string(), out}, 1, "mode DOWNLOAD"},
        {{"svf", k_demo, (dir_ / "nodir" / "out.svf").string()}, 1, "nodir"},
    };
    for (const CASE& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const RESULT r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.in_stderr));
        EXPECT_THAT(r.out, Not(HasSubstr("Wrote")));
        // The path is shared by most rows and checked after each one, so a file left behind by a
        // refusal is noticed at the row that made it.
        EXPECT_FALSE(fs::exists(out));
    }
}

// A STAPL element whose file is not byte-code (random bytes under either extension, or the
// STAPL source that `tamsel jam` writes) is refused when the chain is read: nothing starts.
TEST_F(TamselCli, StaplFilesThatAreNotByteCodeAreRefused) {
    fs::copy_file(k_examples / "vf2a20.tpf", dir_ / "vf2a20.tpf");
    fs::copy_file(k_examples / "vf5c40.tpf", dir_ / "vf5c40.tpf");
    write_file(dir_ / "demo.chain", chain_text("vf2a20.tpf", "vf5c40.tpf"));
    // This file is proper STAPL, but source text. It shows that the refusal is about the form of
    // the file and does not need damaged contents.
    ASSERT_EQ(run({"jam", (dir_ / "demo.chain").string(), (dir_ / "source.jam").string()}).status,
              0);
    // The bytes look random but are the same in every run: 0, 97, 194, 35 and so on. As 97 is odd,
    // all 256 byte values occur before the pattern repeats.
    const std::vector<std::uint8_t> noise = pattern(3000, 97, 256);
    for (const char* name : {"noise.jbc", "noise.jam"}) {
        write_file(dir_ / name, std::string(noise.begin(), noise.end()));
    }
    for (const char* name : {"noise.jbc", "noise.jam", "source.jam"}) {
        SCOPED_TRACE(name);
        // The element has a file and no device, so the contents of the file are all that the
        // reader can judge it by.
        write_file(dir_ / "stapl.chain",
                   std::string("{\"format\": \"tamsel-chain\", \"version\": 1, \"mode\": "
                               "\"JTAG\", \"chain\": [{\"file\": \"") +
                       name + "\", \"operations\": [\"PROGRAM\"]}]}");
        const RESULT r = run({"run", (dir_ / "stapl.chain").string(), "--bench", bench_.string()});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(std::string(name) + ": not STAPL byte-code"));
        EXPECT_THAT(r.out, Not(HasSubstr("Progress")));
        EXPECT_THAT(r.out, Not(HasSubstr("Started")));
    }
}

// The port of a "Listening on 127.0.0.1:PORT" line, 0 until the whole line is there.
unsigned listening_port(const std::string& out) {
    const std::string prefix = "Listening on 127.0.0.1:";
    const auto at = out.find(prefix);
    // Output arrives in pieces. Without waiting for the newline, "4" from the start of "41234"
    // could be taken for the port.
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
        return 0;
    }
    return static_cast<unsigned>(std::strtoul(out.c_str() + at + prefix.size(), nullptr, 10));
}

// A TCP connection to the loopback port whose reads give up after a few seconds.
class CLIENT {
  public:
    // Reports no error itself: if socket or connect fails, connected() stays false, and a test has
    // to ask for it before it uses the connection. The time limit for reads is set before
    // connecting, so no later recv can wait without end.
    explicit CLIENT(unsigned port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~CLIENT() { close(m_fd); }
    CLIENT(const CLIENT&) = delete;
    CLIENT& operator=(const CLIENT&) = delete;

    bool connected() const { return m_connected; }
    bool send_text(const std::string& text) {
        // With MSG_NOSIGNAL, writing to a connection that the server has closed returns an error;
        // otherwise SIGPIPE would end the whole test program. A partly sent text counts as a
        // failure.
        return send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // The next byte; "" at the end of the connection or after the time limit.
    std::string receive() {
        char c = 0;
        return recv(m_fd, &c, 1, 0) == 1 ? std::string(1, c) : std::string();
    }

  private:
    int m_fd;
    bool m_connected = false;
};

TEST_F(TamselCli, SimServerServesTheRawProtocolUntilASignal) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // Without this the second round would start from the state that the first one saved, and
        // the check at the end could pass on that old file.
        fs::remove(dir_ / "bench.json.state");
        // after_quit starts with a text that receive() is not expected to give, so the empty
        // string checked below has to come from a real call.
        std::string answer, after_quit = "x";
        bool done = false;
        const RESULT r = run({"sim-server", "--port", "0", "--bench", bench_.string()},
                             [&](pid_t pid, const std::string& out) {
                                 const unsigned port = listening_port(out);
                                 // The callback runs again after each further output of the
                                 // server; done makes sure that only one client session takes
                                 // place, as the count in the closing line expects.
                                 if (done || port == 0) {
                                     return;
                                 }
                                 done = true;
                                 {
                                     // The extra scope ends the client, and with it the socket,
                                     // before the signal is sent.
                                     CLIENT client(port);
                                     EXPECT_TRUE(client.connected()) << port;
                                     // In the remote_bitbang protocol "0" sets TCK, TMS and TDI
                                     // low and "R" asks for the level of TDO, which comes back as
                                     // the character 0 or 1. "Q" ends the session.
                                     EXPECT_TRUE(client.send_text("0R"));
                                     answer = client.receive();
                                     EXPECT_TRUE(client.send_text("Q"));
                                     after_quit = client.receive();
                                 }
                                 kill(pid, sig);
                             });
        ASSERT_TRUE(done) << r.out << r.err;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(answer, ::testing::AnyOf("0", "1"));
        EXPECT_EQ(after_quit, "");  // the server closed the connection
        EXPECT_THAT(r.out, HasSubstr("Stopped after 1 client session(s)"));
        // The bench state is kept as after the other commands.
        EXPECT_EQ(device_state(state(), 0)["conf_done"], false);
    }
}

TEST_F(TamselCli, SimServerRefusesBadUsageAndABusyPort) {
    // A port someone else listens on.
    const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname tells below which it was.
    // The socket is kept open until the cases are done, as that is what keeps the port taken.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string busy_port = std::to_string(ntohs(a.sin_port));

    const std::string bench = bench_.string();
    struct CASE {
        std::vector<std::string> args;
        int status;
        std::string in_stderr;
    } cases[] = {
        {{"sim-server"}, 2, "--port"},
        {{"sim-server", "--port", "70000"}, 2, "--port"},
        {{"sim-server", "--port", "0", "--cable", "9", "--bench", bench}, 2, "no cable with id 9"},
        {{"sim-server", "--port", busy_port, "--bench", bench}, 1, "port " + busy_port},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "");
        // A server that starts after all would run until run_program's limit of 240 seconds. The
        // signal ends it at once, and the status check then reports the row.
        const RESULT r = run(c.args, [](pid_t pid, const std::string& out) {
            if (listening_port(out) != 0) {
                kill(pid, SIGTERM);  // it should not have started
            }
        });
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.in_stderr));
        EXPECT_THAT(r.out, Not(HasSubstr("Listening")));
    }
    close(busy);
}

// Runs openocd with the arguments, its output in log; killed after the time limit and never
// left running.
int run_openocd(const std::vector<std::string>& args, const fs::path& log, int timeout_s) {
    std::vector<std::string> text{"/usr/bin/openocd"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions are carried out in the order in which they were added. stdout must already lead
    // to the log when stderr becomes a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), nullptr);
    posix_spawn_file_actions_destroy(&actions);
    // -1 stands for a failed start as well as for a run that took too long. A process that ended
    // by itself gives its exit status, or 128 and more after a signal.
    if (rc != 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs. The loop can therefore look
        // at the deadline every 10 ms, which a blocking wait could not do.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The SVF file tamsel writes, played by openocd through tamsel's server, configures the FPGAs
// of the bench file.
TEST_F(TamselCli, OpenocdPlaysTheSvfFileThroughTheSimServer) {
    if (access("/usr/bin/openocd", X_OK) != 0) {
        GTEST_SKIP() << "openocd is not installed";
    }
    const fs::path svf = dir_ / "demo.svf";
    ASSERT_EQ(run({"svf", k_demo, svf.string()}).status, 0);

    // -2 means that openocd has not been started. run_openocd returns -1 or more, so the callback
    // can tell that its work is done even after a failure.
    int openocd_status = -2;
    const fs::path log = dir_ / "openocd.log";
    const RESULT r = run({"sim-server", "--port", "0", "--bench", bench_.string()},
                         [&](pid_t pid, const std::string& out) {
                             const unsigned port = listening_port(out);
                             if (openocd_status != -2 || port == 0) {
                                 return;
                             }
                             // Blocks the reading of the server's output until openocd has ended,
                             // so its limit of 60 seconds has to stay below the 240 of
                             // run_program. openocd wants the taps in order from TDO, the reverse
                             // of the chain file: NOID8 first and VF2A20 last. The tap noid has no
                             // expected id because that device has no IDCODE.
                             openocd_status = run_openocd(
                                 {"-c", "adapter driver remote_bitbang",
                                  "-c", "remote_bitbang host 127.0.0.1",
                                  "-c", "remote_bitbang port " + std::to_string(port),
                                  "-c", "transport select jtag",
                                  "-c", "gdb_port disabled",
                                  "-c", "tcl_port disabled",
                                  "-c", "telnet_port disabled",
                                  "-c", "jtag newtap noid tap -irlen 8",
                                  "-c", "jtag newtap vf5 tap -irlen 10 -expected-id 0x02b220dd",
                                  "-c", "jtag newtap vf2 tap -irlen 10 -expected-id 0x02a110dd",
                                  "-c", "init",
                                  "-c", "svf " + svf.string() + " quiet",
                                  "-c", "shutdown"},
                                 log, 60);
                             // openocd has ended by now, with success or not. Without the signal
                             // the server would go on listening and run() would wait for its time
                             // limit.
                             kill(pid, SIGINT);
                         });
    EXPECT_EQ(openocd_status, 0) << read_text(log);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json s = state();
    EXPECT_EQ(device_state(s, 0)["conf_done"], true);
    EXPECT_EQ(device_state(s, 0)["memory"], hex(pattern(8192, 1, 251)));
    EXPECT_EQ(device_state(s, 1)["conf_done"], true);
    EXPECT_EQ(device_state(s, 1)["memory"], hex(pattern(16384, 7, 253)));
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Two commands on one bench at once: each holds the bench state for its whole run, so the
// second starts from what the first saved and neither run is lost.
TEST_F(TamselCli, CommandsOnOneBenchAtOnceKeepEveryRun) {
    fs::copy_file(k_examples / "vf2a20.tpf", dir_ / "vf2a20.tpf");
    fs::copy_file(k_examples / "vf5c40.tpf", dir_ / "vf5c40.tpf");
    // Each chain configures one device and leaves the other alone. Only if the later command
    // starts from the state that the earlier one saved can both devices be configured in the end.
    write_file(dir_ / "a.chain", chain_text("vf2a20.tpf", "", "[\"PROGRAM\"]", "[]"));
    write_file(dir_ / "b.chain", chain_text("", "vf5c40.tpf", "[]", "[\"PROGRAM\"]"));
    // Both children would otherwise write their stderr.txt into the same directory at the same
    // time.
    fs::create_directory(dir_ / "second");
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        // Each trial begins with no device configured; a state from the trial before would satisfy
        // the checks without any run.
        fs::remove(dir_ / "bench.json.state");
        RESULT first;
        std::thread other([&] {
            first = run_tamsel({"run", (dir_ / "a.chain").string(), "--bench", bench_.string()},
                               dir_ / "second");
        });
        const RESULT second = run({"run", (dir_ / "b.chain").string(), "--bench", bench_.string()});
        // The thread writes first, so it may be read only after the join.
        other.join();
        EXPECT_EQ(first.status, 0) << first.out << first.err;
        EXPECT_EQ(second.status, 0) << second.out << second.err;
        const nlohmann::json st = state();
        EXPECT_EQ(device_state(st, 0)["conf_done"], true);
        EXPECT_EQ(device_state(st, 1)["conf_done"], true);
    }
}

// A command waits for a bench state another one holds, saying so, and gives up with exit 2
// when its wait runs out; only the commands that change devices write the state.
TEST_F(TamselCli, BenchStateLockWaitsOrRefusesAndOnlyRunsSave) {
    const fs::path lock = dir_ / "bench.json.state.lock";
    // The test plays the other command and locks the file itself. O_CLOEXEC keeps a started tamsel
    // from inheriting the descriptor, and with it the very lock that it is meant to find taken.
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);

    const RESULT refused = run({"cables", "--bench", bench_.string(), "--lock-wait", "0"});
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("bench.json.state is in use by another command"));
    EXPECT_THAT(refused.out, Not(HasSubstr("SimCable")));

    RESULT waited;
    std::thread other([&] { waited = run({"detect", "--bench", bench_.string()}); });
    // Released once the other command says it waits.
    for (int i = 0; i < 2000 && read_all(dir_ / "stderr.txt").find("waiting") == std::string::npos;
         ++i) {
        // Waits for about 20 seconds at most. If the message does not come, the lock is released
        // all the same and the check of waited.err reports it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Has to come before the join, because the other command waits for this lock.
    flock(fd, LOCK_UN);
    other.join();
    close(fd);
    EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
    EXPECT_THAT(waited.err, HasSubstr("waiting for the bench state"));
    EXPECT_THAT(waited.out, HasSubstr("VF5C40"));
    // Neither listing wrote a state.
    EXPECT_FALSE(fs::exists(dir_ / "bench.json.state"));

    // What a killed save left behind goes with the next command that holds the state.
    write_file(dir_ / "bench.json.state.Ab3xYz.tmp", std::string(1 << 20, '{'));
    // Starts like the leftover file but does not end in .tmp, so a clean-up that went by the
    // beginning of the name alone would be caught here.
    write_file(dir_ / "bench.json.state.notes", "kept");
    EXPECT_EQ(run({"cables", "--bench", bench_.string()}).status, 0);
    EXPECT_FALSE(fs::exists(dir_ / "bench.json.state.Ab3xYz.tmp"));
    EXPECT_TRUE(fs::exists(dir_ / "bench.json.state.notes"));
}

// Inputs that are not regular files, and a state that cannot be read, are refused with exit 2
// naming them; nothing hangs and the state is left as it is.
TEST_F(TamselCli, InputsThatAreNotReadableFilesAreRefused) {
    fs::copy_file(k_examples / "vf5c40.tpf", dir_ / "vf5c40.tpf");
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does. A program that opens it without looking at its type first would hang until
    // run_program kills it.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir_ / "vf2a20.tpf").c_str(), 0600), 0);
    // The FIFO takes the place of a programming file, so that the refusal is also tested one level
    // below the chain file.
    write_file(dir_ / "fifo-file.chain", chain_text("vf2a20.tpf", "vf5c40.tpf"));
    fs::create_directory(dir_ / "dir.chain");
    // A state file that is a directory, and one that cannot be opened.
    write_file(dir_ / "dir-state.json",
               "{\"state_file\": \"statedir\", \"cables\": [{\"persistent_id\": 1}]}");
    fs::create_directory(dir_ / "statedir");
    fs::copy_file(bench_, dir_ / "loop.json");
    // The link points at itself, so any attempt to open the path through it fails.
    fs::create_symlink("loop.json.state", dir_ / "loop.json.state");
    fs::copy_file(bench_, dir_ / "fifo-state.json");
    ASSERT_EQ(mkfifo((dir_ / "fifo-state.json.state").c_str(), 0600), 0);

    const std::string fifo = (dir_ / "fifo").string();
    struct CASE {
        std::vector<std::string> args;
        std::string in_stderr;
    } cases[] = {
        {{"run", fifo}, "fifo: it is not a regular file"},
        {{"svf", fifo, (dir_ / "out.svf").string()}, "fifo: it is not a regular file"},
        {{"run", (dir_ / "dir.chain").string()}, "dir.chain: it is a directory"},
        {{"run", (dir_ / "fifo-file.chain").string()}, "vf2a20.tpf: it is not a regular file"},
        {{"cables", "--bench", fifo}, "bench file " + fifo + " is not a regular file"},
        {{"cables", "--bench", (dir_ / "dir.chain").string()}, "dir.chain is a directory"},
        {{"run", k_demo, "--bench", (dir_ / "dir-state.json").string()},
         "bench state " + (dir_ / "statedir").string() + " is a directory"},
        {{"run", k_demo, "--bench", (dir_ / "loop.json").string()},
         "bench state " + (dir_ / "loop.json.state").string()},
        {{"run", k_demo, "--bench", (dir_ / "fifo-state.json").string()},
         (dir_ / "fifo-state.json.state").string() + " is not a regular file"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 3 ? " " + c.args[3] : ""));
        const RESULT r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.in_stderr));
        EXPECT_THAT(r.out, Not(HasSubstr("Progress")));
    }
    // A save that puts a new file in place by renaming would have turned these into regular files,
    // so their types are checked as well as the messages.
    EXPECT_TRUE(fs::is_symlink(dir_ / "loop.json.state"));
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo-state.json.state"));
    EXPECT_TRUE(fs::is_directory(dir_ / "statedir"));
    EXPECT_FALSE(fs::exists(dir_ / "out.svf"));

    // Without search rights the state cannot be opened (root reads it anyway).
    if (geteuid() != 0) {
        write_file(dir_ / "bench.json.state", "{\"devices\": []}");
        fs::permissions(dir_ / "bench.json.state", fs::perms::none);
        const RESULT r = run({"run", k_demo, "--bench", bench_.string()});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("bench.json.state"));
        // The rights are given back before the contents are compared, as the test could not read
        // the file without them either.
        fs::permissions(dir_ / "bench.json.state", fs::perms::owner_all);
        EXPECT_EQ(read_all(dir_ / "bench.json.state"), "{\"devices\": []}");
    }
}

// An output that is not a new path or a regular file, or that is the chain file itself, is
// refused and left as it was.
TEST_F(TamselCli, ReplayOutputsNeverReplaceWhatTheyMustNot) {
    // The chain and its programming files are copied, so that one of them can be named as the
    // output without putting the examples at risk.
    fs::copy_file(k_examples / "demo.chain", dir_ / "demo.chain");
    fs::copy_file(k_examples / "vf2a20.tpf", dir_ / "vf2a20.tpf");
    fs::copy_file(k_examples / "vf5c40.tpf", dir_ / "vf5c40.tpf");
    const std::string chain = (dir_ / "demo.chain").string();
    const std::string chain_bytes = read_all(chain);
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    write_file(dir_ / "target", "target");
    fs::create_symlink("target", dir_ / "link");
    // The chain file as its own output is answered with 2, like a wrong command line; the other
    // refusals end with 1.
    struct CASE {
        std::string output;
        int status;
        std::string in_stderr;
    } cases[] = {
        {(dir_ / "fifo").string(), 1, "not a regular file"},
        {(dir_ / "link").string(), 1, "symbolic link"},
        {(dir_ / "vf2a20.tpf").string(), 1, "input file"},
        {chain, 2, "is the chain file itself"},
    };
    for (const char* format : {"svf", "jam"}) {
        for (const CASE& c : cases) {
            SCOPED_TRACE(std::string(format) + " " + c.output);
            const RESULT r = run({format, chain, c.output});
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_THAT(r.err, HasSubstr(c.in_stderr));
            EXPECT_THAT(r.out, Not(HasSubstr("Wrote")));
        }
    }
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    // A write through the link would leave the link itself whole and change this file, so both are
    // checked.
    EXPECT_EQ(read_all(dir_ / "target"), "target");
    EXPECT_EQ(read_all(chain), chain_bytes);
    EXPECT_EQ(read_all(dir_ / "vf2a20.tpf"), read_all(k_examples / "vf2a20.tpf"));
}

// The README's passive-serial commands, from a scratch copy of the examples: the two FPGAs by
// download on the built-in bench (its device without configuration pins is passed by) and on
// the road's own bench; the demo chain, whose third device has no stream, fails saying so.
TEST_F(TamselCli, PassiveSerialRoadOfTheReadmeWorks) {
    fs::copy(k_examples, dir_ / "examples", fs::copy_options::recursive);
    const std::string chain = (dir_ / "examples" / "ps" / "fpgas.chain").string();
    // The first run uses the built-in bench, the other two the bench that comes with the example.
    // The last one leaves --mode out and has to end in the same way.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"run", chain, "--mode", "ps"},
             {"--bench", (dir_ / "examples" / "ps" / "bench.json").string(), "run", chain, "--mode",
              "ps"},
             {"--bench", (dir_ / "examples" / "ps" / "bench.json").string(), "run", chain}}) {
        SCOPED_TRACE(args.back());
        const RESULT r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(k_succeeded));
        EXPECT_THAT(r.err, Not(HasSubstr("Error")));
    }
    const RESULT demo = run({"run", (dir_ / "examples" / "demo.chain").string(), "--mode", "ps"});
    EXPECT_EQ(demo.status, 1) << demo.out << demo.err;
    // The message counts elements from 1, so element 3 is the one at position 2.
    EXPECT_THAT(demo.err, HasSubstr("Chain element 3 (NOID8) has no SRAM bitstream"));
    EXPECT_THAT(demo.err, HasSubstr("Configuration failed"));
}

// A raw stream names no device, so it reaches the device, which refuses a configuration of
// another size: the run fails and nothing is configured. (A container of the wrong size is
// refused when it is read; the data model's tests show it.)
TEST_F(TamselCli, ConfigurationOfTheWrongSizeIsRefused) {
    fs::copy_file(k_examples / "vf2a20.tpf", dir_ / "vf2a20.tpf");
    const auto data = pattern(std::size_t{1} << 20, 5, 251);  // VF5C40 takes 16,384 bytes
    const auto stream = sram_bitstream_build(data.data(), data.size());
    write_file(dir_ / "big.tsb", std::string(stream.begin(), stream.end()));
    // The first device gets its proper file, so that the failure can be pinned to the second.
    write_file(dir_ / "raw.chain", chain_text("vf2a20.tpf", "big.tsb"));
    const RESULT raw = run({"run", (dir_ / "raw.chain").string(), "--bench", bench_.string()});
    EXPECT_EQ(raw.status, 1) << raw.out << raw.err;
    EXPECT_THAT(raw.out, Not(HasSubstr("Configuration succeeded")));
    // The device takes the stream, counts the wrong size and never raises CONF_DONE.
    EXPECT_THAT(raw.err, ::testing::ContainsRegex(
                             "Error \\([0-9]+\\): CONF_DONE pin failed to go high in device 2\\."));
    EXPECT_THAT(raw.err, ::testing::ContainsRegex("Error \\([0-9]+\\): Operation failed"));
    // Device 2 of the message is position 1 in the state.
    EXPECT_EQ(device_state(state(), 1)["conf_done"], false);
}

// Every command of the README, run as written from a scratch copy of the examples: its /tmp
// paths become the scratch folder's, the server's fixed port any free one (and Ctrl-C once it
// listens). The demo's closing lines are the README's quote of them.
TEST_F(TamselCli, EveryCommandOfTheReadmeRunsAsWritten) {
    fs::copy(k_examples, dir_ / "examples", fs::copy_options::recursive);
    fs::create_directory(dir_ / "tmp");
    std::ifstream readme(fs::path(TAMSEL_SOURCE_DIR) / "README.md");
    ASSERT_TRUE(readme);
    // "/tmp/demo.svf" becomes the file demo.svf in the scratch folder's tmp directory; 5 is the
    // length of "/tmp/". Other words are returned unchanged, and relative paths work because the
    // programs are started in dir_, where the copy of the examples lies.
    const auto mapped = [&](const std::string& word) {
        if (word.rfind("/tmp/", 0) == 0) {
            return (dir_ / "tmp" / word.substr(5)).string();
        }
        return word;
    };
    std::vector<std::string> closing;  // the quoted end of the demo's output
    bool in_closing = false;
    unsigned commands = 0;
    std::string line;
    while (std::getline(readme, line)) {
        // The README is taken as Markdown: a line indented by four spaces is a command, or, after
        // a text line with "ends with", a line of quoted output.
        if (line.rfind("    ", 0) != 0) {
            // A text line ends the quote. The blank line between the announcement and the first
            // quoted line must not, so in_closing survives empty lines as long as nothing has been
            // collected.
            in_closing = in_closing && line.empty() && closing.empty();
            if (line.find("ends with") != std::string::npos) {
                in_closing = true;
            }
            continue;
        }
        std::string text = line.substr(4);
        if (in_closing) {
            closing.push_back(text);
            continue;
        }
        // A comment is recognised by the two spaces before its "#"; with a single space it would
        // stay part of the command.
        if (const auto comment = text.find("  #"); comment != std::string::npos) {
            text.erase(comment);
        }
        std::istringstream words(text);
        // Splits at white space only and knows no quoting, so an argument of a README command
        // cannot contain a space.
        std::vector<std::string> argv{std::istream_iterator<std::string>(words), {}};
        if (argv.empty() || argv[0] == "bash") {
            continue;  // the set-up commands are CI's own job
        }
        SCOPED_TRACE(text);
        ++commands;
        if (argv[0] == "cp") {
            // "cp a b" has three words and "cp -r a b" has four; any other form stops the test
            // instead of being copied wrongly.
            const bool recursive = argv.size() == 4 && argv[1] == "-r";
            ASSERT_EQ(argv.size(), recursive ? 4u : 3u);
            fs::copy(dir_ / argv[argv.size() - 2], mapped(argv.back()),
                     recursive ? fs::copy_options::recursive : fs::copy_options::none);
            continue;
        }
        // The README names the programs of the release build; the ones this test was built with
        // take their place. Any other program name stops the test before something unexpected is
        // started.
        if (argv[0] == "build/release/bin/tamsel") {
            argv[0] = TAMSEL_BIN;
        } else {
            ASSERT_EQ(argv[0], "build/release/bin/pgmfile");
            argv[0] = TAMSEL_PGMFILE;
        }
        bool server = false;
        for (std::size_t i = 1; i < argv.size(); ++i) {
            argv[i] = mapped(argv[i]);
            if (argv[i] == "sim-server") {
                server = true;
            }
            if (argv[i - 1] == "--port") {
                argv[i] = "0";
            }
        }
        bool stopped = false;
        const RESULT r = run_program(argv, dir_, dir_, [&](pid_t pid, const std::string& out) {
            // The server does not end by itself, so it gets the signal once it says that it
            // listens. stopped records this, and the check below demands it for a server.
            if (server && !stopped && out.find("Listening on") != std::string::npos) {
                kill(pid, SIGINT);
                stopped = true;
            }
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(server, stopped);
        // The README is worked through from top to bottom, so its quote has to stand above this
        // command: closing must already hold all four lines here.
        if (argv.back() == "examples/demo.chain" && argv[1] == "run") {
            // The demo's own end, as the README quotes it.
            ASSERT_EQ(closing.size(), 4u);
            std::vector<std::string> lines;
            std::istringstream out(r.out);
            for (std::string l; std::getline(out, l);) {
                lines.push_back(l);
            }
            ASSERT_GE(lines.size(), closing.size());
            for (std::size_t i = 0; i < closing.size(); ++i) {
                std::string expected = closing[i];
                // The quote is laid against the end of the output. With 10 lines of output and 4
                // quoted ones, closing[0] is compared with lines[6].
                const std::string& got = lines[lines.size() - closing.size() + i];
                // The time differs from run to run, so a line with the placeholder is compared
                // only up to the point where it begins.
                if (const auto at = expected.find("<date and time>"); at != std::string::npos) {
                    expected.erase(at);
                    EXPECT_EQ(got.substr(0, expected.size()), expected);
                } else {
                    EXPECT_EQ(got, expected);
                }
            }
        }
    }
    // If the layout of the README changed so that the loop no longer recognised its commands, the
    // test would pass without running anything; this lower bound prevents that.
    EXPECT_GE(commands, 12u);
    // Nothing of the runs was written into the examples.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "examples")) {
        EXPECT_NE(entry.path().extension(), ".state") << entry.path();
    }
}

}  // namespace
