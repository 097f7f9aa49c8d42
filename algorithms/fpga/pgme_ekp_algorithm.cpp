/*
 * Writes design security keys into FPGAs over JTAG, one device at a time, and reads the key status
 * back to prove each step. program selects a device, checks its data and calls initialize, which
 * picks the family's settings, takes the locks and refuses a device whose present key state
 * forbids the job. One of two key sequences follows, and get_ekp_status turns the status bits into
 * m_key_state, on which success depends. m_element and m_handle hold the current device between
 * these calls. The cable clock may stay changed after program, so end has to be called to restore
 * it.
 */
#include "fpga/pgme_ekp_algorithm.h"

#include <cstring>
#include <string>

#include <kelvo/pgmio_bitfield.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

constexpr unsigned kPackOne = 1;
constexpr unsigned kLongIdle = 3;  // third argument of zep_run_test_idle: a long idle run
// The mask 24 covers bits 3 and 4. The idle value 24 sets both, and the program value 16 clears
// bit 3 alone.
constexpr unsigned kPinMask = 24;
constexpr unsigned kPinsProgram = 16;
constexpr unsigned kPinsIdle = 24;
constexpr unsigned kPinSettleUs = 100000;
constexpr unsigned kSenseUs = 100000;
constexpr unsigned kFactoryWaitUs = 100000;
constexpr unsigned kFactoryIdleClocks = 100000;
constexpr unsigned kCode5NvRounds = 264;
// Bit of the programming data's device type that asks for the security fuses in addition to the
// key.
constexpr std::uint32_t kDeviceTypeKeySecure = 0x80;
constexpr int kUserSettingEkp = 92;
constexpr int kForceVolatileKey = 0x20000;
constexpr const char* kNoTckSupport = "Current hardware doesn't support security key programming";

bool zep_ok(ZEP_ERROR code) {
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

// Sentences of the key states; %d is the device's 1-based position.
const char* const kSentences[] = {
    "",
    ("Device %d has already had a volatile design security key successfully programmed for "
     "optional-secure bitstream configuration.  It can accept both secured and unsecured "
     "configuration bitstreams"),
    ("Device %d has already had a volatile design security key successfully programmed for "
     "exclusive-secure bitstream configuration.  It can only accept secured configuration "
     "bitstreams"),
    ("Device %d has already had a locked volatile design security key successfully programmed "
     "for exclusive-secure bitstream configuration.  It can only accept secured configuration "
     "bitstreams"),
    ("Device %d has already had a volatile design security key successfully programmed for "
     "optional-secure bitstream configuration and reduced JTAG functionality.  It can accept "
     "both secured and unsecured configuration bitstreams"),
    ("Device %d has already had a volatile design security key successfully programmed for "
     "exclusive-secure bitstream configuration and reduced JTAG functionality.  It can only "
     "accept secured configuration bitstreams"),
    ("Device %d has already had a volatile design security key successfully programmed for "
     "optional-secure bitstream configuration and factory test-mode disabled.  It can accept "
     "both secured and unsecured configuration bitstreams"),
    ("Device %d has already had a volatile design security key successfully programmed for "
     "exclusive-secure bitstream configuration and factory test-mode disabled.  It can only "
     "accept secured configuration bitstreams"),
    ("Device %d has already had a locked volatile design security key successfully programmed "
     "for exclusive-secure bitstream configuration and factory test-mode disabled.  It can only "
     "accept secured configuration bitstreams"),
    ("Device %d has already had a non-volatile design security key successfully programmed for "
     "optional-secure bitstream configuration.  It can accept both secured and unsecured "
     "configuration bitstreams"),
    ("Device %d has already had a non-volatile design security key successfully programmed for "
     "exclusive-secure bitstream configuration.  It can only accept secured configuration "
     "bitstreams"),
    ("Device %d has already had a non-volatile design security key successfully programmed for "
     "exclusive-secure bitstream configuration with the tamper protection bit set.  It can only "
     "accept secured configuration bitstreams"),
    ("Device %d has already had a non-volatile design security key successfully programmed for "
     "optional-secure bitstream configuration and reduced JTAG functionality.  It can accept "
     "both secured and unsecured configuration bitstreams"),
    ("Device %d has already had a non-volatile design security key successfully programmed for "
     "optional-secure bitstream configuration and factory test-mode disabled.  It can accept "
     "both secured and unsecured configuration bitstreams"),
    ("Device %d has already had a non-volatile design security key successfully programmed for "
     "exclusive-secure bitstream configuration and reduced JTAG functionality.  It can only "
     "accept secured configuration bitstreams"),
    ("Device %d has already had a non-volatile design security key successfully programmed for "
     "exclusive-secure bitstream configuration and factory test-mode disabled.  It can only "
     "accept secured configuration bitstreams"),
    ("Device %d has been successfully programmed for reduced JTAG functionality.  It can accept "
     "both secured and unsecured configuration bitstreams"),
    "Detected failed attempt to program the non-volatile design security key on device %d",
    "Device %d is disabled. It cannot accept any configuration bitstreams",
    "Detected failed attempt to program the non-volatile design security key on device %d",
    "Detected failed attempt to program the non-volatile design security key on device %d",
    "Detected failed attempt to program the non-volatile design security key on device %d",
    "Detected failed attempt to configure the volatile design security key on device %d",
    "Detected failed attempt to program the non-volatile design security key on device %d",
};
// The state is used as an index, so the table needs an entry for each value from 0 to the unknown
// state. The assertion puts the unknown state at 23, the last of the 24 sentences.
static_assert(sizeof kSentences / sizeof kSentences[0] == PGME_EKP_STATE_UNKNOWN + 1,
              "one sentence per key state");

std::uint32_t low_bits(unsigned n) {
    // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case. low_bits(9) is
    // 0x1FF.
    return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1);
}

}  // namespace

