// NABISU and PEVULI CPLDs over JTAG: a configuration flash (CFM) and a user flash (UFM) of
// 16-bit words, worked on for every selected device of the chain at once. Devices of
// different sizes share the scans: a word loop drops each device when the word address passes
// its end. The run driver calls initialize, erase, examine, blank_check, program, verify,
// secure and, in the finishing block, end.
#pragma once

#include <cstdint>
#include <vector>

#include "pgme_jtag_algorithm.h"

class PGME_NABISU_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    static constexpr unsigned PGME_VERIFY_LOW_MARGIN = 13;
    static constexpr unsigned PGME_VERIFY_HIGH_MARGIN = 14;
    static constexpr unsigned PGME_VERIFY_NORMAL = 15;

    PGME_NABISU_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view, ZEP_CHAIN* chain,
                          bool probe = false);
    ~PGME_NABISU_ALGORITHM() override = default;

    bool initialize(unsigned device_index) override;
    unsigned read_siid(unsigned device_index) override;

  protected:
    bool reserved_slot_5() override { return false; }

  public:
    bool erase(unsigned device_index) override;
    unsigned program(unsigned device_index) override;
    unsigned blank_check(unsigned device_index) override;
    unsigned examine(unsigned device_index) override;
    bool secure(unsigned device_index) override;
    unsigned status_check(unsigned) override { return false; }
    bool end(unsigned device_index) override;
    bool set_active_device(unsigned device_index, unsigned op_mask) override;
    bool reset_active_device() override;

    // The one-argument verify of the base stays visible beside this one.
    using PGME_JTAG_ALGORITHM::verify;
    unsigned verify(unsigned device_index, unsigned read_instruction);
    unsigned check_hub_ids(unsigned device_index);
    void shutdown_isp(unsigned device_index);
    bool program_ufm(unsigned device_index);
    bool blank_check_ufm(unsigned device_index);
    bool verify_ufm(unsigned device_index, unsigned read_instruction);
    bool set_address(unsigned mode, ZEP_OPEN** opens, unsigned device_index, unsigned address);
    unsigned get_bytes_to_boundary(unsigned word_address) const;
    bool compare_and_report(unsigned char** read, unsigned char** expected, unsigned length,
                            bool blank_check);

    bool in_isp() const { return m_in_isp; }
    bool is_background_programming() const { return m_background_programming; }
    unsigned get_erase_pulses(unsigned position) const {
        return position < m_erase_pulses.size() ? m_erase_pulses[position] : 0;
    }

  private:
    using BUFFERS = std::vector<std::vector<unsigned char>>;
    // The private operation-mask builder: mode 0 selects on the CFM, 1 and 2 on the UFM, others
    // on every flash child; devices whose CFM holds at most size_limit words leave the set.
    bool set_active_device(unsigned mode, unsigned size_limit, unsigned device_index,
                           unsigned op_mask);
    bool take_lock(std::vector<ZEP_OPEN*>& opens, bool& locked);
    bool release_lock(std::vector<ZEP_OPEN*>& opens, bool& locked);
    bool delay(const std::vector<ZEP_OPEN*>& opens, unsigned microseconds);
    bool flush(const std::vector<ZEP_OPEN*>& opens);
    bool load_word_data(const std::vector<ZEP_OPEN*>& opens);
    // Buffers of `bytes` per active position, one byte elsewhere, filled with `fill`.
    void make_buffers(BUFFERS& buffers, std::vector<unsigned char*>& pointers, unsigned bytes,
                      unsigned char fill);
    bool read_words(std::vector<ZEP_OPEN*>& opens, std::vector<unsigned char*>& read,
                    unsigned words);
    bool cfm_chunk_loop(unsigned device_index, unsigned op, unsigned first_read, unsigned r,
                        bool readdress_decides, std::vector<ZEP_OPEN*>& opens, bool& locked,
                        unsigned& words,
                        const std::function<bool(unsigned w, unsigned bytes,
                                                 std::vector<unsigned char*>& read)>& chunk);
    void report_progress(unsigned words);
    bool fail_step();
    // The I/O set-up of initialize: the devices that do not use the clamp get their pins
    // driven high before ISP (preload_io); those that do sample them and take their hold
    // vectors from the pin-state files (clamp_pins, after set_active_device with the clamp).
    bool preload_io(unsigned device_index);
    bool clamp_pins(std::vector<ZEP_OPEN*>& opens);
    bool in_walk(unsigned device_index, const PGM_CHAIN_ELEMENT* e) const;

    PGME_JTAG_CHAIN* m_view;
    std::uint32_t m_read_instruction = PGME_VERIFY_NORMAL;
    bool m_programmed = false;
    bool m_boundary_reached = false;
    bool m_background_programming = false;
    bool m_override = false;
    bool m_in_isp = false;
    std::uint32_t m_cfm_boundaries[4] = {0, 0, 0, 0};
    std::vector<std::uint32_t> m_erase_pulses;
    std::uint32_t m_max_cfm_words = 0;
    std::uint32_t m_max_ufm_words = 0;
    std::uint32_t m_total_words = 0;
    std::uint32_t m_done_words = 0;
};
