// The run driver: one programming request from its start message to its end message. It checks
// the chain, picks the road of the mode, and drives the family phases through two tables: the
// fixed phase order and the finishing block. Each phase comes from its family's folder and
// decides itself which elements it serves; an element with work that no phase serves fails the
// run before anything is done. On the way out the driver posts the outcome, gives back what a
// failed run still holds and reports 100 percent on success. Only this file knows the order of
// the families; the algorithms know nothing of each other.

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <modeno/gen.h>

#include "cpld/pgme_lokuda_phase.h"
#include "cpld/pgme_nabisu_phase.h"
#include "cpld/pgme_numis_phase.h"
#include "cpld/pgme_numol_phase.h"
#include "fpga/pgme_cpld_phase.h"
#include "fpga/pgme_ekp_phase.h"
#include "fpga/pgme_pr_phase.h"
#include "fpga/pgme_sokus_phase.h"
#include "fpga/pgme_sram_phase.h"
#include "fpga/pgme_tks_sokus_phase.h"
#include "fpga/pgme_ufp_phase.h"
#include "fpga/pgme_unified_phase.h"
#include "fpga/pgme_vdn1_phase.h"
#include "parallel_flash/pgme_npfl_phase.h"
#include "parallel_flash/pgme_pfl_phase.h"
#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_jbi.h"
#include "pgme_jtag.h"
#include "pgme_messages.h"
#include "pgme_phase.h"
#include "pgme_socket_adapter.h"
#include "serial_flash/pgme_asc_phase.h"
#include "serial_flash/pgme_qpfl_phase.h"
#include "serial_flash/pgme_sfl_phase.h"

bool pgme_is_stapl_element(const PGM_CHAIN_ELEMENT* element);

