// STAPL player session: one played byte-code file. It opens the whole chain for the player as
// "JAM Player", builds the DO_ initialisation variables of each action from the element's
// operation mask and options, plays the action, drives the progress to 100 and posts the
// outcome. The tick count of the last run of an action is kept as the progress estimate of the
// next run of the same action.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgmio_bitfield.h>
#include <modeno/gen.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_jbi.h"
#include "pgme_messages.h"

// g_jam_estimate lives with the interpreter, which grows it while it runs.
uint32_t g_jam_last_action = 0;

namespace {

// Initialisation variables in the order the byte-code receives them.
enum INIT_VAR : unsigned {
    DO_ERASE,
    DO_BLANKCHECK,
    DO_PROGRAM,
    DO_VERIFY,
    DO_SECURE,
    DO_SECURE_ALL,
    DO_CONFIGURE,
    DO_BLANK_CHECK,
    DO_READ_USERCODE,
    DO_READ_UES,
    DO_INIT_CONFIGURATION,
    DO_EXAMINE,
    DO_REAL_TIME_ISP,
    DO_KEY_SECURE,
    DO_HALT_ON_CHIP_CC,
    DO_PFL_AT_HIGH_SPEED,
};

constexpr const char* kInitNames[PGME_JAM_INIT_COUNT] = {
    "DO_ERASE",
    "DO_BLANKCHECK",
    "DO_PROGRAM",
    "DO_VERIFY",
    "DO_SECURE",
    "DO_SECURE_ALL",
    "DO_CONFIGURE",
    "DO_BLANK_CHECK",
    "DO_READ_USERCODE",
    "DO_READ_UES",
    "DO_INIT_CONFIGURATION",
    "DO_EXAMINE",
    "DO_REAL_TIME_ISP",
    "DO_KEY_SECURE",
    "DO_HALT_ON_CHIP_CC",
    "DO_PFL_AT_HIGH_SPEED",
};

struct ACTION_INFO {
    const char* name;
    const char* trace;
};

// Indexed by action code.
constexpr ACTION_INFO kActions[] = {
    {nullptr, nullptr},
    {"PROGRAM", "Programming time -- %d seconds"},
    {"VERIFY", "Verifying time -- %d seconds"},
    {"BLANKCHECK", "Blank Check time -- %d seconds"},
    {"CONFIGURE", "Configuration time -- %d seconds"},
    {"READ_CHECKSUM", "Programming time -- %d seconds"},
    {"EXAMINE", "Blank Check time -- %d seconds"},
    {"KEY_PROGRAM", "Programming time -- %d seconds"},
    {"KEY_CONFIGURE", "Programming time -- %d seconds"},
    {"ERASE", "Erasing time -- %d seconds"},
};

const char* status_text(int status) {
    switch (status) {
        case 1:
            return "Out of memory";
        case 2:
            return "File I/O error";
        case 4:
            return "Unexpected end of file";
        case 5:
            return "Undefined symbolic name";
        case 7:
            return "Integer overflow";
        case 8:
            return "Division by zero";
        case 9:
            return "CRC mismatch";
        case 10:
            return "Internal error";
        case 11:
            return "Bounds error";
        case 18:
            return "Unrecognized vector signal name";
        case 19:
            return "Processing cancelled";
        case 20:
            return "Stack error";
        case 21:
            return "Illegal instruction code";
        case 24:
            return "ACTION statement not found";
        default:
            return "Unknown error";
    }
}

uint32_t jam_device_type(const PGM_CHAIN_ELEMENT* element) {
    const PGMIO_BITFIELD* data = element->get_bitfield();
    return data != nullptr ? data->get_jam_device_type() : 0;
}

}  // namespace

