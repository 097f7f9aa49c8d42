// A phase of a run: one family's turn in the run driver. The driver keeps the phases in one
// ordered table and the finishing block in another; each family supplies its phase beside its
// algorithm (algorithms/<group>/) and a factory for its row. A phase owns its algorithm objects
// for the whole run, answers which elements it does work for (from its own counts, so the
// answer cannot disagree with what it does), runs its steps while the run flag holds, has an
// entry in the finishing block when its family ends there, and gives back what it still holds
// when the run fails.
#pragma once

#include <memory>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <vesk/zep.h>

#include "pgme_algorithm.h"
#include "pgme_types.h"

class PGME_PROGRAMMER;
class PGME_JTAG_CHAIN;

// What one run keeps; the phases read it and fold their step results into `flag`.
struct PGME_RUN {
    PGME_PROGRAMMER* programmer;
    PGM_PROGRAMMING_MODE mode;
    std::vector<PGM_CHAIN_ELEMENT*>* chain;  // the host's element vector
    PGME_JTAG_CHAIN* view;       // scan view over chain (null in the active-serial mode)
    ZEP_CHAIN* handle;           // hardware chain handle
    unsigned long pid;           // persistent hardware id
    bool two_pass;               // for the SRAM object
    unsigned long* sram_result;  // for the SRAM program step, never null
    bool flag = true;            // the run flag: while false no step runs
};

// The work of one element a phase does: the device's own operations and those of its flash
// children are served separately (an FPGA configured by one phase, its flash by a loader).
enum PGME_SERVES : unsigned {
    PGME_SERVES_NOTHING = 0,
    PGME_SERVES_DEVICE = 1,
    PGME_SERVES_CHILDREN = 2,
};

class PGME_PHASE {
  public:
    virtual ~PGME_PHASE() = default;

    // PGME_SERVES bits of the element at chain position `position` in this run. No side effect;
    // asked of every phase before any phase runs.
    virtual unsigned serves(const PGME_RUN& run, unsigned position) = 0;
    // The phase at its place in the phase order.
    virtual void run(PGME_RUN& run) = 0;
    // Its entry in the finishing block; only phases the finishing table names are asked.
    virtual void finish(PGME_RUN& /*run*/) {}
    // Failure path (and an internal error half way): give back every device lock and handle
    // still held. Harmless when nothing is held.
    virtual void release() {}
};

// Builds the phase of one table row for this run (the row's family object is made here).
using PGME_PHASE_FACTORY = std::unique_ptr<PGME_PHASE> (*)(PGME_RUN& run);

// count(m): the devices (or flash children) the object would handle for mask m.
inline unsigned pgme_count(PGME_ALGORITHM& algorithm, unsigned op_mask) {
    return algorithm.n_active(op_mask, false, false, DEFAULT_STATE);
}

// Whether the object counts the element at `position` for any operation.
inline bool pgme_counts_element(PGME_ALGORITHM& algorithm, unsigned position) {
    return algorithm.n_active(DEFAULT_STATE, false, false, position) != 0;
}

// A step gated by op_mask runs only while the flag holds and the object has work for the mask;
// a bool step's result becomes the flag.
template <typename STEP>
void pgme_gated(PGME_RUN& run, PGME_ALGORITHM& algorithm, unsigned op_mask, STEP step) {
    if (run.flag && pgme_count(algorithm, op_mask) != 0) {
        run.flag = step();
    }
}

// Query mask of the devices that need an erase.
constexpr unsigned PGME_OPS_NEED_ERASE = PGM_OP_PROGRAM | PGM_OP_ERASE;