namespace {

// Modes a row runs in.
constexpr unsigned SOCKET = 1u << PGM_MODE_IN_SOCKET;
constexpr unsigned JTAG = 1u << PGM_MODE_JTAG;
constexpr unsigned ASC = 1u << PGM_MODE_ASC;

// The places of the phase order. FINISHING_BLOCK stands for the finishing table.
enum PHASE_SLOT : unsigned {
    UNIFIED_ENGINE,
    NUMOL,
    SRAM,
    NUMIS,
    NABISU,
    VDN2,
    VDN1,
    SOKUS,
    ACTIVE_SERIAL,
    FINISHING_BLOCK,
    LOKUDA_KEY,
    LOKUDA,
    TKS_SOKUS,
    SOFT_PROCESSOR_FLASH,
    SERIAL_FLASH_LOADER,
    QUAD_SPI_FLASH_LOADER,
    NAND_FLASH_LOADER,
    PARALLEL_FLASH_LOADER,
    PARTIAL_RECONFIGURATION,
    KEY_PROGRAMMING,
    N_SLOTS
};

struct PHASE_ROW {
    PHASE_SLOT slot;
    const char* name;
    unsigned modes;
    PGME_PHASE_FACTORY make;  // null: the family is not built yet and serves nothing
};

// The fixed phase order. A family joins the run by giving its row a factory.
constexpr PHASE_ROW kPhaseOrder[] = {
    {UNIFIED_ENGINE, "unified engine", SOCKET | JTAG, &pgme_make_unified_phase},
    {NUMOL, "socket CPLD", SOCKET | JTAG, &pgme_make_numol_phase},
    {SRAM, "SRAM", SOCKET | JTAG, &pgme_make_sram_phase},
    {NUMIS, "NUMIS", SOCKET | JTAG, &pgme_make_numis_phase},
    {NABISU, "NABISU", SOCKET | JTAG, &pgme_make_nabisu_phase},
    {VDN2, "VDN2", SOCKET | JTAG, &pgme_make_vdn2_phase},
    {VDN1, "VDN1", SOCKET | JTAG, &pgme_make_vdn1_phase},
    {SOKUS, "SOKUS", SOCKET | JTAG, &pgme_make_sokus_phase},
    {ACTIVE_SERIAL, "active serial", SOCKET | ASC, &pgme_make_asc_phase},
    {FINISHING_BLOCK, "finishing block", SOCKET | JTAG | ASC, nullptr},
    {LOKUDA_KEY, "LOKUDA key", SOCKET | JTAG, &pgme_make_lokuda_key_phase},
    {LOKUDA, "LOKUDA", SOCKET | JTAG, &pgme_make_lokuda_phase},
    {TKS_SOKUS, "TKS_SOKUS", SOCKET | JTAG, &pgme_make_tks_sokus_phase},
    {SOFT_PROCESSOR_FLASH, "soft-processor flash", JTAG, &pgme_make_ufp_phase},
    {SERIAL_FLASH_LOADER, "serial flash loader", JTAG, &pgme_make_sfl_phase},
    {QUAD_SPI_FLASH_LOADER, "quad-SPI flash loader", JTAG, &pgme_make_qpfl_phase},
    {NAND_FLASH_LOADER, "NAND flash loader", JTAG, &pgme_make_npfl_phase},
    {PARALLEL_FLASH_LOADER, "parallel flash loader", JTAG, &pgme_make_pfl_phase},
    {PARTIAL_RECONFIGURATION, "partial reconfiguration", JTAG, &pgme_make_pr_phase},
    {KEY_PROGRAMMING, "key programming", SOCKET | JTAG, &pgme_make_ekp_phase},
};

// The finishing block: the end calls, in this order.
constexpr PHASE_SLOT kFinishingBlock[] = {SRAM, NUMIS, NABISU, VDN2, SOKUS, ACTIVE_SERIAL, VDN1};

// What the failure path gives back, in this order. The other phases release their own locks
// before they return.
constexpr PHASE_SLOT kFailureRelease[] = {SRAM,  NUMIS,         VDN2, NABISU,
                                          SOKUS, ACTIVE_SERIAL, VDN1, KEY_PROGRAMMING};

constexpr bool rows_in_slot_order() {
    unsigned i = 0;
    for (const PHASE_ROW& row : kPhaseOrder) {
        if (row.slot != i++) {
            return false;
        }
    }
    return i == N_SLOTS;
}
static_assert(rows_in_slot_order(), "one row per slot, in slot order");

// The phases of one run, built in phase order; a slot holds none when its family is not built
// or does not run in this mode.
class PHASES {
  public:
    explicit PHASES(PGME_RUN& run) : m_exceptions(std::uncaught_exceptions()) {
        for (const PHASE_ROW& row : kPhaseOrder) {
            if (row.make != nullptr && (row.modes & (1u << run.mode)) != 0) {
                m_phases[row.slot] = row.make(run);
            }
        }
    }
    // An internal error half way: every phase gives back what it holds.
    ~PHASES() {
        if (std::uncaught_exceptions() <= m_exceptions) {
            return;
        }
        for (auto& phase : m_phases) {
            try {
                if (phase) {
                    phase->release();
                }
            } catch (...) {
                // Already unwinding from an internal error: the first one is the one reported.
            }
        }
    }
    PHASES(const PHASES&) = delete;
    PHASES& operator=(const PHASES&) = delete;

    PGME_PHASE* operator[](PHASE_SLOT slot) { return m_phases[slot].get(); }
    // PGME_SERVES bits of every phase for one element.
    unsigned served(const PGME_RUN& run, unsigned position) {
        unsigned bits = PGME_SERVES_NOTHING;
        for (auto& phase : m_phases) {
            if (phase) {
                bits |= phase->serves(run, position);
            }
        }
        return bits;
    }

