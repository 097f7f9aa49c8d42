// JTAG sequencing of the STAPL player: TAP walks, padded scans, waits and exports become raw
// TMS/TDI clocks queued in two growing buffers and sent as one zep_any_sequence per batch.
// Bits are sent only when captured data are needed, before a delay and at the end of a play.
#include <strings.h>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_jbi.h"
#include "pgme_messages.h"

namespace {

// Bit t of kRoute[s] is the TMS to clock in state s on the way to state t.
constexpr uint16_t kRoute[16] = {0x0001, 0xFFFD, 0xFE01, 0xFFEF, 0xFFEF, 0xFF0F, 0xFFBF, 0xFFFF,
                                 0xFEFD, 0x0001, 0xF7FF, 0xF7FF, 0x87FF, 0xDFFF, 0xFFFF, 0x7FFD};

// IEEE 1149.1 TAP controller: kNext[s][tms].
constexpr uint8_t kNext[16][2] = {
    {JBI_IDLE, JBI_RESET},       {JBI_IDLE, JBI_DRSELECT},    {JBI_DRCAPTURE, JBI_IRSELECT},
    {JBI_DRSHIFT, JBI_DREXIT1},  {JBI_DRSHIFT, JBI_DREXIT1},  {JBI_DRPAUSE, JBI_DRUPDATE},
    {JBI_DRPAUSE, JBI_DREXIT2},  {JBI_DRSHIFT, JBI_DRUPDATE}, {JBI_IDLE, JBI_DRSELECT},
    {JBI_IRCAPTURE, JBI_RESET},  {JBI_IRSHIFT, JBI_IREXIT1},  {JBI_IRSHIFT, JBI_IREXIT1},
    {JBI_IRPAUSE, JBI_IRUPDATE}, {JBI_IRPAUSE, JBI_IREXIT2},  {JBI_IRSHIFT, JBI_IRUPDATE},
    {JBI_IDLE, JBI_DRSELECT},
};

constexpr uint32_t kStableStates = 0x2043;  // RESET, IDLE, DRPAUSE, IRPAUSE
constexpr uint32_t kStateCount = 16;

// Extra clocks of one wait are sent in batches of this size so that a byte-code asking for
// billions of clocks does not need buffers of that size.
constexpr uint32_t kMaxBatchClocks = 1u << 20;

// Bit 0 is the lowest bit of byte 0, so bit 13 is bit 5 of byte 1. The index is 64-bit so that
// callers can add a start offset to a 32-bit count without overflow.
inline bool get_bit(const uint8_t* bits, int64_t i) {
    return (bits[i >> 3] >> (i & 7)) & 1;
}

// Writes zeros as well as ones, so the target need not be cleared first, and the other bits of the
// byte keep their value.
inline void put_bit(uint8_t* bits, int64_t i, bool value) {
    if (value) {
        bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    } else {
        bits[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
    }
}

}  // namespace

PGME_JBI_PLAYER::PGME_JBI_PLAYER(PGME_PROGRAMMER* owner)
    : m_owner(owner), m_tms(1024, 0), m_tdi(1024, 0) {}

PGME_JBI_PLAYER::~PGME_JBI_PLAYER() = default;

// Gives one step of a walk, to be alternated with next_state(). From IDLE to DRSHIFT the steps are
// TMS 1, 0, 0, by way of DRSELECT and DRCAPTURE.
uint32_t PGME_JBI_PLAYER::route_tms(uint32_t state, uint32_t target) {
    return (kRoute[state & 15] >> (target & 15)) & 1;
}

uint32_t PGME_JBI_PLAYER::next_state(uint32_t state, uint32_t tms) {
    return kNext[state & 15][tms & 1];
}

// The range test must come first: shifting a 32-bit value by 32 or more is undefined.
bool PGME_JBI_PLAYER::is_stable_state(uint32_t state) {
    return state < kStateCount && ((kStableStates >> state) & 1);
}

// Makes room for n more clocks while keeping those already queued. Call it before append_clock(),
// which checks nothing. At least 100 spare bits always remain after success.
int PGME_JBI_PLAYER::reserve_bits(uint32_t n) {
    const int64_t needed = int64_t{m_pending} + n;
    if (needed <= int64_t{m_capacity} - 100) {
        return JBI_SUCCESS;
    }
    // Grows to about twice the need: 10000 clocks on an empty queue give b = 1263, so 2526 bytes
    // or 20208 bits per buffer. The limit below keeps the capacity, and with it m_pending, within
    // int32_t.
    const int64_t b = (needed + 107) / 8;
    if (16 * b > std::numeric_limits<int32_t>::max()) {
        return JBI_OUT_OF_MEMORY;
    }
    try {
        // Both new buffers exist before either old one is replaced, so a failed allocation leaves
        // the queue intact and the two buffers equal in size.
        std::vector<uint8_t> tms(static_cast<size_t>(2 * b), 0);
        std::vector<uint8_t> tdi(static_cast<size_t>(2 * b), 0);
        const size_t used = static_cast<size_t>((m_pending + 7) / 8);
        if (used > 0) {
            std::memcpy(tms.data(), m_tms.data(), used);
            std::memcpy(tdi.data(), m_tdi.data(), used);
        }
        m_tms.swap(tms);
        m_tdi.swap(tdi);
    } catch (const std::bad_alloc&) {
        return JBI_OUT_OF_MEMORY;
    }
    m_capacity = static_cast<int32_t>(16 * b);
    return JBI_SUCCESS;
}

// Drops any clocks still queued. With the capacity at 0 the next reserve_bits() has to allocate
// again, so the player stays usable. Swapping with an empty vector releases the memory, which
// clear() would not.
void PGME_JBI_PLAYER::free_sequence_buffers() {
    std::vector<uint8_t>().swap(m_tms);
    std::vector<uint8_t>().swap(m_tdi);
    m_pending = 0;
    m_capacity = 0;
}

// Queues one clock at the same bit position in both buffers. There is no bounds check: the room
// must have been reserved.
void PGME_JBI_PLAYER::append_clock(uint32_t tms, uint32_t tdi) {
    put_bit(m_tms.data(), m_pending, tms != 0);
    put_bit(m_tdi.data(), m_pending, tdi != 0);
    ++m_pending;
}

// Queues the walk from m_current_state to the given state, then extra_clocks clocks that stay
// there. m_current_state follows the queued clocks, so it runs ahead of the hardware until the
// next flush(). If the TAP is already in the state, the walk is empty.
void PGME_JBI_PLAYER::goto_state(uint32_t state, uint32_t extra_clocks) {
    // A state number the TAP does not have comes only from a broken byte-code: no walk.
    if (state >= kStateCount) {
        return;
    }
    // Extra clocks make sense only where the TAP can stay without side effects. In a shift state
    // each one would move the chain by a bit, and the exit, capture, select and update states
    // cannot be held at all.
    if (!is_stable_state(state)) {
        extra_clocks = 0;
    }
    // The walk is worked out before anything is queued, so one reservation covers it together with
    // the first batch, and a failure leaves neither queue nor state changed.
    uint8_t walk[kStateCount];
    uint32_t clocks = 0;
    for (uint32_t s = m_current_state; s != state && clocks < kStateCount; ++clocks) {
        walk[clocks] = static_cast<uint8_t>(route_tms(s, state));
        s = next_state(s, walk[clocks]);
    }
    const uint32_t first_batch = std::min(extra_clocks, kMaxBatchClocks);
    if (reserve_bits(clocks + first_batch) != JBI_SUCCESS) {
        // Memory ran out: keep the model where the TAP really is.
        return;
    }
    for (uint32_t i = 0; i < clocks; ++i) {
        append_clock(walk[i], 1);
    }
    m_current_state = state;
    // RESET is held with TMS high, the other stable states with TMS low.
    const uint32_t tms = state == JBI_RESET ? 1 : 0;
    uint32_t left = extra_clocks;
    while (left > 0) {
        uint32_t batch = std::min(left, kMaxBatchClocks);
        if (reserve_bits(batch) != JBI_SUCCESS) {
            // Send what is queued and carry on with the room there is.
            if (flush(nullptr) != JBI_SUCCESS || reserve_bits(batch) != JBI_SUCCESS) {
                return;
            }
        }
        for (uint32_t i = 0; i < batch; ++i) {
            append_clock(tms, 1);
        }
        left -= batch;
        // Sends full batches but leaves the last one queued. With an empty queue and no walk,
        // 2500000 extra clocks go out as two batches of 1048576, and 402848 stay for a later
        // flush().
        if (left > 0 && m_pending >= static_cast<int32_t>(kMaxBatchClocks)) {
            if (flush(nullptr) != JBI_SUCCESS) {
                return;
            }
        }
    }
}

// Walks to the shift state, shifts n bits and goes on to the stop state. Without capture
// everything stays queued; with capture the queue is sent before and after the data. With n = 0
// the TAP does not move.
int PGME_JBI_PLAYER::append_shift(uint32_t shift_state, uint32_t n, const uint8_t* data,
                                  uint8_t* capture) {
    if (n == 0) {
        return JBI_SUCCESS;
    }
    // Room for the data plus two walks of at most 16 clocks, one in and one out. The goto_state()
    // calls below therefore find their room and cannot give up halfway.
    int status = reserve_bits(n + 2 * kStateCount);
    if (status != JBI_SUCCESS) {
        return status;
    }
    const uint32_t stop = shift_state == JBI_IRSHIFT ? m_ir_stop_state : m_dr_stop_state;
    goto_state(shift_state, 0);
    // The walk and older clocks must go out first, so that bit 0 of the capture belongs to the
    // first data bit and not to an earlier clock.
    if (capture != nullptr && m_pending > 0) {
        status = flush(nullptr);
        if (status != JBI_SUCCESS) {
            return status;
        }
    }
    for (uint32_t i = 0; i + 1 < n; ++i) {
        append_clock(0, get_bit(data, i));
    }
    // The last data bit is shifted by the same clock that leaves the shift state, hence TMS 1 here
    // and the n - 1 bits in the loop above.
    append_clock(1, get_bit(data, n - 1));
    if (capture != nullptr) {
        // capture may be the same memory as data, as it is in scan(): the data were already copied
        // to m_tdi.
        status = flush(capture);
    }
    // The last bit left the TAP in the exit-1 state. A stop state equal to the shift state is
    // not entered again: the TAP would sit in the shift state, and the next clock that leaves
    // it would shift one more bit through the chain. The TAP stays in exit-1 instead.
    m_current_state = shift_state == JBI_IRSHIFT ? JBI_IREXIT1 : JBI_DREXIT1;
    if (stop != shift_state && stop != m_current_state) {
        goto_state(stop, 0);
    }
    return status;
}

void PGME_JBI_PLAYER::build_scan_bits(uint8_t* out, const uint8_t* pre, int32_t pre_count,
                                      const uint8_t* data, int32_t start, int32_t count,
                                      const uint8_t* post, int32_t post_count) {
    int64_t k = 0;
    for (int32_t i = 0; i < pre_count; ++i) {
        put_bit(out, k++, get_bit(pre, i));
    }
    for (int32_t i = 0; i < count; ++i) {
        put_bit(out, k++, get_bit(data, int64_t{start} + i));
    }
    for (int32_t i = 0; i < post_count; ++i) {
        put_bit(out, k++, get_bit(post, i));
    }
}

// Undoes the layout of build_scan_bits() by skipping the first bits. Bits of out beyond the
// requested range are kept.
void PGME_JBI_PLAYER::extract_bits(const uint8_t* captured, uint8_t* out, int32_t out_start,
                                   int32_t first, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        put_bit(out, int64_t{out_start} + i, get_bit(captured, int64_t{first} + i));
    }
}