// Construction and selection ------------------------------------------------------------------

PGME_JTAG_EKP_ALGORITHM::PGME_JTAG_EKP_ALGORITHM(PGME_PROGRAMMER* owner,
                                                 PGME_JTAG_CHAIN* jtag_chain, ZEP_CHAIN* chain)
    : PGME_JTAG_ALGORITHM(owner, jtag_chain, chain, PGME_ALG_KIND::EKP, "EKP",
                          "JTAG multi-device EKP programming algorithm", "2.0", false) {
    // The families have to be registered before the selection below, because set_active_device
    // skips an element whose family is not set.
    for (unsigned family :
         {DEV_FAMILY_VFA, DEV_FAMILY_VFB, DEV_FAMILY_VFC, DEV_FAMILY_VFD, DEV_FAMILY_VFE,
          DEV_FAMILY_VFK, DEV_FAMILY_VFL, DEV_FAMILY_VFM, DEV_FAMILY_VFN, DEV_FAMILY_VFP,
          DEV_FAMILY_VFR, DEV_FAMILY_VF2, DEV_FAMILY_VF5}) {
        set_family(family);
    }
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
    // The claims: every instruction the first active element defines.
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        if (!op_mask_at(element->get_position()).active) {
            continue;
        }
        PGME_ASSERT(element->get_device() != NULL);
        const PGM_JTAG_INFO* jtag = element->get_device()->jtag_info();
        // Relies on the selection just made, since only an active element is looked at. The list
        // is built once and serves initialize for each device and end for the whole chain.
        for (unsigned i = 0; i < PGM_INSTR_MAX; ++i) {
            const std::uint32_t code = jtag->instr_code(i) & 0x3FFu;
            if (code != PGM_INSTR_UNDEFINED) {
                m_claims.push_back(code);
            }
        }
        break;
    }
}

PGME_JTAG_EKP_ALGORITHM::~PGME_JTAG_EKP_ALGORITHM() = default;

// Selects one device, or all of them for DEFAULT_STATE, and ignores the operation mask passed in:
// only elements marked for programming count. m_element is set for a single device only, so it is
// null after a selection of all. Returns false when nothing was selected, which program uses to
// pass over the other elements of the chain.
bool PGME_JTAG_EKP_ALGORITHM::set_active_device(unsigned device, unsigned /*op_mask*/) {
    m_n_active = 0;
    m_element = nullptr;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        const std::uint32_t mask = element->get_operation_mask();
        if (mask == 0 || !is_family_set(family_of(element)) || !element->is_ekp()) {
            continue;
        }
        if ((mask & (PGM_OP_BLANK_CHECK | PGM_OP_VERIFY | PGM_OP_EXAMINE | PGM_OP_SECURE)) != 0) {
            PGME_INTERNAL_ERROR("Invalid operation");
        }
        const unsigned position = element->get_position();
        PGME_ALG_OP_MASK& record = op_mask_at(position);
        // Cleared before the test for programming, so that a selection left from an earlier call
        // cannot survive in the record.
        record.active = 0;
        record.selected_for_access = 0;
        record.program_then_verify = 0;
        if ((mask & PGM_OP_PROGRAM) == 0) {
            continue;
        }
        const bool selected = device == DEFAULT_STATE || device == position;
        record.active = selected;
        record.selected_for_access = selected;
        record.program_then_verify = selected;
        if (selected) {
            ++m_n_active;
            if (device != DEFAULT_STATE) {
                // Fails if two elements claim the same chain position, since m_element could then
                // stand for only one of them.
                if (m_n_active != 1) {
                    PGME_INTERNAL_ERROR("m_n_active == 1");
                }
                m_element = element;
            }
        }
    }
    m_jtag_chain->set_padding(device);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = device;
    return m_n_active != 0;
}

