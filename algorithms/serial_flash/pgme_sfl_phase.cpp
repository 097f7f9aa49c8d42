#include "serial_flash/pgme_sfl_phase.h"

#include <string>

#include <zofos/cfg.h>

#include "pgme_error.h"
#include "serial_flash/pgme_sfl_algorithm.h"

unsigned pgme_sfl_probe_code(const std::string& name) {
    static const struct {
        const char* name;
        unsigned code;
    } table[] = {{"", 0},        {"VDNS128", 1}, {"VDNQ128", 2}, {"VDNQ256", 3},
                 {"VDNQ512", 4}, {"N25Q512", 4}, {"VDNQ1024", 5}};
    for (const auto& row : table) {
        if (name == row.name) {
            return row.code;
        }
    }
    PGME_INTERNAL_ERROR("Unsupported VDNS/VDNQ device for Bivizon");
}

namespace {

constexpr int k_probe_bit = 0x400;
constexpr int k_code_bits = 0x3800;

class PGME_SFL_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_SFL_PHASE(PGME_RUN& run)
        : m_sfl(run.programmer, run.chain, run.handle, run.pid) {}

    // The loader serves the FPGA's flash child; the FPGA itself is another phase's.
    unsigned serves(const PGME_RUN&, unsigned position) override {
        return pgme_counts_element(m_sfl, position) ? PGME_SERVES_CHILDREN : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        const int setting = cfg_get_user_ini_int_value(92);
        const unsigned c = pgme_count(m_sfl, DEFAULT_STATE);
        if (setting != 0 && (setting & k_probe_bit) != 0) {
            if (run.flag && c != 0) {
                unsigned siid = 0;
                const unsigned code = pgme_sfl_probe_code(m_sfl.read_name_and_siid(0, &siid));
                cfg_set_user_ini_int_value(92,
                                           static_cast<int>(code << 11) | (setting & ~k_code_bits));
                cfg_write_user_ini_file();
            }
            return;
        }
        if (!run.flag || c == 0) {
            return;
        }
        run.flag = m_sfl.initialize(DEFAULT_STATE);
        pgme_gated(run, m_sfl, PGME_OPS_NEED_ERASE, [&] { return m_sfl.erase(DEFAULT_STATE); });
        counted(run, PGM_OP_EXAMINE, [&] { return m_sfl.examine(DEFAULT_STATE); });
        counted(run, PGM_OP_BLANK_CHECK, [&] { return m_sfl.blank_check(DEFAULT_STATE); });
        counted(run, PGM_OP_PROGRAM, [&] { return m_sfl.program(DEFAULT_STATE); });
        counted(run, PGM_OP_VERIFY, [&] { return m_sfl.verify(DEFAULT_STATE); });
        // Always, whatever the steps gave. A server error posted anywhere on the way (a step
        // the loader carries on after, a closing scan) means the run did not go as reported.
        m_sfl.end();
        if (m_sfl.server_errors() != 0) {
            run.flag = false;
        }
    }

    // end() gives everything back; the destructor closes a handle an internal error left.
    void release() override {}

  private:
    template <typename STEP>
    void counted(PGME_RUN& run, unsigned op, STEP step) {
        const unsigned n = pgme_count(m_sfl, op);
        if (run.flag && n != 0) {
            run.flag = step() == n;
        }
    }

    PGME_SFL_ALGORITHM m_sfl;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_sfl_phase(PGME_RUN& run) {
    return std::make_unique<PGME_SFL_PHASE>(run);
}
