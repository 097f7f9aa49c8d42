// Pirule over Vesk and the bench. The hub's protocol is the one of sim/models/debug_hub.h:
// USER1 scans the virtual IR [instruction, ir_len][address, addr_bits], USER0 the selected
// DR; address 0 selects the hub-info ROM, read as 4-bit nibbles.
//
// Node scans are queued as a hub library over a JTAG server queues them: the bits go out when
// called, the captured bits come back at the node's flush, which costs the one round trip.
// Until then a caller's read buffer holds the complement of what was captured, so that a read
// before the flush can never pass for data. The library keeps what it loaded into each device
// (USER0 or USER1, the virtual-IR selection) and loads it again only when the chain may have
// moved since: any clock or disturbance of the chain that was not its own.
#include "pirule/sld.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/bench.h"
#include "sim/models/debug_hub.h"
#include "vesk/zep.h"

namespace {

// Same client as the engine's own handles, so that the engine's device locks and the node
// locks of one run do not shut each other out.
constexpr const char* kApplication = "Velmora Programmer";
constexpr std::uint32_t kRomEnumerationBits = 64;  // zeros that clear any virtual IR

struct CableState {
    unsigned persistent_id = 0;
    std::vector<std::string> ids;
    std::vector<SLD_DEVICE_ID> pointers;
};

struct Hub {
    unsigned persistent_id = 0;
    unsigned position = 0;
    ZEP_OPEN* open = nullptr;
    std::uint32_t user0 = 0;
    std::uint32_t user1 = 0;
    unsigned ir_len = 0;
    unsigned addr_bits = 0;
    std::vector<SLD_NODE_INFO> nodes;
    unsigned open_nodes = 0;
};

// A capture waiting for the flush: where it goes, what it is, and the complement the
// caller's buffer holds meanwhile.
struct Pending {
    std::uint32_t* destination = nullptr;
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> placeholder;
};

struct Node {
    std::uint32_t hub = 0;
    unsigned index = 0;
    ZEP_OPEN* open = nullptr;
    bool locked = false;
    std::uint32_t instruction = 0;
    std::weak_ptr<sim::Bench> bench;  // where the node is counted for the audit
    std::vector<Pending> pending;
};

// A node as the hardware knows it: cable, position, node index.
using NodeKey = std::tuple<unsigned, unsigned, unsigned>;
// A device's hub as the hardware knows it: cable, position.
using DeviceKey = std::pair<unsigned, unsigned>;

// What this library left in a device. It holds while the chain's activity is the one the
// library left behind on the same bench.
struct DeviceView {
    std::weak_ptr<sim::Bench> bench;
    std::uint64_t activity = 0;
    std::optional<std::uint32_t> ir;   // USER0 or USER1
    std::optional<unsigned> selected;  // virtual-IR address last loaded
};

struct State {
    std::recursive_mutex mutex;
    std::map<std::string, CableState> cables;  // by hardware name
    std::map<std::uint32_t, Hub> hubs;
    std::map<std::uint32_t, Node> nodes;
    std::map<NodeKey, std::uint32_t> node_locks;  // node handle holding the lock
    std::map<DeviceKey, DeviceView> views;
    std::uint32_t last_handle = 0;
};

State& state() {
    static State s;
    return s;
}

SLD_ERROR from_zep(ZEP_ERROR e) {
    switch (e) {
        case ZEP_OK:
            return SLD_OK;
        case ZEP_ERR_UNKNOWN_HARDWARE:
            return SLD_ERR_UNKNOWN_HARDWARE;
        case ZEP_ERR_CHAIN_IN_USE:
        case ZEP_ERR_DEVICE_IN_USE:
            return SLD_ERR_IN_USE;
        default:
            return SLD_ERR_SERVER_BASE + e;
    }
}

SLD_ERROR find_chain(unsigned persistent_id, ZEP_CHAIN** chain) {
    ZEP_HARDWARE hw{};
    if (ZEP_ERROR e = zep_find_hardware(persistent_id, &hw, 0)) {
        return from_zep(e);
    }
    *chain = hw.chain;
    return SLD_OK;
}

CableState* cable_by_name(const char* name) {
    if (!name) {
        return nullptr;
    }
    auto it = state().cables.find(name);
    return it == state().cables.end() ? nullptr : &it->second;
}

// Reads the chain (scanning it when asked or not yet scanned) into the cable's id list.
SLD_ERROR read_devices(CableState& c, bool rescan) {
    ZEP_CHAIN* chain = nullptr;
    if (SLD_ERROR e = find_chain(c.persistent_id, &chain)) {
        return e;
    }
    if (rescan) {
        if (ZEP_ERROR e = zep_scan_device_chain(chain)) {
            return from_zep(e);
        }
    }
    unsigned count = 0;
    ZEP_ERROR e = zep_read_device_chain(chain, &count, nullptr, false);
    if (e == ZEP_ERR_OPEN_FAILED) {
        e = zep_read_device_chain(chain, &count, nullptr, true);
    }
    std::vector<ZEP_DEVICE> records(count);
    if (e == ZEP_ERR_NEED_RECORDS) {
        e = zep_read_device_chain(chain, &count, records.data(), false);
    }
    if (e != ZEP_OK) {
        return from_zep(e);
    }
    records.resize(count);
    c.ids.clear();
    c.pointers.clear();
    for (unsigned i = 0; i < count; ++i) {
        c.ids.push_back(std::to_string(i) + ":" + (records[i].name ? records[i].name : ""));
    }
    for (const auto& id : c.ids) {
        c.pointers.push_back(id.c_str());
    }
    // A rescan resets every TAP: the hubs are back in enumeration.
    for (auto& [key, view] : state().views) {
        if (key.first == c.persistent_id) {
            view = DeviceView{};
        }
    }
    return SLD_OK;
}

// The library's own server handles: a close that fails is tried once more, so that a passing
// server error does not leave the device open behind the caller.
ZEP_ERROR close_handle(ZEP_OPEN* open) {
    ZEP_ERROR e = zep_close_device(open);
    if (e != ZEP_OK) {
        e = zep_close_device(open);
    }
    return e;
}

// The chain's activity count, or nullopt when the cable is gone.
std::optional<std::uint64_t> chain_activity(const std::shared_ptr<sim::Bench>& bench,
                                            unsigned persistent_id) {
    std::lock_guard<std::recursive_mutex> g(bench->mutex());
    sim::Cable* c = bench->find_cable(persistent_id);
    if (!c) {
        return std::nullopt;
    }
    return c->chain().activity();
}

// The device's view, forgotten when anything but this library touched the chain since.
DeviceView& view_of(const Hub& h) {
    DeviceView& v = state().views[{h.persistent_id, h.position}];
    std::shared_ptr<sim::Bench> bench;
    try {
        bench = sim::current_bench();
    } catch (const std::exception&) {
        v = DeviceView{};
        return v;
    }
    const auto now = chain_activity(bench, h.persistent_id);
    if (v.bench.lock() != bench || !now || *now != v.activity) {
        v = DeviceView{};
    }
    return v;
}

// Records the chain as this library leaves it.
void leave(const Hub& h, DeviceView& v) {
    std::shared_ptr<sim::Bench> bench;
    try {
        bench = sim::current_bench();
    } catch (const std::exception&) {
        v = DeviceView{};
        return;
    }
    const auto now = chain_activity(bench, h.persistent_id);
    if (!now) {
        v = DeviceView{};
        return;
    }
    v.bench = bench;
    v.activity = *now;
}

// Loads USER0 or USER1 unless the device provably holds it.
ZEP_ERROR load_user_ir(ZEP_OPEN* open, DeviceView& v, std::uint32_t instruction) {
    if (v.ir == instruction) {
        return ZEP_OK;
    }
    v.ir.reset();
    const ZEP_ERROR e = zep_access_ir(open, instruction);
    if (e == ZEP_OK) {
        v.ir = instruction;
    }
    return e;
}

std::uint32_t new_handle() {
    std::uint32_t h = ++state().last_handle;
    if (h == 0) {
        h = ++state().last_handle;
    }
    return h;
}

// The user opcodes of the device, from the bench's own description of it.
bool user_opcodes(unsigned persistent_id, unsigned position, std::uint32_t& user0,
                  std::uint32_t& user1) {
    auto bench = sim::current_bench();
    std::lock_guard<std::recursive_mutex> g(bench->mutex());
    sim::Cable* c = bench->find_cable(persistent_id);
    if (!c || position >= c->chain().size()) {
        return false;
    }
    const sim::DeviceSpec& spec = c->device(position).spec();
    const auto u0 = spec.opcode(sim::DebugHub::kUser0);
    const auto u1 = spec.opcode(sim::DebugHub::kUser1);
    if (!u0 || !u1) {
        return false;
    }
    user0 = *u0;
    user1 = *u1;
    return true;
}

std::uint32_t read_nibble(ZEP_OPEN* open, ZEP_ERROR& e) {
    unsigned char b = 0;
    e = zep_access_dr(open, 4, 0, 0, 0, nullptr, 0, 4, &b);
    return b & 0xFu;
}

std::uint32_t read_rom_word(ZEP_OPEN* open, ZEP_ERROR& e) {
    std::uint32_t w = 0;
    for (unsigned i = 0; i < 8 && e == ZEP_OK; ++i) {
        w |= read_nibble(open, e) << (4 * i);
    }
    return w;
}

// Reads the hub-info ROM; the handle is locked. Loads everything afresh: what the device
// holds is not known before a hub is opened.
SLD_ERROR read_rom(Hub& h) {
    const unsigned char zeros[kRomEnumerationBits / 8] = {};
    DeviceView& view = state().views[{h.persistent_id, h.position}];
    view = DeviceView{};
    ZEP_ERROR e = zep_access_ir(h.open, h.user1);
    if (!e) {
        e = zep_access_dr(h.open, kRomEnumerationBits, 0, 0, kRomEnumerationBits, zeros, 0, 0,
                          nullptr);
    }
    if (!e) {
        e = zep_access_ir(h.open, h.user0);
    }
    const std::uint32_t hub_word = e ? 0 : read_rom_word(h.open, e);
    if (e) {
        return from_zep(e);
    }
    view.ir = h.user0;
    view.selected = 0;  // enumeration
    if (((hub_word >> 8) & 0x7FF) != sim::kHubManufacturer || (hub_word & 0xFF) == 0) {
        return SLD_ERR_NO_HUB;
    }
    h.ir_len = hub_word & 0xFF;
    const unsigned count = (hub_word >> 19) & 0xFF;
    unsigned bits = 1;
    while ((1u << bits) <= count) {
        ++bits;
    }
    h.addr_bits = bits;
    if (h.ir_len + h.addr_bits > 32) {
        return SLD_ERR_NO_HUB;
    }
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t w = read_rom_word(h.open, e);
        if (e) {
            return from_zep(e);
        }
        SLD_NODE_INFO info{};
        info.instance = static_cast<std::uint8_t>(w & 0xFF);
        info.manufacturer = static_cast<std::uint16_t>((w >> 8) & 0x7FF);
        info.node_id = static_cast<std::uint8_t>((w >> 19) & 0xFF);
        info.version = static_cast<std::uint8_t>((w >> 27) & 0x1F);
        h.nodes.push_back(info);
    }
    leave(h, view);
    return SLD_OK;
}

