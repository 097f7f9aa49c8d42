/*
 * Collects JTAG work per chain position and sends it to the server as one scan over several
 * devices. The set_ calls only change the m_elements table; send_instruction and send_dr walk it
 * and build parallel arrays for a single call. Settings survive a send, so the same scan goes out
 * again until a new setting, a reset or a close changes them. Elements must be declared with
 * setup_element and then opened before a send can use them. Opening, closing, resetting and the
 * set_ calls test each index with matches(), so one call can cover several elements.
 */
#include "nilagan/japi_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "japi_internal.h"
#include "nilagan/japi.h"

JAPI_ENGINE::JAPI_ENGINE(std::string name, ZEP_CHAIN* chain, unsigned long n_positions,
                         ZEP_PACK_STYLE style)
    : m_name(std::move(name)), m_chain(chain), m_style(style), m_elements(n_positions) {}

// Gives back the locks and handles still held; the result is dropped because a destructor cannot
// return it.
JAPI_ENGINE::~JAPI_ENGINE() {
    close_zep_devices(JAPI_ALL);
}

// Marks the position as usable but opens nothing; open_zep_devices skips undeclared positions. A
// position outside the table is ignored.
void JAPI_ENGINE::setup_element(unsigned position, unsigned family) {
    if (position < m_elements.size()) {
        m_elements[position].declared = true;
        m_elements[position].family = family;
    }
}

// Elements opened by an earlier call are skipped, and a failure here leaves them open. Example: 0
// is open already, 1 and 2 are requested and the lock on 2 fails; 2 is closed at once, 1 is rolled
// back, 0 stays.
ZEP_ERROR JAPI_ENGINE::open_zep_devices(unsigned position) {
    std::vector<unsigned> opened;
    // Looks for work first, so that a repeated call returns without locking and reading the chain
    // again.
    bool any = false;
    for (unsigned i = 0; i < m_elements.size(); ++i) {
        any = any || (matches(position, i) && m_elements[i].declared && !m_elements[i].open);
    }
    if (!any) {
        return ZEP_OK;
    }
    // The positions must name the devices that are there now.
    ZEP_ERROR error = japi_refresh_chain(m_chain);
    // When the refresh failed, `error` is already set and the loop opens nothing.
    for (unsigned i = 0; i < m_elements.size() && error == ZEP_OK; ++i) {
        ELEMENT& e = m_elements[i];
        if (!matches(position, i) || !e.declared || e.open != nullptr) {
            continue;
        }
        ZEP_OPEN* open = nullptr;
        error = zep_open_device(m_chain, i, &open, nullptr, 0, m_name.c_str());
        if (error != ZEP_OK) {
            break;
        }
        error = zep_lock(open, JAPI_LOCK_TIMEOUT_MS, m_style);
        if (error != ZEP_OK) {
            // This handle is not in `opened` yet, so the rollback below would not reach it.
            zep_close_device(open);
            break;
        }
        // Stored only after open and lock both succeeded: a handle in the table is a locked one.
        e.open = open;
        opened.push_back(i);
    }
    if (error != ZEP_OK) {
        // All or nothing: what this call opened goes back.
        for (unsigned i : opened) {
            // Results are ignored here so that the caller gets the error that caused the rollback.
            zep_unlock(m_elements[i].open);
            zep_close_device(m_elements[i].open);
            m_elements[i].open = nullptr;
        }
    }
    return error;
}

// Carries on through all matching elements after a failure and returns the first error; within one
// element the unlock error goes before the close error.
ZEP_ERROR JAPI_ENGINE::close_zep_devices(unsigned position) {
    ZEP_ERROR first = ZEP_OK;
    for (unsigned i = 0; i < m_elements.size(); ++i) {
        ELEMENT& e = m_elements[i];
        if (!matches(position, i)) {
            continue;
        }
        if (e.open != nullptr) {
            const ZEP_ERROR unlock = zep_unlock(e.open);
            // Tried even when the unlock failed, since the table forgets the handle below in
            // either case.
            const ZEP_ERROR close = zep_close_device(e.open);
            if (first == ZEP_OK) {
                first = unlock != ZEP_OK ? unlock : close;
            }
        }
        std::fill(e.write.begin(), e.write.end(), 0);
        std::fill(e.read.begin(), e.read.end(), 0);
        // The declaration and family go too, so the position must pass through setup_element again
        // before it can be reopened.
        e = ELEMENT{};
    }
    return first;
}

