// tamsel: the host program of the programming engine.
//
//   tamsel cables [--bench FILE]
//   tamsel detect [--cable ID] [--loaders] [--bench FILE]
//   tamsel run CHAIN_FILE [--cable ID] [--mode jtag|socket|ps|as] [--two-pass] [--bench FILE]
//   tamsel svf CHAIN_FILE OUT [--bench FILE]
//   tamsel jam CHAIN_FILE OUT [--bench FILE]
//   tamsel sim-server --port PORT [--cable ID] [--bench FILE]
//   tamsel locate --port PORT [--address ADDRESS] [--timeout SECONDS]
//   tamsel --set NAME=VALUE ...   (engine settings, any command)
//   tamsel --lock-wait SECONDS ... (how long to wait for a bench state another command holds)
//
// Exit status: 0 success, 1 a failed operation, 2 bad usage or unreadable input.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <pirule/sld.h>
#include <vesk/zep.h>
#include <zofos/cfg.h>

#include "bench_session.h"
#include "commands.h"
#include "kelvo/pgm_device.h"
#include "pgme_engine.h"
#include "pgme_etf_locate.h"
#include "sim/bench.h"

namespace {

// Locks the chain for a scan and unlocks it on every path.
class CHAIN_LOCK {
  public:
    // A failed lock is not thrown but kept in m_error, so the caller must test error() before it
    // uses the chain.
    explicit CHAIN_LOCK(ZEP_CHAIN* chain) : m_chain(chain), m_error(zep_lock_chain(chain, 10000)) {}
    ~CHAIN_LOCK() {
        // Unlocks only what the constructor locked; after a failed attempt there is nothing to
        // give back.
        if (m_error == ZEP_OK) {
            zep_unlock_chain(m_chain);
        }
    }
    // A copy would unlock the same chain a second time.
    CHAIN_LOCK(const CHAIN_LOCK&) = delete;
    CHAIN_LOCK& operator=(const CHAIN_LOCK&) = delete;
    ZEP_ERROR error() const { return m_error; }

