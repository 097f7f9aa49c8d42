#include "cpld/pgme_numis_phase.h"

#include "cpld/pgme_numis_algorithm.h"
#include "pgme_engine.h"

namespace {

constexpr unsigned kKeepsDevicesOpen = 0x400;

bool is_numis_family(const PGM_CHAIN_ELEMENT* element) {
    const PGM_DEVICE* device = element->get_device();
    if (device == nullptr) {
        return false;
    }
    const unsigned family = device->get_user_family_type();
    return family == DEV_FAMILY_MOPA || family == DEV_FAMILY_NUMIS7 || family == DEV_FAMILY_NASO;
}

class PGME_NUMIS_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_NUMIS_PHASE(PGME_RUN& run) : m_numis(run.programmer, run.view, run.handle) {}

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return pgme_counts_element(m_numis, position) ? PGME_SERVES_DEVICE : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!run.flag || pgme_count(m_numis, DEFAULT_STATE) == 0) {
            return;
        }
        for (PGM_CHAIN_ELEMENT* element : *run.chain) {
            if (!run.flag) {
                break;
            }
            run.flag = element_steps(run, element);
        }
    }

    void finish(PGME_RUN& run) override {
        if (run.flag && pgme_count(m_numis, DEFAULT_STATE) != 0) {
            run.flag = m_numis.end(DEFAULT_STATE);
        }
    }

    void release() override { m_numis.unlock_devices(true); }

  private:
    bool element_steps(PGME_RUN& run, PGM_CHAIN_ELEMENT* element) {
        unsigned op = element->get_operation_mask();
        const unsigned p = element->get_position();
        // Securing a device from a file verifies it first.
        if (!element->get_path().get_full_path().empty() && op == PGM_OP_SECURE) {
            op = PGM_OP_SECURE | PGM_OP_VERIFY;
            element->set_operation_mask(op);
        }
        if (!is_numis_family(element) || op == 0) {
            return true;
        }
        bool ok = m_numis.initialize(p) && m_numis.read_siid(p) == 1;
        if (ok && (op & (PGM_OP_PROGRAM | PGM_OP_ERASE))) {
            ok = m_numis.erase(p);
        }
        if (ok && (op & PGM_OP_BLANK_CHECK)) {
            ok = m_numis.blank_check(p) == 1;
        }
        if (ok && (op & PGM_OP_PROGRAM)) {
            ok = m_numis.program(p) == 1;
        }
        if (ok && (op & PGM_OP_EXAMINE)) {
            ok = m_numis.examine(p) == 1;
        }
        if (ok && (op & PGM_OP_VERIFY)) {
            ok = op == PGM_OP_VERIFY || op == (PGM_OP_VERIFY | PGM_OP_SECURE)
                     ? m_numis.verify(p) == 1
                     : m_numis.verify_programmed(p);
        }
        if (ok && (op & PGM_OP_SECURE)) {
            ok = m_numis.secure(p);
        }
        if (!ok) {
            return false;
        }
        const ZEP_HARDWARE* hardware = run.programmer->get_zep_hardware();
        if (hardware == nullptr || !(hardware->features & kKeepsDevicesOpen)) {
            m_numis.set_active_device(p, DEFAULT_STATE);
            m_numis.unlock_devices(true);
        }
        return true;
    }

    PGME_NUMIS_ALGORITHM m_numis;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_numis_phase(PGME_RUN& run) {
    return std::make_unique<PGME_NUMIS_PHASE>(run);
}