  private:
    std::array<std::unique_ptr<PGME_PHASE>, N_SLOTS> m_phases;
    int m_exceptions;
};

void post_failure_outcome(PGME_PROGRAMMER* programmer) {
    pgme_post(programmer->get_user_stop() ? make_IPGME_OPERATION_CANCELLED()
                                          : make_EPGME_OPERATION_FAILED());
}

const char* mode_text(PGM_PROGRAMMING_MODE mode) {
    switch (mode) {
        case PGM_MODE_IN_SOCKET:
            return "socket";
        case PGM_MODE_JTAG:
            return "JTAG";
        case PGM_MODE_ASC:
            return "active serial";
        default:
            return "download";
    }
}

// The work an element asks for: its own operations (bit 0x200 is no operation) and those of
// its flash children. The placeholder device "MULTIPLE" stands for devices the chain file does
// not describe: no algorithm works on it, so whatever its mask says is no work.
unsigned work_of(const PGM_CHAIN_ELEMENT* element) {
    const PGM_DEVICE* device = element->get_device();
    if (device != nullptr && std::string(device->name()) == "MULTIPLE") {
        return PGME_SERVES_NOTHING;
    }
    unsigned work = PGME_SERVES_NOTHING;
    if ((element->get_operation_mask() & ~0x200u) != 0) {
        work |= PGME_SERVES_DEVICE;
    }
    for (unsigned i = 0; i < element->get_n_children(); ++i) {
        if (element->get_child_operation_mask(i) != 0) {
            work |= PGME_SERVES_CHILDREN;
        }
    }
    return work;
}

// Every element's work has a phase that serves it; each one without posts which element and
// what of it no phase of this build does.
bool every_element_served(const PGME_RUN& run, PHASES& phases) {
    bool all = true;
    for (unsigned position = 0; position < run.chain->size(); ++position) {
        const PGM_CHAIN_ELEMENT* element = (*run.chain)[position];
        const unsigned missing = work_of(element) & ~phases.served(run, position);
        if (missing == PGME_SERVES_NOTHING) {
            continue;
        }
        const PGM_DEVICE* device = element->get_device();
        const std::string what = (missing & PGME_SERVES_DEVICE) != 0
                                     ? "the operations asked of it"
                                     : "the flash devices behind it";
        pgme_post(
            make_EPGME_PROCESSING_ERROR("device " + std::to_string(position + 1) + " (" +
                                        (device != nullptr ? device->name() : "no device") +
                                        ") cannot be served: no algorithm of this build does " +
                                        what + " in " + mode_text(run.mode) + " mode"));
        all = false;
    }
    return all;
}

// The pin-state file of every element that asks for the I/O clamp reads and fits its device
// before anything is done; each one that does not posts why.
bool every_pin_state_file_reads(const PGME_RUN& run) {
    bool all = true;
    for (PGM_CHAIN_ELEMENT* element : *run.chain) {
        const std::string path = element->get_ips_path().get_full_path();
        if ((element->get_operation_mask() & PGM_OP_ISP_CLAMP) != 0 && !path.empty() &&
            !element->read_ips_file(path)) {
            pgme_post(make_EPGME_PROCESSING_ERROR(element->get_ips_error()));
            all = false;
        }
    }
    return all;
}

// The family phases in their fixed order, then the outcome.
bool run_family_phases(PGME_RUN& run) {
    PHASES phases(run);
    run.flag = every_element_served(run, phases);
    run.flag = every_pin_state_file_reads(run) && run.flag;
    for (const PHASE_ROW& row : kPhaseOrder) {
        if (row.slot == FINISHING_BLOCK) {
            for (PHASE_SLOT slot : kFinishingBlock) {
                if (PGME_PHASE* phase = phases[slot]) {
                    phase->finish(run);
                }
            }
        } else if (PGME_PHASE* phase = phases[row.slot]) {
            phase->run(run);
        }
    }
    if (run.flag) {
        pgme_post(make_IPGME_OPERATION_SUCCEEDED());
    } else {
        for (PHASE_SLOT slot : kFailureRelease) {
            if (PGME_PHASE* phase = phases[slot]) {
                phase->release();
            }
        }
        post_failure_outcome(run.programmer);
    }
    return run.flag;
}

// Plays the action of the one STAPL element that its operation mask selects (first match
// wins). The player posts its own outcome; the chain is given back on every path.
bool play_stapl_actions(PGME_JBI_SESSION& session, PGM_CHAIN_ELEMENT* element) {
    const unsigned mask = element->get_operation_mask();
    if (mask & PGM_OP_ERASE) {
        return session.run_erase(element);
    }
    if (mask & PGM_OP_PROGRAM) {
        const PGMIO_BITFIELD* data = element->get_bitfield();
        const uint32_t type = data != nullptr ? data->get_jam_device_type() : 0;
        const bool key_configure =
            (type & 0x40) != 0 && element->get_configure_volatile_security_key();
        if ((type & 0x2C) == 0 && !key_configure) {
            // The file has no action for the request: doing nothing is no success.
            pgme_debug("STAPL file offers no action for the operation (device type 0x%X)",
                       static_cast<unsigned>(type));
            pgme_post(make_EPGME_PROCESSING_ERROR("ACTION statement not found"));
            return false;
        }
        bool ok = true;
        if (type & 0x08) {
            ok = session.run_configure(element);
        }
        if ((type & 0x04) && ok) {
            ok = session.run_program(element);
        }
        if (key_configure && ok) {
            ok = session.run_key_configure(element);
        } else if ((type & 0x20) && ok) {
            ok = session.run_key_program(element);
        }
        return ok;
    }
    if (mask & PGM_OP_BLANK_CHECK) {
        return session.run_blankcheck(element);
    }
    if (mask & PGM_OP_VERIFY) {
        return session.run_verify(element);
    }
    if (mask & PGM_OP_READ_CHECKSUM) {
        return session.run_read_checksum(element);
    }
    return true;
}

bool run_stapl_road(PGME_RUN& run, PGM_CHAIN_ELEMENT* element) {
    const unsigned plays =
        PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_BLANK_CHECK | PGM_OP_VERIFY | PGM_OP_READ_CHECKSUM;
    const PGMIO_BITFIELD* data = element->get_bitfield();
    if ((element->get_operation_mask() & plays) != 0 &&
        (data == nullptr || data->get_jam_buffer().empty())) {
        // The file was never loaded: there is nothing to play, and that is no success.
        pgme_debug("STAPL element without byte-code");
        pgme_post(make_EPGME_OPERATION_FAILED());
        return false;
    }
    PGME_JBI_SESSION session(run.programmer);
    bool result = session.open_chain(run.handle);
    if (result && run.mode == PGM_MODE_IN_SOCKET && element->create_pcf_tree(true)) {
        // The socket is brought up before anything is played; a socket that is not ready ends
        // the run with the reason posted by the set-up and the run's failure.
        PGME_JAM_SOCKET_ADAPTER adapter(element, run.handle,
                                        session.get_player()->get_open_handle());
        if (!adapter.setup()) {
            pgme_post(make_EPGME_OPERATION_FAILED());
            result = false;
        }
    }
    if (result) {
        result = session.lock();
    }
    if (result) {
        result = play_stapl_actions(session, element);
    }
    result = session.close() && result;
    session.release_player();
    return result;
}

// Modes 1 and 2: the STAPL road, or the family phases in their fixed order.
bool run_jtag_or_socket_road(PGME_RUN& run) {
    unsigned n_stapl = 0;
    for (const PGM_CHAIN_ELEMENT* element : *run.chain) {
        n_stapl += pgme_is_stapl_element(element) ? 1 : 0;
    }
    if (n_stapl != 0) {
        if (run.chain->size() > 1) {
            pgme_post(make_EPGME_MULTIPLE_CHAINS());
            return false;
        }
        return run_stapl_road(run, run.chain->front());
    }

    return run_family_phases(run);
}

}  // namespace

