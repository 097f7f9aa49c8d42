// Base of the algorithms that reach their devices through a PGME_JTAG_CHAIN (SRAM, key
// programming, reconfiguration, VDN2, SOKUS and TKS_SOKUS, NUMIS, NUMOL, NABISU, NAND and
// parallel flash loaders). On top of PGME_ALGORITHM it holds the run's scan object and gives
// the pieces those families share: reading and checking IDCODEs, loading one instruction into
// every active device in one IR scan, and the generic operation-mask builder.
#pragma once

#include <pirule/sld.h>

#include <vector>

#include "pgme_algorithm.h"
#include "pgme_jtag.h"

class PGME_JTAG_ALGORITHM : public PGME_ALGORITHM {
  public:
    // The base is built over the scan object's element vector; the scan object is the run
    // driver's and outlives this one.
    PGME_JTAG_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain, ZEP_CHAIN* chain,
                        PGME_ALG_KIND kind, const char* name, const char* description,
                        const char* version, bool probe = false);
    // The kind follows from the name (pgme_alg_kind_of_name).
    PGME_JTAG_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain, ZEP_CHAIN* chain,
                        const char* name, const char* description, const char* version,
                        bool probe = false);
    ~PGME_JTAG_ALGORITHM() override;

    // Reads the 32-bit IDCODE of the active devices (device_index, or every device for
    // DEFAULT_STATE) and compares each with its device's list. Returns the number of devices
    // that matched; 0 on any server error (posted) and at the first mismatch (posted as
    // EPGME_DEVICE_IDCODE_ERROR only when report is set). show posts each matching IDCODE.
    unsigned read_idcode(unsigned device_index, bool show, bool report) override;

    // Families that keep this operation give it their own body; the JTAG base has none.
    bool set_active_device(unsigned /*device_index*/, unsigned /*op_mask*/) override {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }

    // Loads instruction-list entry `instruction` into every active device and BYPASS into the
    // others, in one IR scan; idle 1 adds 16 Run-Test/Idle clocks. capture, when given,
    // receives the IR bits captured from the first active device. The chain's padding counts
    // are the same afterwards. False when the scan failed (already posted).
    virtual bool load_instruction(unsigned instruction, unsigned idle,
                                  unsigned long* capture = nullptr);

    // Debug-hub errors, as the JTAG-server reporter does for zep_ codes.
    void report_sld_error(SLD_ERROR code);

    PGME_JTAG_CHAIN* get_jtag_chain() const { return m_jtag_chain; }

  protected:
    // The generic operation-mask builder, the set_active_device of the families that keep the
    // plain rules (VDN2, SOKUS): for every element of a served family with a non-empty
    // operation mask it records which of the requested operations apply, selects device_index
    // (or every device), points the scan object at this object's records and sets its padding.
    // True for DEFAULT_STATE; else whether device_index became active.
    bool set_active_device_generic(unsigned device_index, unsigned op_mask);

    // Shared bodies for families that use them: reset_active_device as the generic reselect of
    // every device for every operation, and the "no such step" body.
    bool reset_active_device_generic() { return set_active_device(DEFAULT_STATE, DEFAULT_STATE); }
    static bool no_such_step() { return false; }

    // Handles of the active elements in chain order (each from get_handle_index).
    std::vector<ZEP_OPEN*> active_handles();

    // Not owned.
    PGME_JTAG_CHAIN* m_jtag_chain;
};
