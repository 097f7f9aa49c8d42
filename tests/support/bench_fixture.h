// BenchTest: a gtest fixture that makes a bench current for one test and fails the test when
// the bench audit finds an open handle, a held lock, pin control or an open node at its end.
//
//   class MyTest : public tamsel::testing::BenchTest {
//   protected:
//       std::shared_ptr<sim::Bench> make_bench() override { ... build in code ... }
//   };
//   TEST_F(MyTest, Works) { ZEP_HARDWARE hw; ASSERT_EQ(zep_find_hardware(1, &hw, 0), 0u); }
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sim/bench.h"
#include "vesk/zep.h"

namespace tamsel::testing {

// Bench with one cable (persistent id 1) holding the named database devices, position 0
// nearest TDI.
std::shared_ptr<sim::Bench> make_bench_with(const std::vector<std::string>& devices,
                                            sim::CableConfig cfg = {});

// Adds a gtest failure naming what the audit found; true when clean.
bool check_audit(const sim::Bench& bench);
// Closes every handle, releases every lock and pin: for tests that leak on purpose.
void release_everything(sim::Bench& bench);

class BenchTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The bench of the test; the default bench unless overridden.
    virtual std::shared_ptr<sim::Bench> make_bench();

    sim::Bench& bench() { return *bench_; }
    sim::Cable& cable(std::size_t i = 0) { return bench_->cable(i); }
    // The chain handle of the cable with this persistent id (fails the test if unknown).
    ZEP_CHAIN* chain(unsigned persistent_id = 1);
    // Reads the chain, opens the device at `position` and locks it; null on failure.
    ZEP_OPEN* open_locked(unsigned position, const std::vector<unsigned>& claims = {},
                          const char* application = "Velmora Programmer");
    // Closes a handle (unlocking it first).
    void close(ZEP_OPEN* open);
    // The test leaks on purpose: the fixture skips the audit and cleans up.
    void skip_audit() { skip_audit_ = true; }
    // Audits the test's bench and makes another one current in its place.
    void use_bench(std::shared_ptr<sim::Bench> bench);

  private:
    std::shared_ptr<sim::Bench> bench_;
    bool skip_audit_ = false;
};

}  // namespace tamsel::testing
