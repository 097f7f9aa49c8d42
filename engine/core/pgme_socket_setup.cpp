// The socket set-up sequences of each family, run from request_hardware on a socket cable and
// before a STAPL file is played in a socket. The sequences are tables of steps, in the order
// the adapter needs them; the electrical meaning of the values is the adapter's.

#include <initializer_list>
#include <vector>

#include <kelvo/pgm_device.h>

#include "pgme_algorithm.h"
#include "pgme_error.h"
#include "pgme_messages.h"
#include "pgme_socket_adapter.h"

// Drives a socket cable through set-ups written as step lists: small builders make the steps, join
// strings the shared pieces together, run_step turns each step into one adapter call, and
// run_steps decides whether a failure ends the set-up as failed. request_socket_hardware picks a
// device tree, builds the family's adapter on it and tries again on another tree until one set-up
// succeeds, then reads the chain. The STAPL set-up takes the chain lock itself, while the request
// path takes no lock here. Commit indexes count places in the joined list, so adding or moving a
// step can change which failures count.
enum class PGME_SOCKET_OP : std::uint8_t {
    IDENTIFY,
    SET_SUPPLY,  // "z" := data word 2
    CHECK_SOCKET,
    CHECK_ORIENTATION,  // check_socket, then the orientation message when it fails
    SET,                // name := value
    LEVELS_122,         // set_adapter_122_levels
    LEVEL_SET,          // apply_level_set {value, width}
    PIN_LEVEL,          // set_pin_level (name, value)
    PIN_MODE,           // set_pin_mode (name, value)
    SET_A,              // set_parameter_a
};

// name is the parameter letter for SET and the pin name for the pin steps. The pointer is not
// owned, so it must outlive the list; the builders here are given string literals. With checked
// false the step still runs, but its failure does not stop the sequence.
struct PGME_SOCKET_STEP {
    PGME_SOCKET_OP op;
    const char* name = nullptr;
    std::uint32_t value = 0;
    std::uint32_t width = 0;
    bool checked = true;
};