void make_jam_init_list(PGME_JBI_SESSION* session, std::vector<std::string>& storage,
                        std::vector<char*>& list, unsigned action_code, unsigned operation_mask,
                        PGM_CHAIN_ELEMENT* element) {
    PGME_ASSERT(element != NULL);
    bool on[PGME_JAM_INIT_COUNT] = {};
    on[DO_REAL_TIME_ISP] = element->get_back_ground_prog();
    on[DO_PFL_AT_HIGH_SPEED] = session != nullptr && session->get_fast_clock();
    const bool blank_check = (operation_mask & PGM_OP_BLANK_CHECK) != 0;
    switch (action_code) {
        case JBI_ACTION_PROGRAM:
            on[DO_ERASE] = on[DO_PROGRAM] = on[DO_READ_USERCODE] = on[DO_READ_UES] = true;
            on[DO_BLANKCHECK] = on[DO_BLANK_CHECK] = blank_check;
            on[DO_VERIFY] = (operation_mask & PGM_OP_VERIFY) != 0;
            on[DO_SECURE] = on[DO_SECURE_ALL] = (operation_mask & PGM_OP_SECURE) != 0;
            on[DO_INIT_CONFIGURATION] = element->get_initiate_config();
            break;
        case JBI_ACTION_VERIFY:
            on[DO_VERIFY] = on[DO_READ_USERCODE] = on[DO_READ_UES] = true;
            break;
        case JBI_ACTION_BLANKCHECK:
            on[DO_BLANKCHECK] = on[DO_BLANK_CHECK] = true;
            break;
        case JBI_ACTION_CONFIGURE:
            on[DO_CONFIGURE] = on[DO_READ_USERCODE] = true;
            on[DO_HALT_ON_CHIP_CC] =
                element->use_config_io() || cfg_is_on("HALT_ON_CHIP_CC", false);
            break;
        case JBI_ACTION_READ_CHECKSUM:
            break;
        case JBI_ACTION_EXAMINE:
            on[DO_EXAMINE] = true;
            break;
        case JBI_ACTION_KEY_PROGRAM:
        case JBI_ACTION_KEY_CONFIGURE:
            on[DO_KEY_SECURE] = (jam_device_type(element) & 0x80) != 0;
            break;
        case JBI_ACTION_ERASE:
            on[DO_ERASE] = true;
            on[DO_BLANKCHECK] = on[DO_BLANK_CHECK] = blank_check;
            break;
        default:
            PGME_INTERNAL_ERROR("make_jam_init_list");
    }
    storage.clear();
    for (unsigned i = 0; i < PGME_JAM_INIT_COUNT; ++i) {
        storage.push_back(std::string(kInitNames[i]) + (on[i] ? "=1" : "=0"));
    }
    list.clear();
    for (std::string& entry : storage) {
        list.push_back(entry.data());
    }
    list.push_back(nullptr);
}

PGME_JBI_SESSION::PGME_JBI_SESSION(PGME_PROGRAMMER* owner)
    : m_player(new PGME_JBI_PLAYER(owner)), m_owner(owner) {}

PGME_JBI_SESSION::~PGME_JBI_SESSION() {
    // A caller that skipped close or release_player still gives everything back.
    close();
    release_player();
}

bool PGME_JBI_SESSION::open_chain(ZEP_CHAIN* chain) {
    if (m_player == nullptr) {
        return false;
    }
    ZEP_ERROR error = zep_lock_chain(chain, PGME_LOCK_TIMEOUT_MS);
    if (error != ZEP_OK) {
        report_zep_error(error);
        return false;
    }
    ZEP_OPEN* open = nullptr;
    error = zep_open_entire_device_chain(chain, &open, ZEP_CHAIN_JTAG, "JAM Player");
    zep_unlock_chain(chain);
    if (error != ZEP_OK) {
        report_zep_error(error);
        return false;
    }
    m_player->set_open_handle(open);

    // A cable faster than 10 MHz lets the byte-code run its parallel-flash loader at speed.
    if (zep_lock_chain(chain, PGME_LOCK_TIMEOUT_MS) == ZEP_OK) {
        unsigned clock = 0;
        if (zep_get_parameter(chain, "JtagClock", &clock) == ZEP_OK && clock > 10000000u) {
            m_fast_clock = true;
        }
        zep_unlock_chain(chain);
    }
    return true;
}

bool PGME_JBI_SESSION::lock() {
    ZEP_OPEN* open = m_player != nullptr ? m_player->get_open_handle() : nullptr;
    if (open == nullptr) {
        return false;
    }
    const ZEP_ERROR error = zep_lock(open, PGME_LOCK_TIMEOUT_MS, 0);
    if (error != ZEP_OK) {
        report_zep_error(error);
        return false;
    }
    return true;
}

bool PGME_JBI_SESSION::close() {
    ZEP_OPEN* open = m_player != nullptr ? m_player->get_open_handle() : nullptr;
    if (open == nullptr) {
        return true;
    }
    // What the server cannot give back stays held on the cable: reported, and the run fails.
    bool ok = true;
    for (const ZEP_ERROR error : {zep_unlock(open), zep_close_device(open)}) {
        if (error != ZEP_OK && error != ZEP_ERR_NOT_LOCKED) {
            report_zep_error(error);
            ok = false;
        }
    }
    m_player->set_open_handle(nullptr);
    return ok;
}

void PGME_JBI_SESSION::release_player() {
    if (m_player != nullptr) {
        m_player->free_sequence_buffers();
        delete m_player;
        m_player = nullptr;
    }
}

