// The zep_ calls over the simulated bench. Every call takes the bench lock, checks for an
// injected fault, validates its arguments and handles, then acts on the bench's chain.
#include "vesk/zep.h"

#include <cstring>
#include <set>
#include <string>

#include "sim/bench.h"
#include "sim/flash/spi_nor.h"
#include "sim/socket.h"

namespace {

using sim::Bench;
using sim::BitVec;
using sim::Cable;
using sim::OpenHandle;

// Text of the last failure on this thread. fail is its sole writer, so a later success leaves the
// old text in place, and callers should read it just after a call that failed.
thread_local std::string g_error;

// Handles given to callers are tagged numbers dressed as pointers and are not dereferenced. Bits
// 40 and up tell the kind, the lower 40 bits hold the id: cable 5 becomes 0x10000000005, open
// handle 7 becomes 0x20000000007. A chain passed where an open handle belongs thus fails the tag
// check. This needs a 64-bit uintptr_t.
constexpr std::uint64_t kChainTag = std::uint64_t{1} << 40;
constexpr std::uint64_t kOpenTag = std::uint64_t{2} << 40;
constexpr std::uint64_t kTagMask = ~((std::uint64_t{1} << 40) - 1);
// Longest scan the server takes in one call (bits).
constexpr std::uint64_t kMaxScan = std::uint64_t{1} << 31;
// Progress is reported once per this many bits of a long shift.
constexpr std::size_t kProgressBlock = std::size_t{1} << 22;

ZEP_ERROR fail(ZEP_ERROR code, std::string text) {
    g_error = std::move(text);
    return code;
}

// Names handed out in ZEP_DEVICE records live as long as the process.
const char* intern(const std::string& s) {
    // Set nodes do not move when others are inserted, so the c_str pointer stays good, and equal
    // names share one entry. Nothing is removed, so the set grows by one entry per distinct name.
    static std::set<std::string> names;
    return names.insert(s).first->c_str();
}

ZEP_CHAIN* chain_handle(const Cable& c) {
    return reinterpret_cast<ZEP_CHAIN*>(static_cast<std::uintptr_t>(kChainTag | c.persistent_id()));
}

// State of one zep_ call. The shared_ptr keeps the bench alive until the call ends, even if
// another becomes current. The lock is declared after it and so destroyed first: the mutex is
// released before the bench can go.
struct Call {
    std::shared_ptr<Bench> bench;
    std::unique_lock<std::recursive_mutex> lock;
    ZEP_ERROR fault = ZEP_OK;
    bool ok = false;
};

// Takes the current bench and applies an injected fault of this function.
// Set while a progress callback runs: the server does not take calls from inside one (the
// scan that reports is still using the shared buffers).
thread_local bool g_in_callback = false;

// Opens a call in a fixed order: callback check, bench, lock, injected fault. When ok stays false,
// fault holds the code to return and the error text is already set.
Call enter(const char* function) {
    Call c;
    // The flag is per thread: a call from the callback itself is refused, while a call from
    // another thread waits at the mutex, which the reporting call still holds.
    if (g_in_callback) {
        c.fault =
            fail(ZEP_ERR_SEQUENCE, std::string(function) + ": called from a progress callback");
        return c;
    }
    try {
        c.bench = sim::current_bench();
    } catch (const std::exception& e) {
        c.fault = fail(ZEP_ERR_UNKNOWN_HARDWARE, std::string("no bench: ") + e.what());
        return c;
    }
    c.lock = std::unique_lock<std::recursive_mutex>(c.bench->mutex());
    // Faults are looked up by the name string, so the name a zep_ function passes down must match
    // what a test injects. Overloads such as the two zep_access_ir share a name and with it a
    // fault.
    if (auto f = c.bench->fault_for(function)) {
        c.fault = fail(*f, std::string(function) + ": injected fault");
        return c;
    }
    c.ok = true;
    return c;
}

Cable* cable_of(Bench& b, ZEP_CHAIN* chain) {
    const auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(chain));
    // A null chain has tag 0 and ends here, as does an open handle passed by mistake.
    if ((v & kTagMask) != kChainTag) {
        return nullptr;
    }
    return b.find_cable(static_cast<unsigned>(v & ~kTagMask));
}

OpenHandle* handle_of(Bench& b, const ZEP_OPEN* open) {
    const auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(open));
    if ((v & kTagMask) != kOpenTag) {
        return nullptr;
    }
    auto it = b.handles().find(v & ~kTagMask);
    return it == b.handles().end() ? nullptr : &it->second;
}

// A foreign lock has no timer behind it. It ends when someone looks at it at or after until_ns, so
// code that reads c.foreign has to call this first.
void expire_foreign(Bench& b, Cable& c) {
    if (c.foreign && c.foreign->until_ns <= b.now_ns()) {
        c.foreign.reset();
    }
}

// Who stands in the way of a chain lock, or empty.
std::string chain_blocker(Bench& b, Cable& c) {
    expire_foreign(b, c);
    if (c.foreign) {
        return c.foreign->owner;
    }
    // A locked handle blocks the chain lock even when it belongs to the same application. Chain
    // locks already held are not looked at, so a chain lock can be taken again on top of itself.
    for (auto& [id, h] : b.handles()) {
        if (h.cable == &c && h.locked) {
            return h.application;
        }
    }
    return {};
}

// Who stands in the way of a lock on handle h, or empty.
std::string handle_blocker(Bench& b, OpenHandle& h) {
    Cable& c = *h.cable;
    expire_foreign(b, c);
    if (c.foreign) {
        return c.foreign->owner;
    }
    // A chain lock shuts out handle locks whoever took it. It is a bare count without an owner, so
    // the client's name is reported.
    if (c.chain_locks > 0) {
        return b.client_name;
    }
    for (auto& [id, o] : b.handles()) {
        // Handles of one application share the cable: with two handles of A and one of B, both A
        // handles can be locked together, but B stays blocked until both are unlocked.
        if (o.cable == &c && o.locked && o.id != h.id && o.application != h.application) {
            return o.application;
        }
    }
    return {};
}

// Waits on the virtual clock for a blocker to go. Only a foreign lock can end while this
// process waits; anything else costs the whole time-out.
template <typename Blocker>
std::string wait_free(Bench& b, Cable& c, unsigned timeout_ms, Blocker blocker) {
    // Example: at time 0 with a 50 ms time-out the deadline is 50,000,000 ns. A foreign lock
    // ending at 20 ms moves the clock to 20 ms, the next blocker call expires it, and the wait
    // ends there. A lock ending at 80 ms costs the full 50 ms and its owner's name comes back.
    const std::uint64_t deadline = b.now_ns() + std::uint64_t{timeout_ms} * 1000000;
    for (;;) {
        std::string who = blocker();
        if (who.empty()) {
            return who;
        }
        // until_ns still lies ahead here, because the blocker has just dropped an expired lock, so
        // the subtraction cannot wrap. The jump reaches until_ns exactly, and as the lock then
        // counts as expired this branch is not taken twice for it.
        if (c.foreign && c.foreign->owner == who && c.foreign->until_ns <= deadline) {
            b.clock().advance_ns(c.foreign->until_ns - b.now_ns());
            continue;
        }
        if (deadline > b.now_ns()) {
            b.clock().advance_ns(deadline - b.now_ns());
        }
        return who;
    }
}

// A scan through h needs a lock of h's application on the cable.
ZEP_ERROR check_access(Bench& b, OpenHandle& h) {
    Cable& c = *h.cable;
    expire_foreign(b, c);
    if (c.foreign) {
        return fail(ZEP_ERR_DEVICE_IN_USE, c.foreign->owner);
    }
    // The handle's own lock suffices, and failing that a locked handle of the same application on
    // the cable. A chain lock is not considered, so holding one does not allow scans.
    if (h.locked) {
        return ZEP_OK;
    }
    for (auto& [id, o] : b.handles()) {
        if (o.cable == &c && o.locked && o.application == h.application) {
            return ZEP_OK;
        }
    }
    return fail(ZEP_ERR_NOT_LOCKED, "the handle is not locked");
}

bool is_jtag(const OpenHandle& h) {
    // A device handle counts as JTAG whatever its chain_type says, since zep_open_device does not
    // set that field.
    return !h.entire || h.chain_type == ZEP_CHAIN_JTAG;
}

ZEP_ERROR jtag_handle(Bench& b, const ZEP_OPEN* open, OpenHandle*& h, bool need_access = true) {
    h = handle_of(b, open);
    if (!h) {
        return fail(ZEP_ERR_BAD_HANDLE, "unknown or closed handle");
    }
    if (!is_jtag(*h)) {
        return fail(ZEP_ERR_WRONG_MODE, "the handle is not a JTAG handle");
    }
    if (need_access) {
        if (ZEP_ERROR e = check_access(b, *h)) {
            return e;
        }
    }
    return ZEP_OK;
}

// No other scan may come between the pieces of a chunked shift.
ZEP_ERROR check_no_piece(Cable& c) {
    // piece_handle holds the id of the handle whose chunked shift is open, 0 for none.
    if (c.piece_handle != 0) {
        return fail(ZEP_ERR_SEQUENCE, "a chunked DR shift is still open on this chain");
    }
    return ZEP_OK;
}

// The prologues the calls share. Each runs its body under the bench lock once the call's
// injected fault (if any) and its handle checks have passed.
template <typename Body>
ZEP_ERROR with_bench(const char* function, Body&& body) {
    // The Call lives until body returns, so the whole body runs under the lock.
    Call call = enter(function);
    if (!call.ok) {
        return call.fault;
    }
    return body(*call.bench);
}