Node* find_node(std::uint32_t node) {
    auto it = state().nodes.find(node);
    return it == state().nodes.end() ? nullptr : &it->second;
}

NodeKey key_of(const Node& n) {
    const Hub& h = state().hubs.at(n.hub);
    return {h.persistent_id, h.position, n.index};
}

// Runs `scan` with the node locked: the manual lock, else one taken for this scan only.
template <typename Scan>
SLD_ERROR with_lock(std::uint32_t handle, Node& n, Scan scan) {
    if (n.locked) {
        return scan();
    }
    auto holder = state().node_locks.find(key_of(n));
    if (holder != state().node_locks.end() && holder->second != handle) {
        return SLD_ERR_IN_USE;
    }
    if (ZEP_ERROR e = zep_lock(n.open, 0, 1)) {
        return from_zep(e);
    }
    const SLD_ERROR r = scan();
    const ZEP_ERROR u = zep_unlock(n.open);
    return r ? r : from_zep(u);
}

// Queues a capture of `bits` bits for the node's flush; the caller's buffer holds the
// complement until then.
void queue_capture(Node& n, std::uint32_t* destination, const unsigned char* in,
                   std::uint32_t bits) {
    // A later capture into the same buffer replaces the earlier one.
    std::erase_if(n.pending, [&](const Pending& p) { return p.destination == destination; });
    Pending p;
    p.destination = destination;
    p.words.assign((std::size_t{bits} + 31) / 32, 0);
    p.placeholder.assign(p.words.size(), 0);
    for (std::size_t i = 0; i < p.words.size(); ++i) {
        for (unsigned b = 0; b < 4; ++b) {
            p.words[i] |= std::uint32_t{in[4 * i + b]} << (8 * b);
        }
        const unsigned valid = i + 1 < p.words.size() || bits % 32 == 0 ? 32 : bits % 32;
        const std::uint32_t mask =
            valid == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << valid) - 1;
        p.words[i] &= mask;
        p.placeholder[i] = ~p.words[i] & mask;
    }
    std::memcpy(destination, p.placeholder.data(), 4 * p.placeholder.size());
    n.pending.push_back(std::move(p));
}

