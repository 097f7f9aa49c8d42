// NUMOL7 and NOMAS CPLDs. In a programming socket (in-socket mode, one device) the algorithm
// drives the device's programming pins itself: every step is a list of adapter commands (pin
// levels, pulses, waits, reads of the sense inputs) queued here and sent to the cable in
// batches, one server round trip per batch, with the supplies on the adapter's analog
// channels. Over JTAG the chain goes to the generated-JAM route: the data model writes a STAPL
// byte-code file for the chain and the engine's player runs it.
//
// The run driver calls, in socket mode, initialize, erase, blank_check, program, verify and
// secure in this order, each after the one before succeeded, then finish_socket whatever the
// outcome. Every step works on the first element, reported as device 1.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <kelvo/pgmio_adapter.h>

#include "pgme_jtag_algorithm.h"
#include "pgme_socket_adapter.h"

class PGME_NUMOL_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    static constexpr unsigned ROW_WORDS = 80;
    static constexpr unsigned TABLE_WORDS = 256;
    // A batch stays below this many payload bytes and this many commands.
    static constexpr unsigned BATCH_BYTES = 3000;
    static constexpr unsigned BATCH_COMMANDS = 120;

    PGME_NUMOL_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view, ZEP_CHAIN* chain);
    ~PGME_NUMOL_ALGORITHM() override;

    // The socket steps below take no device index; the slots keep the base bodies.
    using PGME_JTAG_ALGORITHM::blank_check;
    using PGME_JTAG_ALGORITHM::erase;
    using PGME_JTAG_ALGORITHM::initialize;
    using PGME_JTAG_ALGORITHM::program;
    using PGME_JTAG_ALGORITHM::read_siid;
    using PGME_JTAG_ALGORITHM::secure;
    using PGME_JTAG_ALGORITHM::set_active_device;
    using PGME_JTAG_ALGORITHM::verify;

    // Socket steps.
    void set_active_device();
    bool initialize();
    bool erase();
    bool blank_check();
    bool program();
    bool verify();
    bool secure();
    bool read_siid();
    // Ends the adapter session, resets the adapter (outputs off) and gives the chain back;
    // false when the reset or the give-back failed (reported). Harmless when called again.
    bool finish_socket();

    // JTAG road.
    bool program_through_jam();
    bool play_generated_jam(std::vector<PGM_CHAIN_ELEMENT*>* list, bool examine,
                            std::uint32_t examined_position, bool blank_check_pass,
                            std::uint32_t operation_mask, void* user);

    // Row routines.
    bool read_rows(bool programmed);
    unsigned count_row_mismatches(bool programmed, PGM_CHAIN_ELEMENT* element);
    void force_sbi_bit(PGM_CHAIN_ELEMENT* element, std::vector<PGMIO_PCF_ROW_RECORD>& rows);
    void apply_verify_mask(bool to_pattern, PGM_CHAIN_ELEMENT* element);
    bool check_siid(const std::uint32_t* words);
    bool select_timing();

    // Command queue.
    bool queue_level(int channel, unsigned level);
    bool queue_i(int channel, unsigned value);
    bool queue_n(unsigned a, unsigned b, unsigned c);
    bool queue_k(unsigned group, std::uint32_t mask);
    bool queue_l(unsigned group, std::uint32_t mask);
    bool queue_pulses(int channel, unsigned count);
    bool queue_wait(std::uint32_t microseconds);
    bool queue_read();
    bool execute_queue(std::uint32_t* data, unsigned count);
    int channel_of(const char* pin) const;
    std::size_t queued() const { return m_commands.size(); }

    // Pin operations and sequences.
    bool set_bem(unsigned level);
    bool set_lpt_pins(unsigned level);
    bool set_rdin_pins(std::uint32_t value);
    bool set_sdin_pins(std::uint32_t value);
    bool pulse_rck(unsigned count);
    bool pulse_sck(unsigned count);
    bool pulse_sk(unsigned count);
    bool setup_channels(std::uint32_t level);
    bool setup_sck();
    bool setup_levels(bool sck_mode, std::uint32_t pulse, std::uint32_t level3,
                      std::uint32_t level2, std::uint32_t level0, std::uint32_t level1);
    bool setup_channel_groups();
    bool select_row(std::uint32_t row);
    bool erase_pulse(std::uint32_t unit_ms, std::uint32_t mode);
    bool program_row(unsigned count, const std::uint32_t* mask, std::uint32_t* pattern);
    bool program_pulse(const std::uint32_t* words, unsigned count);
    bool read_row(unsigned count, const std::uint32_t* mask, std::uint32_t* out);
    bool read_words(std::uint32_t* out, unsigned count);
    std::uint32_t get_row_byte(const std::uint32_t* words, unsigned address);

    std::uint32_t get_vcc() const { return m_vcc; }
    std::uint32_t get_vpp() const { return m_vpp; }
    std::uint32_t get_t_program() const { return m_t_program; }
    std::uint32_t get_t_erase() const { return m_t_erase; }
    PGME_SOCKET_ADAPTER* get_socket_adapter() const { return m_socket_adapter.get(); }

  private:
    PGM_CHAIN_ELEMENT* first_element() const;
    const PGMIO_PCF_FILE_INFO* tree() const;
    PGMIO_PCF_MAPPED_DATA* mapped() const;
    std::uint16_t parameter_word(unsigned index) const;
    unsigned die_type() const;
    // A cable parameter on the socket's chain; a refusal is reported and gives false.
    bool set_cable(const char* letter, std::uint32_t value);
    bool set_levels(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
    // The highest channel group, and the walk over the groups (3 .. n, skipping 8 to 10).
    unsigned highest_group() const;
    std::vector<unsigned> groups() const;
    // Group and bit of a pin's channel; internal error for a pin the adapter lacks.
    int required_channel(const char* pin) const;
    void report_zero_percent();
    bool queue_word(char tag, std::uint32_t value);

    std::unique_ptr<PGME_SOCKET_ADAPTER> m_socket_adapter;
    PGME_JTAG_CHAIN* m_view;
    std::vector<std::unique_ptr<PGME_ADAPTER_COMMAND>> m_commands;
    const PGMIO_ADAPTER_MAPPING* m_adapter = nullptr;
    std::vector<PGMIO_CHANNEL_PIN_PAIR> m_pins;
    std::uint32_t m_vcc = 0;
    std::uint32_t m_vpp = 0;
    std::uint32_t m_t_program = 0;
    std::uint32_t m_t_erase = 0;
    std::uint32_t m_pulse_ms = 0;
    std::uint32_t m_row = 0;
    bool m_started = false;
    bool m_session_open = false;
    bool m_hardware_held = false;
};
