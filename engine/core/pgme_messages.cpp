#include "pgme_messages.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

MSG_ARG num(unsigned value) {
    return static_cast<long long>(value);
}

template <class MESSAGE>
MSG_BASE* build(unsigned number, const char* text, std::vector<MSG_ARG> args) {
    auto msg = std::make_unique<MESSAGE>(text);
    msg->fill_args(std::move(args));
    msg->set_number(number);
    return msg.release();
}

MSG_BASE* build_error(unsigned number, const char* text, std::vector<MSG_ARG> args = {}) {
    return build<MSG_E>(number, text, std::move(args));
}

MSG_BASE* build_prompt(unsigned number, const char* text, std::vector<MSG_ARG> args = {}) {
    return build<MSG_O>(number, text, std::move(args));
}

// Information and warnings the user has suppressed become null messages: they are posted like
// the others and show nothing.
MSG_BASE* build_information(unsigned number, const char* text, std::vector<MSG_ARG> args = {}) {
    if (MSG_INDEX::get_default_index().is_suppressed(number)) {
        return new MSG_I_NULL();
    }
    return build<MSG_I>(number, text, std::move(args));
}

MSG_BASE* build_warning(unsigned number, const char* text, std::vector<MSG_ARG> args = {}) {
    if (MSG_INDEX::get_default_index().is_suppressed(number)) {
        return new MSG_W_NULL();
    }
    return build<MSG_W>(number, text, std::move(args));
}

}  // namespace

// 209003, 209049 and 11650 are registered but have no text in this library.
const unsigned pgme_msg_numbers[] = {
    209000, 209001, 209002, 209003, 209004, 209005, 209006, 209007, 209008, 209009, 209010, 209011,
    209012, 209013, 209014, 209015, 209016, 209017, 209018, 209019, 209020, 209021, 209022, 209023,
    209024, 209025, 209026, 209027, 209028, 209029, 209030, 209031, 209032, 209033, 209034, 209035,
    209036, 209037, 209038, 209039, 209040, 209041, 11098,  209042, 209043, 209044, 209045, 209046,
    209047, 209048, 209049, 209050, 209051, 209052, 209053, 209054, 209055, 209056, 209057, 209058,
    209060, 209061, 209062, 209064, 209065, 209066, 209067, 209068, 209069, 209070, 209071, 209072,
    209073, 209074, 209075, 209077, 209078, 209079, 209080, 11504,  11650,  11708,  12872,  12895,
    12897,  12896,  12898,  16139,  16280,  16281,  16284,  16328,  18591,  18839};
const int pgme_msg_kinds[] = {
    0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0,
    0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0,
    0, 0, 0, 0, 0, 2, 1, 0, 0, 2, 0, 0, 2, 0, 0, 0, 2, 0, 0, 1, 0, 0, 1, 2, 0, 0, 0, 2, 0, 2};
const std::size_t pgme_msg_count = sizeof(pgme_msg_numbers) / sizeof(pgme_msg_numbers[0]);
static_assert(sizeof(pgme_msg_numbers) / sizeof(pgme_msg_numbers[0]) ==
              sizeof(pgme_msg_kinds) / sizeof(pgme_msg_kinds[0]));

namespace {
// Registers the ids for as long as the library is loaded.
const MSG_ID_REGISTRAR s_registrar(pgme_msg_numbers, pgme_msg_kinds, pgme_msg_count);
}  // namespace

void pgme_post(MSG_BASE* msg) {
    std::unique_ptr<MSG_BASE> owned(msg);
    if (owned) {
        owned->post();
    }
}

MSG_BASE* make_EPGME_JAM_DEVICE_VERIFY_ERROR() {
    return build_error(209000, "Can't verify device/EPGME_JAM_DEVICE_VERIFY_ERROR");
}

MSG_BASE* make_EPGME_JAM_DEVICE_IDCODE_ERROR() {
    return build_error(
        209001,
        "JTAG ID code specified in JEDEC STAPL Format File does not match any valid JTAG ID codes "
        "for device. Verify that the target device's location on the circuit board matches the "
        "device's location in the device chain./EPGME_JAM_DEVICE_IDCODE_ERROR");
}

