// SVF output: a Serial Vector Format file that replays a chain's SRAM configuration on any
// JTAG tool that plays SVF.
//
// Every scan covers the whole chain (HIR/TIR/HDR/TDR are 0): an instruction scan loads the
// target's instruction and BYPASS into every other device, a data scan carries one BYPASS bit
// for every other device. The replay holds the scans, idle clocks and waits of the engine's
// JTAG road for the same chain, in its order (pgmio_build_sram_replay): the oscillator bypass
// before configuration; for each element the engine configures (PGM_OP_PROGRAM on an
// SRAM-configured device of a family the engine configures over JTAG, not PUGABON, not EKP),
// in chain order, the factory instruction, the device's IDCODE read, the APF and config-io
// instructions, the configure instruction with its wait (twice with a power-on delay), the
// bitstream with its family-55 alignment and 32 one bits as one data scan, and the
// status-register read with CONF_DONE checked through TDO and MASK; then the start-up
// instruction on every configured device with the chain's largest start-up clock count, the
// IDCODE read of the configured devices, the IOCSR writes and the oscillator bypass after
// configuration. With check_idcode the IDCODE reads are checked as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/pgm_bit_array.h"
#include "kelvo/pgm_chain_element.h"
#include "lazeba/fio_path.h"

// One step of the SRAM-configuration replay over a whole chain; the SVF and STAPL writers
// turn the same steps into their own syntax. Scan bits are in shift order (bit 0 first), so
// the device nearest TDO takes the first bits.
struct PGMIO_REPLAY_STEP {
    enum KIND { COMMENT, IR_SCAN, DR_SCAN, IDLE } kind = COMMENT;
    std::string text;    // COMMENT
    PGM_BIT_ARRAY tdi;   // IR_SCAN, DR_SCAN
    bool check = false;  // DR_SCAN: compare the captured bits with tdo under mask
    PGM_BIT_ARRAY tdo;
    PGM_BIT_ARRAY mask;
    int failure_code = 0;  // DR_SCAN with check: STAPL exit code when the compare fails
    uint64_t clocks = 0;   // IDLE: Run-Test/Idle clocks ...
    uint64_t wait_us = 0;  // ... and the time they must last at least
};

// The engine settings that change its JTAG road; the engine's front ends fill them from the
// settings of the same names.
struct PGMIO_REPLAY_OPTIONS {
    int extra_tck_cycles = 0;        // "PGME_JTAG_PGM_EXTRA_TCK_CYCLES"
    int por_delay_us = 0;            // "PGME_JTAG_PGM_POR_DELAY"
    bool skip_status_check = false;  // "use_clkusr_during_programming"
    bool halt_on_chip_cc = false;    // "HALT_ON_CHIP_CC"
    bool two_pass = false;           // two-pass configuration allowed (the run's flag)
};

// Builds the replay of the chain's SRAM configuration (see PGMIO_SVF); false with the reason
// in PGMIO_ERROR::last for a chain that cannot be replayed.
bool pgmio_build_sram_replay(const std::vector<PGM_CHAIN_ELEMENT*>* elements, bool check_idcode,
                             std::vector<PGMIO_REPLAY_STEP>* steps,
                             const PGMIO_REPLAY_OPTIONS& options = {});

class PGMIO_SVF {
  public:
    // supply_millivolts: stated in the header comment (0 or less: not stated).
    // check_idcode: IDCODE checks before and after the configuration.
    // tck_hz: the FREQUENCY statement, and the rate waits are converted to clocks at.
    // min_idle_clocks: idle clocks after every instruction scan at least (the devices' own
    //   needs still apply).
    // waits_in_seconds: also state each wait's minimum time (RUNTEST ... n TCK t SEC).
    PGMIO_SVF(int supply_millivolts, bool check_idcode, uint32_t tck_hz, int min_idle_clocks,
              bool waits_in_seconds);

    // Writes the file for the chain (positions are the vector's order); text goes into the
    // header comment. False, with nothing left at path and the reason in PGMIO_ERROR::last,
    // for a null or empty chain, an element without a device, a device without an IR length,
    // an element asked to do something other than SRAM configuration, a missing bitstream,
    // or a failed write.
    bool create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* elements, std::string text,
                            const FIO_PATH& path);
    // The same text, in memory.
    bool create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                            const std::string& text, std::string* out);

    PGMIO_REPLAY_OPTIONS replay;

  private:
    int m_supply_millivolts;
    bool m_check_idcode;
    uint32_t m_tck_hz;
    int m_min_idle_clocks;
    bool m_waits_in_seconds;
};