bool PGME_JTAG_EKP_ALGORITHM::reset_active_device() {
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
    return set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

// Sequence pieces ----------------------------------------------------------------------------

bool PGME_JTAG_EKP_ALGORITHM::instr(unsigned id, bool idle16) {
    return load_instruction(id, idle16 ? 1 : 2);
}

bool PGME_JTAG_EKP_ALGORITHM::wait(unsigned microseconds) {
    return zep_ok(zep_delay(handle(), microseconds));
}

bool PGME_JTAG_EKP_ALGORITHM::idle(unsigned clocks) {
    return zep_ok(zep_run_test_idle(handle(), clocks));
}

bool PGME_JTAG_EKP_ALGORITHM::long_idle(unsigned clocks) {
    return zep_ok(zep_run_test_idle(handle(), clocks, kLongIdle));
}

bool PGME_JTAG_EKP_ALGORITHM::pins(unsigned value) {
    unsigned read_back = 0;
    if (!zep_ok(zep_direct_pin_control(handle(), kPinMask, value, &read_back))) {
        return false;
    }
    // Changed only after the call succeeded. If returning the pins to idle fails, the flag stays
    // true and release_pins tries once more.
    m_pins_driven = value != kPinsIdle;
    return true;
}

bool PGME_JTAG_EKP_ALGORITHM::shift(unsigned n_bits, const unsigned char* data) {
    return m_jtag_chain->load_dr(n_bits, data, 0, handle(), 0);
}

bool PGME_JTAG_EKP_ALGORITHM::shift_zero_bit() {
    const unsigned char zero = 0;
    return shift(1, &zero);
}

bool PGME_JTAG_EKP_ALGORITHM::test_logic_reset() {
    return zep_ok(zep_test_logic_reset(handle()));
}

// Catches the paths on which a key step failed while the pins were driven. It needs the handle, so
// program calls it before unlocking and before m_handle is cleared.
void PGME_JTAG_EKP_ALGORITHM::release_pins() {
    if (m_pins_driven && handle() != nullptr) {
        pins(kPinsIdle);
    }
}

// Initialize --------------------------------------------------------------------------------

bool PGME_JTAG_EKP_ALGORITHM::set_up_tck(std::uint32_t frequency_hz, bool apply) {
    // The parameters belong to the cable and not to one device, so the whole chain is locked, and
    // unlocked again on both outcomes below.
    if (!zep_ok(zep_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS))) {
        return false;
    }
    bool go_on = true;
    if (apply && frequency_hz != 0) {
        // The parameter takes kHz: 10,000,000 Hz is passed as 10000. The control is switched on
        // only after the frequency was accepted, so that it does not take effect with an old
        // value.
        ZEP_ERROR code = zep_set_parameter(m_chain, "Set_TCK_Frequency_KHz", frequency_hz / 1000);
        if (code == ZEP_OK) {
            code = zep_set_parameter(m_chain, "Set_TCK_Frequency_Control", 1u);
        }
        if (code == ZEP_OK) {
            m_tck_control_set = true;
        } else {
            // A cable that refuses the parameters cannot run the key clock; any other answer
            // is a server failure and is reported as one.
            if (code != ZEP_ERR_PARAM_REFUSED && code != ZEP_ERR_PARAM_UNKNOWN) {
                report_zep_error(code);
            }
            // An earlier device may have switched the control on; end switches it off again,
            // so that flag is kept.
            pgme_post(make_IPGME_JBI_MESSAGE(kNoTckSupport));
            // Without the clock the device is refused, unless the configuration variable tells the
            // run to go on.
            go_on = cfg_is_on("PGME_DISABLE_EKP_SNOB_MODE", false);
        }
    }
    if (!zep_ok(zep_unlock_chain(m_chain))) {
        return false;
    }
    return go_on;
}

