#include "nilagan/japi.h"

#include <vector>

#include "japi_internal.h"

namespace {

thread_local ZEP_ERROR g_last_error = ZEP_OK;

bool failed(ZEP_ERROR code) {
    g_last_error = code;
    return false;
}

}  // namespace

// Lets the server scan the chain again so that the position names the device that is there now.
ZEP_ERROR japi_refresh_chain(ZEP_CHAIN* chain) {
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

bool JAPI::open_zep_device(ZEP_CHAIN* chain, unsigned position, ZEP_OPEN** handle,
                           const ZEP_CLAIM* claims, unsigned n_claims, const char* application,
                           bool read_chain, bool lock) {
    g_last_error = ZEP_OK;
    if (handle == nullptr || (n_claims != 0 && claims == nullptr)) {
        return failed(ZEP_ERR_BAD_ARGUMENT);
    }
    *handle = nullptr;
    if (read_chain) {
        if (const ZEP_ERROR code = japi_refresh_chain(chain); code != ZEP_OK) {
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

SLD_ERROR JAPI::open_sld_node(ZEP_CHAIN* chain, int& hub, int& node, std::uint32_t position,
                              std::uint32_t chain_length, std::uint8_t node_id, bool lock,
                              bool refresh, std::uint32_t* version, std::uint32_t* index) {
    hub = 0;
    node = 0;
    const char* name = nullptr;
    SLD_ERROR e = sld_get_hardware_name_of_chain(chain, &name);
    if (e == SLD_OK && refresh) {
        e = sld_refresh_device(name);
    }
    std::uint32_t count = 0;
    const SLD_DEVICE_ID* ids = nullptr;
    if (e == SLD_OK) {
        e = sld_get_device(name, &count, &ids);
    }
    if (e == SLD_OK && count != chain_length && !refresh) {
        e = sld_refresh_device(name);
        if (e == SLD_OK) {
            e = sld_get_device(name, &count, &ids);
        }
    }
    if (e == SLD_OK && (count != chain_length || position >= count)) {
        e = SLD_ERR_UNKNOWN_DEVICE;
    }
    std::uint32_t h = 0;
    if (e == SLD_OK) {
        e = sld_hub_open(name, ids[position], &h);
    }
    std::uint8_t n_nodes = 0;
    if (e == SLD_OK) {
        e = sld_hub_get_number_of_nodes(h, &n_nodes);
    }
    SLD_NODE_INFO info{};
    unsigned k = 0;
    bool found = false;
    for (; e == SLD_OK && k < n_nodes; ++k) {
        e = sld_hub_get_node_info(h, static_cast<std::uint8_t>(k), &info);
        if (e == SLD_OK && info.manufacturer == 0x6E && info.node_id == node_id) {
            found = true;
            break;
        }
    }
    if (e == SLD_OK && !found) {
        e = SLD_ERR_NO_NODE;
    }
    std::uint32_t n = 0;
    if (e == SLD_OK) {
        e = sld_node_open(h, static_cast<std::uint8_t>(k), &n);
    }
    if (e == SLD_OK && lock) {
        e = sld_node_lock_manual(n, JAPI_LOCK_TIMEOUT_MS);
    }
    if (e != SLD_OK) {
        // Give back what was opened; a close that fails once is tried again.
        if (n != 0 && sld_node_close(n) != SLD_OK) {
            sld_node_close(n);
        }
        if (h != 0 && sld_hub_close(h) != SLD_OK) {
            sld_hub_close(h);
        }
        return e;
    }
    hub = static_cast<int>(h);
    node = static_cast<int>(n);
    if (version) {
        *version = info.version;
    }
    if (index) {
        *index = k;
    }
    return SLD_OK;
}
