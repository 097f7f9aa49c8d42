// Every server call of the C entry point failing in turn: the second device of a two-FPGA
// chain configured from an image in memory. Each fired fault fails the call with a message
// naming it and leaves nothing held.

#include <gtest/gtest.h>

#include <kelvo/pgmio_bitfield.h>
#include <kelvo/pgmio_file.h>
#include <kelvo/pgmio_pof_image_writer.h>
#include <kelvo/sram_bitstream.h>

#include "pgme_export.h"
#include "pgme_types.h"
#include "support/family_test.h"

namespace {

using CentryFaultSweep = tamsel::testing::FAMILY_TEST;

TEST_F(CentryFaultSweep, ProgramDeviceInChain) {
    cable().add_device("VF5C40", "sram_fpga");
    cable().add_device("VF2A20", "sram_fpga");
    const auto config = tamsel::testing::config_data(8192, 3);  // VF2A20 takes 65,536 bits
    const auto stream = sram_bitstream_build(config.data(), config.size());
    PGMIO_BITFIELD bf;
    bf.set_device_name("VF2A20");
    bf.set_kind("sram");
    bf.add_section("sram", 0, stream.data(), stream.size() * 8);
    // The container as an in-memory image: its prefix, then the container.
    const auto container = PGMIO_DEVICE_FILE_WRITER::to_bytes(bf);
    std::string image = PGMIO_POF_IMAGE_WRITER::image_prefix(container.size());
    image.append(container.begin(), container.end());

    tamsel::testing::FAULT_SWEEP sweep;
    sweep.run = [&] {
        return pgme_program_device_in_chain(1, 1, image.data(), nullptr, DEFAULT_STATE, nullptr);
    };
    // The programmer's own look-up of the cable, after the entry point found it: the entry
    // point answers false without a message of its own.
    sweep.silent.insert("zep_find_hardware#2");
    EXPECT_GT(sweep_faults(sweep), 10u);
}

}  // namespace
