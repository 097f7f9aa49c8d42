#include "nilagan/japi.h"

#include <vector>

namespace {

thread_local ZEP_ERROR g_last_error = ZEP_OK;

bool failed(ZEP_ERROR code) {
    g_last_error = code;
    return false;
}

// Lets the server scan the chain again so that the position names the device that is there now.
ZEP_ERROR refresh_chain(ZEP_CHAIN* chain) {
    if (const ZEP_ERROR code = zep_lock_chain(chain, JAPI_LOCK_TIMEOUT_MS); code != ZEP_OK) {
        return code;
    }
    unsigned count = 0;
    ZEP_ERROR code = zep_read_device_chain(chain, &count, nullptr, true);
    if (code == ZEP_ERR_NEED_RECORDS) {
        std::vector<ZEP_DEVICE> records(count);
        code = zep_read_device_chain(chain, &count, records.data(), true);
    }
    const ZEP_ERROR unlock = zep_unlock_chain(chain);
    return code != ZEP_OK ? code : unlock;
}

}  // namespace

bool JAPI::open_zep_device(ZEP_CHAIN* chain, unsigned position, ZEP_OPEN** handle,
                           const ZEP_CLAIM* claims, unsigned n_claims, const char* application,
                           bool read_chain, bool lock) {
    g_last_error = ZEP_OK;
    if (handle == nullptr || (n_claims != 0 && claims == nullptr)) {
        return failed(ZEP_ERR_BAD_ARGUMENT);
    }
    *handle = nullptr;
    if (read_chain) {
        if (const ZEP_ERROR code = refresh_chain(chain); code != ZEP_OK) {
            return failed(code);
        }
    }
    ZEP_OPEN* open = nullptr;
    if (const ZEP_ERROR code =
            zep_open_device(chain, position, &open, claims, n_claims, application);
        code != ZEP_OK) {
        return failed(code);
    }
    if (lock) {
        if (const ZEP_ERROR code = zep_lock(open, JAPI_LOCK_TIMEOUT_MS, 1); code != ZEP_OK) {
            zep_close_device(open);
            return failed(code);
        }
    }
    *handle = open;
    return true;
}

ZEP_ERROR JAPI::last_error() {
    return g_last_error;
}
