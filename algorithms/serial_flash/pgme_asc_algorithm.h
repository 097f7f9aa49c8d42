// Active-serial programming: one serial configuration flash reached directly over the download
// cable's active-serial pins, no FPGA logic involved. The JTAG server clocks standard serial-NOR
// commands onto the flash pins (zep_active_serial_command) and polls its status register
// (zep_active_serial_command_repeat); the cable's pin 0x2 is held low while the cable owns the
// flash.
//
// Run order (programming mode 3): initialize, enable_4byte_addressing, ensure_nv_config, then as
// requested check_block_protection + erase, examine, blank_check, program, verify, and finally
// disable_4byte_addressing and end. Every step returns false on failure; a step that fails after
// initialize has given back the cable pin and unlocked the handle, and the caller then closes it
// with unlock_devices(true).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <kelvo/pgmio_flash_manager.h>

#include "pgme_algorithm.h"

class PGME_ASC_ALGORITHM : public PGME_ALGORITHM {
  public:
    PGME_ASC_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                       ZEP_CHAIN* chain);
    ~PGME_ASC_ALGORITHM() override;

    // The steps of a run take no device argument; the base slots with arguments stay reachable.
    using PGME_ALGORITHM::blank_check;
    using PGME_ALGORITHM::end;
    using PGME_ALGORITHM::erase;
    using PGME_ALGORITHM::examine;
    using PGME_ALGORITHM::initialize;
    using PGME_ALGORITHM::program;
    using PGME_ALGORITHM::read_siid;
    using PGME_ALGORITHM::set_active_device;
    using PGME_ALGORITHM::verify;

    // Takes the chain, opens it as one active-serial handle, locks it, drives pin 0x2 low and
    // identifies the flash; a start-up-protected flash gets its status register cleared.
    bool initialize();
    // Identifies the flash again (posting its silicon ID), gives the pin back, unlocks and
    // closes the handle; all of that happens whatever the identification gives.
    bool end();
    // Identifies the flash by its silicon ID, else its JEDEC ID, checks the programming file's
    // size against it and takes over the record's flags.
    bool read_siid();

    // Marks the elements (and flash children) that an operation of op_mask touches in the
    // block [address, address + window); address DEFAULT_STATE means every address. A window
    // of 0 is the sector size for an erase and 256 bytes otherwise. True when an element is
    // active.
    bool set_active_device(unsigned address, unsigned op_mask, unsigned device_index,
                           unsigned window = 0);

    // Closes the handle like the base; a pin or lock still held (a step left by an internal
    // error) is given back first.
    bool unlock_devices(bool all) override;

    bool write_enable();
    bool write_disable();
    // 0xB7 / 0xE9 for a flash that needs 4-byte addresses; nothing (true) for any other.
    bool enable_4byte_addressing();
    bool disable_4byte_addressing();
    // Makes the flash's configuration register match what the FPGA boots with.
    bool ensure_nv_config();
    // Before an erase: clears the block protection (user setting 81) or checks that none is set.
    bool check_block_protection();

    bool erase();
    bool program();
    bool blank_check();
    bool verify();
    // Reads the flash into a new programming-data object of the first element.
    bool examine();

    // Command builders: opcode, address_bits / 8 address bytes (most significant first), data.
    static void load_flash_instruction(std::uint8_t opcode, std::uint8_t* buffer,
                                       unsigned address_bits, std::uint32_t address,
                                       unsigned n_data, const std::uint8_t* data);
    static void load_instruction_with_data(std::uint8_t opcode, std::uint8_t* buffer,
                                           unsigned n_data, const std::uint8_t* data);
    // dst byte = src byte with its bit order reversed.
    static void array_reverse_bits(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

    // For the run driver's tests and tools.
    PGMIO_FLASH_MANAGER* get_flash_manager() const { return m_flash_manager.get(); }
    std::uint32_t get_sector_size() const { return m_sector_size; }
    bool is_pin_held() const { return m_pin_held; }

  private:
    bool switch_4byte_addressing(std::uint8_t opcode);
    bool check_blocks(
        unsigned op, const char* what, std::uint32_t limit, std::uint32_t total_bytes,
        const std::function<bool(std::uint32_t, const std::uint8_t*, std::uint32_t)>& check);
    // The image the steps work on: bit count B (a multiple of 8), byte count N, page size P.
    struct IMAGE {
        std::uint64_t bits = 0;
        std::uint32_t bytes = 0;
        std::uint32_t page = 0;
    };
    IMAGE image_info() const;
    // Bytes worked on: N, or the first 8 Mbit under the half-size rule.
    std::uint32_t work_limit(const IMAGE& image) const;
    bool half_size_applies(const IMAGE& image) const;
    // The element's image bytes (null after posting why they are missing or too short).
    const std::uint8_t* image_bytes(const IMAGE& image) const;
    bool make_rev_data(const IMAGE& image);

    ZEP_OPEN* handle() const { return m_opens.empty() ? nullptr : m_opens[0]; }
    ZEP_ERROR send(unsigned command_bits, const std::uint8_t* command, unsigned read_bits = 0,
                   std::uint8_t* read = nullptr);
    ZEP_ERROR send_opcode(std::uint8_t opcode);
    // Status-register poll until (status & mask) == value; 2 when the count ran out.
    ZEP_ERROR poll(const std::uint8_t* mask, unsigned repeat);
    ZEP_ERROR poll_busy(unsigned repeat) { return poll(m_poll_busy_mask.get(), repeat); }
    ZEP_ERROR read_block(std::uint32_t address, std::uint32_t length, std::uint8_t* out);
    unsigned address_bits() const { return m_byte4_addressing ? 32 : 24; }
    // Clears the status register (write enable, 0x01 0x00) and waits until it is written.
    ZEP_ERROR clear_status_register();
    // Failure exit of a step: reports a server error (not the poll's 2), gives the pin back and
    // unlocks the handle. Returns false.
    bool fail_step(ZEP_ERROR code);
    // Drives pin 0x2 high again when this object holds it; the error is reported.
    bool release_pin();
    // zep_unlock of the handle when this object holds its lock.
    bool unlock_handle();

    std::unique_ptr<PGMIO_FLASH_MANAGER> m_flash_manager;
    std::unique_ptr<std::uint8_t[]> m_rev_data;
    std::unique_ptr<std::uint8_t> m_poll_ready_value;
    std::unique_ptr<std::uint8_t> m_poll_busy_mask;
    std::unique_ptr<std::uint8_t> m_poll_protect_mask;
    std::unique_ptr<std::uint8_t> m_poll_operand3;
    std::unique_ptr<std::uint8_t> m_poll_operand4;
    std::uint8_t m_byte4_addressing = 0;
    std::uint8_t m_startup_protected = 0;
    std::uint8_t m_aai_mode = 0;
    std::uint8_t m_half_size = 0;
    std::uint8_t m_micron_flow = 0;
    std::uint8_t m_spansion_flow = 0;
    std::uint8_t m_flag_status = 0;
    std::uint32_t m_sector_size = 0;
    // Size of m_rev_data.
    std::uint32_t m_rev_bytes = 0;
    // Pin 0x2 is driven low by this object; the handle is locked by it.
    bool m_pin_held = false;
    bool m_locked = false;
};
