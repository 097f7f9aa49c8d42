// Every server call of the STAPL road failing in turn: the byte-code the JAM writer makes for
// two FPGAs, played through the real run driver. Each fired fault fails the run with a message
// naming it and leaves nothing held.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kelvo/pgmio_bitfield.h>
#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_file.h>
#include <kelvo/pgmio_jam.h>
#include <lazeba/fio_path.h>

#include "pgme_jbi.h"
#include "support/family_test.h"

namespace {

using StaplFaultSweep = tamsel::testing::FAMILY_TEST;

TEST_F(StaplFaultSweep, ConfigureAction) {
    g_jam_estimate = 0;
    g_jam_last_action = 0;
    add_device("VF2A20", PGM_OP_PROGRAM, "sram_fpga");
    add_device("VF5C40", PGM_OP_PROGRAM, "sram_fpga");
    const std::string path = m_settings.directory() + "/chain.jbc";
    PGMIO_JAM jam;
    ASSERT_TRUE(jam.create_output_file(&m_chain, FIO_PATH(path), true)) << PGMIO_ERROR::last();

    // The host's chain is now the one STAPL element, read back as a host reads its file.
    PGMIO_BITFIELD* data = nullptr;
    PGM_DEVICE* device = nullptr;
    std::string error;
    ASSERT_TRUE(
        PGMIO_DEVICE_FILE_READER::read_file(FIO_PATH(path), 0, &data, &device, "none", &error))
        << error;
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>();
    element->set_path(FIO_PATH(path));
    element->set_operation_mask(PGM_OP_PROGRAM);
    element->set_bitfield(data);
    m_chain = {element.get()};
    m_owned.push_back(std::move(element));

    tamsel::testing::FAULT_SWEEP sweep;
    // The cable-clock query after the open is only a hint for the byte-code: without it the
    // file runs at the normal speed.
    sweep.tolerated.insert({"zep_lock_chain#2", "zep_get_parameter#1", "zep_unlock_chain#2"});
    EXPECT_GT(sweep_faults(sweep), 5u);
}

}  // namespace
