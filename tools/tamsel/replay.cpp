// tamsel svf / tamsel jam: the chain file's SRAM configuration written as a file that other
// JTAG tools replay, through the programmer's output front ends.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "chain_file.h"
#include "commands.h"
#include "console.h"
#include "kelvo/pgmio_error.h"
#include "lazeba/fio_path.h"
#include "pgme_engine.h"

namespace {

// Power supply left unstated, IDCODEs checked before and after, no idle clocks beyond what
// the devices need.
constexpr int k_svf_supply_millivolts = 0;
constexpr bool k_svf_check_idcode = true;
constexpr int k_svf_min_idle_clocks = 0;

const char* format_name(REPLAY_FORMAT format) {
    return format == REPLAY_FORMAT::SVF ? "SVF" : "STAPL";
}

}  // namespace

int cmd_replay(REPLAY_FORMAT format, const std::string& chain_file, const std::string& output) {
    // The writers keep the programming files safe; the chain file is only known here.
    struct stat in {
    }, out{};
    if (::stat(chain_file.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 &&
        in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        std::fprintf(stderr, "tamsel: the output %s is the chain file itself\n", output.c_str());
        return EXIT_USAGE;
    }
    CHAIN_FILE chain;
    std::string error;
    if (!chain.read(chain_file, &error)) {
        std::fprintf(stderr, "tamsel: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    // The replay is a JTAG scan sequence: a chain meant for another mode would be replayed as
    // a JTAG chain it is not.
    if (chain.mode != PGM_MODE_JTAG) {
        std::fprintf(stderr, "tamsel: %s output replays a JTAG chain, but %s is for mode %s\n",
                     format_name(format), chain_file.c_str(), pgm_mode_name(chain.mode));
        return EXIT_FAILED;
    }

    PGME_PROGRAMMER programmer;
    CONSOLE console(false);
    bool ok = false;
    bool explained = false;
    PGMIO_ERROR::clear();
    {
        SINK_GUARD sink(console);
        if (format == REPLAY_FORMAT::SVF) {
            ok = programmer.generate_svf_files(&chain.elements, FIO_PATH(output),
                                               k_svf_supply_millivolts, k_svf_check_idcode,
                                               "Chain file " + chain_file, k_svf_min_idle_clocks);
        } else {
            ok = programmer.generate_jam_files(&chain.elements, FIO_PATH(output));
        }
        explained = sink.explained();
    }
    if (!ok) {
        const std::string why = PGMIO_ERROR::last();
        if (!why.empty()) {
            std::fprintf(stderr, "tamsel: %s\n", why.c_str());
        } else if (!explained) {
            std::fprintf(stderr, "tamsel: the %s file %s could not be written\n",
                         format_name(format), output.c_str());
        }
        return EXIT_FAILED;
    }
    std::printf("Wrote %s file %s\n", format_name(format), output.c_str());
    return EXIT_OK;
}