MSG_BASE* make_EPGME_JAM_DEVICE_BLANK_CHECK_ERROR() {
    return build_error(209002, "Blank-Check failed on device/EPGME_JAM_DEVICE_BLANK_CHECK_ERROR");
}

MSG_BASE* make_EPGME_PROCESSING_ERROR(const std::string& arg1) {
    return build_error(209004, "Programming error: %1!s!/EPGME_PROCESSING_ERROR", {arg1});
}

MSG_BASE* make_IPGME_JBI_MESSAGE(const std::string& arg1) {
    return build_information(209005, "Programming status: %1!s!/IPGME_JBI_MESSAGE", {arg1});
}

MSG_BASE* make_IPGME_JBI_DUMMY_MESSAGE(const std::string& arg1) {
    return build_information(209006, "%1!s!/IPGME_JBI_DUMMY_MESSAGE", {arg1});
}

MSG_BASE* make_IPGME_CONFIGURATION_SUCCEEDED(unsigned arg1) {
    return build_information(
        209007,
        "Configuration succeeded -- %1!d! device(s) configured/IPGME_CONFIGURATION_SUCCEEDED",
        {num(arg1)});
}

MSG_BASE* make_EPGME_CONFIGURATION_FAILED() {
    return build_error(209008, "Configuration failed/EPGME_CONFIGURATION_FAILED");
}

MSG_BASE* make_EPGME_PASSIVESERIAL_NODATASENT() {
    return build_error(
        209009, "Unable to reset device before configuration/EPGME_PASSIVESERIAL_NODATASENT");
}

MSG_BASE* make_EPGME_PASSIVESERIAL_FAILED(unsigned arg1) {
    return build_error(209010,
                       "Device did not accept configuration data (after %1!d! bits "
                       "sent)/EPGME_PASSIVESERIAL_FAILED",
                       {num(arg1)});
}

MSG_BASE* make_IPGME_OPERATION_SUCCEEDED() {
    return build_information(209011,
                             "Successfully performed operation(s)/IPGME_OPERATION_SUCCEEDED");
}

MSG_BASE* make_EPGME_OPERATION_FAILED() {
    return build_error(209012, "Operation failed/EPGME_OPERATION_FAILED");
}

MSG_BASE* make_EPGME_CONDONE_ERROR() {
    return build_error(209013, "CONF_DONE pin failed to go high/EPGME_CONDONE_ERROR");
}

MSG_BASE* make_EPGME_DEVICE_CONDONE_ERROR(unsigned arg1) {
    return build_error(
        209014,
        "CONF_DONE pin failed to go high in device %1!d!. Make sure all communication cables are "
        "securely connected, select a different device, check the power on the target system, or "
        "make sure all nCE pins are connected to GND. The Talvo FPGA Knowledge Database contains "
        "many articles with specific details on how to resolve this error. Visit the Knowledge "
        "Database at https://www.talvo.com/support/knowledge-database/search and search for this "
        "specific error message number. /EPGME_DEVICE_CONDONE_ERROR",
        {num(arg1)});
}

MSG_BASE* make_EPGME_DEVICE_IDCODE_ERROR(unsigned arg1, const std::string& arg2,
                                         const std::string& arg3) {
    return build_error(209015,
                       "Can't configure device. Expected JTAG ID code 0x%2!s! for device %1!d!, "
                       "but found JTAG ID code 0x%3!s!. Make sure the location of the target "
                       "device on the circuit board matches the device's location in the device "
                       "chain in the Chain Description File (.cdf)./EPGME_DEVICE_IDCODE_ERROR",
                       {num(arg1), arg2, arg3});
}

MSG_BASE* make_IPGME_JTAG_CONFIG_STARTED(unsigned arg1) {
    return build_information(209016, "Configuring device index %1!d!/IPGME_JTAG_CONFIG_STARTED",
                             {num(arg1)});
}

MSG_BASE* make_IPGME_DISPLAY_IDCODE(unsigned arg1, const std::string& arg2) {
    return build_information(209017,
                             "Device %1!d! contains JTAG ID code 0x%2!s!/IPGME_DISPLAY_IDCODE",
                             {num(arg1), arg2});
}

MSG_BASE* make_IPGME_DISPLAY_SIID(unsigned arg1, const std::string& arg2) {
    return build_information(209018, "Device %1!d! silicon ID is %2!s!/IPGME_DISPLAY_SIID",
                             {num(arg1), arg2});
}

