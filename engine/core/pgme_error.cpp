#include "pgme_error.h"

#include <cstdarg>
#include <string>

#include "pgme_messages.h"

void report_zep_error(ZEP_ERROR code) {
    switch (code) {
        case 0:
        case 80:
            // 80 is a silent failure: the caller fails without a message.
            return;
        case 2:
            pgme_post(make_EPGME_NOT_RESPONDING());
            return;
        case 32:
            pgme_post(make_EPGME_UNKNOWN_HARDWARE());
            return;
        case 36:
        case 88:
            pgme_post(make_EPGME_CHAIN_IN_USE());
            return;
        case 43:
        case 50: {
            // The server names the application holding the device.
            const char* txt = zep_get_error_info();
            if (txt == nullptr) {
                PGME_INTERNAL_ERROR("txt != NULL");
            }
            pgme_post(make_EPGME_DEVICE_IN_USE(txt));
            return;
        }
        case 81:
            pgme_post(make_EPGME_NET_DOWN());
            return;
        case 82:
            pgme_post(make_IPGME_SERVER_ERROR());
            return;
        case 83:
            pgme_post(make_EPGME_OUT_OF_MEMORY());
            return;
        case 85:
            pgme_post(make_EPGME_PORT_IN_USE());
            return;
        case 86:
            pgme_post(make_EPGME_SERVER_HARDWARE_UNAVAILABLE());
            return;
        case 87:
            pgme_post(make_EPGME_BAD_JTAG_CHAIN());
            return;
        case 90:
            pgme_post(make_EPGME_HARDWARE_IS_DISABLED());
            return;
        default:
            pgme_post(make_EPGME_UNEXPECTED_ERROR(code));
            return;
    }
}

void report_sld_error(SLD_ERROR code) {
    switch (code) {
        case 0:
            return;
        case 1:
            pgme_post(make_EPGME_UNKNOWN_HARDWARE());
            return;
        case 11:
            pgme_post(make_EPGME_CHAIN_IN_USE());
            return;
        default:
            pgme_post(make_EPGME_UNEXPECTED_ERROR(code));
            return;
    }
}

void pgme_debug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    msg_local_vdebug("PGME", 2, format, args);
    va_end(args);
}