template <typename Body>
ZEP_ERROR with_cable(const char* function, ZEP_CHAIN* chain, Body&& body) {
    return with_bench(function, [&](Bench& b) -> ZEP_ERROR {
        Cable* c = cable_of(b, chain);
        if (!c) {
            return fail(ZEP_ERR_BAD_HANDLE, "unknown chain");
        }
        return body(b, *c);
    });
}

// Accepts an open handle in any mode, locked or not. Bodies that drive the pins or send
// configuration data call check_access themselves.
template <typename Body>
ZEP_ERROR with_handle(const char* function, const ZEP_OPEN* open, Body&& body) {
    return with_bench(function, [&](Bench& b) -> ZEP_ERROR {
        OpenHandle* h = handle_of(b, open);
        if (!h) {
            return fail(ZEP_ERR_BAD_HANDLE, "unknown or closed handle");
        }
        return body(b, h);
    });
}

// A JTAG handle whose application may scan.
template <typename Body>
ZEP_ERROR with_jtag(const char* function, const ZEP_OPEN* open, Body&& body) {
    return with_bench(function, [&](Bench& b) -> ZEP_ERROR {
        OpenHandle* h = nullptr;
        if (ZEP_ERROR e = jtag_handle(b, open, h)) {
            return e;
        }
        return body(b, h);
    });
}

// As with_jtag, and no chunked DR shift open on the handle's chain.
template <typename Body>
ZEP_ERROR with_jtag_scan(const char* function, const ZEP_OPEN* open, Body&& body) {
    return with_jtag(function, open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
        Cable& c = *h->cable;
        if (ZEP_ERROR e = check_no_piece(c)) {
            return e;
        }
        return body(b, h, c);
    });
}

void report_progress(OpenHandle* h, std::uint64_t done) {
    // h may be null or have no callback. The flag goes up just around the callback so that enter
    // can refuse zep_ calls made from it; the count is the bits shifted so far.
    if (h && h->progress) {
        g_in_callback = true;
        h->progress(h->progress_context, static_cast<unsigned>(done));
        g_in_callback = false;
    }
}

// Shifts n bits of `in` with the chain in a shift state, reporting progress on long shifts.
void shift_with_progress(Cable& c, const BitVec& in, std::size_t n, BitVec* out, bool exit,
                         OpenHandle* h, std::uint64_t base) {
    if (n <= kProgressBlock || !h || !h->progress) {
        c.chain().shift(in, 0, n, out, 0, exit);
        return;
    }
    // A shift of 10,000,000 bits runs as 4,194,304, 4,194,304 and 1,611,392 bits, with a report
    // after each. Exit is passed for the final block alone; leaving the shift state in between
    // would break the scan into several. base adds the bits of earlier pieces of a chunked shift.
    for (std::size_t off = 0; off < n; off += kProgressBlock) {
        const std::size_t len = std::min(kProgressBlock, n - off);
        const bool last = off + len == n;
        c.chain().shift(in, off, len, out, off, exit && last);
        report_progress(h, base + off + len);
    }
}

void start_shift(Cable& c, bool ir) {
    // Starting from Run-Test/Idle gives a known path whatever state the last call left, for
    // instance a zep_any_sequence. In the TAP diagram the way from there to a shift state leads
    // through Capture.
    c.chain().go_to(sim::Tap::RunTestIdle);
    c.chain().go_to(ir ? sim::Tap::ShiftIR : sim::Tap::ShiftDR);
}

void end_shift(Cable& c) {
    // From Exit1 the way back to Run-Test/Idle leads through Update, which makes the shifted bits
    // take effect. Flags set with set_written have to be right before this is called.
    c.chain().go_to(sim::Tap::RunTestIdle);
}

// Known IR lengths of every position; 87 when one is unknown.
ZEP_ERROR ir_layout(Cable& c, std::vector<std::size_t>& offset, std::size_t& total) {
    const std::size_t n = c.known.size();
    if (!c.scanned || n != c.chain().size()) {
        return fail(ZEP_ERR_BAD_CHAIN, "the chain has not been read");
    }
    offset.assign(n, 0);
    total = 0;
    // Devices nearer TDO come first in the stream.
    for (std::size_t p = n; p-- > 0;) {
        if (c.known[p].ir_length == 0) {
            return fail(ZEP_ERR_BAD_CHAIN,
                        "IR length of position " + std::to_string(p) + " is unknown");
        }
        // For IR lengths 10, 4 and 8 at positions 0, 1 and 2 the offsets become 12, 8 and 0, and
        // total is 22.
        offset[p] = total;
        total += c.known[p].ir_length;
    }
    return ZEP_OK;
}

bool claimed(const OpenHandle& h, std::uint32_t value, unsigned ir_length) {
    // BYPASS is all ones in the device's IR, 0x3FF for 10 bits. The 32-bit case is apart because
    // shifting a 32-bit value by 32 is undefined. BYPASS needs no claim, and a handle opened
    // without claims may load whatever it likes.
    const std::uint32_t bypass = ir_length >= 32 ? 0xFFFFFFFFu : ((1u << ir_length) - 1);
    if (h.claims.empty() || value == bypass) {
        return true;
    }
    for (auto v : h.claims) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

// Position -1 stands for an event of the whole cable. What value and length mean depends on the
// kind: an IR load puts the instruction in value, a delay its microseconds, a pin change the
// levels in value and the mask in length.
void log_event(Bench& b, Cable& c, sim::EventKind k, int position, std::uint32_t value,
               std::uint64_t length, bool has_data = false, std::uint64_t data = 0) {
    sim::Event e;
    e.kind = k;
    e.cable = c.persistent_id();
    e.position = position;
    e.value = value;
    e.length = length;
    e.has_data = has_data;
    e.data = data;
    e.time_ns = b.now_ns();
    b.log().add(e);
}

void finish_scan(Cable& c, bool returns_data) {
    c.account_cycles();
    ++c.stats().scans;
    // Data coming back makes the host wait for the cable, hence the round trip; a scan that
    // returns nothing is spared it.
    if (returns_data) {
        c.round_trip();
    }
}

// IR scan of device handles: each addressed device gets its word, the others BYPASS.
ZEP_ERROR ir_devices(Bench& b, unsigned count, ZEP_OPEN* const* opens, const unsigned* words,
                     unsigned* captured, unsigned flags) {
    if (count == 0) {
        return ZEP_OK;
    }
    if (!opens || !words) {
        return fail(ZEP_ERR_BAD_ARGUMENT, "null handle or instruction array");
    }
    thread_local std::vector<OpenHandle*> hs;
    hs.assign(count, nullptr);
    Cable* cable = nullptr;
    // Handles, instruction widths and claims are checked before a bit is shifted, so a refused
    // scan leaves the TAPs and the captured array as they were.
    for (unsigned i = 0; i < count; ++i) {
        if (ZEP_ERROR e = jtag_handle(b, opens[i], hs[i])) {
            return e;
        }
        if (hs[i]->entire) {
            return fail(ZEP_ERR_WRONG_MODE, "a whole-chain handle in a device list");
        }
        if (cable && hs[i]->cable != cable) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "handles of different cables");
        }
        cable = hs[i]->cable;
        for (unsigned k = 0; k < i; ++k) {
            // Comparing positions is enough because the handles were just shown to share a cable.
            // Two words for one device would overwrite each other in the stream.
            if (hs[k]->position == hs[i]->position) {
                return fail(ZEP_ERR_BAD_ARGUMENT, "one device twice in a scan");
            }
        }
    }
    Cable& c = *cable;
    if (ZEP_ERROR e = check_no_piece(c)) {
        return e;
    }
    thread_local std::vector<std::size_t> off;
    std::size_t total = 0;
    if (ZEP_ERROR e = ir_layout(c, off, total)) {
        return e;
    }
    for (unsigned i = 0; i < count; ++i) {
        const unsigned irl = c.known[hs[i]->position].ir_length;
        // For a 10-bit IR the word 0x400 leaves 1 after the shift and is refused. The test is
        // skipped at 32 bits, where a word always fits and the shift would be undefined.
        if (irl < 32 && (words[i] >> irl) != 0) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "instruction wider than the IR");
        }
        if (!claimed(*hs[i], words[i], irl)) {
            return fail(ZEP_ERR_NOT_CLAIMED, "instruction " + std::to_string(words[i]) +
                                                 " is not claimed by the handle");
        }
    }
    thread_local BitVec in, out;
    in.assign_zero(total);
    out.assign_zero(total);
    // All ones is BYPASS whatever the IR length, so the positions not named in the list need no
    // handling of their own; the loop then overwrites the addressed ones.
    in.fill(0, total, true);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned p = hs[i]->position;
        in.set_u64(off[p], words[i], c.known[p].ir_length);
    }
    start_shift(c, true);
    c.chain().shift(in, 0, total, &out, 0, true);
    end_shift(c);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned p = hs[i]->position;
        if (captured) {
            captured[i] = static_cast<unsigned>(out.get_u64(off[p], c.known[p].ir_length));
        }
        log_event(b, c, sim::EventKind::IrLoad, static_cast<int>(p), words[i],
                  c.known[p].ir_length);
    }
    (void)flags;
    finish_scan(c, captured != nullptr);
    return ZEP_OK;
}

// Raw IR scan of the whole chain.
ZEP_ERROR ir_raw(Bench& b, OpenHandle& h, std::size_t bits, const BitVec& in, BitVec* out) {
    Cable& c = *h.cable;
    if (ZEP_ERROR e = check_no_piece(c)) {
        return e;
    }
    start_shift(c, true);
    c.chain().shift(in, 0, bits, out, 0, true);
    end_shift(c);
    log_event(b, c, sim::EventKind::IrLoad, -1, static_cast<std::uint32_t>(in.get_u64(0, 32)),
              bits);
    finish_scan(c, out != nullptr);
    return ZEP_OK;
}