MSG_BASE* make_IPGME_PERFORMING_BLANK_CHECK() {
    return build_information(209019, "Blank-checking device(s)/IPGME_PERFORMING_BLANK_CHECK");
}

MSG_BASE* make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(unsigned arg1) {
    return build_information(
        209020, "Blank-checking device %1!d!/IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE", {num(arg1)});
}

MSG_BASE* make_IPGME_PERFORMING_VERIFY(const std::string& arg1) {
    return build_information(
        209021, "Performing %1!s!verification on device(s)/IPGME_PERFORMING_VERIFY", {arg1});
}

MSG_BASE* make_IPGME_PERFORMING_VERIFY_ON_DEVICE(const std::string& arg1, unsigned arg2) {
    return build_information(
        209022, "Performing %1!s!verification on device %2!d!/IPGME_PERFORMING_VERIFY_ON_DEVICE",
        {arg1, num(arg2)});
}

MSG_BASE* make_IPGME_PERFORMING_PROGRAM() {
    return build_information(209023, "Programming device(s)/IPGME_PERFORMING_PROGRAM");
}

MSG_BASE* make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(unsigned arg1) {
    return build_information(209024, "Programming device %1!d!/IPGME_PERFORMING_PROGRAM_ON_DEVICE",
                             {num(arg1)});
}

MSG_BASE* make_EPGME_DEVICE_SIID_ERROR(unsigned arg1) {
    return build_error(
        209025,
        "Can't recognize silicon ID for device %1!d!. A device's silicon ID is different from its "
        "JTAG ID. Verify that all cables are securely connected, select a different device, or "
        "check the power on the target system. Make sure the device pins are connected and "
        "configured correctly./EPGME_DEVICE_SIID_ERROR",
        {num(arg1)});
}

MSG_BASE* make_EPGME_DEVICE_BLANK_CHECK_ERROR(unsigned arg1) {
    return build_error(209026, "Blank-Check failed on device %1!d!/EPGME_DEVICE_BLANK_CHECK_ERROR",
                       {num(arg1)});
}

MSG_BASE* make_EPGME_DEVICE_VERIFY_ERROR(unsigned arg1) {
    return build_error(209027,
                       "Verification failed for device number %1!d!/EPGME_DEVICE_VERIFY_ERROR",
                       {num(arg1)});
}

MSG_BASE* make_IPGME_OPERATION_CANCELLED() {
    return build_information(209028, "Operation canceled/IPGME_OPERATION_CANCELLED");
}

MSG_BASE* make_EPGME_VINIX_OPEN_PROGRAMMER_FAILURE() {
    return build_error(
        209029, "Can't invoke Programmer to configure device/EPGME_VINIX_OPEN_PROGRAMMER_FAILURE");
}

MSG_BASE* make_EPGME_HARDWARE_UNAVAILABLE(const std::string& arg1) {
    return build_error(209030, "Can't access programming hardware %1!s!/EPGME_HARDWARE_UNAVAILABLE",
                       {arg1});
}

MSG_BASE* make_EPGME_CHAIN_LENGTH_MISMATCH(unsigned arg1, unsigned arg2) {
    return build_error(
        209031,
        "Device chain in Chain Description File does not match physical device chain -- expected "
        "%1!d! device(s) but found %2!d! device(s)./EPGME_CHAIN_LENGTH_MISMATCH",
        {num(arg1), num(arg2)});
}

MSG_BASE* make_EPGME_OUT_OF_MEMORY() {
    return build_error(209032, "JTAG Server out of memory/EPGME_OUT_OF_MEMORY");
}

MSG_BASE* make_IPGME_SERVER_ERROR() {
    return build_information(209033, "JTAG Server not running/IPGME_SERVER_ERROR");
}

MSG_BASE* make_EPGME_NET_DOWN() {
    return build_error(209034, "Can't find JTAG Server/EPGME_NET_DOWN");
}

MSG_BASE* make_EPGME_CHAIN_IN_USE() {
    return build_error(209035, "Device chain in use/EPGME_CHAIN_IN_USE");
}

MSG_BASE* make_EPGME_UNKNOWN_HARDWARE() {
    return build_error(209036, "Unknown hardware detected/EPGME_UNKNOWN_HARDWARE");
}