bool JAPI_ENGINE::is_possible_active(unsigned position) const {
    return position < m_elements.size() && m_elements[position].declared &&
           m_elements[position].open != nullptr;
}

unsigned JAPI_ENGINE::get_family(unsigned position) const {
    return position < m_elements.size() ? m_elements[position].family : 0;
}

// Clears the pending scans but keeps the declaration, family and open handle. Attached caller
// buffers are detached, not overwritten.
void JAPI_ENGINE::reset(unsigned position) {
    for (unsigned i = 0; i < m_elements.size(); ++i) {
        if (!matches(position, i)) {
            continue;
        }
        ELEMENT& e = m_elements[i];
        e.has_instruction = false;
        e.instruction = 0;
        e.dr_length = e.write_bits = e.read_bits = 0;
        // Key words pass through these buffers: nothing stays behind.
        std::fill(e.write.begin(), e.write.end(), 0);
        std::fill(e.read.begin(), e.read.end(), 0);
        e.write_ptr = nullptr;
        e.read_ptr = nullptr;
    }
}

void JAPI_ENGINE::set_instruction(unsigned length, std::uint32_t value, unsigned position) {
    for (unsigned i = 0; i < m_elements.size(); ++i) {
        if (matches(position, i)) {
            ELEMENT& e = m_elements[i];
            e.has_instruction = true;
            // Keeps the low `length` bits: length 10 turns 0xFFFF into 0x3FF. From 32 up the value
            // passes unmasked, because shifting a 32-bit value by 32 is undefined.
            e.instruction = length < 32 ? value & ((1u << length) - 1) : value;
        }
    }
}

// Starts a fresh DR: both own buffers are zeroed and pointers attached earlier are dropped, so
// attach pointers after this call.
void JAPI_ENGINE::set_dr_access(unsigned length, unsigned write_bits, unsigned read_bits,
                                unsigned position) {
    for (unsigned i = 0; i < m_elements.size(); ++i) {
        if (!matches(position, i)) {
            continue;
        }
        ELEMENT& e = m_elements[i];
        e.dr_length = length;
        e.write_bits = std::min(write_bits, length);
        e.read_bits = std::min(read_bits, length);
        // Rounds up to whole bytes, 10 bits to 2; widening before the addition keeps a length near
        // the top of unsigned from wrapping.
        const std::size_t bytes = (static_cast<std::size_t>(length) + 7) / 8;
        e.write.assign(bytes, 0);
        e.read.assign(bytes, 0);
        e.write_ptr = nullptr;
        e.read_ptr = nullptr;
    }
}

// The pointer reaches into the element's own vector. Fetch it again after set_dr_access, a close,
// or a send_dr that had to enlarge the buffer.
unsigned char* JAPI_ENGINE::get_element_write_dr_data(unsigned position) {
    if (position >= m_elements.size() || m_elements[position].write.empty()) {
        return nullptr;
    }
    return m_elements[position].write.data();
}

// Shows the own buffer only; bits captured through an attached read pointer are not copied here.
const unsigned char* JAPI_ENGINE::get_element_read_dr_data(unsigned position) const {
    if (position >= m_elements.size() || m_elements[position].read.empty()) {
        return nullptr;
    }
    return m_elements[position].read.data();
}

// Keeps the address, not a copy, so the buffer must stay alive until it is sent or detached with
// null.
void JAPI_ENGINE::set_dr_write_access_ptr(unsigned length, const unsigned char* buffer,
                                          unsigned position) {
    for (unsigned i = 0; i < m_elements.size(); ++i) {
        if (!matches(position, i)) {
            continue;
        }
        ELEMENT& e = m_elements[i];
        e.write_ptr = buffer;
        if (buffer != nullptr) {
            // Both directions share dr_length, so a write and a read pointer attached together
            // need the same length.
            e.dr_length = length;
            e.write_bits = length;
        } else if (e.read_ptr == nullptr) {
            e.dr_length = e.write_bits = 0;
        }
    }
}