// Hands the node's captures to their buffers. A buffer that no longer holds its placeholder
// was given up (or reused) before the flush: writing into it would corrupt the caller.
void deliver(Node& n) {
    for (const Pending& p : n.pending) {
        if (std::memcmp(p.destination, p.placeholder.data(), 4 * p.placeholder.size()) != 0) {
            std::fprintf(stderr,
                         "sld_node_flush: a capture buffer changed before the flush (read it "
                         "only after sld_node_flush, keep it until then)\n");
            std::abort();
        }
        std::memcpy(p.destination, p.words.data(), 4 * p.words.size());
    }
    n.pending.clear();
}

// A failed node call ends the batch: its captures never come (their buffers keep the
// placeholder), and a later flush does not write into buffers the caller has given up.
SLD_ERROR end_of_batch_on_failure(std::uint32_t node, SLD_ERROR code) {
    if (code == SLD_OK) {
        return code;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    auto it = state().nodes.find(node);
    if (it != state().nodes.end()) {
        it->second.pending.clear();
    }
    return code;
}

// Loads the virtual IR for the node: its instruction and address; capture optional (queued).
SLD_ERROR load_virtual_ir(Node& n, DeviceView& view, std::uint32_t instruction,
                          std::uint32_t* capture) {
    Hub& h = state().hubs.at(n.hub);
    const unsigned bits = h.ir_len + h.addr_bits;
    const std::uint32_t address = n.index + 1;
    const std::uint32_t word = instruction | (address << h.ir_len);
    unsigned char out[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                            static_cast<unsigned char>(word >> 16),
                            static_cast<unsigned char>(word >> 24)};
    unsigned char in[4] = {};
    view.selected.reset();
    ZEP_ERROR e = load_user_ir(n.open, view, h.user1);
    if (!e) {
        e = zep_access_dr(n.open, bits, capture ? unsigned{ZEP_DR_QUEUED} : 0u, 0, bits, out, 0,
                          capture ? bits : 0, capture ? in : nullptr);
    }
    if (e) {
        view.ir.reset();
        return from_zep(e);
    }
    view.selected = address;
    n.instruction = instruction;
    if (capture) {
        queue_capture(n, capture, in, h.ir_len);
    }
    return SLD_OK;
}

// Runs `scan` on the node's device with its view checked before and recorded after.
template <typename Scan>
SLD_ERROR on_device(Node& n, Scan scan) {
    const Hub& h = state().hubs.at(n.hub);
    DeviceView& view = view_of(h);
    const SLD_ERROR r = scan(view);
    leave(h, view);
    return r;
}

// An injected hub fault for this call: the bench counts sld_ calls as it counts zep_ ones.
std::optional<SLD_ERROR> injected_fault(const char* function) {
    std::shared_ptr<sim::Bench> bench;
    try {
        bench = sim::current_bench();
    } catch (const std::exception&) {
        return std::nullopt;  // the server call that follows reports the missing bench
    }
    std::lock_guard<std::recursive_mutex> g(bench->mutex());
    return bench->fault_for(function);
}

}  // namespace