bool PGME_JTAG_EKP_ALGORITHM::initialize(unsigned device) {
    // Only a selection of a single device sets m_element, so the caller must have selected this
    // one just before.
    if (m_element == nullptr) {
        PGME_INTERNAL_ERROR("m_element");
    }
    const unsigned family = family_of(m_element);
    m_status_by_swap = false;
    switch (family) {
        case DEV_FAMILY_VFA:
        case DEV_FAMILY_VFM:
        case DEV_FAMILY_VFN:
            m_ekp_alg_family = EKP_ALG_FAMILY_PIN_FUSES;
            m_volatile_key = false;
            m_key_idle_clocks = 256;
            m_n_verify_bits = 4;
            break;
        case DEV_FAMILY_VFB:
        case DEV_FAMILY_VF2:
        case DEV_FAMILY_VF5:
            m_ekp_alg_family = EKP_ALG_FAMILY_STANDARD;
            m_volatile_key = m_element->get_configure_volatile_security_key();
            m_key_idle_clocks = 1024;
            m_n_verify_bits = 4;
            break;
        case DEV_FAMILY_VFL:
            m_ekp_alg_family = EKP_ALG_FAMILY_GEGONOR;
            m_volatile_key = m_element->get_configure_volatile_security_key();
            m_key_idle_clocks = 1024;
            m_n_verify_bits = 6;
            break;
        case DEV_FAMILY_VFR:
            m_ekp_alg_family = EKP_ALG_FAMILY_VOLATILE_ONLY;
            m_volatile_key = true;
            m_key_idle_clocks = 1024;
            m_n_verify_bits = 4;
            break;
        case DEV_FAMILY_VFC:
        case DEV_FAMILY_VFD:
        case DEV_FAMILY_VFE:
        case DEV_FAMILY_VFP:
            m_ekp_alg_family = EKP_ALG_FAMILY_ZAMENV;
            m_volatile_key = m_element->get_configure_volatile_security_key();
            m_key_idle_clocks = 1024;
            m_n_verify_bits = 9;
            // Three of these families read the status by an exchange with a compare value; VFP
            // does so only when its programming data are not marked ES.
            m_status_by_swap = family != DEV_FAMILY_VFP || !m_element->is_es_pof();
            break;
        case DEV_FAMILY_VFK:
            m_ekp_alg_family = EKP_ALG_FAMILY_TAMPER;
            m_volatile_key = m_element->get_configure_volatile_security_key();
            m_key_idle_clocks = 1024;
            m_n_verify_bits = 21;
            break;
        default:
            PGME_INTERNAL_ERROR("Family is unsupported for EKP programming");
    }
    // Comes after the switch so that it overrides the choice made there for each family.
    if ((cfg_get_user_ini_int_value(kUserSettingEkp, 0) & kForceVolatileKey) != 0) {
        m_volatile_key = true;
    }
    const std::uint32_t code = m_ekp_alg_family;

    const PGMIO_BITFIELD* data = m_element->get_bitfield();
    PGME_ASSERT(data != NULL);
    const std::uint32_t frequency = data->get_tck_freq();
    // The clock matters where fuses are blown. That covers non-volatile keys outside the tamper
    // family, and volatile keys only where program_device goes on to the volatile security fuse:
    // the same two family codes and the same device-type bit as in its fuse_wanted test.
    const bool apply_tck =
        code != EKP_ALG_FAMILY_TAMPER &&
        (!m_volatile_key || ((code == EKP_ALG_FAMILY_GEGONOR || code == EKP_ALG_FAMILY_ZAMENV) &&
                             (data->get_jam_device_type() & kDeviceTypeKeySecure) != 0));

    if (!lock_devices(m_claims.data(), static_cast<unsigned>(m_claims.size()))) {
        unlock_devices(true);
        return false;
    }
    // From here on a failure returns without unlocking the devices. program calls unlock_devices
    // for each device whatever initialize returned.
    if (!set_up_tck(frequency, apply_tck)) {
        return false;
    }

    ZEP_OPEN* open = get_open(get_handle_index(device));
    if (!zep_ok(zep_lock(open, PGME_LOCK_TIMEOUT_MS, kPackOne))) {
        return false;
    }
    // handle() is used by the sequence helpers, so it must be set before the first of them runs,
    // and only once the lock is held.
    m_handle = open;
    // Nothing shifted into this device may appear in the server's scan records.
    bool ok = zep_ok(zep_set_secret(open, true)) && test_logic_reset();

    // This family has its IDCODE checked here, behind the factory instruction, and is left out of
    // the check further down.
    if (ok && family == DEV_FAMILY_VFP) {
        ok = instr(PGM_INSTR_FACTORY, true) && wait(kFactoryWaitUs) && idle(kFactoryIdleClocks) &&
             read_idcode(device, true, true) == 1;
    }
    if (ok) {
        // A compare value of 0 asks get_ekp_status to classify whatever the tamper family holds
        // now. The others are read without a compare value and with no bits masked out.
        const bool tamper = code == EKP_ALG_FAMILY_TAMPER;
        ok = get_ekp_status(false, tamper ? (m_volatile_key ? 0x680E0u : 0x600AEu) : 0u,
                            tamper ? 0u : DEFAULT_STATE);
    }
    if (ok && m_key_state != 0) {
        // State 0 is a device without a key and goes on silently. Any other state is announced to
        // the user first, even when it allows programming.
        pgme_post(make_IPGME_JBI_MESSAGE(key_state_sentence(m_key_state, device + 1)));
        ok = state_allows_programming(m_key_state);
    }
    if (ok && family != DEV_FAMILY_VFP) {
        const bool volatile_only = code == EKP_ALG_FAMILY_VOLATILE_ONLY;
        ok = read_idcode(device, true, !volatile_only) == 1;
        if (!ok && volatile_only) {
            // Such a device may answer its IDCODE only in factory mode.
            ok = instr(PGM_INSTR_FACTORY, true) && wait(kFactoryWaitUs) &&
                 idle(kFactoryIdleClocks) && read_idcode(device, true, true) == 1;
        }
    }
    if (!ok) {
        // Ends only the device lock taken above. Clearing m_handle keeps later helpers from using
        // a handle that is no longer locked.
        zep_ok(zep_unlock(open));
        m_handle = nullptr;
    }
    return ok;
}

// A blank device and the optional-secure volatile states 1 and 6 take either kind of key. The
// exclusive-secure volatile states 2, 5 and 7 take only another volatile key. States 4 and 16,
// with reduced JTAG, also require that the cable clock was not switched. The rest is refused:
// locked volatile keys, non-volatile keys, failed attempts and the unknown state.
bool PGME_JTAG_EKP_ALGORITHM::state_allows_programming(std::uint32_t state) const {
    switch (state) {
        case 0:
        case 1:
        case 6:
            return true;
        case 2:
        case 5:
        case 7:
            return m_volatile_key;
        case 4:
        case 16:
            return m_volatile_key && !m_tck_control_set;
        default:
            return false;
    }
}

// Takes the 1-based device number. State 0 and values beyond the table give an empty string, so
// the index below stays within kSentences.
std::string PGME_JTAG_EKP_ALGORITHM::key_state_sentence(std::uint32_t state, unsigned number) {
    if (state > PGME_EKP_STATE_UNKNOWN || state == 0) {
        return std::string();
    }
    std::string text = kSentences[state];
    const std::size_t at = text.find("%d");
    PGME_ASSERT(at != std::string::npos);
    text.replace(at, 2, std::to_string(number));
    return text;
}

// Program ------------------------------------------------------------------------------------

bool PGME_JTAG_EKP_ALGORITHM::programming_data_usable(unsigned position) {
    PGMIO_BITFIELD* data = m_element->get_bitfield();
    const std::string name = m_element->get_device()->get_name();
    auto refuse = [&](const std::string& why) {
        pgme_post(make_EPGME_PROCESSING_ERROR("the programming data of device " +
                                              std::to_string(position + 1) + " (" + name + ") " +
                                              why));
        return false;
    };
    if (data == nullptr) {
        return refuse("are missing");
    }
    const std::uint64_t key_bits = data->get_key_bit_size();
    // Sizes are limited to 65,535 bits, which also makes the later casts from 64 bits to unsigned
    // lossless.
    if (data->get_key_area() == nullptr || key_bits == 0 || key_bits > 0xFFFF) {
        return refuse("hold no design-security key");
    }
    const std::uint64_t fuse_bits = data->get_fuse_bit_size();
    // Tests the families themselves, because m_ekp_alg_family is set only in initialize, which
    // runs after this check, and may still describe the previous device. These are the three
    // families that initialize gives the pin-fuse code.
    if (family_of(m_element) == DEV_FAMILY_VFA || family_of(m_element) == DEV_FAMILY_VFM ||
        family_of(m_element) == DEV_FAMILY_VFN) {
        if (data->get_fuse_area() == nullptr || fuse_bits == 0 || fuse_bits > 0xFFFF) {
            return refuse("hold no fuse data");
        }
    }
    return true;
}