// One handle's share of a DR scan, in bits. The offsets count from the start of that share, while
// both buffers begin with the first bit of their range: woff 8 and wlen 4 send bits 0 to 3 of
// write as bits 8 to 11. A length of 0 means no data that way. The buffers are not owned.
struct DrPart {
    OpenHandle* h;
    std::size_t length, woff, wlen, roff, rlen;
    const unsigned char* write;
    unsigned char* read;
};

// One DR scan (or one piece of a chunked one) over device handles or one whole-chain handle.
ZEP_ERROR dr_scan(Bench& b, std::vector<DrPart>& parts, unsigned flags) {
    // Expects at least one part, with the parts on one cable and no position twice, as
    // collect_parts leaves them.
    Cable& c = *parts[0].h->cable;
    const unsigned piece = flags & ZEP_DR_PIECE_MASK;
    // An unchunked scan, piece 0, counts as first and last at once. A middle piece is neither, so
    // it passes through neither start_shift nor end_shift.
    const bool first = piece == ZEP_DR_FIRST || piece == 0;
    const bool last = piece == ZEP_DR_LAST || piece == 0;
    if (piece != 0 && parts.size() != 1) {
        return fail(ZEP_ERR_BAD_ARGUMENT, "a chunked DR shift addresses one handle");
    }
    if (first) {
        if (ZEP_ERROR e = check_no_piece(c)) {
            return e;
        }
    } else if (c.piece_handle != parts[0].h->id) {
        // A follow-up piece must come through the handle that sent the first one; another handle,
        // or no open shift, ends here.
        return fail(ZEP_ERR_SEQUENCE, "a DR piece without its first piece");
    }
    for (auto& p : parts) {
        if (p.woff + p.wlen > p.length || p.roff + p.rlen > p.length) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "write or read range outside the scan");
        }
        if ((p.wlen && !p.write) || (p.rlen && !p.read)) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null buffer for a non-empty range");
        }
    }
    // Stream offsets: devices nearer TDO first; unaddressed devices are 1-bit BYPASS.
    std::size_t pad_after = 0, pad_before = 0;  // bits of the other devices
    thread_local std::vector<std::size_t> seg;
    std::size_t data_total = 0;
    const bool entire = parts[0].h->entire;
    const std::size_t n = c.chain().size();
    // Part index by chain position, -1 for a device outside the scan. It stays at -1 throughout
    // for a whole-chain handle, which has no single position.
    thread_local std::vector<int> part_at;
    part_at.assign(n, -1);
    if (!entire) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            part_at[parts[i].h->position] = static_cast<int>(i);
        }
    }
    seg.assign(parts.size(), 0);
    std::size_t total = 0;
    if (entire) {
        total = parts[0].length;
    } else {
        // With three devices, 16 bits for position 2 and 8 for position 0, position 2 starts at
        // bit 0, the bypass bit of position 1 is bit 16, position 0 starts at 17, and the total is
        // 25.
        for (std::size_t p = n; p-- > 0;) {
            if (part_at[p] >= 0) {
                seg[part_at[p]] = total;
                total += parts[part_at[p]].length;
                data_total += parts[part_at[p]].length;
            } else {
                total += 1;
            }
        }
        if (piece != 0) {
            // One device: the bypass bits nearer TDO lead the first piece, the ones nearer
            // TDI close the last.
            const unsigned pos = parts[0].h->position;
            // Example: four devices, handle at position 1, pieces of 1000, 1000 and 500 bits.
            // pad_after is 2 and pad_before 1, so the pieces shift 1002, 1000 and 501 bits; the
            // data begins at bit 2 in the first piece and at bit 0 later. Paying the bypass bits
            // once keeps the pieces one continuous shift.
            pad_after = n - 1 - pos;
            pad_before = pos;
            seg[0] = first ? pad_after : 0;
            total = parts[0].length + (first ? pad_after : 0) + (last ? pad_before : 0);
        }
    }
    (void)data_total;
    // Refused before a TAP moves or a device flag changes, so a chunked shift in progress stays
    // open as it was.
    if (total > kMaxScan) {
        return fail(ZEP_ERR_BAD_ARGUMENT, "scan too long");
    }
    bool want_read = false;
    // Reused between calls: long shifts allocate once.
    thread_local BitVec in, out;
    in.assign_zero(total);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto& p = parts[i];
        if (p.wlen) {
            in.set_from_bytes(seg[i] + p.woff, p.write, p.wlen);
        }
        want_read = want_read || p.rlen;
    }
    if (want_read) {
        out.assign_zero(total);
    }
    OpenHandle* h0 = parts[0].h;
    // Tells whether a device's scan carries write data. A whole-chain handle has no per-device
    // ranges, so its data counts for the devices together. For a device handle, earlier_pieces
    // adds data sent in previous pieces of a chunked shift.
    auto writes_to = [&](std::size_t p, bool earlier_pieces) {
        if (entire) {
            return parts[0].wlen > 0;
        }
        return part_at[p] >= 0 && (parts[part_at[p]].wlen > 0 || earlier_pieces);
    };
    if (first) {
        // A device may capture differently for a scan that carries write data (a compare
        // register): tell it before Capture-DR.
        for (std::size_t p = 0; p < n; ++p) {
            c.device(p).set_written(writes_to(p, false));
        }
        start_shift(c, false);
        c.piece_done = 0;
        c.piece_written = false;
    }
    // Looking at parts[0] is enough: a chunked shift has one part, and an unchunked one does not
    // use this value.
    c.piece_written = c.piece_written || parts[0].wlen > 0;
    // Update-DR of a device whose scan carried no data must not act as a write.
    if (last) {
        // The flags from the first piece are renewed here, since a later piece may have carried
        // the data: on a device handle, a first piece that just reads and a second with write data
        // still make a write.
        for (std::size_t p = 0; p < n; ++p) {
            c.device(p).set_written(writes_to(p, piece != 0 && c.piece_written));
        }
    }
    shift_with_progress(c, in, total, want_read ? &out : nullptr, last, h0, c.piece_done);
    bool any_secret = false;
    c.piece_done += total;
    if (last) {
        end_shift(c);
        c.piece_handle = 0;
    } else {
        // Between pieces the TAP stays in Shift-DR. Recording the handle makes check_no_piece turn
        // away other scans until the last piece or the close of this handle.
        c.piece_handle = h0->id;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto& p = parts[i];
        if (p.rlen) {
            out.get_to_bytes(seg[i] + p.roff, p.read, p.rlen);
        }
        // Secrecy comes from the scan's flag or from the handle. The event is still logged with
        // its length but without data; otherwise it keeps up to the first 64 written bits.
        const bool secret = (flags & ZEP_SCAN_SECRET) || p.h->secret;
        any_secret = any_secret || secret;
        const bool has_data = p.wlen > 0 && !secret;
        log_event(b, c, sim::EventKind::DrScan, entire ? -1 : static_cast<int>(p.h->position),
                  piece, p.length, has_data,
                  has_data ? in.get_u64(seg[i] + p.woff,
                                        static_cast<unsigned>(std::min<std::size_t>(p.wlen, 64)))
                           : 0);
    }
    if (any_secret) {
        // Key bits must not stay behind in the reused shift buffers.
        in.fill(0, total, false);
        if (want_read) {
            out.fill(0, total, false);
        }
    }
    // A queued scan fills the read buffers as well but is not charged a round trip.
    finish_scan(c, want_read && (flags & ZEP_DR_QUEUED) == 0);
    return ZEP_OK;
}

ZEP_ERROR collect_parts(Bench& b, unsigned count, ZEP_OPEN* const* opens,
                        std::vector<DrPart>& parts) {
    if (!opens) {
        return fail(ZEP_ERR_BAD_ARGUMENT, "null handle array");
    }
    parts.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        OpenHandle* h = nullptr;
        if (ZEP_ERROR e = jtag_handle(b, opens[i], h)) {
            return e;
        }
        if (i > 0 && h->cable != parts[0].h->cable) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "handles of different cables");
        }
        if (h->entire && count != 1) {
            return fail(ZEP_ERR_WRONG_MODE, "a whole-chain handle in a device list");
        }
        for (unsigned k = 0; k < i; ++k) {
            if (parts[k].h->position == h->position) {
                return fail(ZEP_ERR_BAD_ARGUMENT, "one device twice in a scan");
            }
        }
        parts[i] = DrPart{h, 0, 0, 0, 0, 0, nullptr, nullptr};
    }
    return ZEP_OK;
}