namespace {

using STEPS = std::vector<PGME_SOCKET_STEP>;
using OP = PGME_SOCKET_OP;

PGME_SOCKET_STEP param(const char* name, std::uint32_t value) {
    return {OP::SET, name, value};
}
// A refused "y" sent this way is ignored, whereas param("y", ...) ends the sequence when refused.
// Pick between the two on purpose.
PGME_SOCKET_STEP wait_unchecked(std::uint32_t us) {
    return {OP::SET, "y", us, 0, false};
}
// Widths 0 and 1, the ones used below, behave alike: neither is 16, so generator 2 gets its
// alternate value.
PGME_SOCKET_STEP level_set(std::uint32_t s, std::uint32_t width, bool checked = true) {
    return {OP::LEVEL_SET, nullptr, s, width, checked};
}
PGME_SOCKET_STEP pin_level(const char* pin, std::uint32_t level) {
    return {OP::PIN_LEVEL, pin, level};
}
PGME_SOCKET_STEP pin_mode(const char* pin, std::uint32_t mode) {
    return {OP::PIN_MODE, pin, mode};
}
const PGME_SOCKET_STEP kIdentify{OP::IDENTIFY};
const PGME_SOCKET_STEP kSupply{OP::SET_SUPPLY};
const PGME_SOCKET_STEP kCheckSocket{OP::CHECK_SOCKET};
const PGME_SOCKET_STEP kCheckOrientation{OP::CHECK_ORIENTATION};
const PGME_SOCKET_STEP kLevels122{OP::LEVELS_122};
const PGME_SOCKET_STEP kSetA{OP::SET_A};

// Order is kept, so a step's final index is the sizes of the parts before it plus its place in its
// own part.
STEPS join(std::initializer_list<STEPS> parts) {
    STEPS all;
    for (const STEPS& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Shared sequences.
STEPS numis_timing() {
    // The 122 step returns 0 on other adapters, so the same list serves them all.
    return {param("t", 1279),      kLevels122,      param("x", 1),
            wait_unchecked(10000), param("D", 255), wait_unchecked(150000)};
}
STEPS vdn_timing() {
    // Unlike in numis_timing, the "y" steps are checked here, so a refused one ends the sequence.
    return {param("t", 1279),    param("x", 1),       param("y", 10000),   param("w", 0x305FA),
            param("w", 0x400FF), param("w", 0x504FB), param("v", 0x30DF2), param("v", 0x400FF),
            param("v", 0x504FB), param("y", 200000),  param("w", 0x30001), param("y", 1000),
            param("w", 0x30100), param("y", 200000)};
}
STEPS ntpw_finish() {
    // A pin level is skipped with result 0 when the adapter has no channel for the pin, so NTPW
    // does not fail the sequence there.
    return {kLevels122,        param("x", 1),   wait_unchecked(10000), pin_level("NTPW", 1),
            param("y", 10000), param("t", 769), param("y", 1000)};
}
STEPS vdn1_finish() {
    return {param("x", 1),       param("y", 10000),   param("w", 0x305FA), param("w", 0x400FF),
            param("w", 0x504FB), param("v", 0x30DF2), param("v", 0x400FF), param("v", 0x507F8),
            param("t", 769),     param("y", 1000)};
}
STEPS vdn2_finish() {
    return {param("w", 0x30400), param("w", 0x40000), param("w", 0x50400), param("v", 0x30DF2),
            param("v", 0x400FF), param("v", 0x507F8), param("y", 1000),    param("w", 0x30500),
            param("y", 1000),    param("t", 513),     param("t", 770),     param("y", 1000)};
}
// The serial configuration device's and SOKUS's steps after the supply is up.
STEPS serial_config_pins() {
    // Setting a pin mode fails without a channel, while setting a level does not. On an adapter
    // without NWP, its level step passes and its mode step stops the list.
    return {param("t", 1279),    param("x", 1),      param("y", 100000),    kSetA,
            pin_level("NWP", 1), pin_mode("NWP", 0), pin_level("NHOLD", 1), pin_mode("NHOLD", 0),
            pin_level("NCS", 1), pin_mode("NCS", 1), param("y", 10000)};
}
STEPS sokus_pins() {
    return {param("t", 1279),           param("x", 1),         param("y", 100000),
            pin_level("NWPBBB", 1),     pin_mode("NWPBBB", 1), pin_level("NBYTESELECT", 1),
            pin_mode("NBYTESELECT", 1), param("y", 10000),     kSetA,
            param("y", 10000)};
}
// Identification, supply word, socket sense and the supply level: the start of every
// request-path set-up but NUMOL's. Index 3 is the supply level step.
STEPS request_start() {
    // Identification must come first: until then pin_channel gives -1, so pin levels would be
    // skipped unnoticed and pin modes would fail.
    return {kIdentify, kSupply, kCheckSocket, level_set(0, 0)};
}
// Zero-based place of level_set in request_start. Change both together, since the set-ups that use
// it as commit index decide by it which failures count.
constexpr std::size_t kSupplyLevelStep = 3;

}  // namespace

// Running steps --------------------------------------------------------------------------------

bool PGME_SOCKET_ADAPTER::run_step(const PGME_SOCKET_STEP& step) {
    switch (step.op) {
        case OP::IDENTIFY:
            return identify();
        case OP::SET_SUPPLY: {
            std::uint32_t word = 0;
            // The table needs at least three words; when it is shorter, "z" is not sent at all.
            return data_word(2, &word) && set("z", word) == ZEP_OK;
        }
        case OP::CHECK_SOCKET:
            return check_socket();
        case OP::CHECK_ORIENTATION:
            if (check_socket()) {
                return true;
            }
            // Posted for a server error too, which check_socket itself leaves silent. On a bad
            // sense result it follows the message check_socket has already posted.
            pgme_post(make_EPGME_BACKWARDS_CHECK_ERROR());
            return false;
        case OP::SET:
            return set(step.name, step.value) == ZEP_OK;
        case OP::LEVELS_122:
            return set_adapter_122_levels() == ZEP_OK;
        case OP::LEVEL_SET:
            return apply_level_set({step.value, step.width});
        case OP::PIN_LEVEL:
            return set_pin_level(step.name, step.value) == ZEP_OK;
        case OP::PIN_MODE:
            return set_pin_mode(step.name, step.value) == ZEP_OK;
        case OP::SET_A:
            return set_parameter_a() == ZEP_OK;
    }
    // Reached only by an operation without a case above, so a new enumerator fails until it is
    // handled.
    return false;
}

bool PGME_SOCKET_ADAPTER::run_steps(const std::vector<PGME_SOCKET_STEP>& steps,
                                    std::size_t commit) {
    // Tested before the first step, so nothing is sent to the cable, even for a list that never
    // reads the table.
    if (!has_data_table()) {
        pgme_debug("Socket set-up: the device has no data table for its current device tree");
        return false;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!run_step(steps[i]) && steps[i].checked) {
            // The remaining steps are dropped in either case; commit only chooses the result. With
            // commit 3, a failure at index 3 gives false and one at index 9 gives true.
            return commit != NO_COMMIT && i > commit;
        }
    }
    return true;
}

namespace {
// Keeps an adapter-manager session open for its scope.
class PGME_SETUP_SESSION {
  public:
    PGME_SETUP_SESSION() { PGMIO_ADAPTER_MANAGER::get_instance()->begin(); }
    ~PGME_SETUP_SESSION() { PGMIO_ADAPTER_MANAGER::get_instance()->end(); }
    // A copy would call end a second time for a single begin.
    PGME_SETUP_SESSION(const PGME_SETUP_SESSION&) = delete;
    PGME_SETUP_SESSION& operator=(const PGME_SETUP_SESSION&) = delete;
};
}  // namespace

// Request-path set-ups ---------------------------------------------------------------------------

bool PGME_CPLD_SOCKET_ADAPTER::setup_numis() {
    PGME_SETUP_SESSION session;
    // The list has 4 + 6 + 1 + 7 = 18 steps, and a checked failure in any of them fails the
    // set-up, which sends the caller on to its next try.
    return run_steps(join({request_start(), numis_timing(), {level_set(1, 1)}, ntpw_finish()}),
                     NO_COMMIT);
}

bool PGME_CPLD_SOCKET_ADAPTER::setup_numol() {
    // No levels, timing or pins here: the NUMOL algorithm brings the socket up itself.
    return run_steps({kIdentify, kSupply, kCheckSocket}, NO_COMMIT);
}

bool PGME_CONFIG_SOCKET_ADAPTER::setup_serial_config() {
    PGME_SETUP_SESSION session;
    // Failures up to the supply level, indexes 0 to 3, fail the set-up. Later ones only cut it
    // short: if the NWP mode at index 9 fails, steps 10 to 14 are skipped and the result is still
    // true.
    return run_steps(join({request_start(), serial_config_pins()}), kSupplyLevelStep);
}

bool PGME_CONFIG_SOCKET_ADAPTER::setup_sokus() {
    PGME_SETUP_SESSION session;
    return run_steps(join({request_start(), sokus_pins()}), kSupplyLevelStep);
}

bool PGME_VDN_SOCKET_ADAPTER::setup() {
    PGME_SETUP_SESSION session;
    // Selects the finish only; the start, timing and level set 1 are common to both families.
    const bool vdn1 = device_family_type() == DEV_FAMILY_VDN1;
    return run_steps(join({request_start(),
                           vdn_timing(),
                           {level_set(1, 1)},
                           vdn1 ? vdn1_finish() : vdn2_finish()}),
                     NO_COMMIT);
}

// STAPL-path set-up ------------------------------------------------------------------------------

bool PGME_JAM_SOCKET_ADAPTER::setup() {
    // Declared before the lock is taken, so the session ends after the chain has been unlocked.
    PGME_SETUP_SESSION session;
    const ZEP_ERROR code = zep_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS);
    if (code != ZEP_OK) {
        // Only a lock that was taken is given back.
        report_zep_error(code);
        return false;
    }
    bool ok = identify_for_jam();
    if (ok) {
        // The supply and read levels of the data table, unchecked as the adapter takes them.
        const PGME_SOCKET_STEP supply = level_set(0, 0, false);
        const PGME_SOCKET_STEP read_levels = level_set(1, 0, false);
        switch (device_family_type()) {
            case DEV_FAMILY_VDN1:
            case DEV_FAMILY_VDN2:
                // VDN1 gets the VDN2 finish as well here, unlike on the request path. A failing
                // socket check also posts the orientation message.
                ok = run_steps(
                    join({{kCheckOrientation, supply}, vdn_timing(), {read_levels}, vdn2_finish()}),
                    NO_COMMIT);
                break;
            case DEV_FAMILY_NUMIS7:
            case DEV_FAMILY_NASO:
                // Commit 0 makes the socket check the one step whose failure fails the set-up. A
                // refused "x" at index 4 skips indexes 5 to 12, yet the result is true. The tail
                // is spelled out because ntpw_finish would repeat the 122 levels, "x" and a wait.
                ok = run_steps(
                    {kCheckSocket, supply, param("t", 1279), kLevels122, param("x", 1),
                     wait_unchecked(10000), param("D", 255), wait_unchecked(150000), read_levels,
                     pin_level("NTPW", 1), param("y", 10000), param("t", 769), param("y", 1000)},
                    0);
                break;
            case DEV_FAMILY_SOKUS:
                ok = run_steps(join({{kCheckSocket, supply}, sokus_pins()}), 0);
                break;
            // MOPA and serial configuration devices end here too, although the request path has
            // set-ups for them.
            default:
                pgme_debug("No socket set-up for STAPL files of family %u", device_family_type());
                ok = false;
                break;
        }
    }
    // Runs whether or not the set-up succeeded. A failing unlock is reported but leaves the result
    // as it was.
    const ZEP_ERROR unlock = zep_unlock_chain(m_chain);
    if (unlock != ZEP_OK) {
        report_zep_error(unlock);
    }
    return ok;
}