unsigned PGME_JTAG_EKP_ALGORITHM::program(unsigned device) {
    if (device != DEFAULT_STATE) {
        PGME_INTERNAL_ERROR("device_index == DEFAULT_STATE");
    }
    // Taken while all devices are selected; inside the loop only one is active, which would spoil
    // the percentage.
    const unsigned total = n_active(0xFFFFFFFF, false, false, DEFAULT_STATE);
    set_percent_complete(0);
    unsigned done = 0;
    bool failed = false;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        if (failed) {
            break;
        }
        PGME_ASSERT(element != NULL);
        const unsigned position = element->get_position();
        if (!set_active_device(position, 0xFFFFFFFF)) {
            continue;
        }
        // A stop asked for between devices ends the run there; a key is never left half done.
        if (get_user_stop() || !programming_data_usable(position)) {
            failed = true;
            break;
        }
        bool ok = initialize(position);
        if (ok) {
            pgme_post(make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(position + 1));
            ok = m_ekp_alg_family == EKP_ALG_FAMILY_TAMPER ? program_device_tamper(position)
                                                           : program_device(position);
            release_pins();
            if (!zep_ok(zep_unlock(handle()))) {
                ok = false;
            }
            m_handle = nullptr;
        }
        if (ok) {
            ++done;
            set_percent_complete(done, total);
        }
        // Called for failed devices too, and before the next one is selected, so each device is
        // claimed and released on its own.
        if (!unlock_devices(true)) {
            ok = false;
        }
        failed = !ok;
    }
    reset_active_device();
    // One failure turns the whole result into 0, even if earlier devices took their keys: with two
    // done and the third failed, the return value is 0, not 2.
    return failed ? 0 : done;
}

// Writes the key for the families other than the tamper one, checks it, and then blows the
// security fuses if the data ask for them. Where initialize chose a volatile key, the volatile
// instruction replaces the non-volatile one; the rest of the key shift is the same. It may return
// with the pins still driven, which program puts right.
bool PGME_JTAG_EKP_ALGORITHM::program_device(unsigned position) {
    const std::uint32_t code = m_ekp_alg_family;
    PGMIO_BITFIELD* data = m_element->get_bitfield();
    bool ok = instr(PGM_INSTR_RECONFIGURE, true) &&
              wait(code == EKP_ALG_FAMILY_ZAMENV ? 500 : 100000) &&
              instr(PGM_INSTR_CONFIG_IO, true) && wait(2500);
    if (ok && code != EKP_ALG_FAMILY_ZAMENV) {
        ok = instr(PGM_INSTR_PROGRAM, true) && wait(500);
    }
    if (ok && code != EKP_ALG_FAMILY_PIN_FUSES) {
        ok = instr(PGM_INSTR_KEY_PROGRAM_MODE, true) && idle(100);
    } else if (ok) {
        // These families take their fuse data before the key, with the pins at the program value
        // for the whole shift and the idle run after it. The logic reset discards the loaded
        // instruction, so PROGRAM has to be loaded again for the key step.
        ok = instr(PGM_INSTR_KEY_FUSE_SELECT, false) && pins(kPinsProgram) && wait(kPinSettleUs) &&
             idle(100) &&
             shift(static_cast<unsigned>(data->get_fuse_bit_size()), data->get_fuse_area()) &&
             long_idle(m_key_idle_clocks) && pins(kPinsIdle) && wait(kPinSettleUs) &&
             test_logic_reset() && instr(PGM_INSTR_PROGRAM, true) && wait(500);
    }
    const bool three_step_nv = code == EKP_ALG_FAMILY_STANDARD || code == EKP_ALG_FAMILY_GEGONOR ||
                               code == EKP_ALG_FAMILY_ZAMENV;
    // The other family codes go straight to the key instruction, and so does a volatile key.
    if (ok && three_step_nv && !m_volatile_key) {
        ok = instr(PGM_INSTR_KEY_PROGRAM_ENABLE, false);
    }
    if (ok) {
        ok = instr(m_volatile_key ? PGM_INSTR_KEY_PROGRAM_VOLATILE : PGM_INSTR_KEY_PROGRAM, false);
    }
    if (ok && code == EKP_ALG_FAMILY_PIN_FUSES) {
        ok = pins(kPinsProgram) && wait(kPinSettleUs);
    }
    if (ok) {
        // The long idle run after the shift gives the device its clocks to store the key: 256 for
        // the pin-fuse families, 1,024 for the others handled here.
        ok = idle(100) &&
             shift(static_cast<unsigned>(data->get_key_bit_size()), data->get_key_area()) &&
             long_idle(m_key_idle_clocks);
    }
    if (ok && code == EKP_ALG_FAMILY_PIN_FUSES) {
        ok = pins(kPinsIdle) && wait(kPinSettleUs);
    }
    if (!ok) {
        return false;
    }
    // The mask hides bits that may have been set before this run. For a volatile key 0x30 hides
    // bits 4 and 5, so a status of 0x11 counts as 1 and gives state 1. For a non-volatile key 0x20
    // hides bit 5, so 0x2A counts as 10 and gives state 9. A status of 0 gives state 0 and fails
    // here.
    if (!get_ekp_status(true, m_volatile_key ? 0x30u : 0x20u, DEFAULT_STATE) ||
        m_key_state != (m_volatile_key ? 1u : 9u)) {
        pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(position + 1));
        return false;
    }
    const bool secure = (data->get_jam_device_type() & kDeviceTypeKeySecure) != 0;
    // Looks at m_key_status, which still holds the bits hidden from the state. With a volatile
    // status of 0x11 bit 4 is set already, so the fuse step is skipped; with 0x01 it runs. For a
    // non-volatile key bit 2 decides.
    const bool fuse_wanted =
        secure &&
        (m_volatile_key ? ((code == EKP_ALG_FAMILY_GEGONOR || code == EKP_ALG_FAMILY_ZAMENV) &&
                           (m_key_status & 0x10u) == 0)
                        : (m_key_status & 0x04u) == 0);
    if (fuse_wanted && !program_security_fuses(position)) {
        return false;
    }
    return instr(PGM_INSTR_RECONFIGURE, true) && wait(kSenseUs) && instr(PGM_INSTR_BYPASS, true);
}