bool PGME_JBI_SESSION::run_action(PGM_CHAIN_ELEMENT* element, unsigned code, void* user) {
    PGME_ASSERT(element != NULL);
    PGME_ASSERT(m_player != NULL);
    std::vector<std::string> storage;
    std::vector<char*> list;
    make_jam_init_list(this, storage, list, code, element->get_operation_mask(), element);

    const GEN_STOPWATCH stopwatch(true, 0);
    if (g_jam_last_action != code) {
        g_jam_estimate = 0;
    }

    const PGMIO_BITFIELD* data = element->get_bitfield();
    const std::vector<uint8_t> empty;
    const std::vector<uint8_t>& program = data != nullptr ? data->get_jam_buffer() : empty;
    uint32_t error_address = 0;
    int32_t exit_code = 0;
    int status = JBI_IO_ERROR;
    if (program.size() <= static_cast<size_t>(INT32_MAX)) {
        status = m_player->play(program.data(), static_cast<int32_t>(program.size()),
                                kActions[code].name, list.data(), &error_address, &exit_code, user);
    }

    // The host sees 100 percent whatever the outcome.
    if (g_last_percent != 100) {
        if (m_owner != nullptr) {
            m_owner->set_percent_complete(100);
        } else {
            g_last_percent = 100;
        }
    }

    const bool success = status == JBI_SUCCESS && exit_code == 0;
    if (success) {
        g_jam_last_action = code;
        pgme_debug(kActions[code].trace, static_cast<int>(stopwatch.elapsed_us() / 1000000));
        pgme_post(make_IPGME_OPERATION_SUCCEEDED());
    } else if (status == JBI_USER_ABORT) {
        g_jam_estimate = 0;
        pgme_post(make_IPGME_OPERATION_CANCELLED());
    } else {
        report_result(status, exit_code, static_cast<int>(error_address));
    }
    return success;
}

void PGME_JBI_SESSION::report_result(int status, int exit_code, int error_address) {
    (void)error_address;
    if (status != JBI_SUCCESS) {
        pgme_post(make_EPGME_PROCESSING_ERROR(status_text(status)));
        return;
    }
    switch (exit_code) {
        case 0:
            break;
        case 2:
            pgme_post(make_EPGME_JAM_DEVICE_IDCODE_ERROR());
            break;
        case 5:
            pgme_post(make_EPGME_JAM_DEVICE_BLANK_CHECK_ERROR());
            break;
        case 6:
            pgme_post(make_EPGME_JAM_DEVICE_VERIFY_ERROR());
            break;
        case 7:
        case 9:
            pgme_post(make_EPGME_CONFIGURATION_FAILED());
            break;
        default:
            // 4, 10 and every exit code without a message of its own: a failed run is never
            // silent.
            pgme_post(make_EPGME_OPERATION_FAILED());
            break;
    }
}

bool PGME_JBI_SESSION::run_program(PGM_CHAIN_ELEMENT* element) {
    return run_action(element, JBI_ACTION_PROGRAM, nullptr);
}

bool PGME_JBI_SESSION::run_verify(PGM_CHAIN_ELEMENT* element) {
    return run_action(element, JBI_ACTION_VERIFY, nullptr);
}

bool PGME_JBI_SESSION::run_blankcheck(PGM_CHAIN_ELEMENT* element) {
    return run_action(element, JBI_ACTION_BLANKCHECK, nullptr);
}

bool PGME_JBI_SESSION::run_configure(PGM_CHAIN_ELEMENT* element) {
    return run_action(element, JBI_ACTION_CONFIGURE, nullptr);
}

bool PGME_JBI_SESSION::run_read_checksum(PGM_CHAIN_ELEMENT* element) {
    return run_action(element, JBI_ACTION_READ_CHECKSUM, nullptr);
}

bool PGME_JBI_SESSION::run_examine(PGM_CHAIN_ELEMENT* element, void* user) {
    return run_action(element, JBI_ACTION_EXAMINE, user);
}

bool PGME_JBI_SESSION::run_key_program(PGM_CHAIN_ELEMENT* element) {
    return run_action(element, JBI_ACTION_KEY_PROGRAM, nullptr);
}

bool PGME_JBI_SESSION::run_key_configure(PGM_CHAIN_ELEMENT* element) {
    return run_action(element, JBI_ACTION_KEY_CONFIGURE, nullptr);
}

bool PGME_JBI_SESSION::run_erase(PGM_CHAIN_ELEMENT* element) {
    return run_action(element, JBI_ACTION_ERASE, nullptr);
}
