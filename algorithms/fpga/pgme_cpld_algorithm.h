// VDN2 configuration devices (family 22) over JTAG, several on one chain: erase, blank check,
// program, verify and examine of one flat image of 26,496 64-bit words per device. The run
// driver calls initialize, then erase, examine, blank_check, program and verify as the masks
// ask (all devices at once), and end in the finishing block; end writes word 0 again with the
// "configured" mark (bit 30 clear) after a successful program. The VDN1 phase builds one more
// object with probe set over a one-element chain and calls only initialize: success means a
// VDN2 answered where a VDN1 was expected.
#pragma once

#include <cstdint>
#include <vector>

#include "pgme_jtag_algorithm.h"

class PGME_CPLD_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    static constexpr unsigned IMAGE_WORDS = 26496;
    static constexpr unsigned IMAGE_BYTES = IMAGE_WORDS * 8;
    static constexpr unsigned CHUNK_BYTES = 1024;

    PGME_CPLD_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view, ZEP_CHAIN* chain,
                        bool probe = false);
    ~PGME_CPLD_ALGORITHM() override = default;

    bool initialize(unsigned device_index) override;
    unsigned read_siid(unsigned device_index) override;

  protected:
    bool reserved_slot_5() override { return false; }

  public:
    bool erase(unsigned device_index) override;
    unsigned program(unsigned device_index) override;
    unsigned blank_check(unsigned device_index) override;
    unsigned verify(unsigned device_index) override;
    unsigned examine(unsigned device_index) override;
    bool secure(unsigned) override { return false; }
    unsigned status_check(unsigned) override { return false; }
    bool end(unsigned device_index) override;
    bool set_active_device(unsigned device_index, unsigned op_mask) override {
        return set_active_device_generic(device_index, op_mask);
    }
    bool reset_active_device() override { return reset_active_device_generic(); }

    // Polls the 3-bit status of the active devices every 10 us until none is busy: false on a
    // scan failure, an error bit, or when the polls (timeout_us / 10, at least one) run out.
    bool poll_status(unsigned timeout_us, ZEP_OPEN** handles, unsigned device_index);
    // Compares `length` bytes of each active device's buffers (indexed by chain position) and
    // posts every device that differs. True when none did.
    bool compare_and_report(unsigned char** actual, unsigned char** expected, unsigned length,
                            bool blank_check);

    // 15 normal, 14 high-margin, 13 low-margin read.
    unsigned get_read_instruction() const { return m_read_instruction; }
    bool is_rev_c() const { return m_rev_c; }
    bool is_programmed() const { return m_programmed; }

  private:
    enum class READ { BLANK_CHECK, VERIFY, EXAMINE };
    // The chunked read shared by blank_check, verify and examine.
    bool read_image(READ what);
    // Programming data of an element: null when it has fewer bytes than the image.
    static const std::uint8_t* image_of(PGM_CHAIN_ELEMENT* element);
    // Each active device's pdata becomes bits taken from its data by f(element); the others
    // one cleared bit.
    template <typename F>
    void fill_pdata(unsigned n_bits, F f);
    bool scan_pdata();
    std::vector<const PGM_BIT_ARRAY*> pdata_list();
    bool handle_list(std::vector<ZEP_OPEN*>& handles);
    bool unlock_first(const std::vector<ZEP_OPEN*>& handles);
    // The devices that must be programmed or verified carry a whole image.
    bool data_sized();

    PGME_JTAG_CHAIN* m_view;
    std::uint32_t m_read_instruction = 15;
    bool m_programmed = false;
    bool m_rev_c = false;
};