bool PGME_JTAG_EKP_ALGORITHM::program_security_fuses(unsigned position) {
    const bool pin_fuses = m_ekp_alg_family == EKP_ALG_FAMILY_PIN_FUSES;
    pgme_post(make_IPGME_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE(
        m_element->get_device()->get_name(), position + 1));
    bool ok =
        instr(m_volatile_key ? PGM_INSTR_FUSE_PROGRAM_VOLATILE : PGM_INSTR_FUSE_PROGRAM, false);
    if (ok && pin_fuses) {
        ok = pins(kPinsProgram) && wait(kPinSettleUs);
    }
    // The fuse step shifts no data: the instruction followed by the idle clocks is the whole
    // operation.
    ok = ok && long_idle(100);
    if (ok && pin_fuses) {
        // The pin-fuse families need a second fuse. The pins go idle and the device is
        // reconfigured in between, then they are driven again for the second instruction.
        ok = pins(kPinsIdle) && wait(kPinSettleUs) && instr(PGM_INSTR_RECONFIGURE, true) &&
             wait(kSenseUs) && pins(kPinsProgram) && wait(kPinSettleUs) &&
             instr(PGM_INSTR_TAMPER_FUSE_PROGRAM, false) && long_idle(100) && pins(kPinsIdle) &&
             wait(kPinSettleUs);
    }
    if (!ok) {
        return false;
    }
    // A volatile key must now show 16 or 17, which is state 2, and a non-volatile one 14, which is
    // state 11. Bit 5 is masked, so 0x31 counts as 17. Families that read by exchange also shift
    // the compare value in.
    if (!get_ekp_status(true, 0x20u, m_volatile_key ? 17u : 14u) ||
        m_key_state != (m_volatile_key ? 2u : 11u)) {
        pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(position + 1));
        return false;
    }
    return true;
}

bool PGME_JTAG_EKP_ALGORITHM::program_device_tamper(unsigned position) {
    PGMIO_BITFIELD* data = m_element->get_bitfield();
    const unsigned key_bits = static_cast<unsigned>(data->get_key_bit_size());
    bool ok = instr(PGM_INSTR_KEY_PROGRAM_MODE, true) && idle(100) &&
              instr(PGM_INSTR_RECONFIGURE, true) && idle(1000) && wait(1000) &&
              instr(PGM_INSTR_CONFIG_IO, true) && shift_zero_bit() && idle(100000) && wait(10000);
    if (ok && m_volatile_key) {
        ok = instr(PGM_INSTR_KEY_PROGRAM_VOLATILE, true) && idle(2000) && wait(1000) &&
             shift(key_bits, data->get_key_area()) && idle(1000) && wait(100);
    } else if (ok) {
        ok = instr(PGM_INSTR_KEY_FUSE_ENABLE, true) && idle(100) && wait(100) &&
             instr(PGM_INSTR_KEY_PROGRAM, true) && idle(2000) && wait(100);
        // The first round shifts the key, and each of the other 263 shifts a single zero bit to
        // start another pass of clocks. Together that is 2,640,000 idle clocks and 26.4 ms of
        // waits, so leaving the loop early would cut the key programming short.
        for (unsigned round = 1; ok && round <= kCode5NvRounds; ++round) {
            ok = (round == 1 ? shift(key_bits, data->get_key_area()) : shift_zero_bit()) &&
                 idle(10000) && wait(100);
        }
    }
    ok = ok && instr(PGM_INSTR_BYPASS, true) && idle(100) && wait(100);
    if (!ok) {
        return false;
    }
    // A failed status read fails the device too: its error is already posted.
    if (!get_ekp_status(true, m_volatile_key ? 0x680E1u : 0x600AEu, m_volatile_key ? 1u : 10u)) {
        return false;
    }
    // A mismatch is not a failed read: get_ekp_status returns true and leaves 21 or 22 in the
    // state. With a nonzero compare value these two are the only results besides the expected one.
    if (m_key_state == 21 || m_key_state == 22) {
        pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(position + 1));
        return false;
    }
    if ((data->get_jam_device_type() & kDeviceTypeKeySecure) == 0) {
        return true;
    }
    // m_tamper_fuse_set comes from the status read just above. A fuse that is already set is not
    // blown again, and the device still counts as done.
    if (m_tamper_fuse_set) {
        pgme_post(make_WPGME_SKIP_SECURED_FUSE_PROGRAM(position + 1));
        return true;
    }
    return program_tamper_fuse(position);
}

