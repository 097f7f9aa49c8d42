// PGME_PR_ALGORITHM: reconfigures a region of a running FPGA by streaming a partial bitstream,
// 16 bits at a time, into the partial-reconfiguration controller node that the user's design
// puts on the device's debug hub. One object per device: initialize finds, opens and locks the
// node; program checks the node's status before, during and after the stream; end unlocks and
// closes the node and its hub.
#pragma once

#include <cstdint>
#include <vector>

#include <pirule/sld.h>

#include "pgme_jtag_algorithm.h"

class PGME_PR_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    static constexpr std::uint16_t kManufacturer = 110;
    static constexpr std::uint8_t kNodeId = 113;

    PGME_PR_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain, ZEP_CHAIN* chain,
                      std::uint32_t hardware_id);
    ~PGME_PR_ALGORITHM() override;

    bool initialize(unsigned device) override;
    // True when every active element of the range (the device, or all) was reconfigured.
    bool program_pr(unsigned device);
    unsigned program(unsigned device) override { return program_pr(device) ? 1 : 0; }
    bool end(unsigned device) override;
    // Operation mask first, device second (this family's order); the base form maps onto it.
    bool set_active_device_pr(unsigned op_mask, unsigned device);
    bool set_active_device(unsigned device, unsigned op_mask) override {
        return set_active_device_pr(op_mask, device);
    }

    bool shift_node_ir(std::uint32_t node, std::uint32_t instruction);
    // Reads the status into *status; with wait until the controller is ready for data (10 s on
    // the process clock).
    bool get_pr_status(std::uint32_t node, std::uint32_t* status, bool wait);
    bool reset_pr_ip(std::uint32_t node);
    // Counts the PR_DONE instructions of the words; true for exactly two.
    bool calc_pr_done_count(const std::vector<std::uint16_t>& words, unsigned* first,
                            bool* compressed);
    bool wait_fifo_empty(std::uint32_t node);
    bool wait_pr_done(std::uint32_t node);
    bool pr_report_status(std::uint32_t status);

    bool get_ip_found() const { return m_ip_found; }
    std::uint32_t get_ip_version() const { return m_ip_version; }
    bool get_double_cycle() const { return m_double_cycle; }

  private:
    bool read_status(std::uint32_t* status) { return get_pr_status(m_node, status, false); }
    bool error_check(bool* error_seen);
    bool program_element(PGM_CHAIN_ELEMENT* element);

    std::uint32_t m_hardware_id;
    bool m_ip_found = false;
    bool m_double_cycle = false;
    std::vector<unsigned> m_devices;
    std::uint32_t m_node = 0;
    std::vector<std::uint32_t> m_hubs;
    std::uint32_t m_node_ir = 15;
    std::uint32_t m_ip_version = 0;
    // The last status word read (0 before the first read).
    std::uint32_t m_last_status = 0;
};
