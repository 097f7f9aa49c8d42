#include "pgme_jtag.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pgme_algorithm.h"
#include "pgme_types.h"

namespace {

// Bit i of the IR lands at bit i % 32 of the word the server takes.
unsigned ir_word(const unsigned char* bits, unsigned n_bits) {
    unsigned word = 0;
    for (unsigned i = 0; i < n_bits; ++i) {
        if ((bits[i / 8] >> (i % 8)) & 1u) {
            word |= 1u << (i % 32);
        }
    }
    return word;
}

unsigned ir_word(const PGM_BIT_ARRAY& ir) {
    return ir_word(ir.get_base_address(), ir.n_bits());
}

unsigned ir_length(const PGM_CHAIN_ELEMENT* element) {
    if (element == nullptr || element->get_device() == nullptr) {
        return 0;
    }
    return element->get_device()->jtag_info()->get_ir_length();
}

bool zep_ok(ZEP_ERROR code) {
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

// Copies n bits starting at bit src_bit of src to bit 0 of dst (dst is cleared first).
void copy_bits(std::vector<unsigned char>& dst, const unsigned char* src, uint64_t src_bit,
               unsigned n) {
    dst.assign((n + 7) / 8, 0);
    for (unsigned i = 0; i < n; ++i) {
        const uint64_t b = src_bit + i;
        if ((src[b / 8] >> (b % 8)) & 1u) {
            dst[i / 8] = static_cast<unsigned char>(dst[i / 8] | (1u << (i % 8)));
        }
    }
}

}  // namespace

PGME_JTAG_CHAIN::PGME_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>& elements)
    : m_elements(&elements) {}

PGME_JTAG_CHAIN::~PGME_JTAG_CHAIN() = default;

PGM_CHAIN_ELEMENT* PGME_JTAG_CHAIN::operator[](int i) const {
    PGME_ASSERT(i >= 0 && static_cast<unsigned>(i) < size());
    return (*m_elements)[static_cast<unsigned>(i)];
}

std::vector<PGM_CHAIN_ELEMENT*>* PGME_JTAG_CHAIN::device_chain() const {
    // The host hands us its own (mutable) vector; the scan layer itself never changes it.
    return const_cast<std::vector<PGM_CHAIN_ELEMENT*>*>(m_elements);
}

bool PGME_JTAG_CHAIN::is_active(const PGM_CHAIN_ELEMENT* element) const {
    if (m_mask == nullptr || element == nullptr) {
        return false;
    }
    PGME_ASSERT(element->get_position() < size());
    return m_mask[element->get_position()].active;
}

bool PGME_JTAG_CHAIN::idle_after(ZEP_OPEN* open, unsigned rti_clocks) {
    if (rti_clocks == 0 || open == nullptr) {
        return true;
    }
    return zep_ok(zep_run_test_idle(open, rti_clocks));
}

// IR ----------------------------------------------------------------------------------------

bool PGME_JTAG_CHAIN::load_ir(const std::vector<const PGM_BIT_ARRAY*>& ir, unsigned,
                              ZEP_OPEN** opens, unsigned rti_clocks, unsigned long* capture) {
    PGME_ASSERT(ir.size() >= size());
    // Grows with the chain: a long chain must not overrun a fixed table.
    std::vector<unsigned> words;
    std::vector<ZEP_OPEN*> handles;
    for (unsigned i = 0; i < size(); ++i) {
        if (!is_active((*m_elements)[i])) {
            continue;
        }
        PGME_ASSERT(ir[i] != NULL);
        PGME_ASSERT(opens != NULL);
        words.push_back(ir_word(*ir[i]));
        handles.push_back(opens[handles.size()]);
    }
    const unsigned count = static_cast<unsigned>(handles.size());
    std::vector<unsigned> captured(capture != nullptr ? count : 0);
    if (!zep_ok(zep_access_ir_multiple(count, handles.data(), words.data(),
                                       capture != nullptr ? captured.data() : nullptr))) {
        return false;
    }
    if (capture != nullptr && count > 0) {
        *capture = captured[0];
    }
    return idle_after(count > 0 ? handles[0] : nullptr, rti_clocks);
}

bool PGME_JTAG_CHAIN::load_ir(const PGM_BIT_ARRAY& ir, unsigned, ZEP_OPEN* open,
                              unsigned rti_clocks) {
    if (!zep_ok(zep_access_ir(open, ir_word(ir), nullptr, 0))) {
        return false;
    }
    return idle_after(open, rti_clocks);
}