// Shifts padding, data and padding as one scan and, if out is set, copies back only the data part.
// With 3 bits before, 8 data bits and 2 after, the scan has 13 bits in 2 bytes, and the result is
// taken from bits 3 to 10. The lengths of in and out are unknown here, so the caller must
// guarantee them.
int PGME_JBI_PLAYER::scan(uint32_t shift_state, int32_t count, const uint8_t* in, int32_t in_start,
                          uint8_t* out, int32_t out_start) {
    const bool ir = shift_state == JBI_IRSHIFT;
    const int32_t pre_count = ir ? m_ir_pre_count : m_dr_pre_count;
    const int32_t post_count = ir ? m_ir_post_count : m_dr_post_count;
    const std::vector<uint8_t>& pre = ir ? m_ir_pre : m_dr_pre;
    const std::vector<uint8_t>& post = ir ? m_ir_post : m_dr_post;
    std::vector<uint8_t>& buffer = ir ? m_ir_buffer : m_dr_buffer;

    if (count < 0 || in_start < 0 || (count > 0 && in == nullptr) ||
        (out != nullptr && out_start < 0)) {
        return JBI_BOUNDS_ERROR;
    }
    // Summed in 64 bits, since three int32_t counts can overflow. The upper bound below leaves 128
    // spare, so that append_shift() can add its 32 clocks.
    const int64_t total = int64_t{pre_count} + count + post_count;
    if (static_cast<uint64_t>(total + 7) / 8 > m_buffer_limit) {
        return JBI_OUT_OF_MEMORY;
    }
    if (total > std::numeric_limits<int32_t>::max() - 8 * int64_t{kStateCount}) {
        return JBI_BOUNDS_ERROR;
    }
    try {
        std::vector<uint8_t>(static_cast<size_t>((total + 7) / 8), 0).swap(buffer);
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(buffer);
        return JBI_OUT_OF_MEMORY;
    }
    build_scan_bits(buffer.data(), pre.data(), pre_count, in, in_start, count, post.data(),
                    post_count);
    uint8_t* capture = out != nullptr ? buffer.data() : nullptr;
    const int status =
        append_shift(shift_state, static_cast<uint32_t>(total), buffer.data(), capture);
    if (status == JBI_SUCCESS && out != nullptr) {
        extract_bits(buffer.data(), out, out_start, pre_count, count);
    }
    return status;
}