// Reads the chain: reset, then the IDCODE/BYPASS bits of every device with TDI held high.
ZEP_ERROR scan_chain(Bench& b, Cable& c) {
    expire_foreign(b, c);
    // A foreign lock stops the chain from being read when it covers the chain; one on a device
    // does not. Locks of this process are not consulted, so reading needs none.
    if (c.foreign && c.foreign->chain) {
        return fail(ZEP_ERR_CHAIN_IN_USE, c.foreign->owner);
    }
    if (ZEP_ERROR e = check_no_piece(c)) {
        return e;
    }
    const std::size_t n = c.chain().size();
    // Room for an IDCODE from n devices plus 64 ones shifted through behind them: three devices
    // give 160 bits. The end marker of 32 ones therefore fits even if the devices all send 32
    // bits.
    const std::size_t bits = 32 * n + 64;
    // Test-Logic-Reset selects IDCODE in devices that have one and BYPASS in the others, which is
    // what the parse below relies on.
    c.chain().go_to(sim::Tap::TestLogicReset);
    start_shift(c, false);
    BitVec in(bits), out(bits);
    in.fill(0, bits, true);
    for (std::size_t p = 0; p < n; ++p) {
        c.device(p).set_written(false);
    }
    c.chain().shift(in, 0, bits, &out, 0, true);
    end_shift(c);
    // TDO gives the device nearest TDO first; a run of 32 ones is the end of the chain.
    std::vector<std::uint32_t> ids;
    std::size_t i = 0;
    while (i < bits) {
        // A bypass register captures 0 while an IDCODE starts with a 1, so a leading 0 is a device
        // without IDCODE and takes one bit. It is kept as id 0 to hold its position.
        if (!out.get(i)) {
            ids.push_back(0);
            i += 1;
            continue;
        }
        if (i + 32 > bits) {
            break;
        }
        const auto id = static_cast<std::uint32_t>(out.get_u64(i, 32));
        if (id == 0xFFFFFFFFu) {
            break;
        }
        ids.push_back(id);
        i += 32;
    }
    c.known.assign(ids.size(), {});
    for (std::size_t k = 0; k < ids.size(); ++k) {
        // The first id read belongs to the highest position: with three devices, index 0 goes to
        // position 2.
        const std::size_t pos = ids.size() - 1 - k;
        sim::KnownDevice& kd = c.known[pos];
        kd.idcode = ids[k];
        if (ids[k] != 0) {
            // The server's own database: the device's description when it answers with its
            // IDCODE, else the device database.
            std::optional<sim::DeviceSpec> spec;
            // The xor under the mask ignores IDCODE bits the description does not fix. The range
            // check on pos is there because the number of ids comes from the stream and not from
            // the chain's size. In the database the first match wins.
            if (pos < n && c.device(pos).spec().idcode &&
                ((*c.device(pos).spec().idcode ^ ids[k]) & c.device(pos).spec().idcode_mask) == 0) {
                spec = c.device(pos).spec();
            } else {
                for (const auto& [name, s] : sim::DeviceDatabase::instance().devices()) {
                    if (s.idcode && ((*s.idcode ^ ids[k]) & s.idcode_mask) == 0) {
                        spec = s;
                        break;
                    }
                }
            }
            if (spec) {
                kd.mask = spec->idcode_mask;
                kd.ir_length = spec->ir_length;
                kd.name = spec->name;
            }
        } else if (auto it = c.definitions.find(static_cast<unsigned>(pos));
                   it != c.definitions.end()) {
            // A definition from zep_define_device outlives the rescan, as long as the device at
            // that position still has no IDCODE.
            kd = it->second;
        }
    }
    c.scanned = true;
    finish_scan(c, true);
    return ZEP_OK;
}

void copy_text(char* dst, std::size_t size, const std::string& s) {
    // Needs a size of at least 1. A text that does not fit is cut: with size 8, abcdefghij becomes
    // abcdefg and the terminator.
    const std::size_t k = std::min(size - 1, s.size());
    std::memcpy(dst, s.data(), k);
    dst[k] = '\0';
}

}  // namespace

// Cables -------------------------------------------------------------------------------------

ZEP_ERROR zep_find_hardware(unsigned persistent_id, ZEP_HARDWARE* out, unsigned timeout_ms) {
    return with_bench("zep_find_hardware", [&](Bench& b) -> ZEP_ERROR {
        (void)timeout_ms;
        if (!out) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null hardware record");
        }
        Cable* c = b.find_cable(persistent_id);
        if (!c) {
            return fail(ZEP_ERR_UNKNOWN_HARDWARE,
                        "no cable with persistent id " + std::to_string(persistent_id));
        }
        std::memset(out, 0, sizeof *out);
        // The chain handle is computed from the persistent id, so finding a cable twice gives the
        // same handle and there is nothing to free.
        out->chain = chain_handle(*c);
        out->persistent_id = c->persistent_id();
        copy_text(out->name, sizeof out->name, c->config().name);
        copy_text(out->location, sizeof out->location, c->config().location);
        copy_text(out->bracketed, sizeof out->bracketed, c->config().bracketed);
        out->features = c->config().features;
        return ZEP_OK;
    });
}

ZEP_ERROR zep_print_hardware_name(ZEP_CHAIN* chain, char* text, unsigned size) {
    return with_cable("zep_print_hardware_name", chain, [&](Bench&, Cable& c) -> ZEP_ERROR {
        if (!text || size == 0) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "no text buffer");
        }
        copy_text(text, size, c.config().name + " " + c.config().bracketed);
        return ZEP_OK;
    });
}

ZEP_ERROR zep_lock_chain(ZEP_CHAIN* chain, unsigned timeout_ms) {
    return with_cable("zep_lock_chain", chain, [&](Bench& b, Cable& c) -> ZEP_ERROR {
        const std::string who = wait_free(b, c, timeout_ms, [&] { return chain_blocker(b, c); });
        if (!who.empty()) {
            return fail(ZEP_ERR_CHAIN_IN_USE, who);
        }
        // Chain locks count: two locks need two unlocks before handles can be locked.
        ++c.chain_locks;
        return ZEP_OK;
    });
}

ZEP_ERROR zep_unlock_chain(ZEP_CHAIN* chain) {
    return with_cable("zep_unlock_chain", chain, [&](Bench&, Cable& c) -> ZEP_ERROR {
        if (c.chain_locks == 0) {
            return fail(ZEP_ERR_NOT_LOCKED, "the chain is not locked");
        }
        --c.chain_locks;
        return ZEP_OK;
    });
}

// Chain reading -----------------------------------------------------------------------------

ZEP_ERROR zep_read_device_chain(ZEP_CHAIN* chain, unsigned* count, ZEP_DEVICE* records,
                                bool auto_scan) {
    return with_cable("zep_read_device_chain", chain, [&](Bench& b, Cable& c) -> ZEP_ERROR {
        if (!count) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null count");
        }
        // With auto_scan the chain is read anew; otherwise the last result is served, which needs
        // an earlier scan.
        if (auto_scan) {
            if (ZEP_ERROR e = scan_chain(b, c)) {
                return e;
            }
        } else if (!c.scanned) {
            return fail(ZEP_ERR_OPEN_FAILED, "the chain has not been scanned");
        }
        const auto n = static_cast<unsigned>(c.known.size());
        // A socket that holds a device without JTAG leaves TDO undriven: no chain to read.
        if (n == 0 && c.socket && c.socket->device() != nullptr && c.chain().size() == 0) {
            return fail(ZEP_ERR_BAD_CHAIN, "the device in the socket has no JTAG chain");
        }
        // Callers may ask for the size first: with three devices and room for two, count becomes 3
        // and the call fails with ZEP_ERR_NEED_RECORDS without filling a record. An empty chain
        // succeeds at once, since it needs no records.
        if (!records || *count < n) {
            *count = n;
            if (n == 0) {
                return ZEP_OK;
            }
            return fail(ZEP_ERR_NEED_RECORDS, "records needed");
        }
        *count = n;
        for (unsigned i = 0; i < n; ++i) {
            const auto& k = c.known[i];
            records[i] = ZEP_DEVICE{k.idcode, k.mask, static_cast<std::uint8_t>(k.ir_length), 0,
                                    intern(k.name)};
        }
        return ZEP_OK;
    });
}

ZEP_ERROR zep_scan_device_chain(ZEP_CHAIN* chain) {
    return with_cable("zep_scan_device_chain", chain,
                      [&](Bench& b, Cable& c) -> ZEP_ERROR { return scan_chain(b, c); });
}

ZEP_ERROR zep_define_device(ZEP_CHAIN* chain, unsigned position, const ZEP_DEVICE* record) {
    return with_cable("zep_define_device", chain, [&](Bench&, Cable& c) -> ZEP_ERROR {
        if (!record || record->ir_length < 2 || record->ir_length > 32) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "no record or IR length outside 2..32");
        }
        if (!c.scanned) {
            return fail(ZEP_ERR_OPEN_FAILED, "the chain has not been scanned");
        }
        if (position >= c.known.size()) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "position beyond the chain");
        }
        // A device can be defined if it answered without IDCODE, and just once; a second
        // definition of a position is refused, not merged.
        if (c.definitions.count(position) || c.known[position].idcode != 0) {
            return fail(ZEP_ERR_CHAIN_IN_USE, "the device at this position is already known");
        }
        sim::KnownDevice k;
        k.ir_length = record->ir_length;
        k.name = record->name ? record->name : "";
        k.defined = true;
        c.definitions[position] = k;
        c.known[position] = k;
        return ZEP_OK;
    });
}

// Handles ------------------------------------------------------------------------------------

namespace {
ZEP_OPEN* open_id(std::uint64_t id) {
    return reinterpret_cast<ZEP_OPEN*>(static_cast<std::uintptr_t>(kOpenTag | id));
}
}  // namespace