bool PGME_JTAG_CHAIN::load_ir(unsigned n_bits, const unsigned char* ir, unsigned, ZEP_OPEN* open,
                              unsigned rti_clocks) {
    PGME_ASSERT(ir != NULL || n_bits == 0);
    if (!zep_ok(zep_access_ir(open, ir_word(ir, n_bits), nullptr, 0))) {
        return false;
    }
    return idle_after(open, rti_clocks);
}

// DR ----------------------------------------------------------------------------------------

bool PGME_JTAG_CHAIN::dr_list(const std::vector<const PGM_BIT_ARRAY*>* tdi,
                              const std::vector<PGM_BIT_ARRAY*>* tdo, ZEP_OPEN** opens,
                              unsigned rti_clocks) {
    PGME_ASSERT(tdi == NULL || tdi->size() >= size());
    PGME_ASSERT(tdo == NULL || tdo->size() >= size());
    std::vector<ZEP_OPEN*> handles;
    std::vector<unsigned> lengths;
    std::vector<const unsigned char*> writes;
    std::vector<unsigned char*> reads;
    for (unsigned i = 0; i < size(); ++i) {
        if (!is_active((*m_elements)[i])) {
            continue;
        }
        PGME_ASSERT(opens != NULL);
        unsigned n_bits = 0;
        if (tdi != nullptr) {
            PGME_ASSERT((*tdi)[i] != NULL);
            n_bits = (*tdi)[i]->n_bits();
            writes.push_back((*tdi)[i]->get_base_address());
        }
        if (tdo != nullptr) {
            PGME_ASSERT((*tdo)[i] != NULL);
            if (tdi != nullptr) {
                // The capture lands in the tdo array: it must hold the whole scan.
                const PGM_BIT_ARRAY& tdi_ba = *(*tdi)[i];
                const PGM_BIT_ARRAY& tdo_ba = *(*tdo)[i];
                PGME_ASSERT(tdi_ba.n_bits() == tdo_ba.n_bits());
            }
            n_bits = (*tdo)[i]->n_bits();
            reads.push_back((*tdo)[i]->get_base_address());
        }
        lengths.push_back(n_bits);
        handles.push_back(opens[handles.size()]);
    }
    const unsigned count = static_cast<unsigned>(handles.size());
    const std::vector<unsigned> zeros(count, 0);
    if (!zep_ok(zep_access_dr_multiple(count, 0, handles.data(), lengths.data(),
                                       tdi ? zeros.data() : nullptr, tdi ? lengths.data() : nullptr,
                                       tdi ? writes.data() : nullptr, tdo ? zeros.data() : nullptr,
                                       tdo ? lengths.data() : nullptr,
                                       tdo ? reads.data() : nullptr))) {
        return false;
    }
    return idle_after(count > 0 ? handles[0] : nullptr, rti_clocks);
}

bool PGME_JTAG_CHAIN::dr_single(unsigned n_bits, const unsigned char* tdi, unsigned char* tdo,
                                ZEP_OPEN* open, unsigned rti_clocks) {
    const unsigned zero = 0;
    if (!zep_ok(zep_access_dr_multiple(1, 0, &open, &n_bits, tdi ? &zero : nullptr,
                                       tdi ? &n_bits : nullptr, tdi ? &tdi : nullptr,
                                       tdo ? &zero : nullptr, tdo ? &n_bits : nullptr,
                                       tdo ? &tdo : nullptr))) {
        return false;
    }
    return idle_after(open, rti_clocks);
}

bool PGME_JTAG_CHAIN::load_dr(const std::vector<const PGM_BIT_ARRAY*>& dr, unsigned,
                              ZEP_OPEN** opens, unsigned rti_clocks) {
    return dr_list(&dr, nullptr, opens, rti_clocks);
}

bool PGME_JTAG_CHAIN::load_dr(const PGM_BIT_ARRAY& dr, unsigned, ZEP_OPEN* open,
                              unsigned rti_clocks) {
    return dr_single(dr.n_bits(), dr.get_base_address(), nullptr, open, rti_clocks);
}

bool PGME_JTAG_CHAIN::load_dr(unsigned n_bits, const unsigned char* dr, unsigned, ZEP_OPEN* open,
                              unsigned rti_clocks, unsigned chunk_bits) {
    PGME_ASSERT(dr != NULL || n_bits == 0);
    const unsigned chunk = chunk_bits != 0 ? chunk_bits : n_bits;
    const bool one_piece = chunk >= n_bits;
    std::vector<unsigned char> aligned;
    const unsigned zero = 0;
    for (uint64_t offset = 0; offset < n_bits; offset += chunk) {
        unsigned len = static_cast<unsigned>(std::min<uint64_t>(chunk, n_bits - offset));
        unsigned flags = 0;
        if (!one_piece) {
            if (offset == 0) {
                flags = ZEP_DR_FIRST;
            } else if (offset + len == n_bits) {
                flags = ZEP_DR_LAST;
            } else {
                flags = ZEP_DR_MIDDLE;
            }
        }
        const unsigned char* piece = dr + offset / 8;
        if (offset % 8 != 0) {
            // A chunk size that is not a whole number of bytes would otherwise resend bits.
            copy_bits(aligned, dr, offset, len);
            piece = aligned.data();
        }
        if (!zep_ok(zep_access_dr_multiple(1, flags, &open, &len, &zero, &len, &piece, nullptr,
                                           nullptr, nullptr))) {
            return false;
        }
    }
    return idle_after(open, rti_clocks);
}