MSG_BASE* make_EPGME_SERVER_HARDWARE_UNAVAILABLE() {
    return build_error(
        209037,
        "JTAG Server can't access selected programming hardware/EPGME_SERVER_HARDWARE_UNAVAILABLE");
}

MSG_BASE* make_IPGME_PERFORMING_EXAMINE() {
    return build_information(209038, "Examining devices/IPGME_PERFORMING_EXAMINE");
}

MSG_BASE* make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(unsigned arg1) {
    return build_information(209039, "Examining device %1!d!/IPGME_PERFORMING_EXAMINE_ON_DEVICE",
                             {num(arg1)});
}

MSG_BASE* make_EPGME_BAD_JTAG_CHAIN() {
    return build_error(209040, "Can't access JTAG chain/EPGME_BAD_JTAG_CHAIN");
}

MSG_BASE* make_EPGME_PORT_IN_USE() {
    return build_error(209041, "Selected port is busy/EPGME_PORT_IN_USE");
}

MSG_BASE* make_EPGME_HARDWARE_IS_DISABLED() {
    return build_error(
        11098, "Selected on-board programming hardware is disabled/EPGME_HARDWARE_IS_DISABLED");
}

MSG_BASE* make_EPGME_DEVICE_IN_USE(const std::string& arg1) {
    return build_error(209042, "Application %1!s! is using the target device/EPGME_DEVICE_IN_USE",
                       {arg1});
}

MSG_BASE* make_IPGME_PERFORMING_ERASE_ON_DEVICE(unsigned arg1) {
    return build_information(209043, "Erasing device %1!d!/IPGME_PERFORMING_ERASE_ON_DEVICE",
                             {num(arg1)});
}

MSG_BASE* make_IPGME_PERFORMING_ERASE(const std::string& arg1) {
    return build_information(209044, "Erasing %1!s! configuration device(s)/IPGME_PERFORMING_ERASE",
                             {arg1});
}

MSG_BASE* make_EPGME_BACKWARDS_CHECK_ERROR() {
    return build_error(209045,
                       "Orientation of device in socket is backwards/EPGME_BACKWARDS_CHECK_ERROR");
}

MSG_BASE* make_EPGME_WRONG_ADAPTER_ERROR(const std::string& arg1) {
    return build_error(209046,
                       "Current adapter cannot be used with device %1!s!/EPGME_WRONG_ADAPTER_ERROR",
                       {arg1});
}

MSG_BASE* make_EPGME_UNSUPPORTED_ADAPTER() {
    return build_error(209047, "Adapter not recognized/EPGME_UNSUPPORTED_ADAPTER");
}

MSG_BASE* make_EPGME_OPERATION_FAILED_FOR_DEVICE(const std::string& arg1, unsigned arg2) {
    return build_error(209048,
                       "%1!s! failure on device number %2!d!/EPGME_OPERATION_FAILED_FOR_DEVICE",
                       {arg1, num(arg2)});
}

MSG_BASE* make_EPGME_SOCKET_EMPTY() {
    return build_error(209050, "Socket must contain device/EPGME_SOCKET_EMPTY");
}

MSG_BASE* make_EPGME_MULTIPLE_DEVICES() {
    return build_error(209051, "Multiple devices in adapter/EPGME_MULTIPLE_DEVICES");
}

MSG_BASE* make_EPGME_NOT_RESPONDING() {
    return build_error(209052, "Device not responding/EPGME_NOT_RESPONDING");
}

MSG_BASE* make_EPGME_UNEXPECTED_ERROR(unsigned arg1) {
    return build_error(209053,
                       "Unexpected error in JTAG server -- error code %1!d!/EPGME_UNEXPECTED_ERROR",
                       {num(arg1)});
}

MSG_BASE* make_EPGME_UNSUPPORTED_COMPATIBILTY_MODE(const std::string& arg1,
                                                   const std::string& arg2) {
    return build_error(209054,
                       "Can't program %2!s! device with %1!s! Programmer Object File in current "
                       "version of the Velmora software/EPGME_UNSUPPORTED_COMPATIBILTY_MODE",
                       {arg1, arg2});
}

