// The run driver: one programming request from its start message to its end message. It checks
// the chain, picks the road of the mode, builds one algorithm object per family in its own frame
// when the family's turn comes, drives each through its steps in the fixed order, folds every
// step result into one run flag, and on the way out posts the outcome, gives back what a failed
// run still holds and reports 100 percent on success. Only this file knows the order of the
// families; the algorithms know nothing of each other.

#include <exception>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <modeno/gen.h>

#include "fpga/pgme_sram_algorithm.h"
#include "pgme_algorithm.h"
#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_jbi.h"
#include "pgme_jtag.h"
#include "pgme_messages.h"
#include "serial_flash/pgme_asc_algorithm.h"

bool pgme_is_stapl_element(const PGM_CHAIN_ELEMENT* element);

namespace {

// Query mask of the devices that need an erase.
constexpr unsigned OPS_NEED_ERASE = PGM_OP_PROGRAM | PGM_OP_ERASE;

// count(m) of the run driver: the devices (or flash children) the object would handle for m.
unsigned count(PGME_ALGORITHM& algorithm, unsigned op_mask) {
    return algorithm.n_active(op_mask, false, false, DEFAULT_STATE);
}

// What one run of the family phases keeps.
struct PGME_RUN {
    PGME_PROGRAMMER* programmer;
    PGM_PROGRAMMING_MODE mode;
    std::vector<PGM_CHAIN_ELEMENT*>* chain;
    PGME_JTAG_CHAIN* view;
    ZEP_CHAIN* handle;
    unsigned long pid;
    bool two_pass;
    unsigned long* sram_result;
    bool flag = true;
};

// A step gated by op_mask runs only while the flag holds and the object has work for the mask;
// a bool step's result becomes the flag.
template <typename ALGORITHM, typename STEP>
void gated(bool& flag, ALGORITHM& algorithm, unsigned op_mask, STEP step) {
    if (flag && count(algorithm, op_mask) != 0) {
        flag = step();
    }
}

// Gives a family object's devices back when an internal error leaves the run half way; the
// normal failure path does the same through unlock_devices(true). Declared right after its
// object, so that it goes first.
class PGME_UNLOCK_ON_THROW {
  public:
    explicit PGME_UNLOCK_ON_THROW(PGME_ALGORITHM& algorithm)
        : m_algorithm(algorithm), m_exceptions(std::uncaught_exceptions()) {}
    ~PGME_UNLOCK_ON_THROW() {
        if (std::uncaught_exceptions() <= m_exceptions) {
            return;
        }
        try {
            m_algorithm.unlock_devices(true);
        } catch (...) {
            // Already unwinding from an internal error: the first one is the one reported.
        }
    }
    PGME_UNLOCK_ON_THROW(const PGME_UNLOCK_ON_THROW&) = delete;
    PGME_UNLOCK_ON_THROW& operator=(const PGME_UNLOCK_ON_THROW&) = delete;