void JAPI_ENGINE::set_dr_read_access_ptr(unsigned length, unsigned char* buffer,
                                         unsigned position) {
    for (unsigned i = 0; i < m_elements.size(); ++i) {
        if (!matches(position, i)) {
            continue;
        }
        ELEMENT& e = m_elements[i];
        e.read_ptr = buffer;
        if (buffer != nullptr) {
            e.dr_length = length;
            e.read_bits = length;
        } else if (e.write_ptr == nullptr) {
            // The length is cleared only when no write pointer still depends on it.
            e.dr_length = e.read_bits = 0;
        }
    }
}

ZEP_OPEN* JAPI_ENGINE::any_open() const {
    for (const ELEMENT& e : m_elements) {
        if (e.open != nullptr) {
            return e.open;
        }
    }
    return nullptr;
}

ZEP_ERROR JAPI_ENGINE::send_instruction(unsigned count, bool flag) {
    (void)count;
    (void)flag;
    std::vector<ZEP_OPEN*> opens;
    std::vector<unsigned> words;
    for (const ELEMENT& e : m_elements) {
        if (e.has_instruction) {
            // Checked while collecting, so one closed element fails the call before anything is
            // sent to the others.
            if (e.open == nullptr) {
                return ZEP_ERR_BAD_HANDLE;
            }
            opens.push_back(e.open);
            words.push_back(e.instruction);
        }
    }
    if (opens.empty()) {
        return ZEP_OK;
    }
    return zep_access_ir_multiple(static_cast<unsigned>(opens.size()), opens.data(), words.data(),
                                  nullptr);
}

ZEP_ERROR JAPI_ENGINE::send_dr(unsigned count) {
    (void)count;
    std::vector<ZEP_OPEN*> opens;
    std::vector<unsigned> lengths, write_lengths, read_lengths, zeros;
    std::vector<const unsigned char*> writes;
    std::vector<unsigned char*> reads;
    for (ELEMENT& e : m_elements) {
        // Length 0 means no DR work for this element; it is left out of the scan.
        if (e.dr_length == 0) {
            continue;
        }
        if (e.open == nullptr) {
            return ZEP_ERR_BAD_HANDLE;
        }
        const std::size_t bytes = (static_cast<std::size_t>(e.dr_length) + 7) / 8;
        // An attached pointer may name a longer DR than the own buffers were made for.
        if (e.write.size() < bytes) {
            e.write.resize(bytes, 0);
        }
        if (e.read.size() < bytes) {
            e.read.resize(bytes, 0);
        }
        opens.push_back(e.open);
        lengths.push_back(e.dr_length);
        // One array fills two arguments of the call below, so it needs a zero per device.
        zeros.push_back(0);
        const unsigned char* w = e.write_ptr != nullptr ? e.write_ptr : e.write.data();
        write_lengths.push_back(e.write_bits);
        // An attached pointer goes before the own buffer, and a direction without bits passes
        // null.
        writes.push_back(e.write_bits != 0 ? w : nullptr);
        read_lengths.push_back(e.read_bits);
        reads.push_back(e.read_bits == 0        ? nullptr
                        : e.read_ptr != nullptr ? e.read_ptr
                                                : e.read.data());
    }
    if (opens.empty()) {
        return ZEP_OK;
    }
    const unsigned flags = ZEP_DR_QUEUED | (m_secret ? ZEP_SCAN_SECRET : 0u);
    return zep_access_dr_multiple(static_cast<unsigned>(opens.size()), flags, opens.data(),
                                  lengths.data(), zeros.data(), write_lengths.data(), writes.data(),
                                  zeros.data(), read_lengths.data(), reads.data());
}

// Any open handle will do, but there must be one: unlike the sends, having nothing open is an
// error here.
ZEP_ERROR JAPI_ENGINE::delay(unsigned microseconds) {
    ZEP_OPEN* open = any_open();
    return open == nullptr ? ZEP_ERR_BAD_HANDLE : zep_delay(open, microseconds);
}

ZEP_ERROR JAPI_ENGINE::flush() {
    ZEP_OPEN* open = any_open();
    return open == nullptr ? ZEP_ERR_BAD_HANDLE : zep_flush(open);
}