MSG_BASE* make_EPGME_MULTIPLE_CHAINS() {
    return build_error(209055, "Multiple files specified in Programmer/EPGME_MULTIPLE_CHAINS");
}

MSG_BASE* make_EPGME_PASSIVESERIAL_FAILED_INDEX(unsigned arg1) {
    return build_error(209056,
                       "Device number %1!d! failed to configure in passive serial "
                       "chain/EPGME_PASSIVESERIAL_FAILED_INDEX",
                       {num(arg1)});
}

MSG_BASE* make_EPGME_MUTLIPLE_EXAMINE() {
    return build_error(
        209057,
        "Can't examine more than one device in Chain Description File/EPGME_MUTLIPLE_EXAMINE");
}

MSG_BASE* make_EPGME_FAILED_CONTINUITY() {
    return build_error(209058, "Device has pin continuity failure/EPGME_FAILED_CONTINUITY");
}

MSG_BASE* make_IPGME_PROG_START_TIME(const std::string& arg1) {
    return build_information(209060, "Started Programmer operation at %1!s!/IPGME_PROG_START_TIME",
                             {arg1});
}

MSG_BASE* make_IPGME_PROG_END_TIME(const std::string& arg1) {
    return build_information(209061, "Ended Programmer operation at %1!s!/IPGME_PROG_END_TIME",
                             {arg1});
}

MSG_BASE* make_EPGME_SFL_NOT_FOUND(unsigned arg1) {
    return build_error(209062, "Flash Loader IP not loaded on device %1!d!/EPGME_SFL_NOT_FOUND",
                       {num(arg1)});
}

MSG_BASE* make_EPGME_FLASH_ACCESS_TIME_OUT() {
    return build_error(209064,
                       "Failed to get access to the flash interface/EPGME_FLASH_ACCESS_TIME_OUT");
}

MSG_BASE* make_EPGME_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE(const std::string& arg1, unsigned arg2,
                                                       unsigned arg3) {
    return build_error(
        209065,
        "The %1!s! device at position %2!d! with instruction register length = %3!d! in the JTAG "
        "chain couldn't be automatically defined/EPGME_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE",
        {arg1, num(arg2), num(arg3)});
}

MSG_BASE* make_EPGME_UNKNOWN_JTAG_IR_LENGTH(const std::string& arg1, unsigned arg2) {
    return build_error(209066,
                       "The instruction register length for the %1!s! device at position %2!d! in "
                       "the JTAG chain is unknown/EPGME_UNKNOWN_JTAG_IR_LENGTH",
                       {arg1, num(arg2)});
}

MSG_BASE* make_EPGME_CFI_IP_SIZE_MISMATCH(unsigned arg1, unsigned arg2) {
    return build_error(209067,
                       "The attached CFI Flash device, CFI_%1!d!Mb, is larger than the size "
                       "selected in the PFL sobedel, CFI_%2!d!Mb/EPGME_CFI_IP_SIZE_MISMATCH",
                       {num(arg1), num(arg2)});
}

MSG_BASE* make_EPGME_CFI_POF_SIZE_MISMATCH(unsigned arg1, unsigned arg2) {
    return build_error(209068,
                       "The attached Programmer Object File, CFI_%1!d!Mb, is larger than the CFI "
                       "Flash device, CFI_%2!d!Mb/EPGME_CFI_POF_SIZE_MISMATCH",
                       {num(arg1), num(arg2)});
}

MSG_BASE* make_EPGME_IP_POF_SIZE_MISMATCH(unsigned arg1, unsigned arg2) {
    return build_error(209069,
                       "The attached Programmer Object File, CFI_%1!d!Mb, is larger than the size "
                       "selected in the PFL Sobedel, CFI_%2!d!Mb/EPGME_IP_POF_SIZE_MISMATCH",
                       {num(arg1), num(arg2)});
}

MSG_BASE* make_WPGME_WARN_CFI_IP_SIZE_MISMATCH(unsigned arg1, unsigned arg2, unsigned arg3) {
    return build_warning(
        209070,
        "The attached CFI Flash device, CFI_%1!d!Mb, is larger than the size selected in the PFL "
        "Sobedel, CFI_%2!d!Mb -- %3!d! higher-order address lines are assumed to be driven low "
        "during PFL sobedel operation/WPGME_WARN_CFI_IP_SIZE_MISMATCH",
        {num(arg1), num(arg2), num(arg3)});
}