ZEP_ERROR zep_open_device(ZEP_CHAIN* chain, unsigned position, ZEP_OPEN** out,
                          const ZEP_CLAIM* claims, unsigned count, const char* application) {
    return with_cable("zep_open_device", chain, [&](Bench& b, Cable& c) -> ZEP_ERROR {
        if (!out || (count && !claims)) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null handle out or claims");
        }
        *out = nullptr;
        // Built as a local and entered into the table after the last check, so a failed open
        // leaves no handle behind.
        OpenHandle h;
        for (unsigned i = 0; i < count; ++i) {
            if (claims[i].type != ZEP_CLAIM_INSTRUCTION) {
                return fail(ZEP_ERR_BAD_ARGUMENT, "unknown claim type");
            }
            h.claims.push_back(claims[i].value);
        }
        if (!c.scanned) {
            if (ZEP_ERROR e = scan_chain(b, c)) {
                return e;
            }
        }
        if (position >= c.known.size() || position >= c.chain().size()) {
            return fail(ZEP_ERR_OPEN_FAILED, "no device at position " + std::to_string(position));
        }
        // Without the IR length an instruction for this device, or for its neighbours, cannot be
        // placed in the stream. zep_define_device supplies it for a device without IDCODE.
        if (c.known[position].ir_length == 0) {
            return fail(ZEP_ERR_OPEN_FAILED, "the device at position " + std::to_string(position) +
                                                 " has an unknown IR length");
        }
        h.id = b.next_handle_id();
        h.cable = &c;
        h.position = position;
        h.application = application ? application : "";
        b.handles()[h.id] = h;
        *out = open_id(h.id);
        return ZEP_OK;
    });
}

ZEP_ERROR zep_open_entire_device_chain(ZEP_CHAIN* chain, ZEP_OPEN** out, unsigned chain_type,
                                       const char* application) {
    return with_cable("zep_open_entire_device_chain", chain, [&](Bench& b, Cable& c) -> ZEP_ERROR {
        if (!out) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null handle out");
        }
        *out = nullptr;
        if (chain_type < ZEP_CHAIN_JTAG || chain_type > ZEP_CHAIN_ACTIVE_SERIAL) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "unknown chain type " + std::to_string(chain_type));
        }
        OpenHandle h;
        h.id = b.next_handle_id();
        h.cable = &c;
        // No position and no scan are needed. The chain type later decides which calls accept the
        // handle: JTAG scans, passive serial or active serial.
        h.entire = true;
        h.chain_type = chain_type;
        h.application = application ? application : "";
        b.handles()[h.id] = h;
        *out = open_id(h.id);
        return ZEP_OK;
    });
}

ZEP_ERROR zep_close_device(ZEP_OPEN* open) {
    return with_handle("zep_close_device", open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
        if (h->cable->piece_handle == h->id) {
            // An unfinished chunked shift ends here, without acting as a write.
            h->cable->piece_handle = 0;
            // Dropping the flags first matters because end_shift passes Update-DR, where a
            // half-sent register would otherwise be taken as written.
            for (std::size_t p = 0; p < h->cable->chain().size(); ++p) {
                h->cable->device(p).set_written(false);
            }
            end_shift(*h->cable);
            h->cable->account_cycles();
        }
        // The lock state lives in the entry, so erasing it also releases the handle's lock. h must
        // not be used afterwards.
        b.handles().erase(h->id);
        return ZEP_OK;
    });
}

ZEP_ERROR zep_lock(ZEP_OPEN* open, unsigned timeout_ms, unsigned pack_style) {
    return with_handle("zep_lock", open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
        const std::string who =
            wait_free(b, *h->cable, timeout_ms, [&] { return handle_blocker(b, *h); });
        if (!who.empty()) {
            return fail(ZEP_ERR_DEVICE_IN_USE, who);
        }
        // A flag, not a count: after locking twice, one unlock is enough. handle_blocker leaves
        // out the handle itself, so its own lock does not block a second one.
        h->locked = true;
        h->pack_style = pack_style;
        return ZEP_OK;
    });
}

ZEP_ERROR zep_unlock(ZEP_OPEN* open) {
    return with_handle("zep_unlock", open, [&](Bench&, OpenHandle* h) -> ZEP_ERROR {
        h->locked = false;
        return ZEP_OK;
    });
}

ZEP_ERROR zep_set_secret(ZEP_OPEN* open, bool secret) {
    return with_handle("zep_set_secret", open, [&](Bench&, OpenHandle* h) -> ZEP_ERROR {
        // Stays in force for later DR scans of this handle until it is cleared, where
        // ZEP_SCAN_SECRET covers one scan.
        h->secret = secret;
        return ZEP_OK;
    });
}

// IR -----------------------------------------------------------------------------------------

ZEP_ERROR zep_access_ir(ZEP_OPEN* open, unsigned instruction, unsigned* captured, unsigned flags) {
    return with_jtag("zep_access_ir", open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
        if (!h->entire) {
            return ir_devices(b, 1, &open, &instruction, captured, flags);
        }
        std::vector<std::size_t> off;
        std::size_t total = 0;
        if (ZEP_ERROR e = ir_layout(*h->cable, off, total)) {
            return e;
        }
        // The one word carries the IRs of the whole chain, nearest TDO in the low bits. Lengths
        // 10, 4 and 8 take 22 bits, with position 2 in bits 0 to 7.
        if (total > 32) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "the chain's IR is longer than one word");
        }
        BitVec in = BitVec::from_u64(instruction, total), out(total);
        if (ZEP_ERROR e = ir_raw(b, *h, total, in, captured ? &out : nullptr)) {
            return e;
        }
        if (captured) {
            *captured = static_cast<unsigned>(out.get_u64(0, static_cast<unsigned>(total)));
        }
        return ZEP_OK;
    });
}

ZEP_ERROR zep_access_ir(ZEP_OPEN* open, unsigned bits, const unsigned char* tdi,
                        unsigned char* captured, unsigned flags) {
    return with_jtag("zep_access_ir", open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
        if (bits == 0 || bits > kMaxScan || !tdi) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "no IR data");
        }
        if (!h->entire) {
            const unsigned irl =
                h->cable->known.size() > h->position ? h->cable->known[h->position].ir_length : 0;
            if (bits != irl) {
                return fail(ZEP_ERR_BAD_ARGUMENT, "IR bit count differs from the device's IR");
            }
            BitVec w(bits);
            w.set_from_bytes(0, tdi, bits);
            // The bits are packed into one word so that ir_devices can apply its claim check to
            // this form as well.
            unsigned word = static_cast<unsigned>(w.get_u64(0, bits));
            unsigned cap = 0;
            if (ZEP_ERROR e = ir_devices(b, 1, &open, &word, captured ? &cap : nullptr, flags)) {
                return e;
            }
            if (captured) {
                BitVec::from_u64(cap, bits).get_to_bytes(0, captured, bits);
            }
            return ZEP_OK;
        }
        BitVec in(bits), out(bits);
        in.set_from_bytes(0, tdi, bits);
        if (ZEP_ERROR e = ir_raw(b, *h, bits, in, captured ? &out : nullptr)) {
            return e;
        }
        if (captured) {
            out.get_to_bytes(0, captured, bits);
        }
        return ZEP_OK;
    });
}

ZEP_ERROR zep_access_ir_multiple(unsigned count, ZEP_OPEN* const* opens,
                                 const unsigned* instructions, unsigned* captured) {
    return with_bench("zep_access_ir_multiple", [&](Bench& b) -> ZEP_ERROR {
        return ir_devices(b, count, opens, instructions, captured, 0);
    });
}

// DR -----------------------------------------------------------------------------------------

ZEP_ERROR zep_access_dr(ZEP_OPEN* open, unsigned length, unsigned flags, unsigned write_offset,
                        unsigned write_length, const unsigned char* write, unsigned read_offset,
                        unsigned read_length, unsigned char* read) {
    return with_bench("zep_access_dr", [&](Bench& b) -> ZEP_ERROR {
        std::vector<DrPart> parts;
        if (ZEP_ERROR e = collect_parts(b, 1, &open, parts)) {
            return e;
        }
        if (length == 0) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "DR length 0");
        }
        parts[0].length = length;
        // Without a buffer the range is dropped, so stray offsets cannot fail the range check;
        // with no write buffer the scan shifts zeros.
        parts[0].woff = write ? write_offset : 0;
        parts[0].wlen = write ? write_length : 0;
        parts[0].write = write;
        parts[0].roff = read ? read_offset : 0;
        parts[0].rlen = read ? read_length : 0;
        parts[0].read = read;
        return dr_scan(b, parts, flags);
    });
}

ZEP_ERROR zep_access_dr_multiple(unsigned count, unsigned flags, ZEP_OPEN* const* opens,
                                 const unsigned* lengths, const unsigned* write_offsets,
                                 const unsigned* write_lengths, const unsigned char* const* writes,
                                 const unsigned* read_offsets, const unsigned* read_lengths,
                                 unsigned char* const* reads) {
    return with_bench("zep_access_dr_multiple", [&](Bench& b) -> ZEP_ERROR {
        if (count == 0) {
            return ZEP_OK;
        }
        std::vector<DrPart> parts;
        if (ZEP_ERROR e = collect_parts(b, count, opens, parts)) {
            return e;
        }
        if (!lengths) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null length array");
        }
        for (unsigned i = 0; i < count; ++i) {
            auto& p = parts[i];
            if (lengths[i] == 0) {
                return fail(ZEP_ERR_BAD_ARGUMENT, "DR length 0");
            }
            p.length = lengths[i];
            // A null offset array means offset 0 and a null length array the whole DR length. A
            // handle with a null buffer shifts zeros or drops its capture.
            if (writes && writes[i]) {
                p.write = writes[i];
                p.woff = write_offsets ? write_offsets[i] : 0;
                p.wlen = write_lengths ? write_lengths[i] : lengths[i];
            }
            if (reads && reads[i]) {
                p.read = reads[i];
                p.roff = read_offsets ? read_offsets[i] : 0;
                p.rlen = read_lengths ? read_lengths[i] : lengths[i];
            }
        }
        return dr_scan(b, parts, flags);
    });
}

