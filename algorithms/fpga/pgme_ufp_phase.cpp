/*
 * Claims for the soft-processor flash programmer the elements that have such a child and at least
 * one child with operations set, and during the run passes the elements to do_ufp in chain order
 * until one of them fails.
 */
#include "fpga/pgme_ufp_phase.h"

#include "pgme_engine.h"

namespace {

class PGME_UFP_PHASE final : public PGME_PHASE {
  public:
    // The element's children with work are the soft-processor flash programmer's.
    unsigned serves(const PGME_RUN& run, unsigned position) override {
        const PGM_CHAIN_ELEMENT* e = (*run.chain)[position];
        if (e == nullptr || !e->has_ufp_child()) {
            return PGME_SERVES_NOTHING;
        }
        // One child with a nonzero mask is enough; do_ufp itself skips the children whose mask is
        // zero.
        for (unsigned c = 0; c < e->get_n_children(); ++c) {
            if (e->get_child_operation_mask(c) != 0) {
                return PGME_SERVES_CHILDREN;
            }
        }
        return PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        for (PGM_CHAIN_ELEMENT* e : *run.chain) {
            if (!run.flag) {
                break;
            }
            if (e->has_ufp_child()) {
                run.flag = run.programmer->do_ufp(e, run.flag);
            }
        }
    }
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_ufp_phase(PGME_RUN&) {
    return std::make_unique<PGME_UFP_PHASE>();
}