MSG_BASE* make_IPGME_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE(const std::string& arg1,
                                                             unsigned arg2) {
    return build_information(
        209071,
        "Programming the %1!s! device at position %2!d! for exclusive-secure bitstream "
        "configuration/IPGME_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE",
        {arg1, num(arg2)});
}

MSG_BASE* make_EPGME_SFL_VERSION_INCONSISTENCE() {
    return build_error(209072,
                       "SFL IP version loaded in the device chain is not "
                       "consistent./EPGME_SFL_VERSION_INCONSISTENCE");
}

MSG_BASE* make_EPGME_PGME_SRAM_DEVICE_TOO_LARGE(const std::string& arg1, unsigned arg2) {
    return build_error(
        209073,
        "The firmware of the connected EthernetTefex download cable does not support configuration "
        "of the %1!s! device at position %2!d!.  Upgrade the EthernetTefex firmware to the latest "
        "available version to configure this device./EPGME_PGME_SRAM_DEVICE_TOO_LARGE",
        {arg1, num(arg2)});
}

MSG_BASE* make_WPGME_PGME_SPI_SPECIAL_SUPPORT(unsigned arg1, unsigned arg2, unsigned arg3) {
    return build_warning(
        209074,
        "The attached JTAG Indirect Configuration File (.jic) or Programming Object File (.pof), "
        "%1!d!Mb, is larger than the Serial Flash device, %2!d!Mb at device %3!d! -- Only the "
        "first %2!d!Mb JTAG Indirect Configuration File or Programming Object File data will be "
        "programmed to the device/WPGME_PGME_SPI_SPECIAL_SUPPORT",
        {num(arg1), num(arg2), num(arg3)});
}

MSG_BASE* make_EPGME_SFL_GRANTED_FAILED(unsigned arg1) {
    return build_error(209075,
                       "Serial Flash Loader Active Serial Memory Interface on device %1!d! is not "
                       "granted ./EPGME_SFL_GRANTED_FAILED",
                       {num(arg1)});
}

MSG_BASE* make_EPGME_SECTOR_PROTECT_ERROR() {
    return build_error(209077,
                       "Can't erase or program protected sectors in the VDNS/VDNQ "
                       "device/EPGME_SECTOR_PROTECT_ERROR");
}

MSG_BASE* make_WPGME_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE(unsigned arg1, unsigned arg2,
                                                                  unsigned arg3) {
    return build_warning(
        209078,
        "The Programmer Object File assigned to device %3!d! (CFI_%2!d!Mb) is for a smaller "
        "capacity device (CFI_%1!d!Mb)./WPGME_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE",
        {num(arg1), num(arg2), num(arg3)});
}

MSG_BASE* make_EPGME_QPFL_POF_SIZE_MISMATCH(unsigned arg1, unsigned arg2) {
    return build_error(209079,
                       "Programmer Object File (%1!d!Mb) is larger than the Quad SPI Flash device "
                       "QSPI_%2!d!Mb/EPGME_QPFL_POF_SIZE_MISMATCH",
                       {num(arg1), num(arg2)});
}

MSG_BASE* make_EPGME_INCOMPATIBLE_SFL_IP(unsigned arg1, unsigned arg2) {
    return build_error(209080,
                       "Can't perform operation on VDNS%1!d! with current SFL IP version for "
                       "device %2!d!/EPGME_INCOMPATIBLE_SFL_IP",
                       {num(arg1), num(arg2)});
}

MSG_BASE* make_EPGME_TIKIS_SOKUS_ERROR(unsigned arg1) {
    return build_error(
        11504,
        "Device %1!d! is detected as VDN device instead of Nabisu/Pevuli./EPGME_TIKIS_SOKUS_ERROR",
        {num(arg1)});
}

MSG_BASE* make_EPGME_DEVICE_SLD_ERROR(unsigned arg1) {
    return build_error(11708, "Can't recognize SLD node for device %1!d!/EPGME_DEVICE_SLD_ERROR",
                       {num(arg1)});
}

MSG_BASE* make_EPGME_PR_ACCESS_TIMEOUT() {
    return build_error(12872,
                       "Partial Reconfiguration status: Can't access the Partial Reconfiguration "
                       "sobedel in JTAG debug mode/EPGME_PR_ACCESS_TIMEOUT");
}