ZEP_ERROR zep_access_dr_repeat_multiple(unsigned count, unsigned flags, ZEP_OPEN* const* opens,
                                        unsigned length, unsigned write_offset,
                                        unsigned write_length, const unsigned char* const* writes,
                                        unsigned read_offset, unsigned read_length,
                                        unsigned char* const* reads, const unsigned char* mask,
                                        const unsigned char* value, const unsigned char* fail_mask,
                                        const unsigned char* fail_value, unsigned repeat) {
    return with_bench("zep_access_dr_repeat_multiple", [&](Bench& b) -> ZEP_ERROR {
        if (count == 0) {
            return ZEP_OK;
        }
        std::vector<DrPart> parts;
        if (ZEP_ERROR e = collect_parts(b, count, opens, parts)) {
            return e;
        }
        // A compare pattern is needed as soon as bits are read. The failure pattern is optional,
        // but its mask and value come as a pair: comparing the two negations refuses one without
        // the other.
        if (length == 0 || (read_length && (!mask || !value)) || (!fail_mask != !fail_value)) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "DR length 0 or a compare pattern missing");
        }
        if (flags & ZEP_DR_PIECE_MASK) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "a repeated scan cannot be chunked");
        }
        // The compare needs the captured bits even when the caller keeps none.
        const std::size_t rbytes = (read_length + 7) / 8;
        std::vector<std::vector<unsigned char>> own(count, std::vector<unsigned char>(rbytes + 1));
        for (unsigned i = 0; i < count; ++i) {
            auto& p = parts[i];
            p.length = length;
            if (writes && writes[i]) {
                p.write = writes[i];
                p.woff = write_offset;
                p.wlen = write_length;
            }
            p.roff = read_offset;
            p.rlen = read_length;
            p.read = (reads && reads[i]) ? reads[i] : own[i].data();
        }
        auto matches = [&](const unsigned char* got, const unsigned char* m,
                           const unsigned char* v) {
            for (std::size_t k = 0; k < rbytes; ++k) {
                unsigned char bits = 0xFF;
                // Bits beyond read_length in the last byte are ignored: a read of 10 bits uses 2
                // bytes, and the last one is compared under 0x03.
                if (k + 1 == rbytes && (read_length & 7)) {
                    bits = static_cast<unsigned char>((1u << (read_length & 7)) - 1);
                }
                if (((got[k] ^ v[k]) & m[k] & bits) != 0) {
                    return false;
                }
            }
            return true;
        };
        const unsigned attempts = repeat ? repeat : 1;
        for (unsigned a = 0; a < attempts; ++a) {
            if (ZEP_ERROR e = dr_scan(b, parts, flags)) {
                return e;
            }
            bool all = true;
            for (auto& p : parts) {
                // Tested before the success pattern, so a device that meets both counts as failed,
                // and no further scans are made.
                if (fail_mask && read_length && matches(p.read, fail_mask, fail_value)) {
                    return fail(ZEP_ERR_NOT_RESPONDING, "the device reported a failure");
                }
                // The handles must match in the same scan; a match from an earlier attempt is not
                // remembered. On return the read buffers hold the last scan.
                all = all && (read_length == 0 || matches(p.read, mask, value));
            }
            if (all) {
                return ZEP_OK;
            }
        }
        return fail(ZEP_ERR_NOT_RESPONDING,
                    "compare pattern not met after " + std::to_string(attempts) + " scans");
    });
}

// TAP ----------------------------------------------------------------------------------------

ZEP_ERROR zep_any_sequence(ZEP_OPEN* open, unsigned clocks, const unsigned char* tdi,
                           const unsigned char* tms, unsigned char* tdo) {
    return with_jtag("zep_any_sequence", open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
        if (clocks && !tms) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "no TMS bits");
        }
        if (clocks > kMaxScan) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "too many clocks");
        }
        Cable& c = *h->cable;
        if (ZEP_ERROR e = check_no_piece(c)) {
            return e;
        }
        // Raw TMS bits may lead through Update-DR at some point in the sequence, so the devices
        // are told beforehand that the data counts as written.
        for (std::size_t p = 0; p < c.chain().size(); ++p) {
            c.device(p).set_written(true);
        }
        for (unsigned i = 0; i < clocks; ++i) {
            // Bits are taken from the low end of each byte: clock 10 is bit 2 of byte 1. Without
            // tdi the line stays 0.
            const bool m = (tms[i / 8] >> (i % 8)) & 1;
            const bool d = tdi ? ((tdi[i / 8] >> (i % 8)) & 1) : false;
            const bool o = c.chain().clock(m, d);
            if (tdo) {
                const auto bit = static_cast<unsigned char>(1u << (i % 8));
                // Sets or clears its one bit, so bits of the last byte past the clock count keep
                // the caller's value.
                tdo[i / 8] =
                    static_cast<unsigned char>(o ? (tdo[i / 8] | bit) : (tdo[i / 8] & ~bit));
            }
        }
        log_event(b, c, sim::EventKind::Sequence, -1, 0, clocks);
        finish_scan(c, tdo != nullptr);
        return ZEP_OK;
    });
}

namespace {
ZEP_ERROR idle(const char* name, ZEP_OPEN* open, unsigned clocks) {
    // Body of both zep_run_test_idle forms. Idle clocks bring no data back, so no round trip is
    // charged, and the scan count stays as it is.
    return with_jtag_scan(name, open, [&](Bench& b, OpenHandle* h, Cable& c) -> ZEP_ERROR {
        c.chain().idle(clocks);
        c.account_cycles();
        log_event(b, c, sim::EventKind::Idle, h->entire ? -1 : static_cast<int>(h->position), 0,
                  clocks);
        return ZEP_OK;
    });
}
}  // namespace

ZEP_ERROR zep_run_test_idle(ZEP_OPEN* open, unsigned clocks) {
    return idle("zep_run_test_idle", open, clocks);
}

// The mode (3: a long idle run) changes nothing here: idle clocks cost their TCK time.
ZEP_ERROR zep_run_test_idle(ZEP_OPEN* open, unsigned clocks, unsigned mode) {
    (void)mode;
    return idle("zep_run_test_idle", open, clocks);
}

ZEP_ERROR zep_test_logic_reset(ZEP_OPEN* open) {
    return with_jtag_scan("zep_test_logic_reset", open,
                          [&](Bench& b, OpenHandle*, Cable& c) -> ZEP_ERROR {
                              // Five clocks with TMS high reach Test-Logic-Reset from whatever
                              // state the TAP is in. The move to Run-Test/Idle then leaves it
                              // where end_shift does too.
                              for (int i = 0; i < 5; ++i) {
                                  c.chain().clock(true, false);
                              }
                              c.chain().go_to(sim::Tap::RunTestIdle);
                              c.account_cycles();
                              log_event(b, c, sim::EventKind::Reset, -1, 0, 0);
                              return ZEP_OK;
                          });
}

ZEP_ERROR zep_delay(ZEP_OPEN* open, unsigned microseconds) {
    return with_handle("zep_delay", open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
        b.clock().advance_ns(std::uint64_t{microseconds} * 1000);
        log_event(b, *h->cable, sim::EventKind::Delay, -1, microseconds, 0);
        return ZEP_OK;
    });
}

ZEP_ERROR zep_flush(ZEP_OPEN* open) {
    return with_handle("zep_flush", open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
        h->cable->round_trip();
        log_event(b, *h->cable, sim::EventKind::Flush, -1, 0, 0);
        return ZEP_OK;
    });
}

// Parameters ---------------------------------------------------------------------------------

namespace {
std::uint32_t le32(const std::vector<std::uint8_t>& v) {
    std::uint32_t x = 0;
    // Least significant byte first. Shorter values are zero-extended, so the bytes 0x34, 0x12 give
    // 0x1234 and an empty value gives 0; bytes after the fourth are ignored.
    for (std::size_t i = 0; i < 4 && i < v.size(); ++i) {
        x |= std::uint32_t{v[i]} << (8 * i);
    }
    return x;
}

// Every accepted set goes to the event log, so that tests can compare whole sequences.
void log_parameter(Bench& b, Cable& c, const std::string& name,
                   const std::vector<std::uint8_t>& bytes, bool is_word) {
    // A word is written out in decimal, as in JtagClock=24000000, while a byte string shows its
    // size but not its contents. The event below carries up to the first 8 bytes of either.
    c.parameter_log.push_back(
        name + "=" +
        (is_word ? std::to_string(le32(bytes)) : "<" + std::to_string(bytes.size()) + " bytes>"));
    sim::Event e;
    e.kind = sim::EventKind::Parameter;
    e.cable = c.persistent_id();
    e.name = name;
    e.value = le32(bytes);
    e.length = bytes.size();
    e.has_data = true;
    for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) {
        e.data |= std::uint64_t{bytes[i]} << (8 * i);
    }
    e.time_ns = b.now_ns();
    b.log().add(e);
}