bool PGME_PROGRAMMER::engage(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                             bool two_pass, unsigned long* sram_result) {
    const bool result =
        pgme_guarded(false, [&] { return engage_run(mode, chain, two_pass, sram_result); });
    pgme_post(make_IPGME_PROG_END_TIME(gen_get_date_time_string()));
    return result;
}

bool PGME_PROGRAMMER::engage_run(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                 bool two_pass, unsigned long* sram_result) {
    pgme_debug("Engage");
    pgme_post(make_IPGME_PROG_START_TIME(gen_get_date_time_string()));
    set_user_stop(false);
    set_percent_complete(0);

    pgme_debug("Request Hardware");
    if (!m_hardware) {
        pgme_post(make_EPGME_HARDWARE_UNAVAILABLE("Unknown"));
        return false;
    }
    ZEP_CHAIN* handle = get_chain_id();
    const unsigned long pid = get_zep_pid();
    pgme_debug("Using ZEP Programmer support");
    PGME_ASSERT(chain != NULL);

    bool result = false;
    if (check_chain(mode, chain)) {
        // The SRAM step reports through this word; a host that passes none gets a local one.
        unsigned long unused_sram_result = 0;
        PGME_RUN run{this,   mode, chain,    nullptr,
                     handle, pid,  two_pass, sram_result ? sram_result : &unused_sram_result};
        switch (mode) {
            case PGM_MODE_DOWNLOAD:
                result = configure_sram(chain);
                break;
            case PGM_MODE_ASC:
                result = run_family_phases(run);
                break;
            case PGM_MODE_IN_SOCKET:
            case PGM_MODE_JTAG: {
                PGME_JTAG_CHAIN view(*chain);
                run.view = &view;
                result = run_jtag_or_socket_road(run);
                break;
            }
            default:
                PGME_INTERNAL_ERROR("Unknown programming mode");
        }
    }

    if (result) {
        set_percent_complete(100);
    }
    pgme_debug("Release Hardware");
    return result;
}