  private:
    ZEP_CHAIN* m_chain;
    ZEP_ERROR m_error;
};

void print_zep_error(const char* what, ZEP_ERROR code) {
    std::fprintf(stderr, "tamsel: %s failed (JTAG server error %u: %s)\n", what, code,
                 zep_get_error_info());
}

// The feature bits a user can act on, in words; "-" for none.
std::string feature_text(unsigned features) {
    std::string text;
    const auto add = [&](const char* word) {
        if (!text.empty()) {
            text += ", ";
        }
        text += word;
    };
    // Both bits can be set: 0x404 gives "socket adapter, keeps devices open". Bits not tested here
    // add no text.
    if (features & 0x4u) {
        add("socket adapter");
    }
    if (features & 0x400u) {
        add("keeps devices open");
    }
    return text.empty() ? "-" : text;
}

std::string cable_text(const ZEP_HARDWARE& hw) {
    char text[160] = {};
    // When the server cannot print the name, the one in the hardware record stands in, so a row is
    // still shown.
    if (zep_print_hardware_name(hw.chain, text, sizeof text) != ZEP_OK) {
        return hw.name;
    }
    return text;
}

int cmd_cables(BENCH_SESSION& session) {
    sim::Bench& bench = session.bench();
    if (bench.cable_count() == 0) {
        std::puts("No cables");
        return EXIT_OK;
    }
    std::printf("%-6s %-32s %s\n", "ID", "Cable", "Features");
    for (std::size_t i = 0; i < bench.cable_count(); ++i) {
        ZEP_HARDWARE hw{};
        const unsigned id = bench.cable(i).persistent_id();
        // The bench supplies the ids and the server the details of each. The first nonzero code
        // ends the listing; rows printed before it stay on screen.
        if (ZEP_ERROR e = zep_find_hardware(id, &hw, 0)) {
            print_zep_error("reading the cable list", e);
            return EXIT_FAILED;
        }
        std::printf("%-6u %-32s %s\n", hw.persistent_id, cable_text(hw).c_str(),
                    feature_text(hw.features).c_str());
    }
    return EXIT_OK;
}

// Which loader function each configured FPGA of the chain carries, and which flash sits behind
// it, as the engine's name queries tell. records: the chain as the server read it.
int print_loaders(const ZEP_HARDWARE& hw, const std::vector<ZEP_DEVICE>& records) {
    const PGM_DEVICE_DATABASE* db = PGM_DEVICE_INDEX::database();
    // owned holds the elements' lifetime, while elements lists the same objects as the raw
    // pointers the programmer's queries take. Both keep the order of records.
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    std::vector<PGM_CHAIN_ELEMENT*> elements;
    for (const ZEP_DEVICE& d : records) {
        // A device without IDCODE or unknown to the database still gets an element, with a null
        // device. Leaving it out would shift the index of every later device against its place on
        // the chain.
        const PGM_DEVICE* known = db && d.idcode != 0 ? db->find_by_idcode(d.idcode) : nullptr;
        owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(
            known ? PGM_DEVICE_INDEX::lookup_device(known->get_name()) : nullptr));
        // The size before the push is the zero-based position: the first device gets 0, though the
        // table below prints it as 1.
        owned.back()->set_position(static_cast<unsigned>(elements.size()));
        elements.push_back(owned.back().get());
    }
    // Declared after owned, so it is destroyed before the elements it was asked about.
    PGME_PROGRAMMER programmer;
    const char* hub_name = nullptr;
    // The hub name is asked for only once the programmer has accepted the cable. Either failure,
    // or a null name, ends in the same message.
    if (!programmer.set_hardware(hw.persistent_id) ||
        sld_get_hardware_name(hw.persistent_id, &hub_name) != SLD_OK || hub_name == nullptr) {
        std::fprintf(stderr, "tamsel: cable %u cannot reach debug hubs\n", hw.persistent_id);
        return EXIT_FAILED;
    }
    std::puts("");
    unsigned found = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        std::string loader, flash;
        switch (programmer.check_for_jic_ip(elements[i], hub_name, nullptr, nullptr)) {
            case PGM_JIC_SFL:
                loader = "serial flash loader";
                flash = programmer.get_jic_device_name_from_id(elements, static_cast<unsigned>(i));
                break;
            case PGM_JIC_QPFL:
            case PGM_JIC_QPFL_OLD:
                loader = "quad-SPI flash loader";
                flash = programmer.get_qpfl_device_name(elements, static_cast<unsigned>(i));
                break;
            case PGM_JIC_PFL: {
                loader = "parallel flash loader";
                // The count chooses the query: several flashes are listed by name and joined with
                // commas, a single one is asked for directly, and 0 leaves flash empty, which
                // prints as "(not identified)".
                const unsigned n = programmer.get_n_cfi_flash(elements, static_cast<unsigned>(i));
                if (n > 1) {
                    std::vector<std::string> names;
                    programmer.get_cfi_name_list(&names, elements, static_cast<unsigned>(i), n);
                    for (const std::string& name : names) {
                        flash += (flash.empty() ? "" : ", ") + name;
                    }
                } else if (n == 1) {
                    flash = programmer.get_cfi_name(elements, static_cast<unsigned>(i));
                }
                break;
            }
            case PGM_JIC_NPFL:
            case PGM_JIC_NPFL_OLD:
                loader = "NAND flash loader";
                flash = programmer.get_npfl_device_name(elements, static_cast<unsigned>(i));
                break;
            default:
                // Goes on with the next device of the for loop, past the row printing below, so a
                // device without a known loader takes no row.
                continue;
        }
        // The heading waits for the first hit, so a chain without loaders shows only the closing
        // sentence.
        if (found++ == 0) {
            std::printf("%-9s %-22s %s\n", "Position", "Loader", "Flash");
        }
        std::printf("%-9zu %-22s %s\n", i + 1, loader.c_str(),
                    flash.empty() ? "(not identified)" : flash.c_str());
    }
    if (found == 0) {
        std::puts("No device carries a flash loader");
    }
    return EXIT_OK;
}