int PGME_JBI_PLAYER::scan_dr(int32_t count, const uint8_t* data, int32_t start) {
    return scan(JBI_DRSHIFT, count, data, start, nullptr, 0);
}

int PGME_JBI_PLAYER::scan_ir(int32_t count, const uint8_t* data, int32_t start) {
    return scan(JBI_IRSHIFT, count, data, start, nullptr, 0);
}

int PGME_JBI_PLAYER::scan_dr_capture(int32_t count, const uint8_t* in, int32_t in_start,
                                     uint8_t* out, int32_t out_start) {
    // scan() takes a null out as a scan without capture and would succeed without returning data,
    // so it is refused here.
    if (out == nullptr) {
        return JBI_BOUNDS_ERROR;
    }
    return scan(JBI_DRSHIFT, count, in, in_start, out, out_start);
}

int PGME_JBI_PLAYER::scan_ir_capture(int32_t count, const uint8_t* in, int32_t in_start,
                                     uint8_t* out, int32_t out_start) {
    if (out == nullptr) {
        return JBI_BOUNDS_ERROR;
    }
    return scan(JBI_IRSHIFT, count, in, in_start, out, out_start);
}

// Replaces one padding. A negative count keeps the current one, and null data fill it with ones.
// Scans already queued are not affected, as their bits were copied.
int PGME_JBI_PLAYER::set_padding(std::vector<uint8_t>& bits, int32_t& bit_count, int32_t count,
                                 int32_t start, const uint8_t* data) {
    if (count < 0) {
        return JBI_SUCCESS;
    }
    if (data != nullptr && start < 0) {
        return JBI_BOUNDS_ERROR;
    }
    // A padding is a buffer of the player like an array: bounded the same way.
    if ((static_cast<uint64_t>(count) + 7) / 8 > m_buffer_limit) {
        return JBI_OUT_OF_MEMORY;
    }
    // A shorter padding reuses the larger buffer, so bit_count and not the vector size tells how
    // many bits are valid. It changes only after the allocation, so a failure keeps the old
    // padding.
    if (count > bit_count || bits.size() < static_cast<size_t>((int64_t{count} + 7) / 8)) {
        try {
            std::vector<uint8_t>(static_cast<size_t>((int64_t{count} + 7) / 8), 0).swap(bits);
        } catch (const std::bad_alloc&) {
            return JBI_OUT_OF_MEMORY;
        }
    }
    bit_count = count;
    for (int32_t i = 0; i < count; ++i) {
        put_bit(bits.data(), i, data == nullptr || get_bit(data, int64_t{start} + i));
    }
    return JBI_SUCCESS;
}