bool PGME_JTAG_CHAIN::read_dr(const std::vector<PGM_BIT_ARRAY*>& dr, bool, unsigned,
                              ZEP_OPEN** opens, unsigned rti_clocks) {
    return dr_list(nullptr, &dr, opens, rti_clocks);
}

bool PGME_JTAG_CHAIN::read_dr(PGM_BIT_ARRAY& dr, bool, unsigned, ZEP_OPEN* open,
                              unsigned rti_clocks) {
    return dr_single(dr.n_bits(), nullptr, dr.get_base_address(), open, rti_clocks);
}

bool PGME_JTAG_CHAIN::read_dr(unsigned n_bits, unsigned char* dr, bool, unsigned, ZEP_OPEN* open,
                              unsigned rti_clocks) {
    PGME_ASSERT(dr != NULL || n_bits == 0);
    return dr_single(n_bits, nullptr, dr, open, rti_clocks);
}

bool PGME_JTAG_CHAIN::swap_dr(const std::vector<const PGM_BIT_ARRAY*>& tdi,
                              const std::vector<PGM_BIT_ARRAY*>& tdo, unsigned, ZEP_OPEN** opens,
                              unsigned rti_clocks) {
    return dr_list(&tdi, &tdo, opens, rti_clocks);
}

bool PGME_JTAG_CHAIN::swap_dr(const PGM_BIT_ARRAY& tdi_ba, PGM_BIT_ARRAY& tdo_ba, unsigned,
                              ZEP_OPEN* open, unsigned rti_clocks) {
    PGME_ASSERT(tdi_ba.n_bits() == tdo_ba.n_bits());
    return dr_single(tdi_ba.n_bits(), tdi_ba.get_base_address(), tdo_ba.get_base_address(), open,
                     rti_clocks);
}

bool PGME_JTAG_CHAIN::swap_dr(unsigned n_bits, const unsigned char* tdi, unsigned char* tdo,
                              unsigned, ZEP_OPEN* open, unsigned rti_clocks) {
    PGME_ASSERT((tdi != NULL && tdo != NULL) || n_bits == 0);
    return dr_single(n_bits, tdi, tdo, open, rti_clocks);
}

// Loops -------------------------------------------------------------------------------------

bool PGME_JTAG_CHAIN::read_dr_loop(unsigned char** dr, unsigned char n_bits, ZEP_OPEN** opens,
                                   unsigned loops, unsigned skip_bits) {
    PGME_ASSERT(skip_bits <= n_bits);
    const unsigned step = (n_bits + 7u) / 8u;
    const unsigned kept = n_bits - skip_bits;
    std::vector<unsigned> positions;
    std::vector<ZEP_OPEN*> handles;
    for (unsigned i = 0; i < size(); ++i) {
        const PGM_CHAIN_ELEMENT* e = (*m_elements)[i];
        if (is_active(e)) {
            PGME_ASSERT(opens != NULL);
            positions.push_back(e->get_position());
            handles.push_back(opens[handles.size()]);
        }
    }
    const unsigned count = static_cast<unsigned>(handles.size());
    std::vector<std::vector<unsigned char>> work(
        count, std::vector<unsigned char>(static_cast<std::size_t>(step) * loops, 0));
    const std::vector<unsigned> lengths(count, n_bits);
    const std::vector<unsigned> read_offsets(count, skip_bits);
    const std::vector<unsigned> read_lengths(count, kept);
    std::vector<unsigned char*> cursors(count);

    bool ok = true;
    for (unsigned l = 0; l < loops && ok; ++l) {
        for (unsigned k = 0; k < count; ++k) {
            cursors[k] = work[k].data() + static_cast<std::size_t>(l) * step;
        }
        ok = zep_ok(zep_access_dr_multiple(count, 1, handles.data(), lengths.data(), nullptr,
                                           nullptr, nullptr, read_offsets.data(),
                                           read_lengths.data(), cursors.data()));
        if (ok && count > 0) {
            ok = zep_ok(zep_run_test_idle(handles[0], 1));
        }
    }
    if (count > 0) {
        // Captures are only valid after the flush, whatever happened before it.
        const bool flushed = zep_ok(zep_flush(handles[0]));
        ok = ok && flushed;
    }
    if (!ok) {
        return false;
    }
    for (unsigned k = 0; k < count; ++k) {
        unsigned char* out = dr[positions[k]];
        PGME_ASSERT(out != NULL || loops == 0 || kept == 0);
        uint64_t bit = 0;
        for (unsigned l = 0; l < loops; ++l) {
            const unsigned char* capture = work[k].data() + static_cast<std::size_t>(l) * step;
            for (unsigned j = 0; j < kept; ++j, ++bit) {
                const unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
                if ((capture[j / 8] >> (j % 8)) & 1u) {
                    out[bit / 8] = static_cast<unsigned char>(out[bit / 8] | mask);
                } else {
                    out[bit / 8] = static_cast<unsigned char>(out[bit / 8] & ~mask);
                }
            }
        }
    }
    return true;
}