  private:
    PGME_ALGORITHM& m_algorithm;
    int m_exceptions;
};

void post_failure_outcome(PGME_PROGRAMMER* programmer) {
    pgme_post(programmer->get_user_stop() ? make_IPGME_OPERATION_CANCELLED()
                                          : make_EPGME_OPERATION_FAILED());
}

bool has_work(const PGM_CHAIN_ELEMENT* element) {
    if ((element->get_operation_mask() & ~0x200u) != 0) {
        return true;
    }
    for (unsigned i = 0; i < element->get_n_children(); ++i) {
        if (element->get_child_operation_mask(i) != 0) {
            return true;
        }
    }
    return false;
}

// Whether a phase built into this library does the element's work. Extend it as each family's
// algorithm joins the run; an element none of them serves must fail the run, never pass as
// done.
bool served_by_built_phase(const PGM_CHAIN_ELEMENT* element, PGM_PROGRAMMING_MODE mode) {
    const PGM_DEVICE* device = element->get_device();
    if (device == nullptr || element->get_use_unified_engine() || element->is_ekp() ||
        element->is_pugabon()) {
        return false;
    }
    bool children_work = false;
    for (unsigned i = 0; i < element->get_n_children(); ++i) {
        children_work = children_work || element->get_child_operation_mask(i) != 0;
    }
    if (children_work) {
        return false;  // flash behind a loader
    }
    const PGMIO_DEVICE_INFO* info = device->get_info();
    if (info != nullptr && info->jtag_program_initialize_microsec != 0) {
        return true;
    }
    // The active-serial phase of mode 1.
    return mode == PGM_MODE_IN_SOCKET && device->get_user_family_type() == DEV_FAMILY_SERIAL_CONFIG;
}

bool every_element_served(const PGME_RUN& run) {
    for (const PGM_CHAIN_ELEMENT* element : *run.chain) {
        if (has_work(element) && !served_by_built_phase(element, run.mode)) {
            const PGM_DEVICE* device = element->get_device();
            pgme_debug("No algorithm in this build for device %s at position %u",
                       device ? device->name() : "(none)", element->get_position() + 1);
            return false;
        }
    }
    return true;
}

// Placeholders of the phases whose algorithms are not built yet. Each stands at its place in
// the fixed order, counts no device and runs no step; every_element_served has already failed
// the run when an element needed one of them.
void phase_unified_engine(PGME_RUN&) {}
void phase_numol(PGME_RUN&) {}
void phase_numis(PGME_RUN&) {}
void phase_nabisu(PGME_RUN&) {}
void phase_vdn2(PGME_RUN&) {}
void phase_vdn1(PGME_RUN&) {}
void phase_sokus(PGME_RUN&) {}
void finish_numis_nabisu_vdn2(PGME_RUN&) {}
void finish_sokus(PGME_RUN&) {}
void finish_vdn1(PGME_RUN&) {}
void phase_lokuda_key(PGME_RUN&) {}
void phase_lokuda(PGME_RUN&) {}
void phase_tks_sokus(PGME_RUN&) {}
void phases_flash_loaders_and_reconfiguration(PGME_RUN&) {}
void phase_key_programming(PGME_RUN&) {}

void phase_sram(PGME_RUN& run, PGME_JTAG_SRAM_ALGORITHM& sram) {
    const unsigned n = count(sram, DEFAULT_STATE);
    if (!run.flag || n == 0) {
        return;
    }
    if (!sram.initialize_devices()) {
        run.flag = false;
        return;
    }
    if (sram.any_active_needs_special_treatment()) {
        if (!sram.unlock_devices_and_close() || !sram.intosc_bypass(false) ||
            !sram.initialize_devices()) {
            run.flag = false;
            return;
        }
    }
    sram.m_two_pass = run.two_pass;
    run.flag = sram.program(DEFAULT_STATE, run.sram_result) == n;
}

void finish_sram(PGME_RUN& run, PGME_JTAG_SRAM_ALGORITHM& sram) {
    const unsigned n = count(sram, DEFAULT_STATE);
    if (!run.flag || n == 0) {
        return;
    }
    run.flag = sram.end(DEFAULT_STATE);
    if (run.flag) {
        pgme_post(make_IPGME_CONFIGURATION_SUCCEEDED(n));
    }
}

// Active serial in mode 1: no four-byte addressing, configuration or protection steps here.
void phase_active_serial(PGME_RUN& run, PGME_ASC_ALGORITHM& asc) {
    if (run.mode != PGM_MODE_IN_SOCKET || !run.flag || count(asc, DEFAULT_STATE) == 0) {
        return;
    }
    run.flag = asc.initialize();
    gated(run.flag, asc, OPS_NEED_ERASE, [&] { return asc.erase(); });
    gated(run.flag, asc, PGM_OP_EXAMINE, [&] { return asc.examine(); });
    gated(run.flag, asc, PGM_OP_BLANK_CHECK, [&] { return asc.blank_check(); });
    gated(run.flag, asc, PGM_OP_PROGRAM, [&] { return asc.program(); });
    gated(run.flag, asc, PGM_OP_VERIFY, [&] { return asc.verify(); });
}

void finish_active_serial(PGME_RUN& run, PGME_ASC_ALGORITHM& asc) {
    if (run.mode == PGM_MODE_IN_SOCKET && run.flag && count(asc, DEFAULT_STATE) != 0) {
        run.flag = asc.end();
    }
}

// Mode 3: one serial configuration flash over the cable's active-serial pins.
bool run_active_serial_road(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                            ZEP_CHAIN* handle) {
    PGME_ASC_ALGORITHM asc(programmer, chain, handle);
    PGME_UNLOCK_ON_THROW asc_guard(asc);
    if (count(asc, DEFAULT_STATE) == 0) {
        pgme_post(make_IPGME_OPERATION_SUCCEEDED());
        return true;
    }
    bool flag = asc.initialize() && asc.enable_4byte_addressing() && asc.ensure_nv_config();
    gated(flag, asc, OPS_NEED_ERASE, [&] { return asc.check_block_protection(); });
    gated(flag, asc, OPS_NEED_ERASE, [&] { return asc.erase(); });
    gated(flag, asc, PGM_OP_EXAMINE, [&] { return asc.examine(); });
    gated(flag, asc, PGM_OP_BLANK_CHECK, [&] { return asc.blank_check(); });
    gated(flag, asc, PGM_OP_PROGRAM, [&] { return asc.program(); });
    gated(flag, asc, PGM_OP_VERIFY, [&] { return asc.verify(); });
    // The closing steps count like every other: a failure of either fails the run. A failed
    // step has already given back the pins and the lock; the failure path closes the handle.
    flag = flag && asc.disable_4byte_addressing();
    flag = flag && asc.end();
    if (flag) {
        pgme_post(make_IPGME_OPERATION_SUCCEEDED());
    } else {
        asc.unlock_devices(true);
        post_failure_outcome(programmer);
    }
    return flag;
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
        bool ok = true;
        if (type & 0x08) {
            ok = session.run_configure(element);
        }
        if ((type & 0x04) && ok) {
            ok = session.run_program(element);
        }
        if ((type & 0x40) && element->get_configure_volatile_security_key() && ok) {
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
        // The in-socket adapter set-up for STAPL files is not part of this build; playing
        // without it would drive an unprepared socket.
        pgme_debug("In-socket set-up of STAPL files is not available in this build");
        pgme_post(make_EPGME_OPERATION_FAILED());
        result = false;
    }
    if (result) {
        result = session.lock();
    }
    if (result) {
        result = play_stapl_actions(session, element);
    }
    session.close();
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

    run.flag = every_element_served(run);

    phase_unified_engine(run);  // 1
    phase_numol(run);           // 2
    // Each object is built when its turn comes and lives until the run ends.
    PGME_JTAG_SRAM_ALGORITHM sram(run.programmer, run.view, run.handle);  // 3
    PGME_UNLOCK_ON_THROW sram_guard(sram);
    phase_sram(run, sram);
    phase_numis(run);                                               // 4
    phase_nabisu(run);                                              // 5
    phase_vdn2(run);                                                // 6
    phase_vdn1(run);                                                // 7
    phase_sokus(run);                                               // 8
    PGME_ASC_ALGORITHM asc(run.programmer, run.chain, run.handle);  // 9
    PGME_UNLOCK_ON_THROW asc_guard(asc);
    phase_active_serial(run, asc);

    // 10: the finishing block.
    finish_sram(run, sram);
    finish_numis_nabisu_vdn2(run);
    finish_sokus(run);
    finish_active_serial(run, asc);
    finish_vdn1(run);

    phase_lokuda_key(run);  // 11
    phase_lokuda(run);      // 12
    phase_tks_sokus(run);   // 13
    if (run.mode == PGM_MODE_JTAG) {
        phases_flash_loaders_and_reconfiguration(run);  // 14
    }
    phase_key_programming(run);  // 15

    if (run.flag) {
        pgme_post(make_IPGME_OPERATION_SUCCEEDED());
    } else {
        sram.unlock_devices(true);
        asc.unlock_devices(true);
        post_failure_outcome(run.programmer);
    }
    return run.flag;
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
        switch (mode) {
            case PGM_MODE_DOWNLOAD:
                result = configure_sram(chain);
                break;
            case PGM_MODE_ASC:
                result = run_active_serial_road(this, chain, handle);
                break;
            case PGM_MODE_IN_SOCKET:
            case PGM_MODE_JTAG: {
                // The SRAM step reports through this word; a host that passes none gets a local
                // one.
                unsigned long unused_sram_result = 0;
                PGME_JTAG_CHAIN view(*chain);
                PGME_RUN run{
                    this,   mode, chain,    &view,
                    handle, pid,  two_pass, sram_result ? sram_result : &unused_sram_result};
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