// The socket path of request_hardware ---------------------------------------------------------

bool PGME_ALGORITHM::request_socket_hardware() {
    if (m_elements->empty() || m_elements->front() == nullptr ||
        m_elements->front()->get_device() == nullptr) {
        pgme_debug("request_socket_hardware: no device in the socket");
        return false;
    }
    PGM_CHAIN_ELEMENT* element = m_elements->front();
    PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    const unsigned n = pcf->get_n_trees();
    // Read before the loop changes the current tree, so that it can be put back after a success.
    unsigned saved = pcf->get_device_tree();
    if (n == 0) {
        pgme_debug("request_socket_hardware: the device has no device tree");
        return false;
    }
    const unsigned family = family_of(element);
    ZEP_OPEN* handle = m_opens.empty() ? nullptr : m_opens[0];
    bool ok = false;
    unsigned tree = 0;
    for (unsigned i = 0; i < n && !ok; ++i) {
        // Tries the highest tree first: with three trees the order is 2, 1, 0, ending at the first
        // success.
        tree = n - 1 - i;
        if (family == DEV_FAMILY_NOMAS) {
            // With a fixed tree the loop becomes a plain retry of that same tree, up to n times.
            tree = 1;
        } else if (family == DEV_FAMILY_NUMOL7) {
            tree = 0;
            // Zero also turns off the restore after the loop, leaving tree 0 current.
            saved = 0;
        }
        // Must precede building the adapter, whose constructor takes its data table from the
        // current tree. For the same reason each try builds a new adapter.
        if (!pcf->set_device_tree(tree)) {
            pgme_debug("request_socket_hardware: device tree %u is outside the %u tree(s)", tree,
                       n);
            continue;
        }
        switch (family) {
            case DEV_FAMILY_SERIAL_CONFIG:
                ok = PGME_CONFIG_SOCKET_ADAPTER(element, handle, m_chain).setup_serial_config();
                break;
            case DEV_FAMILY_VDN1:
            case DEV_FAMILY_VDN2:
                ok = PGME_VDN_SOCKET_ADAPTER(element, handle, m_chain).setup();
                break;
            case DEV_FAMILY_MOPA:
            case DEV_FAMILY_NUMIS7:
            case DEV_FAMILY_NASO:
                ok = PGME_CPLD_SOCKET_ADAPTER(element, handle, m_chain).setup_numis();
                break;
            case DEV_FAMILY_NOMAS:
            case DEV_FAMILY_NUMOL7:
                ok = PGME_CPLD_SOCKET_ADAPTER(element, handle, m_chain).setup_numol();
                break;
            case DEV_FAMILY_SOKUS:
                ok = PGME_CONFIG_SOCKET_ADAPTER(element, handle, m_chain).setup_sokus();
                break;
            default:
                pgme_debug("request_socket_hardware: no socket set-up for family %u", family);
                break;
        }
    }
    if (!ok) {
        return false;
    }
    // A saved tree of 0 is not put back: if tree 1 worked, it stays current. With 2 saved, tree 2
    // becomes current again.
    if (saved != 0) {
        pcf->set_device_tree(saved);
    }
    // For these families the adapter set-up alone decides the result; the chain is not read.
    if (family == DEV_FAMILY_SERIAL_CONFIG || family == DEV_FAMILY_NOMAS ||
        family == DEV_FAMILY_NUMOL7) {
        return true;
    }
    // tree is still the one whose set-up worked, not the restored one. The second test is made
    // only when reading the chain returns false.
    return read_device_chain(tree == 0) || is_single_vdn2_on_tree_1();
}