bool PGME_JTAG_EKP_ALGORITHM::program_tamper_fuse(unsigned position) {
    bool ok = instr(PGM_INSTR_TAMPER_ENABLE, true) && idle(100000) && wait(10000) &&
              instr(PGM_INSTR_TAMPER_PROGRAM, true) && idle(16) && wait(10) && shift_zero_bit() &&
              idle(10000) && wait(100);
    // Both masks are those of the key check plus bit 4, and the compare values grow by 16 to
    // match: 1 becomes 17 and 10 becomes 26. The key is thus proved again together with the fuse.
    if (!ok ||
        !get_ekp_status(true, m_volatile_key ? 0x680F1u : 0x600BEu, m_volatile_key ? 17u : 26u)) {
        return false;
    }
    if (m_key_state == 21 || m_key_state == 22) {
        pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(position + 1));
        return false;
    }
    return instr(PGM_INSTR_RECONFIGURE, true) && idle(16) && wait(100000);
}

// Status --------------------------------------------------------------------------------------

bool PGME_JTAG_EKP_ALGORITHM::get_ekp_status(bool pre, std::uint32_t mask, std::uint32_t compare) {
    PGME_ASSERT(m_element != NULL);
    const bool swap = m_status_by_swap && compare != DEFAULT_STATE;
    const unsigned n = m_n_verify_bits;
    bool ok = true;
    if (pre) {
        ok = instr(PGM_INSTR_RECONFIGURE, true) && wait(kSenseUs);
    }
    ok = ok && instr(PGM_INSTR_KEY_STATUS, true);
    std::uint32_t status = 0;
    if (ok) {
        unsigned char read[4] = {};
        // The exchange is one bit longer than the status, which is why the limit tests n + 1. The
        // compare value, cut to n bits, goes out low byte first while the status comes in.
        if (swap) {
            if (n + 1 > 32) {
                PGME_INTERNAL_ERROR("(m_n_verify_bits + 1) <= (sizeof(DWORD) << 3)");
            }
            const std::uint32_t value = compare & low_bits(n);
            const unsigned char write[4] = {
                static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
            ok = m_jtag_chain->swap_dr(n + 1, write, read, 0, handle(), 0);
        } else {
            if (n > 32) {
                PGME_INTERNAL_ERROR("m_n_verify_bits <= (sizeof(DWORD) << 3)");
            }
            ok = m_jtag_chain->read_dr(n, read, false, 0, handle(), 0);
        }
        std::uint32_t word = 0;
        std::memcpy(&word, read, sizeof word);
        if (swap) {
            // The status starts at bit 1 and bit 0 must be clear, otherwise the read counts as
            // failed. A word of 0x22 passes and gives 0x11 after the shift.
            ok = ok && (word & 1u) == 0;
            word >>= 1;
        }
        status = word;
    }
    if (!ok) {
        // Old values must not outlive a failed read, or a caller could take the previous device's
        // state for this one.
        m_key_status = PGME_EKP_STATUS_UNKNOWN;
        m_key_state = PGME_EKP_STATE_UNKNOWN;
        return false;
    }
    m_key_status = status & low_bits(n);
    const std::uint32_t code = m_ekp_alg_family;
    // A compare value after a code-5 key step must be met: a status of 0 there is a key that
    // did not take, not a blank device.
    const bool expects_value = code == EKP_ALG_FAMILY_TAMPER && compare != 0;
    // Outside the tamper family a zero status is a blank device even after a key step;
    // program_device then fails it because it expects state 1 or 9.
    if (m_key_status == 0 && !expects_value) {
        m_key_state = 0;
        return true;
    }
    // Set before decoding, so a status that matches no case below stays unknown and is refused by
    // the callers.
    m_key_state = PGME_EKP_STATE_UNKNOWN;
    std::uint32_t s = m_key_status & ~mask;
    switch (code) {
        case EKP_ALG_FAMILY_PIN_FUSES:
            // 8 is the key alone, 12 adds bit 2, and 14 has bits 1, 2 and 3 set.
            m_key_state = s == 1 ? 1 : s == 8 ? 9 : s == 12 ? 10 : s == 14 ? 11 : m_key_state;
            break;
        case EKP_ALG_FAMILY_STANDARD:
            m_key_state = s == 1 ? 1 : s == 10 ? 9 : s == 14 ? 11 : m_key_state;
            break;
        case EKP_ALG_FAMILY_GEGONOR:
            // Bit 5 stands for reduced JTAG in these values and adds to the key bits: 10 is state
            // 9 and 10 + 32 = 42 is state 12; 14 is state 11 and 46 is state 14. 16 and 17 share a
            // state, as do 48 and 49.
            switch (s) {
                case 1:
                    m_key_state = 1;
                    break;
                case 10:
                    m_key_state = 9;
                    break;
                case 14:
                    m_key_state = 11;
                    break;
                case 16:
                case 17:
                    m_key_state = 2;
                    break;
                case 32:
                    m_key_state = 16;
                    break;
                case 33:
                    m_key_state = 4;
                    break;
                case 42:
                    m_key_state = 12;
                    break;
                case 46:
                    m_key_state = 14;
                    break;
                case 48:
                case 49:
                    m_key_state = 5;
                    break;
                default:
                    break;
            }
            break;
        case EKP_ALG_FAMILY_VOLATILE_ONLY:
            m_key_state = s == 1 ? 1 : m_key_state;
            break;
        case EKP_ALG_FAMILY_ZAMENV:
            // Bit 8 has no part in the state and would keep the decoder from matching: 0x10A has
            // to be decoded as 10. m_key_status keeps the bit.
            s &= ~0x100u;
            decode_option_bits(s);
            break;
        case EKP_ALG_FAMILY_TAMPER:
            // Taken from the whole status before any masking, so it is right even when the key
            // comparison below fails.
            m_tamper_fuse_set = (m_key_status & 0x10u) != 0;
            // With compare 0 this accepts a device whose masked bits are all clear. For a
            // non-volatile job the mask 0x600AE turns a status of 0x01 into 0, so a volatile key
            // already present leaves the state at 0.
            if ((m_key_status & mask) == compare) {
                m_key_state = compare != 0 ? (m_volatile_key ? 1 : 9) : 0;
            } else if (compare == 0) {
                std::uint32_t bits = m_key_status & 0x680FFu;
                decode_option_bits(bits);
                // The fuse key with the tamper fuse is this code's exclusive-secure state.
                if ((m_key_status & 0x680FFu) == 0x1Au) {
                    m_key_state = 11;
                }
                // An unreadable combination is named as a failed volatile key for a volatile job;
                // for a non-volatile one it stays unknown. state_allows_programming refuses both.
                if (m_key_state == PGME_EKP_STATE_UNKNOWN && m_volatile_key) {
                    m_key_state = 22;
                }
            } else {
                m_key_state = m_volatile_key ? 22 : 21;
            }
            break;
        default:
            PGME_INTERNAL_ERROR("Illegal EKP algorithm");
    }
    return true;
}

// Reduces the status to the bits that decide and maps them to a state. It works on the caller's
// variable and leaves m_key_state alone if nothing matches, so the caller has to set the unknown
// state first.
void PGME_JTAG_EKP_ALGORITHM::decode_option_bits(std::uint32_t& bits) {
    // Bit 7, the disabled device, outranks everything else. Next come the non-volatile bits 1 and
    // 3, which make the volatile bit 0 irrelevant: 11 becomes 10 and gives state 9.
    if ((bits & 0x80u) != 0) {
        bits = 0x80u;
    } else if ((bits & 0x0Au) != 0) {
        bits &= ~1u;
    } else if ((bits & 1u) != 0) {
        bits &= ~2u;
    }
    // Bit 5 means a disabled factory test mode here, not reduced JTAG as in the six-bit code: 33
    // is state 6 here and state 4 there. Bit 6 marks the locked volatile key: 81 is 64 + 16 + 1,
    // and 113 adds 32.
    switch (bits) {
        case 0:
            m_key_state = 0;
            break;
        case 1:
            m_key_state = 1;
            break;
        case 10:
            m_key_state = 9;
            break;
        case 14:
            m_key_state = 11;
            break;
        case 16:
        case 17:
            m_key_state = 2;
            break;
        case 32:
            m_key_state = 17;
            break;
        case 33:
            m_key_state = 6;
            break;
        case 42:
            m_key_state = 13;
            break;
        case 46:
            m_key_state = 15;
            break;
        case 48:
        case 49:
            m_key_state = 7;
            break;
        case 81:
            m_key_state = 3;
            break;
        case 113:
            m_key_state = 8;
            break;
        case 128:
            m_key_state = 18;
            break;
        default:
            break;
    }
}

// End ------------------------------------------------------------------------------------------

bool PGME_JTAG_EKP_ALGORITHM::restore_tck_control() {
    if (!m_tck_control_set) {
        return true;
    }
    // Without the chain lock the cable still gets its clock back: a cable left on the key
    // clock would run every later client at it.
    const bool locked = zep_ok(zep_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS));
    bool ok = zep_ok(zep_set_parameter(m_chain, "Set_TCK_Frequency_Control", 0u));
    // The flag is cleared only when the cable accepted the change, so after a failure another call
    // tries again.
    if (ok) {
        m_tck_control_set = false;
    }
    if (locked && !zep_ok(zep_unlock_chain(m_chain))) {
        ok = false;
    }
    // A missing chain lock is reported as a failure even if the clock was restored without it.
    return ok && locked;
}