ZEP_ERROR set_param(Bench& b, Cable& c, const std::string& name,
                    const std::vector<std::uint8_t>& bytes, bool is_word) {
    if (c.refused(name)) {
        return fail(ZEP_ERR_PARAM_REFUSED, "the cable refuses " + name);
    }
    if (c.parameter_hook) {
        // The hook may decline by returning an empty result, and the cable's own handling follows.
        // Otherwise its code is final: an accepted value is logged but not stored in the cable
        // here.
        if (auto r = c.parameter_hook->set(name, bytes)) {
            if (*r == ZEP_OK) {
                log_parameter(b, c, name, bytes, is_word);
            }
            return *r ? fail(*r, "the cable refused " + name) : ZEP_OK;
        }
    }
    if (is_word) {
        const std::uint32_t v = le32(bytes);
        if (name == "JtagClock") {
            c.set_tck_hz(v);
        } else if (name == "Set_TCK_Frequency_Control") {
            // The frequency must be set before the control: setting Set_TCK_Frequency_KHz to 6000
            // alone stores it, and a non-zero control then gives 6,000,000 Hz. A control of 0, or
            // a missing or zero frequency, returns to the configured clock.
            const auto khz = c.parameter("Set_TCK_Frequency_KHz");
            c.set_tck_hz(v && khz && le32(*khz) ? std::uint64_t{le32(*khz)} * 1000
                                                : c.config().tck_hz);
        }
    }
    log_parameter(b, c, name, bytes, is_word);
    c.set_parameter_bytes(name, bytes);
    return ZEP_OK;
}

ZEP_ERROR get_param(Cable& c, const std::string& name, std::vector<std::uint8_t>& bytes) {
    if (c.refused(name)) {
        return fail(ZEP_ERR_PARAM_REFUSED, "the cable refuses " + name);
    }
    if (c.parameter_hook) {
        if (auto r = c.parameter_hook->get(name, bytes)) {
            return *r ? fail(*r, "the cable refused " + name) : ZEP_OK;
        }
    }
    if (name == "JtagClock") {
        // Computed from the clock in force, so a change made through Set_TCK_Frequency_Control
        // shows as well. Rates above 32 bits are reported as 0xFFFFFFFF.
        const auto hz =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(c.tck_hz(), 0xFFFFFFFFu));
        bytes = {static_cast<std::uint8_t>(hz), static_cast<std::uint8_t>(hz >> 8),
                 static_cast<std::uint8_t>(hz >> 16), static_cast<std::uint8_t>(hz >> 24)};
        return ZEP_OK;
    }
    auto v = c.parameter(name);
    if (!v) {
        return fail(ZEP_ERR_PARAM_UNKNOWN, "the cable has no parameter " + name);
    }
    bytes = *v;
    return ZEP_OK;
}
}  // namespace

ZEP_ERROR zep_set_parameter(ZEP_CHAIN* chain, const char* name, unsigned value) {
    return with_cable("zep_set_parameter", chain, [&](Bench& bench, Cable& c) -> ZEP_ERROR {
        if (!name) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null parameter name");
        }
        // Low byte first, the form le32 reads back: 0x12345678 becomes 78 56 34 12. Both forms of
        // zep_set_parameter can then share set_param.
        std::vector<std::uint8_t> b = {
            static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        return set_param(bench, c, name, b, true);
    });
}

ZEP_ERROR zep_set_parameter(ZEP_CHAIN* chain, const char* name, const unsigned char* bytes,
                            unsigned length) {
    return with_cable("zep_set_parameter", chain, [&](Bench& bench, Cable& c) -> ZEP_ERROR {
        if (!name || (length && !bytes)) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null parameter name or bytes");
        }
        return set_param(bench, c, name, std::vector<std::uint8_t>(bytes, bytes + length), false);
    });
}

ZEP_ERROR zep_get_parameter(ZEP_CHAIN* chain, const char* name, unsigned* value) {
    return with_cable("zep_get_parameter", chain, [&](Bench&, Cable& c) -> ZEP_ERROR {
        if (!name || !value) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null parameter name or value");
        }
        std::vector<std::uint8_t> b;
        if (ZEP_ERROR e = get_param(c, name, b)) {
            return e;
        }
        *value = le32(b);
        return ZEP_OK;
    });
}

ZEP_ERROR zep_get_parameter(ZEP_CHAIN* chain, const char* name, unsigned char* bytes,
                            unsigned* length, unsigned max) {
    return with_cable("zep_get_parameter", chain, [&](Bench&, Cable& c) -> ZEP_ERROR {
        // length serves both ways: on entry the number of request bytes in the buffer, on return
        // the size of the reply. The entry value has to lie within max.
        if (!name || !length || (max && !bytes) || *length > max) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "null name, buffer or length, or length above max");
        }
        // The request's own bytes go to a hook (adapter commands carry payloads out).
        std::vector<std::uint8_t> b(bytes, bytes + *length);
        if (ZEP_ERROR e = get_param(c, name, b)) {
            return e;
        }
        // Nothing is copied when the reply does not fit; length tells the caller how large a
        // buffer to bring.
        if (b.size() > max) {
            *length = static_cast<unsigned>(b.size());
            return fail(ZEP_ERR_BAD_ARGUMENT, "reply longer than the buffer");
        }
        if (!b.empty()) {
            std::memcpy(bytes, b.data(), b.size());
        }
        *length = static_cast<unsigned>(b.size());
        return ZEP_OK;
    });
}

// Pins and serial modes ------------------------------------------------------------------------

ZEP_ERROR zep_direct_pin_control(ZEP_OPEN* open, unsigned mask, unsigned value, unsigned* read) {
    return with_handle("zep_direct_pin_control", open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
        if (ZEP_ERROR e = check_access(b, *h)) {
            return e;
        }
        Cable& c = *h->cable;
        // Pins outside the mask keep their level: binary 1010 with mask 0110 and value 0100
        // becomes 1100. The cable remembers the result, since flash_transaction later reads it.
        c.pin_levels = (c.pin_levels & ~mask) | (value & mask);
        c.chain().disturb();  // a pin may restart a device's configuration
        for (std::size_t p = 0; p < c.chain().size(); ++p) {
            c.device(p).pins_changed(c.pin_levels);
        }
        if (read) {
            *read = c.pin_levels;
        }
        log_event(b, c, sim::EventKind::Pins, -1, c.pin_levels & mask, mask);
        return ZEP_OK;
    });
}

ZEP_ERROR zep_passive_serial_download(ZEP_OPEN* open, const unsigned char* bytes, unsigned bits,
                                      unsigned* bits_sent) {
    return with_handle(
        "zep_passive_serial_download", open, [&](Bench& b, OpenHandle* h) -> ZEP_ERROR {
            if (!h->entire || h->chain_type != ZEP_CHAIN_PASSIVE_SERIAL) {
                return fail(ZEP_ERR_WRONG_MODE, "not a passive-serial handle");
            }
            if (!bits_sent || (bits && !bytes)) {
                return fail(ZEP_ERR_BAD_ARGUMENT, "null data or count");
            }
            *bits_sent = 0;
            if (ZEP_ERROR e = check_access(b, *h)) {
                return e;
            }
            h->cable->chain().disturb();  // the devices configure without a TCK
            Cable& c = *h->cable;
            BitVec data(bits);
            data.set_from_bytes(0, bytes, bits);
            std::size_t offset = 0;
            // The data goes through the devices on the passive-serial daisy chain in chain
            // order; with none, nothing ever answers on the pins.
            bool any = false;
            unsigned code = ZEP_OK;
            // Each device reports how many bits it used and the next one continues from there. The
            // first error ends the loop, and a device not on the daisy chain is passed over.
            for (std::size_t p = 0; p < c.chain().size() && code == ZEP_OK; ++p) {
                if (!c.device(p).on_passive_serial_chain()) {
                    continue;
                }
                any = true;
                std::size_t used = 0;
                code = c.device(p).passive_serial(data, offset, used);
                used = std::min<std::size_t>(used, bits - offset);
                // The device takes its data in one call, so the block reports are sent afterwards:
                // 10,000,000 bits give reports at 4,194,304 and 8,388,608, then the total.
                for (std::size_t done = kProgressBlock; done < used; done += kProgressBlock) {
                    report_progress(h, offset + done);
                }
                offset += used;
                if (used) {
                    report_progress(h, offset);
                }
            }
            if (!any) {
                code = ZEP_ERR_NOT_RESPONDING;
            }
            // The bits taken cost a clock each and are reported through bits_sent even when the
            // download failed.
            c.chain().add_cycles(offset);
            c.account_cycles();
            *bits_sent = static_cast<unsigned>(offset);
            log_event(b, c, sim::EventKind::PassiveSerial, -1, code, offset);
            if (code != ZEP_OK) {
                return fail(code, "the device refused the configuration data");
            }
            return ZEP_OK;
        });
}

