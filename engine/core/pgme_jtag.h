// PGME_JTAG_CHAIN: the scan view of one run over the host's element vector. It turns the JTAG
// algorithms' IR and DR requests into JTAG-server calls addressed through open device handles.
//
// List forms take one entry per element of the vector (entries of inactive elements are
// ignored and may be null) and an opens array with one handle per active device, in chain
// order: the k-th active element uses opens[k]. An element is active when the `active` bit of
// its record in the current operation-mask array (set_mask) is set; with no mask set no
// element is active. Single-device forms take the handle itself.
//
// Every scan returns false after a server error, which has been reported once through
// report_zep_error. A scan that succeeds and has rti_clocks != 0 is followed by that many
// Run-Test/Idle clocks on its first handle. The padding counts are bookkeeping for the
// algorithms; the scans never apply them (the server bypasses the devices not addressed).
#pragma once

#include <kelvo/pgm_bit_array.h>
#include <kelvo/pgm_chain_element.h>
#include <vesk/zep.h>

#include <vector>

#include "pgme_error.h"

struct PGME_ALG_OP_MASK;

class PGME_JTAG_CHAIN {
  public:
    explicit PGME_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>& elements);
    virtual ~PGME_JTAG_CHAIN();

    // IR scans. An IR value is one 32-bit word per device (IR bit i at bit i % 32).
    // List form: capture, when given, receives the word captured from the first active device.
    virtual bool load_ir(const std::vector<const PGM_BIT_ARRAY*>& ir, unsigned unused,
                         ZEP_OPEN** opens, unsigned rti_clocks, unsigned long* capture = nullptr);
    virtual bool load_ir(const PGM_BIT_ARRAY& ir, unsigned unused, ZEP_OPEN* open,
                         unsigned rti_clocks);
    virtual bool load_ir(unsigned n_bits, const unsigned char* ir, unsigned unused, ZEP_OPEN* open,
                         unsigned rti_clocks);

    // DR writes. The raw form splits the shift into pieces of chunk_bits bits (0: one piece);
    // the pieces form one Shift-DR with a single Update-DR at the end.
    virtual bool load_dr(const std::vector<const PGM_BIT_ARRAY*>& dr, unsigned unused,
                         ZEP_OPEN** opens, unsigned rti_clocks);
    virtual bool load_dr(const PGM_BIT_ARRAY& dr, unsigned unused, ZEP_OPEN* open,
                         unsigned rti_clocks);
    virtual bool load_dr(unsigned n_bits, const unsigned char* dr, unsigned unused, ZEP_OPEN* open,
                         unsigned rti_clocks, unsigned chunk_bits = 0);

    // DR reads: each array's length is the scan length of its device.
    virtual bool read_dr(const std::vector<PGM_BIT_ARRAY*>& dr, bool unused, unsigned unused2,
                         ZEP_OPEN** opens, unsigned rti_clocks);
    virtual bool read_dr(PGM_BIT_ARRAY& dr, bool unused, unsigned unused2, ZEP_OPEN* open,
                         unsigned rti_clocks);
    virtual bool read_dr(unsigned n_bits, unsigned char* dr, bool unused, unsigned unused2,
                         ZEP_OPEN* open, unsigned rti_clocks);

    // `loops` reads of the same DR (n_bits long, the first skip_bits of each capture dropped),
    // packed without gaps into dr[chain position] of every active device. The output buffer
    // needs ceil(loops * (n_bits - skip_bits) / 8) bytes. Data are only valid on success.
    virtual bool read_dr_loop(unsigned char** dr, unsigned char n_bits, ZEP_OPEN** opens,
                              unsigned loops, unsigned skip_bits);
    // A stream of `loops` DR words (ceil(n_bits / 8) bytes apart in dr[chain position]), each
    // scan repeated until the device's 2 captured status bits read 10b; the last word is
    // written once more at the end (loops + 1 scans in all).
    virtual bool load_dr_loop(const unsigned char** dr, unsigned char n_bits, ZEP_OPEN** opens,
                              unsigned loops, unsigned rti_clocks);

    // Write and read in one scan.
    virtual bool swap_dr(const std::vector<const PGM_BIT_ARRAY*>& tdi,
                         const std::vector<PGM_BIT_ARRAY*>& tdo, unsigned unused, ZEP_OPEN** opens,
                         unsigned rti_clocks);
    virtual bool swap_dr(const PGM_BIT_ARRAY& tdi, PGM_BIT_ARRAY& tdo, unsigned unused,
                         ZEP_OPEN* open, unsigned rti_clocks);
    virtual bool swap_dr(unsigned n_bits, const unsigned char* tdi, unsigned char* tdo,
                         unsigned unused, ZEP_OPEN* open, unsigned rti_clocks);

    virtual void set_padding(unsigned devices_after, unsigned ir_bits_after,
                             unsigned devices_before, unsigned ir_bits_before);
    // DEFAULT_STATE clears the counts; otherwise they describe the elements before and after
    // vector index active_device.
    virtual void set_padding(unsigned active_device);
    virtual void get_padding(unsigned& devices_after, unsigned& ir_bits_after,
                             unsigned& devices_before, unsigned& ir_bits_before);
    // The current algorithm's operation-mask array, indexed by chain position (not owned).
    virtual void set_mask(PGME_ALG_OP_MASK* mask);
    virtual bool jtag_delay(unsigned microseconds, ZEP_OPEN* open);

    PGM_CHAIN_ELEMENT* operator[](int i) const;
    // The host's vector; algorithms read it but never change its size.
    std::vector<PGM_CHAIN_ELEMENT*>* device_chain() const;
    unsigned size() const { return static_cast<unsigned>(m_elements->size()); }

  private:
    // A scan view belongs to one run; copying one is a programming error.
    PGME_JTAG_CHAIN(const PGME_JTAG_CHAIN& other) : m_elements(other.m_elements), m_mask(nullptr) {
        PGME_INTERNAL_ERROR("copy not allowed");
    }
    PGME_JTAG_CHAIN& operator=(const PGME_JTAG_CHAIN&) {
        PGME_INTERNAL_ERROR("assignment not allowed");
    }

    bool is_active(const PGM_CHAIN_ELEMENT* element) const;
    // Idle clocks after a successful scan; false (reported) when they fail.
    bool idle_after(ZEP_OPEN* open, unsigned rti_clocks);
    // One DR scan of the active devices; lengths from the write or read arrays.
    bool dr_list(const std::vector<const PGM_BIT_ARRAY*>* tdi,
                 const std::vector<PGM_BIT_ARRAY*>* tdo, ZEP_OPEN** opens, unsigned rti_clocks);
    // One DR scan of one device.
    bool dr_single(unsigned n_bits, const unsigned char* tdi, unsigned char* tdo, ZEP_OPEN* open,
                   unsigned rti_clocks);

    const std::vector<PGM_CHAIN_ELEMENT*>* m_elements;
    PGME_ALG_OP_MASK* m_mask = nullptr;
    unsigned m_devices_after = 0;
    unsigned m_ir_bits_after = 0;
    unsigned m_devices_before = 0;
    unsigned m_ir_bits_before = 0;
};