int PGME_JBI_PLAYER::set_predr(int32_t count, int32_t start, const uint8_t* data) {
    return set_padding(m_dr_pre, m_dr_pre_count, count, start, data);
}

int PGME_JBI_PLAYER::set_postdr(int32_t count, int32_t start, const uint8_t* data) {
    return set_padding(m_dr_post, m_dr_post_count, count, start, data);
}

int PGME_JBI_PLAYER::set_preir(int32_t count, int32_t start, const uint8_t* data) {
    return set_padding(m_ir_pre, m_ir_pre_count, count, start, data);
}

int PGME_JBI_PLAYER::set_postir(int32_t count, int32_t start, const uint8_t* data) {
    return set_padding(m_ir_post, m_ir_post_count, count, start, data);
}

int PGME_JBI_PLAYER::wait_in_state(uint32_t microseconds, uint32_t state) {
    if (m_current_state != state) {
        goto_state(state, 0);
    }
    // Queued clocks must reach the TAP before the delay starts; otherwise the time would pass
    // before the operation it is meant for. This holds even if no walk was needed.
    if (m_pending > 0) {
        const int status = flush(nullptr);
        if (status != JBI_SUCCESS) {
            return status;
        }
    }
    const ZEP_ERROR error = zep_delay(m_open, microseconds);
    if (error != ZEP_OK) {
        report_zep_error(error);
        return JBI_JTAG_SERVER_ERROR;
    }
    return JBI_SUCCESS;
}