int cmd_detect(std::optional<unsigned> cable, bool loaders, BENCH_SESSION& session) {
    sim::Bench& bench = session.bench();
    // From here on cable holds a value, either the user's or the first cable's, which the
    // dereferences below rely on. A missing or unknown cable counts as bad usage, a failing chain
    // as a failed operation.
    if (!cable) {
        if (bench.cable_count() == 0) {
            std::fputs("tamsel: the JTAG server offers no cable\n", stderr);
            return EXIT_USAGE;
        }
        cable = bench.cable(0).persistent_id();
    }
    ZEP_HARDWARE hw{};
    if (zep_find_hardware(*cable, &hw, 0) != ZEP_OK) {
        std::fprintf(stderr, "tamsel: no cable with id %u (see \"tamsel cables\")\n", *cable);
        return EXIT_USAGE;
    }
    // Lives outside the block that follows: the records are needed after the chain is unlocked at
    // the end of that block, and print_loaders() runs without this lock.
    std::vector<ZEP_DEVICE> records;
    {
        CHAIN_LOCK lock(hw.chain);
        if (lock.error() != ZEP_OK) {
            print_zep_error("locking the chain", lock.error());
            return EXIT_FAILED;
        }
        // Count first, then the records; the chain may change between the two calls.
        unsigned count = 0;
        ZEP_ERROR e = zep_read_device_chain(hw.chain, &count, nullptr, true);
        // If the first call reports 2 devices and the next one again asks for records, now with a
        // count of 3, the buffer is rebuilt for 3 and the read repeated. After three reads a chain
        // that keeps changing is reported as an error.
        for (int tries = 0; e == ZEP_ERR_NEED_RECORDS && tries < 3; ++tries) {
            records.assign(count, ZEP_DEVICE{});
            e = zep_read_device_chain(hw.chain, &count, records.data(), false);
        }
        if (e != ZEP_OK) {
            print_zep_error("reading the device chain", e);
            return EXIT_FAILED;
        }
        // The last read may have found fewer devices than the buffer was made for; this drops the
        // blank records at the end.
        records.resize(count);
    }
    std::printf("Cable %u: %s\n", hw.persistent_id, cable_text(hw).c_str());
    if (records.empty()) {
        std::puts("No devices on the chain");
        return EXIT_OK;
    }
    const PGM_DEVICE_DATABASE* db = PGM_DEVICE_INDEX::database();
    // Not fatal: the IDCODEs are still worth showing, and each device that has one is then listed
    // as unknown.
    if (!db) {
        std::fprintf(stderr, "tamsel: no device database (%s)\n",
                     PGM_DEVICE_INDEX::load_error().c_str());
    }
    std::printf("%-9s %-11s %s\n", "Position", "IDCODE", "Device");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ZEP_DEVICE& d = records[i];
        std::string name;
        if (d.idcode == 0) {
            name = "(device without IDCODE)";
        } else if (const PGM_DEVICE* dev = db ? db->find_by_idcode(d.idcode) : nullptr) {
            name = dev->get_name();
        } else {
            name = "(unknown device)";
        }
        char id[16];
        if (d.idcode == 0) {
            std::snprintf(id, sizeof id, "-");
        } else {
            // Takes 10 characters and the terminating null, within the 16 of id.
            std::snprintf(id, sizeof id, "0x%08X", d.idcode);
        }
        // Numbered from 1, as the messages of a run number devices.
        std::printf("%-9zu %-11s %s\n", i + 1, id, name.c_str());
    }
    return loaders ? print_loaders(hw, records) : EXIT_OK;
}

int cmd_locate(const std::string& address, unsigned port, int timeout) {
    PGME_ETF_LOCATE_RECORD* list = nullptr;
    // An empty address is passed as null, which leaves the choice of address to the locator. The
    // cast loses nothing, because the option check in main() keeps the port within 1 to 65535.
    const int count = pgme_etf_locate(&list, address.empty() ? nullptr : address.c_str(),
                                      static_cast<unsigned short>(port), timeout);
    if (count == 0) {
        std::puts("No network cables found");
    } else {
        std::printf("%-24s %-32s %-24s %s\n", "Address", "Host", "Product", "Port");
    }
    while (list) {
        // Read before the record is freed, since the link is part of it. Each record is released
        // here, so the list must not be used after the loop.
        PGME_ETF_LOCATE_RECORD* next = list->next;
        std::printf("%-24s %-32s %-24s %u\n", list->ip_address, list->hostname, list->product,
                    static_cast<unsigned>(list->port));
        std::free(list);
        list = next;
    }
    return EXIT_OK;
}

// "NAME=VALUE" for the engine's settings.
bool apply_setting(const std::string& text) {
    // Splits at the first "=", so "A=b=c" sets A to "b=c" and "A=" sets an empty value. "=b" has
    // no name and is refused.
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "tamsel: --set takes NAME=VALUE, not \"%s\"\n", text.c_str());
        return false;
    }
    cfg_set_value(text.substr(0, eq).c_str(), text.substr(eq + 1).c_str());
    return true;
}