MSG_BASE* make_IPGME_PR_MESSAGE(const std::string& arg1) {
    return build_information(12895, "Partial Reconfiguration status: %1!s!/IPGME_PR_MESSAGE",
                             {arg1});
}

MSG_BASE* make_EPGME_PR_ERROR_MESSAGE(const std::string& arg1) {
    return build_error(12897, "Partial Reconfiguration status: %1!s!/EPGME_PR_ERROR_MESSAGE",
                       {arg1});
}

MSG_BASE* make_EPGME_PR_IP_NOT_IN_CHAIN() {
    return build_error(12896,
                       "Partial Reconfiguration status: Can't recognize Partial Reconfiguration "
                       "sobedel in the device chain/EPGME_PR_IP_NOT_IN_CHAIN");
}

MSG_BASE* make_IPGME_PARTIAL_RECONFIG_STARTED(unsigned arg1) {
    return build_information(
        12898,
        "Performing Partial Reconfiguration at device index %1!d!/IPGME_PARTIAL_RECONFIG_STARTED",
        {num(arg1)});
}

MSG_BASE* make_WPGME_ENFORCE_FULLCHIP_OPERATION(unsigned arg1) {
    return build_warning(16139,
                         "Perform full chip erase and program at device index "
                         "%1!d!/WPGME_ENFORCE_FULLCHIP_OPERATION",
                         {num(arg1)});
}

MSG_BASE* make_EPGME_INCONSISTENT_MULTI_SPI_FLASH(unsigned arg1) {
    return build_error(
        16280,
        "Multiple serial flash devices at index %1!d! do not match. The Programmer supports only "
        "identical multiple serial flash devices. Change your flash devices so that flash devices "
        "are exactly the same with the same part number./EPGME_INCONSISTENT_MULTI_SPI_FLASH",
        {num(arg1)});
}

MSG_BASE* make_EPGME_MISMATCH_SFL_FLASH_SETUP(unsigned arg1, unsigned arg2, unsigned arg3,
                                              unsigned arg4, unsigned arg5) {
    return build_error(16281,
                       "Device at index %1!d! only supports 256 Mb and larger serial flash "
                       "devices. Expected serial flash of %2!d! %3!d! Mb, but found serial flash "
                       "devices of %4!d! %5!d! Mb. Ensure that the flash setup for the programming "
                       "file and the hardware is identical./EPGME_MISMATCH_SFL_FLASH_SETUP",
                       {num(arg1), num(arg2), num(arg3), num(arg4), num(arg5)});
}

MSG_BASE* make_EPGME_DOES_NOT_SUPPORT_MULTI_FLASH(unsigned arg1) {
    return build_error(
        16284,
        "Device at index %1!d! does not support multiple flash devices. Make sure your programming "
        "file is generated for a single flash device./EPGME_DOES_NOT_SUPPORT_MULTI_FLASH",
        {num(arg1)});
}

MSG_BASE* make_WPGME_USERMODE_BACKGROUND_PROG() {
    return build_warning(16328,
                         "The real-time ISP option for Lokuda is selected. Ensure all Lokuda "
                         "devices being programmed are in user mode when requesting this "
                         "programming option/WPGME_USERMODE_BACKGROUND_PROG");
}

MSG_BASE* make_EPGME_CANT_RECOGNIZE_FLASH_DEVICE(unsigned arg1) {
    return build_error(
        18591,
        "Can't recognize the Flash device that attached to device %1!d!. The Flash device is not "
        "supported by Velmora software./EPGME_CANT_RECOGNIZE_FLASH_DEVICE",
        {num(arg1)});
}

MSG_BASE* make_WPGME_SKIP_SECURED_FUSE_PROGRAM(unsigned arg1) {
    return build_warning(
        18839,
        "The Tamper Protection Mode fuse has been programmed. Skipping programming of this fuse "
        "for device %1!d!./WPGME_SKIP_SECURED_FUSE_PROGRAM",
        {num(arg1)});
}

MSG_BASE* make_OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN() {
    return build_prompt(209076,
                        "Operation on ASP configuration devices fails because the JTAG chain "
                        "contains unknown device./OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN");
}
