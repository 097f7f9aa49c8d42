// Nilagan's multi-device scan engine: one instruction and one data-register access set up per
// chain position, sent to every set-up position in one scan, captures collected at the flush.
//
//   JAPI_ENGINE engine("my client", chain, n_positions, ZEP_PACK_STYLE_ALL);
//   engine.setup_element(0, family); engine.setup_element(2, family);
//   engine.open_zep_devices(JAPI_ALL);               // opened and locked until closed
//   engine.reset(JAPI_ALL);
//   engine.set_instruction(10, 0x006, 0); engine.set_instruction(10, 0x006, 2);
//   engine.set_dr_access(32, 0, 32, 0); engine.set_dr_access(32, 0, 32, 2);
//   engine.send_instruction(16, false);               // position 1 gets BYPASS
//   engine.send_dr(1);
//   engine.flush();                                   // captures valid from here
//   engine.get_element_read_dr_data(0) ...
//
// Each send_instruction is one IR scan and each send_dr one DR scan over the positions that
// have set-up for it; the others are in BYPASS. DR bit j is bit j % 8 of byte j / 8 of a
// buffer. A DR set up and not filled shifts zeros. Pointer-attached buffers are read (write)
// or filled (read) by each send_dr and must stay valid until the next flush.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vesk/zep.h>

// Lock styles of zep_lock: 1 one handle, 2 the handle and the client's other handles.
enum ZEP_PACK_STYLE : unsigned { ZEP_PACK_STYLE_ONE = 1, ZEP_PACK_STYLE_ALL = 2 };

// Position argument that means every position.
inline constexpr unsigned JAPI_ALL = 0xFFFFFFFFu;

class JAPI_ENGINE {
  public:
    JAPI_ENGINE(std::string name, ZEP_CHAIN* chain, unsigned long n_positions,
                ZEP_PACK_STYLE style);
    // Closes what is still open.
    ~JAPI_ENGINE();
    JAPI_ENGINE(const JAPI_ENGINE&) = delete;
    JAPI_ENGINE& operator=(const JAPI_ENGINE&) = delete;

    // Declares the device at a position (before it is opened); positions past the chain are
    // ignored.
    void setup_element(unsigned position, unsigned family);
    // Opens and locks the declared devices not yet open (position or JAPI_ALL) under the
    // engine's name. On an error the devices opened by this call are closed again and the
    // server's code is returned.
    ZEP_ERROR open_zep_devices(unsigned position);
    // Unlocks and closes the open devices (position or JAPI_ALL); they are no longer declared.
    // The first error is returned, every device is closed anyway.
    ZEP_ERROR close_zep_devices(unsigned position);
    // The device is declared and open: it can take part in scans.
    bool is_possible_active(unsigned position) const;
    unsigned get_family(unsigned position) const;

    // Forgets the instruction, the DR access, the write data and the attached buffers set up
    // so far (position or JAPI_ALL), zeroing both own buffers. The instruction loaded in the
    // device stays.
    void reset(unsigned position);
    // Instruction of `length` bits (at most 32) for the next send_instruction.
    void set_instruction(unsigned length, std::uint32_t value, unsigned position);
    // DR of `length` bits for the next send_dr: the first write_bits come from the write data
    // (the rest zeros), the first read_bits are captured. Resizes the position's buffers
    // (write data zeroed).
    void set_dr_access(unsigned length, unsigned write_bits, unsigned read_bits, unsigned position);
    // The position's own buffers ((length + 7) / 8 bytes; null before a DR access).
    unsigned char* get_element_write_dr_data(unsigned position);
    const unsigned char* get_element_read_dr_data(unsigned position) const;
    // The next DR scans write from (capture into) caller memory: a DR of `length` bits, all
    // written (read). (0, null, position) detaches.
    void set_dr_write_access_ptr(unsigned length, const unsigned char* buffer, unsigned position);
    void set_dr_read_access_ptr(unsigned length, unsigned char* buffer, unsigned position);

    // One IR scan: every position with an instruction set gets it, every other one BYPASS.
    // count and flag are how the caller groups its queue; the scan is the same.
    ZEP_ERROR send_instruction(unsigned count, bool flag);
    // One DR scan over the positions with a DR access (count: as above).
    ZEP_ERROR send_dr(unsigned count);
    // Scans of the next send_dr keep their data out of the server's log.
    void set_secret(bool secret) { m_secret = secret; }
    ZEP_ERROR delay(unsigned microseconds);
    // Executes the queue: captures are valid after it.
    ZEP_ERROR flush();

    const std::string& name() const { return m_name; }
    std::size_t size() const { return m_elements.size(); }

  private:
    struct ELEMENT {
        bool declared = false;
        unsigned family = 0;
        ZEP_OPEN* open = nullptr;
        bool has_instruction = false;
        std::uint32_t instruction = 0;
        unsigned dr_length = 0;
        unsigned write_bits = 0;
        unsigned read_bits = 0;
        std::vector<unsigned char> write;
        std::vector<unsigned char> read;
        const unsigned char* write_ptr = nullptr;
        unsigned char* read_ptr = nullptr;
    };
    bool matches(unsigned position, unsigned index) const {
        return position == JAPI_ALL || position == index;
    }
    ZEP_OPEN* any_open() const;

    std::string m_name;
    ZEP_CHAIN* m_chain;
    ZEP_PACK_STYLE m_style;
    std::vector<ELEMENT> m_elements;
    bool m_secret = false;
};