SLD_ERROR sld_get_hardware_name(std::uint32_t persistent_id, const char** name) {
    if (auto f = injected_fault("sld_get_hardware_name")) {
        return *f;
    }
    if (!name) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    ZEP_HARDWARE hw{};
    if (ZEP_ERROR e = zep_find_hardware(persistent_id, &hw, 0)) {
        return from_zep(e);
    }
    char text[256] = {};
    if (ZEP_ERROR e = zep_print_hardware_name(hw.chain, text, sizeof text)) {
        return from_zep(e);
    }
    auto [it, inserted] = state().cables.try_emplace(text);
    if (!inserted && it->second.persistent_id != persistent_id) {
        // Two cables print the same name: keep the names apart by id.
        const std::string unique = std::string(text) + " #" + std::to_string(persistent_id);
        std::tie(it, inserted) = state().cables.try_emplace(unique);
    }
    it->second.persistent_id = persistent_id;
    *name = it->first.c_str();
    return SLD_OK;
}

SLD_ERROR sld_get_hardware_name_of_chain(ZEP_CHAIN* chain, const char** name) {
    if (auto f = injected_fault("sld_get_hardware_name_of_chain")) {
        return *f;
    }
    if (!name || !chain) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    std::vector<unsigned> ids;
    {
        auto bench = sim::current_bench();
        std::lock_guard<std::recursive_mutex> bg(bench->mutex());
        for (std::size_t i = 0; i < bench->cable_count(); ++i) {
            ids.push_back(bench->cable(i).persistent_id());
        }
    }
    for (const unsigned id : ids) {
        ZEP_HARDWARE hw{};
        if (zep_find_hardware(id, &hw, 0) == ZEP_OK && hw.chain == chain) {
            return sld_get_hardware_name(id, name);
        }
    }
    return SLD_ERR_UNKNOWN_HARDWARE;
}