namespace {
// Status polls of zep_active_serial_command_repeat run on the cable, paced by its own timer
// rather than by TCK: the first repeats at least 10 us apart, later ones 1 ms apart. So a count
// means the same time at any TCK: 1,000 polls cover 10 ms (a page program takes at most 5 ms),
// 5,000 cover 4 s (a sector erase at most 3 s), and a bulk erase's count of ten per 10 ms of its
// time covers that time within its first attempt.
constexpr unsigned kAsFastRepeats = 1000;
constexpr std::uint64_t kAsFastRepeatNs = 10000;
constexpr std::uint64_t kAsSlowRepeatNs = 1000000;

// One active-serial transaction on the cable's own flash: chip select low, command_bits out
// (first byte first, MSB first), then read_bits in while the data line is low, packed MSB
// first. The flash sees exactly these clocks: bits past the last whole byte reach it as a
// partial byte (and a write command that does not end on a byte boundary does nothing).
// Without pin control the pins are the FPGA's: the flash sees nothing and the data line reads
// high.
void flash_transaction(Cable& c, sim::SpiNorFlash& flash, unsigned command_bits,
                       const unsigned char* command, unsigned read_bits, unsigned char* read) {
    const std::size_t in_bytes = (read_bits + 7) / 8;
    // An unpowered socket leaves the flash deaf: reads float high.
    const bool granted = (c.pin_levels & 0x2u) == 0 && c.active_serial_flash_reachable();
    if (granted) {
        // Eight clocks in nanoseconds, rounded down: 800 at 10 MHz. begin and end bracket the
        // transaction as chip select does, and end gets the time read after the clocks were
        // booked.
        flash.set_byte_ns(8'000'000'000ull / c.tck_hz());
        flash.begin(c.bench().now_ns());
        if (command_bits % 8 == 0) {
            flash.clock_bytes(command, nullptr, command_bits / 8);
            flash.clock_bytes(nullptr, read, read_bits / 8);
            // The leftover read bits come from the byte the flash has ready to send, and
            // clock_partial passes on just the clocks used.
            if (read_bits % 8) {
                read[in_bytes - 1] = flash.peek_miso();
                flash.clock_partial(read_bits % 8);
            }
        } else {
            // The wire bit by bit: the command's last partial byte runs on into the read.
            if (in_bytes) {
                // The bits are ORed in below, so the buffer has to start at zero.
                std::memset(read, 0, in_bytes);
            }
            const std::size_t total = std::size_t{command_bits} + read_bits;
            // Example: 12 command bits and 8 read bits make 20 clocks. The second byte carries
            // command bits 8 to 11 and brings in read bits 0 to 3; the remaining 4 clocks go as a
            // partial byte and bring in read bits 4 to 7.
            for (std::size_t k = 0; k < total; k += 8) {
                std::uint8_t out = 0;
                for (std::size_t b = k; b < k + 8 && b < total; ++b) {
                    const bool bit = b < command_bits && ((command[b / 8] >> (7 - b % 8)) & 1u);
                    out = static_cast<std::uint8_t>(out | (bit ? 0x80u >> (b - k) : 0));
                }
                const std::uint8_t in = k + 8 <= total ? flash.exchange(out) : flash.peek_miso();
                if (k + 8 > total) {
                    flash.clock_partial(static_cast<unsigned>(total - k));
                }
                for (std::size_t b = k; b < k + 8 && b < total; ++b) {
                    if (b >= command_bits && ((in >> (7 - (b - k))) & 1u)) {
                        const std::size_t r = b - command_bits;
                        read[r / 8] = static_cast<unsigned char>(read[r / 8] | (0x80u >> (r % 8)));
                    }
                }
            }
        }
    } else if (in_bytes) {
        std::memset(read, 0xFF, in_bytes);
    }
    if (read_bits % 8) {
        // Clears the unused low bits of the last byte: for 12 read bits the mask is 0xF0. The
        // compare in zep_active_serial_command_repeat works on whole bytes and depends on this.
        read[in_bytes - 1] &= static_cast<unsigned char>(0xFF00u >> (read_bits % 8));
    }
    c.chain().add_cycles(command_bits + read_bits);
    c.account_cycles();
    if (granted) {
        flash.end(c.bench().now_ns());
    }
}

ZEP_ERROR active_serial_handle(Bench& b, OpenHandle* h, unsigned command_bits,
                               const unsigned char* command, unsigned read_bits,
                               unsigned char* read) {
    if (!h) {
        return fail(ZEP_ERR_BAD_HANDLE, "unknown or closed handle");
    }
    if (!h->entire || h->chain_type != ZEP_CHAIN_ACTIVE_SERIAL) {
        return fail(ZEP_ERR_WRONG_MODE, "not an active-serial handle");
    }
    if ((command_bits && !command) || (read_bits && !read)) {
        return fail(ZEP_ERR_BAD_ARGUMENT, "null command or read buffer");
    }
    return check_access(b, *h);
}

ZEP_ERROR active_serial(Bench& b, OpenHandle* h, unsigned command_bits,
                        const unsigned char* command, unsigned read_bits, unsigned char* read) {
    if (ZEP_ERROR e = active_serial_handle(b, h, command_bits, command, read_bits, read)) {
        return e;
    }
    Cable& c = *h->cable;
    for (std::size_t p = 0; p < c.chain().size(); ++p) {
        unsigned code = 0;
        // The devices are offered the command in chain order and the first to return true takes
        // it. code is that device's own result, so a taken command may still fail.
        if (c.device(p).active_serial(command, command_bits, read, read_bits, code)) {
            c.chain().add_cycles(command_bits + read_bits);
            c.account_cycles();
            if (read_bits) {
                c.round_trip();
            }
            return code ? fail(code, "active-serial command failed") : ZEP_OK;
        }
    }
    return fail(ZEP_ERR_UNSUPPORTED, "no device on this chain takes active-serial commands");
}
}  // namespace

ZEP_ERROR zep_active_serial_command(ZEP_OPEN* open, unsigned command_bits,
                                    const unsigned char* command, unsigned read_bits,
                                    unsigned char* read) {
    return with_bench("zep_active_serial_command", [&](Bench& b) -> ZEP_ERROR {
        OpenHandle* h = handle_of(b, open);
        if (h) {
            h->cable->chain().disturb();  // the pins bypass the TAPs
        }
        // A flash on the cable itself comes before the devices on the chain. The handle check is
        // made here because flash_transaction does none.
        if (h && h->cable->active_serial_flash) {
            if (ZEP_ERROR e = active_serial_handle(b, h, command_bits, command, read_bits, read)) {
                return e;
            }
            flash_transaction(*h->cable, *h->cable->active_serial_flash, command_bits, command,
                              read_bits, read);
            if (read_bits) {
                h->cable->round_trip();
            }
            return ZEP_OK;
        }
        return active_serial(b, h, command_bits, command, read_bits, read);
    });
}

ZEP_ERROR zep_active_serial_command_repeat(ZEP_OPEN* open, unsigned command_bits,
                                           const unsigned char* command, unsigned read_bits,
                                           unsigned char* read, const unsigned char* mask,
                                           const unsigned char* value, const unsigned char* op3,
                                           const unsigned char* op4, unsigned repeat) {
    return with_bench("zep_active_serial_command_repeat", [&](Bench& b) -> ZEP_ERROR {
        (void)op3;
        (void)op4;
        // With no read bits there is nothing to compare, and one accepted transaction counts as
        // met.
        if (read_bits && (!mask || !value || !read)) {
            return fail(ZEP_ERR_BAD_ARGUMENT, "compare pattern or read buffer missing");
        }
        OpenHandle* h = handle_of(b, open);
        if (h) {
            h->cable->chain().disturb();  // the pins bypass the TAPs
        }
        if (h && h->cable->active_serial_flash) {
            if (ZEP_ERROR e = active_serial_handle(b, h, command_bits, command, read_bits, read)) {
                return e;
            }
            // The cable repeats on its own; the host waits once for the outcome. A count of 0
            // still reads once.
            Cable& c = *h->cable;
            const unsigned attempts = repeat ? repeat : 1;
            const std::size_t rbytes = (read_bits + 7) / 8;
            bool met = false;
            std::uint64_t last = 0;
            for (unsigned a = 0; a < attempts && !met; ++a) {
                if (a > 0) {
                    // The next poll starts one interval after the previous one started.
                    const std::uint64_t due =
                        last + (a < kAsFastRepeats ? kAsFastRepeatNs : kAsSlowRepeatNs);
                    // A transaction that took longer than the interval is followed by the next one
                    // at once. Polls 1 to 999 are due 10 us after the previous start, later ones
                    // after 1 ms.
                    if (b.now_ns() < due) {
                        b.clock().advance_ns(due - b.now_ns());
                    }
                }
                last = b.now_ns();
                flash_transaction(c, *c.active_serial_flash, command_bits, command, read_bits,
                                  read);
                met = true;
                for (std::size_t k = 0; k < rbytes; ++k) {
                    // Both sides are masked, so value may carry bits outside the mask. Unused low
                    // bits of the last byte read as 0, so a pattern that demands a 1 there cannot
                    // be met.
                    met = met && ((read[k] & mask[k]) == (value[k] & mask[k]));
                }
            }
            // One round trip covers the whole series, whether it took one poll or thousands; the
            // path through the devices below pays one per attempt that reads.
            c.round_trip();
            return met ? ZEP_OK : fail(ZEP_ERR_NOT_RESPONDING, "compare pattern not met");
        }
        const unsigned attempts = repeat ? repeat : 1;
        const std::size_t rbytes = (read_bits + 7) / 8;
        for (unsigned a = 0; a < attempts; ++a) {
            if (ZEP_ERROR e =
                    active_serial(b, handle_of(b, open), command_bits, command, read_bits, read)) {
                return e;
            }
            bool met = true;
            for (std::size_t k = 0; k < rbytes; ++k) {
                met = met && ((read[k] & mask[k]) == (value[k] & mask[k]));
            }
            if (met) {
                return ZEP_OK;
            }
        }
        return fail(ZEP_ERR_NOT_RESPONDING, "compare pattern not met");
    });
}

ZEP_ERROR zep_register_progress_callback(ZEP_OPEN* open, ZEP_PROGRESS_FN fn, void* context) {
    return with_handle("zep_register_progress_callback", open,
                       [&](Bench&, OpenHandle* h) -> ZEP_ERROR {
                           // Holds for later long shifts through this handle until it is replaced
                           // or the handle is closed. A null fn switches the reports off and drops
                           // the context too; a context in use has to outlive the registration.
                           h->progress = fn;
                           h->progress_context = fn ? context : nullptr;
                           return ZEP_OK;
                       });
}

const char* zep_get_error_info() {
    // The pointer leads into this thread's own text, so the next failure on the thread may change
    // or move it; copy the text to keep it. No bench or lock is needed, so it also works from a
    // progress callback.
    return g_error.c_str();
}