// Must name every subcommand that main() adds: a command left out here is refused before CLI11
// sees it.
constexpr const char* kCommands[] = {"cables", "detect",     "run",   "svf",
                                     "jam",    "sim-server", "locate"};

// The first word that is not an option or an option's value must be a command; CLI11 would
// only say that a command is required.
bool check_command_word(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // These options take the next word as their value, so in "--bench b.json run" the word
        // b.json is not mistaken for a command. A new global option with a value belongs here too.
        // The form "--bench=b.json" is one word and is passed over by the test below.
        if (arg == "--bench" || arg == "--lock-wait" || arg == "--set") {
            ++i;
            continue;
        }
        if (!arg.empty() && arg[0] == '-') {
            continue;
        }
        for (const char* command : kCommands) {
            if (arg == command) {
                return true;
            }
        }
        std::string list;
        for (const char* command : kCommands) {
            list += list.empty() ? "" : ", ";
            list += command;
        }
        std::fprintf(stderr, "tamsel: unknown command \"%s\" (commands: %s)\n", arg.c_str(),
                     list.c_str());
        return false;
    }
    // No command word at all, as with "--help" alone or no arguments: CLI11 answers that itself.
    return true;
}

// A whole number up to max, with the words the user needs when it is not.
CLI::Validator number_up_to(const std::string& what, unsigned long max) {
    // Captures by value, because the validator is called during parsing, long after this function
    // has returned. For CLI11 an empty result means accepted, and any other text is the error
    // shown.
    return CLI::Validator(
        [what, max](std::string& text) -> std::string {
            // Digits only, since stoul would also take a sign and turn "-1" into a huge number.
            // Ten characters are enough for 4294967295, the largest limit used here; leading zeros
            // count, so "0000000080" still passes as 80.
            const bool digits = !text.empty() && text.size() <= 10 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            if (!digits || std::stoul(text) > max) {
                return what + " must be a number from 0 to " + std::to_string(max) + ", not \"" +
                       text + "\"";
            }
            return std::string();
        },
        "NUMBER");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tamsel: device programmer on the simulated JTAG bench", "tamsel"};
    app.require_subcommand(1);
    // Lets the global options also follow the command, as in "run FILE --bench b.json". It is set
    // before the subcommands are added because they inherit it when they are created.
    app.fallthrough();
    std::string bench_file;
    std::vector<std::string> settings;
    app.add_option("--bench", bench_file,
                   "Bench file (JSON); device memories persist in its state file (FILE.state)");
    unsigned lock_wait = 60;
    app.add_option("--lock-wait", lock_wait,
                   "Seconds to wait for a bench state that another command is using (default 60)");
    // Each --set takes exactly one value, so that in "--set A=1 run" the command is not swallowed
    // as a second setting. Repeated options are all kept, in order.
    app.add_option("--set", settings, "Engine setting NAME=VALUE (repeatable)")
        ->allow_extra_args(false)
        ->take_all();

    auto* cables = app.add_subcommand("cables", "List the cables the JTAG server offers");

    // Stays empty when the option is not given, which tells "the first cable" apart from an id of
    // 0.
    std::optional<unsigned> detect_cable;
    auto* detect = app.add_subcommand("detect", "Show the devices on a cable's chain");
    detect->add_option("--cable", detect_cable, "Persistent id of the cable (default: the first)")
        ->check(number_up_to("the cable id", 0xFFFFFFFFul));
    bool detect_loaders = false;
    detect->add_flag("--loaders", detect_loaders,
                     "Also name the flash loader and the flash behind each configured FPGA");

    RUN_OPTIONS run_options;
    auto* run = app.add_subcommand("run", "Run a chain file on a cable");
    run->add_option("chain_file", run_options.chain_file, "Chain file")->required();
    run->add_option("--cable", run_options.cable, "Persistent id of the cable (default: the first)")
        ->check(number_up_to("the cable id", 0xFFFFFFFFul));
    run->add_option("--mode", run_options.mode, "Programming mode (default: the chain file's)")
        ->check(CLI::IsMember({"jtag", "socket", "ps", "as"}));
    run->add_flag("--two-pass", run_options.two_pass, "Configure SRAM devices in two passes");

    std::string replay_chain, replay_output;
    auto* svf = app.add_subcommand("svf", "Write the SVF replay of a chain file's configuration");
    auto* jam =
        app.add_subcommand("jam", "Write the STAPL-source replay of a chain file's configuration");
    // Both commands can share the two strings, because only one subcommand is accepted per call.
    for (CLI::App* sub : {svf, jam}) {
        sub->add_option("chain_file", replay_chain, "Chain file")->required();
        sub->add_option("output", replay_output, "Output file")->required();
    }

    SIM_SERVER_OPTIONS server_options;
    auto* sim_server = app.add_subcommand(
        "sim-server", "Offer a cable's chain to JTAG tools over remote bitbang on 127.0.0.1");
    sim_server
        ->add_option("--port", server_options.port, "TCP port to listen on (0: any free port)")
        ->required()
        ->check(number_up_to("the port", 65535));
    sim_server
        ->add_option("--cable", server_options.cable,
                     "Persistent id of the cable (default: the first)")
        ->check(number_up_to("the cable id", 0xFFFFFFFFul));

    std::string locate_address;
    unsigned locate_port = 0;
    int locate_timeout = 2;
    auto* locate = app.add_subcommand("locate", "Find network cables by UDP broadcast");
    // The first check refuses anything but digits, with a readable message; it lets 0 through,
    // which the range check then refuses, as a port must be named to find cables.
    locate->add_option("--port", locate_port, "UDP port the cables listen on")
        ->required()
        ->check(number_up_to("the port", 65535))
        ->check(CLI::Range(1u, 65535u));
    locate->add_option("--address", locate_address,
                       "Broadcast or host address (default: setting pgme_etf_broadcast_address)");
    locate->add_option("--timeout", locate_timeout, "Seconds of silence to wait")
        ->check(CLI::Range(0, 60));

    // Runs before the parser, so that a mistyped command gets the message with the list of
    // commands.
    if (!check_command_word(argc, argv)) {
        return EXIT_USAGE;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help also arrives as a ParseError; exit() prints the text and returns 0
        // for it. CLI11's other codes are all turned into the bad-usage status.
        const int code = app.exit(e);
        return code == 0 ? EXIT_OK : EXIT_USAGE;
    }
    // Applied before the bench is opened, so a malformed setting ends the program without waiting
    // for a lock, and the command runs with all settings in place.
    for (const std::string& s : settings) {
        if (!apply_setting(s)) {
            return EXIT_USAGE;
        }
    }
    // Searches the network and needs no bench, so it returns before a session is opened and never
    // waits for another command's lock.
    if (locate->parsed()) {
        return cmd_locate(locate_address, locate_port, locate_timeout);
    }

    // Destroyed when main() returns, after the save below, so the lock covers reading the state,
    // the command and writing the state back.
    BENCH_SESSION session;
    std::string error;
    const auto on_wait = [](const std::string& text) {
        std::fprintf(stderr, "tamsel: %s\n", text.c_str());
    };
    // An unreadable bench file and a lock not obtained in time both end here, with the status for
    // unreadable input and no command run.
    if (!session.open(bench_file, lock_wait, on_wait, &error)) {
        std::fprintf(stderr, "tamsel: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    // Exactly one branch below replaces this value, since the parser has insisted on one
    // subcommand and locate has already returned.
    int status = EXIT_USAGE;
    if (cables->parsed()) {
        status = cmd_cables(session);
    } else if (detect->parsed()) {
        status = cmd_detect(detect_cable, detect_loaders, session);
    } else if (run->parsed()) {
        status = cmd_run(run_options, session);
    } else if (svf->parsed()) {
        // The replay commands take no session, yet the bench has been opened and its state locked
        // for them as well.
        status = cmd_replay(REPLAY_FORMAT::SVF, replay_chain, replay_output);
    } else if (jam->parsed()) {
        status = cmd_replay(REPLAY_FORMAT::JAM, replay_chain, replay_output);
    } else if (sim_server->parsed()) {
        status = cmd_sim_server(server_options, session);
    }
    // Only the commands that can change devices write the state back.
    const bool changes_devices = run->parsed() || sim_server->parsed();
    // Saves whatever the status is, because a run that failed partway may already have changed
    // devices. A failed save turns status 0 into 1 but leaves an earlier failure's code as it was.
    if (changes_devices && !session.save(&error)) {
        std::fprintf(stderr, "tamsel: %s\n", error.c_str());
        if (status == EXIT_OK) {
            status = EXIT_FAILED;
        }
    }
    return status;
}