// Only SET_NCS, in upper or lower case, acts on the hardware, and any non-zero value counts as 1.
// Other keys, including null, are just logged and succeed.
int PGME_JBI_PLAYER::export_value(const char* key, uint32_t value) {
    if (key != nullptr && strcasecmp(key, "SET_NCS") == 0) {
        unsigned read = 0;
        if (zep_direct_pin_control(m_open, 8, value != 0 ? 8 : 0, &read) != ZEP_OK) {
            return JBI_JTAG_SERVER_ERROR;
        }
        return JBI_SUCCESS;
    }
    pgme_debug("Export: key = \"%s\", value = %ld\n", key != nullptr ? key : "",
               static_cast<long>(value));
    return JBI_SUCCESS;
}

// Sends the whole queue as one sequence and empties it even on error, so failed clocks are not
// sent again. An empty queue succeeds without touching capture. The buffers keep their capacity
// for the next batch.
int PGME_JBI_PLAYER::flush(uint8_t* capture) {
    if (m_pending == 0) {
        return JBI_SUCCESS;
    }
    const ZEP_ERROR error = zep_any_sequence(m_open, static_cast<unsigned>(m_pending), m_tdi.data(),
                                             m_tms.data(), capture);
    // Only the queued bytes can be non-zero.
    const size_t used = static_cast<size_t>((m_pending + 7) / 8);
    std::memset(m_tms.data(), 0, used);
    std::memset(m_tdi.data(), 0, used);
    m_pending = 0;
    if (error != ZEP_OK) {
        report_zep_error(error);
        return JBI_JTAG_SERVER_ERROR;
    }
    return JBI_SUCCESS;
}

// The counts must be cleared together with the vectors, because scan() reads that many bits
// without looking at the vector sizes.
void PGME_JBI_PLAYER::free_scan_arrays() {
    std::vector<uint8_t>().swap(m_dr_pre);
    std::vector<uint8_t>().swap(m_dr_post);
    std::vector<uint8_t>().swap(m_ir_pre);
    std::vector<uint8_t>().swap(m_ir_post);
    std::vector<uint8_t>().swap(m_dr_buffer);
    std::vector<uint8_t>().swap(m_ir_buffer);
    m_dr_pre_count = m_dr_post_count = m_ir_pre_count = m_ir_post_count = 0;
}

// Brings the TAP to IDLE by direct calls instead of the queue, and forgets stop states and
// paddings, which must be set again afterwards. The idle clocks are skipped if the reset failed,
// so the first error is the one reported.
int PGME_JBI_PLAYER::reset_tap() {
    m_dr_stop_state = JBI_IDLE;
    m_ir_stop_state = JBI_IDLE;
    free_scan_arrays();
    ZEP_ERROR error = zep_test_logic_reset(m_open);
    if (error == ZEP_OK) {
        error = zep_run_test_idle(m_open, 16);
    }
    m_current_state = JBI_IDLE;
    if (error != ZEP_OK) {
        report_zep_error(error);
        return JBI_JTAG_SERVER_ERROR;
    }
    return JBI_SUCCESS;
}

void PGME_JBI_PLAYER::print(const char* text) {
    // Null text becomes an empty message, as constructing a std::string from a null pointer is
    // undefined.
    const std::string message = text != nullptr ? text : "";
    pgme_post(m_plain_print ? make_IPGME_JBI_DUMMY_MESSAGE(message)
                            : make_IPGME_JBI_MESSAGE(message));
}