bool PGME_JTAG_CHAIN::load_dr_loop(const unsigned char** dr, unsigned char n_bits, ZEP_OPEN** opens,
                                   unsigned loops, unsigned rti_clocks) {
    const unsigned step = (n_bits + 7u) / 8u;
    std::vector<ZEP_OPEN*> handles;
    std::vector<const unsigned char*> writes;
    for (unsigned i = 0; i < size(); ++i) {
        const PGM_CHAIN_ELEMENT* e = (*m_elements)[i];
        if (is_active(e)) {
            PGME_ASSERT(opens != NULL);
            PGME_ASSERT(dr[e->get_position()] != NULL);
            writes.push_back(dr[e->get_position()]);
            handles.push_back(opens[handles.size()]);
        }
    }
    const unsigned count = static_cast<unsigned>(handles.size());
    // Each word is rescanned until the device's two status bits read 10b (ready, no error).
    static const unsigned char status_mask = 0x03;
    static const unsigned char status_ready = 0x02;
    auto scan = [&]() {
        return zep_ok(zep_access_dr_repeat_multiple(count, 15, handles.data(), n_bits, 0, n_bits,
                                                    writes.data(), 0, 2, nullptr, &status_mask,
                                                    &status_ready, nullptr, nullptr, 30));
    };
    auto idle = [&]() {
        if (count > 0 && rti_clocks != 0) {
            (void)zep_run_test_idle(handles[0],
                                    rti_clocks);  // a missed idle shows in the next poll
        }
    };

    bool ok = scan();
    if (ok) {
        idle();
    }
    for (unsigned i = 0; i < loops && ok; ++i) {
        const bool last = i + 1 == loops;
        if (!last) {
            for (auto& w : writes) {
                w += step;
            }
        }
        ok = scan();
        if (ok && !last) {
            idle();
        }
    }
    if (count > 0) {
        const bool flushed = zep_ok(zep_flush(handles[0]));
        ok = ok && flushed;
    }
    return ok;
}

// Padding, mask, delay ----------------------------------------------------------------------

void PGME_JTAG_CHAIN::set_padding(unsigned devices_after, unsigned ir_bits_after,
                                  unsigned devices_before, unsigned ir_bits_before) {
    m_devices_after = devices_after;
    m_ir_bits_after = ir_bits_after;
    m_devices_before = devices_before;
    m_ir_bits_before = ir_bits_before;
}

void PGME_JTAG_CHAIN::set_padding(unsigned active_device) {
    if (active_device == DEFAULT_STATE) {
        set_padding(0, 0, 0, 0);
        return;
    }
    unsigned after = 0, bits_after = 0, before = 0, bits_before = 0;
    for (unsigned i = 0; i < size(); ++i) {
        const unsigned irl = ir_length((*m_elements)[i]);
        if (i < active_device) {
            ++before;
            bits_before += irl;
        } else if (i > active_device) {
            ++after;
            bits_after += irl;
        }
    }
    set_padding(after, bits_after, before, bits_before);
}

void PGME_JTAG_CHAIN::get_padding(unsigned& devices_after, unsigned& ir_bits_after,
                                  unsigned& devices_before, unsigned& ir_bits_before) {
    devices_after = m_devices_after;
    ir_bits_after = m_ir_bits_after;
    devices_before = m_devices_before;
    ir_bits_before = m_ir_bits_before;
}

void PGME_JTAG_CHAIN::set_mask(PGME_ALG_OP_MASK* mask) {
    m_mask = mask;
}

bool PGME_JTAG_CHAIN::jtag_delay(unsigned microseconds, ZEP_OPEN* open) {
    return zep_ok(zep_delay(open, microseconds));
}