bool PGME_JTAG_EKP_ALGORITHM::end(unsigned device) {
    set_active_device(device, 0xFFFFFFFF);
    // Stays false unless the locks, the scans and the IDCODE check all succeed, so the failing
    // branches below need no assignment of their own.
    bool result = false;
    if (lock_devices(m_claims.data(), static_cast<unsigned>(m_claims.size()))) {
        ZEP_OPEN* first = get_open(0);
        if (zep_ok(zep_lock(first, PGME_LOCK_TIMEOUT_MS, kPackOne))) {
            m_handle = first;
            const unsigned expected = n_active(0xFFFFFFFF, false, false, DEFAULT_STATE);
            // Puts the active devices into bypass and then expects each of them to answer its
            // IDCODE, which shows that the chain still works after the key steps.
            result = instr(PGM_INSTR_BYPASS, true) && idle(512) &&
                     read_idcode(device, false, true) == expected;
            if (!zep_ok(zep_unlock(first))) {
                result = false;
            }
            m_handle = nullptr;
        }
    }
    // Whatever happened above, the cable gets its own clock back.
    if (!restore_tck_control()) {
        result = false;
    }
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
    // Comes last, after the clock has been restored, so that the devices are still claimed while
    // the cable settings change.
    if (!unlock_devices(true)) {
        return false;
    }
    return result;
}
