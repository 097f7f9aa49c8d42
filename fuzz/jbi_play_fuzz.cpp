// STAPL byte-code played whole: the first byte picks the action, the rest is the file, played
// through a player session on the default bench (the demo chain). Findings beyond the
// sanitizers: a session that leaves a handle or a lock behind, and a play that ends well with
// the player's TAP model anywhere but where the chain's TAP is.
//
// Every input is bounded in work: the player's buffers to 64 KiB, the instructions to about
// 10,000 (a progress estimate whose 50 % raises the user stop), and the clocks by a server
// fault at the 16th sequence call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgmio_bitfield.h>
#include <lazeba/fio_path.h>
#include <murla/msg.h>

#include "fuzz_util.h"
#include "pgme_engine.h"
#include "pgme_jbi.h"
#include "sim/bench.h"

namespace {

PGME_PROGRAMMER* g_programmer = nullptr;

void stop_half_way(unsigned percent) {
    if (percent >= 50 && g_programmer != nullptr) {
        g_programmer->set_user_stop(true);
    }
}

void export_array(const char* name, void*, int32_t, int32_t, void*) {
    // The hook is given no size: only the name can be looked at.
    volatile size_t n = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        n = n + 1;
    }
}

using ACTION = bool (PGME_JBI_SESSION::*)(PGM_CHAIN_ELEMENT*);
constexpr ACTION kActions[] = {
    &PGME_JBI_SESSION::run_program,       &PGME_JBI_SESSION::run_verify,
    &PGME_JBI_SESSION::run_blankcheck,    &PGME_JBI_SESSION::run_configure,
    &PGME_JBI_SESSION::run_read_checksum, nullptr /* examine */,
    &PGME_JBI_SESSION::run_key_program,   &PGME_JBI_SESSION::run_key_configure,
    &PGME_JBI_SESSION::run_erase,
};
constexpr unsigned kActionCodes[] = {
    JBI_ACTION_PROGRAM,     JBI_ACTION_VERIFY,        JBI_ACTION_BLANKCHECK,
    JBI_ACTION_CONFIGURE,   JBI_ACTION_READ_CHECKSUM, JBI_ACTION_EXAMINE,
    JBI_ACTION_KEY_PROGRAM, JBI_ACTION_KEY_CONFIGURE, JBI_ACTION_ERASE,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    msg_set_sink([](const MSG_BASE&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const unsigned pick = data[0] % 9;
    std::shared_ptr<sim::Bench> bench = sim::Bench::make_default();
    sim::set_current_bench(bench);
    bench->inject_fault("zep_any_sequence", 16, ZEP_ERR_BAD_HANDLE);

    auto programmer = std::make_unique<PGME_PROGRAMMER>();
    g_programmer = programmer.get();
    programmer->set_progress_func(stop_half_way);
    if (!programmer->set_hardware(1)) {
        fuzz_finding("the bench cable is missing");
    }

    PGM_CHAIN_ELEMENT element;
    element.set_path(FIO_PATH("fuzz.jbc"));
    element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_BLANK_CHECK);
    auto* bits = new PGMIO_BITFIELD;
    bits->set_kind("jbc");
    bits->set_jam_buffer(std::vector<uint8_t>(data + 1, data + size));
    bits->set_jam_device_type(size > 1 ? data[1] : 0);
    element.set_bitfield(bits);

    // The estimate of this action, so that the progress reaches 50 % after 1,000 ticks.
    g_last_percent = 0;
    g_jam_last_action = kActionCodes[pick];
    g_jam_estimate = 2000;

    bool played = false;
    bool in_step = true;
    {
        PGME_JBI_SESSION session(programmer.get());
        session.get_player()->set_buffer_limit(64u << 10);
        session.get_player()->set_export_array_hook(export_array);
        if (session.open_chain(programmer->get_chain_id()) && session.lock()) {
            played = kActions[pick] != nullptr ? (session.*kActions[pick])(&element)
                                               : session.run_examine(&element, nullptr);
            // A play that ended well sent every bit: the model is where the TAP is.
            in_step = !played || session.get_player()->get_current_state() ==
                                     static_cast<uint32_t>(bench->cable(0).chain().state());
        }
        session.close();
        session.release_player();
    }
    if (!in_step) {
        fuzz_finding("the player's TAP model left the chain's TAP");
    }
    const sim::Audit audit = bench->audit();
    if (audit.open_handles != 0 || audit.held_locks != 0) {
        fuzz_finding("a play left a handle or a lock behind");
    }
    g_programmer = nullptr;
    programmer.reset();
    sim::set_current_bench(nullptr);
    return 0;
}