SLD_ERROR sld_refresh_device(const char* hardware_name) {
    if (auto f = injected_fault("sld_refresh_device")) {
        return *f;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    CableState* c = cable_by_name(hardware_name);
    if (!c) {
        return SLD_ERR_UNKNOWN_HARDWARE;
    }
    return read_devices(*c, true);
}

SLD_ERROR sld_get_device(const char* hardware_name, std::uint32_t* count,
                         const SLD_DEVICE_ID** devices) {
    if (auto f = injected_fault("sld_get_device")) {
        return *f;
    }
    if (!count || !devices) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    CableState* c = cable_by_name(hardware_name);
    if (!c) {
        return SLD_ERR_UNKNOWN_HARDWARE;
    }
    if (SLD_ERROR e = read_devices(*c, false)) {
        return e;
    }
    *count = static_cast<std::uint32_t>(c->pointers.size());
    *devices = c->pointers.data();
    return SLD_OK;
}

SLD_ERROR sld_hub_open(const char* hardware_name, SLD_DEVICE_ID device, std::uint32_t* hub) {
    if (auto f = injected_fault("sld_hub_open")) {
        return *f;
    }
    if (!hub || !device) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    *hub = 0;
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    CableState* c = cable_by_name(hardware_name);
    if (!c) {
        return SLD_ERR_UNKNOWN_HARDWARE;
    }
    if (c->ids.empty()) {
        if (SLD_ERROR e = read_devices(*c, false)) {
            return e;
        }
    }
    unsigned position = 0;
    while (position < c->ids.size() && c->ids[position] != device) {
        ++position;
    }
    if (position == c->ids.size()) {
        return SLD_ERR_UNKNOWN_DEVICE;
    }
    Hub h;
    h.persistent_id = c->persistent_id;
    h.position = position;
    if (!user_opcodes(h.persistent_id, position, h.user0, h.user1)) {
        return SLD_ERR_NO_HUB;
    }
    ZEP_CHAIN* chain = nullptr;
    if (SLD_ERROR e = find_chain(h.persistent_id, &chain)) {
        return e;
    }
    if (ZEP_ERROR e = zep_open_device(chain, position, &h.open, nullptr, 0, kApplication)) {
        return from_zep(e);
    }
    SLD_ERROR r = from_zep(zep_lock(h.open, 0, 1));
    if (!r) {
        r = read_rom(h);
        const ZEP_ERROR u = zep_unlock(h.open);
        if (!r) {
            r = from_zep(u);
        }
    }
    if (r) {
        close_handle(h.open);
        return r;
    }
    *hub = new_handle();
    state().hubs[*hub] = std::move(h);
    return SLD_OK;
}

SLD_ERROR sld_hub_close(std::uint32_t hub) {
    if (auto f = injected_fault("sld_hub_close")) {
        return *f;
    }
    if (hub == 0) {
        return SLD_OK;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    auto it = state().hubs.find(hub);
    if (it == state().hubs.end()) {
        return SLD_ERR_BAD_HANDLE;
    }
    if (it->second.open_nodes > 0) {
        return SLD_ERR_HUB_BUSY;
    }
    const ZEP_ERROR e = close_handle(it->second.open);
    if (e != ZEP_OK) {
        return from_zep(e);  // still open: the caller may close it again
    }
    state().hubs.erase(it);
    return SLD_OK;
}

SLD_ERROR sld_hub_get_number_of_nodes(std::uint32_t hub, std::uint8_t* count) {
    if (auto f = injected_fault("sld_hub_get_number_of_nodes")) {
        return *f;
    }
    if (!count) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    auto it = state().hubs.find(hub);
    if (it == state().hubs.end()) {
        return SLD_ERR_BAD_HANDLE;
    }
    *count = static_cast<std::uint8_t>(it->second.nodes.size());
    return SLD_OK;
}

SLD_ERROR sld_hub_get_node_info(std::uint32_t hub, std::uint8_t index, SLD_NODE_INFO* info) {
    if (auto f = injected_fault("sld_hub_get_node_info")) {
        return *f;
    }
    if (!info) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    auto it = state().hubs.find(hub);
    if (it == state().hubs.end()) {
        return SLD_ERR_BAD_HANDLE;
    }
    if (index >= it->second.nodes.size()) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    *info = it->second.nodes[index];
    return SLD_OK;
}

SLD_ERROR sld_node_open(std::uint32_t hub, std::uint8_t index, std::uint32_t* node) {
    if (auto f = injected_fault("sld_node_open")) {
        return *f;
    }
    if (!node) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    *node = 0;
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    auto it = state().hubs.find(hub);
    if (it == state().hubs.end()) {
        return SLD_ERR_BAD_HANDLE;
    }
    Hub& h = it->second;
    if (index >= h.nodes.size()) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    ZEP_CHAIN* chain = nullptr;
    if (SLD_ERROR e = find_chain(h.persistent_id, &chain)) {
        return e;
    }
    Node n;
    n.hub = hub;
    n.index = index;
    if (ZEP_ERROR e = zep_open_device(chain, h.position, &n.open, nullptr, 0, kApplication)) {
        return from_zep(e);
    }
    auto bench = sim::current_bench();
    {
        std::lock_guard<std::recursive_mutex> bg(bench->mutex());
        ++bench->open_nodes;
    }
    n.bench = bench;
    ++h.open_nodes;
    *node = new_handle();
    state().nodes[*node] = std::move(n);
    return SLD_OK;
}

SLD_ERROR sld_node_close(std::uint32_t node) {
    if (auto f = injected_fault("sld_node_close")) {
        return *f;
    }
    if (node == 0) {
        return SLD_OK;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    Node* n = find_node(node);
    if (!n) {
        return SLD_ERR_BAD_HANDLE;
    }
    if (n->locked) {
        state().node_locks.erase(key_of(*n));
    }
    // Closing the handle also gives back its device lock.
    const ZEP_ERROR e = close_handle(n->open);
    if (auto bench = n->bench.lock()) {
        std::lock_guard<std::recursive_mutex> bg(bench->mutex());
        if (bench->open_nodes > 0) {
            --bench->open_nodes;
        }
    }
    --state().hubs.at(n->hub).open_nodes;
    state().nodes.erase(node);
    return from_zep(e);
}

SLD_ERROR sld_node_lock_manual(std::uint32_t node, unsigned timeout_ms) {
    if (auto f = injected_fault("sld_node_lock_manual")) {
        return *f;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    Node* n = find_node(node);
    if (!n) {
        return SLD_ERR_BAD_HANDLE;
    }
    if (n->locked) {
        return SLD_ERR_ALREADY_LOCKED;
    }
    const NodeKey key = key_of(*n);
    if (state().node_locks.count(key)) {
        return SLD_ERR_IN_USE;
    }
    if (ZEP_ERROR e = zep_lock(n->open, timeout_ms, 1)) {
        return from_zep(e);
    }
    n->locked = true;
    state().node_locks[key] = node;
    return SLD_OK;
}

SLD_ERROR sld_node_unlock(std::uint32_t node) {
    if (auto f = injected_fault("sld_node_unlock")) {
        return *f;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    Node* n = find_node(node);
    if (!n) {
        return SLD_ERR_BAD_HANDLE;
    }
    if (!n->locked) {
        return SLD_ERR_NOT_LOCKED;
    }
    n->locked = false;
    n->pending.clear();  // captures never flushed are never delivered
    state().node_locks.erase(key_of(*n));
    return from_zep(zep_unlock(n->open));
}

SLD_ERROR sld_node_access_ir(std::uint32_t node, std::uint32_t instruction, std::uint32_t* capture,
                             unsigned flags) {
    if (auto f = injected_fault("sld_node_access_ir")) {
        return end_of_batch_on_failure(node, *f);
    }
    (void)flags;
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    Node* n = find_node(node);
    if (!n) {
        return SLD_ERR_BAD_HANDLE;
    }
    const unsigned ir_len = state().hubs.at(n->hub).ir_len;
    if (ir_len < 32 && (instruction >> ir_len) != 0) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    return end_of_batch_on_failure(node, with_lock(node, *n, [&] {
                                       return on_device(*n, [&](DeviceView& view) {
                                           return load_virtual_ir(*n, view, instruction, capture);
                                       });
                                   }));
}

SLD_ERROR sld_node_access_dr(std::uint32_t node, std::uint32_t bits, const std::uint32_t* write,
                             std::uint32_t* read, unsigned flags) {
    if (auto f = injected_fault("sld_node_access_dr")) {
        return end_of_batch_on_failure(node, *f);
    }
    (void)flags;
    if (bits == 0) {
        return SLD_ERR_BAD_ARGUMENT;
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    Node* n = find_node(node);
    if (!n) {
        return SLD_ERR_BAD_HANDLE;
    }
    const std::size_t words = (std::size_t{bits} + 31) / 32;
    std::vector<unsigned char> out(words * 4), in(words * 4);
    if (write) {
        for (std::size_t i = 0; i < words; ++i) {
            for (unsigned b = 0; b < 4; ++b) {
                out[4 * i + b] = static_cast<unsigned char>(write[i] >> (8 * b));
            }
        }
    }
    const SLD_ERROR r = with_lock(node, *n, [&]() -> SLD_ERROR {
        return on_device(*n, [&](DeviceView& view) -> SLD_ERROR {
            const Hub& h = state().hubs.at(n->hub);
            // The hub keeps one selection for all its nodes: select this one again when
            // another node (or the ROM) was addressed since.
            if (view.selected != n->index + 1) {
                if (SLD_ERROR e = load_virtual_ir(*n, view, n->instruction, nullptr)) {
                    return e;
                }
            }
            ZEP_ERROR e = load_user_ir(n->open, view, h.user0);
            if (!e) {
                e = zep_access_dr(n->open, bits, read ? unsigned{ZEP_DR_QUEUED} : 0u, 0,
                                  write ? bits : 0, write ? out.data() : nullptr, 0,
                                  read ? bits : 0, read ? in.data() : nullptr);
            }
            if (e) {
                view.ir.reset();
                view.selected.reset();
                return from_zep(e);
            }
            if (read) {
                queue_capture(*n, read, in.data(), bits);
            }
            return SLD_OK;
        });
    });
    return end_of_batch_on_failure(node, r);
}

SLD_ERROR sld_node_rti(std::uint32_t node, unsigned clocks) {
    if (auto f = injected_fault("sld_node_rti")) {
        return end_of_batch_on_failure(node, *f);
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    Node* n = find_node(node);
    if (!n) {
        return SLD_ERR_BAD_HANDLE;
    }
    const SLD_ERROR r = with_lock(node, *n, [&] {
        // Idle clocks leave every instruction where it is.
        return on_device(*n,
                         [&](DeviceView&) { return from_zep(zep_run_test_idle(n->open, clocks)); });
    });
    return end_of_batch_on_failure(node, r);
}

SLD_ERROR sld_node_delay(std::uint32_t node, unsigned microseconds) {
    if (auto f = injected_fault("sld_node_delay")) {
        return end_of_batch_on_failure(node, *f);
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    Node* n = find_node(node);
    if (!n) {
        return SLD_ERR_BAD_HANDLE;
    }
    return end_of_batch_on_failure(
        node, with_lock(node, *n, [&] { return from_zep(zep_delay(n->open, microseconds)); }));
}

SLD_ERROR sld_node_flush(std::uint32_t node) {
    if (auto f = injected_fault("sld_node_flush")) {
        return end_of_batch_on_failure(node, *f);
    }
    std::lock_guard<std::recursive_mutex> g(state().mutex);
    Node* n = find_node(node);
    if (!n) {
        return SLD_ERR_BAD_HANDLE;
    }
    if (n->pending.empty()) {
        return SLD_OK;  // nothing comes back: the queued scans need no round trip
    }
    const SLD_ERROR r = with_lock(node, *n, [&] { return from_zep(zep_flush(n->open)); });
    if (r != SLD_OK) {
        return end_of_batch_on_failure(node, r);
    }
    deliver(*n);
    return SLD_OK;
}
