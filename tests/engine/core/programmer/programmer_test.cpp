// The programmer object: hardware selection, progress outlets, user stop, module registration and
// the soft-processor flash programmer it owns.
#include <gtest/gtest.h>

#include <kafamo/mem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pgme_engine.h"
#include "support/engine_fixture.h"

// Forwards to PGME_PROGRAMMER::progress_callback, so a test can fire the download hook with chosen
// counts and no download. It stands outside the unnamed namespace, since a type declared in there
// would be distinct from one of the same name in a header.
struct PGME_PROGRAMMER_TEST_ACCESS {
    static void progress(void* context, unsigned done) {
        PGME_PROGRAMMER::progress_callback(context, done);
    }
};

namespace {

// The progress function receives nothing but the percent, so what it records has to go into a
// global.
std::vector<unsigned> g_reported;
void record_percent(unsigned percent) {
    g_reported.push_back(percent);
}

class ProgrammerProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_reported.clear();
        // The last percent outlives each programmer. Left at 100 by one test, it would make the
        // next test's first report of 100 vanish as a repeat.
        g_last_percent = 0;
    }
    PGME_PROGRAMMER m_programmer;
};

TEST_F(ProgrammerProgressTest, ReportsOncePerNewPercent) {
    // 99 is never reported here, so it tells an untouched word from one that was written with 0.
    unsigned word = 99;
    m_programmer.set_progress_func(record_percent);
    m_programmer.set_external_progress_meter(&word);
    EXPECT_EQ(m_programmer.get_progress_func(), &record_percent);

    // 0 is already the last percent: nothing happens.
    m_programmer.set_percent_complete(0);
    EXPECT_TRUE(g_reported.empty());
    EXPECT_EQ(word, 99u);

    m_programmer.set_percent_complete(37);
    // The repeat is dropped: three calls with 37, 37 and 40 give two reports.
    m_programmer.set_percent_complete(37);
    m_programmer.set_percent_complete(40);
    EXPECT_EQ(g_reported, (std::vector<unsigned>{37, 40}));
    EXPECT_EQ(word, 40u);
    EXPECT_EQ(g_last_percent.load(), 40u);

    // The last percent is shared by every programmer of the process.
    PGME_PROGRAMMER other;
    other.set_progress_func(record_percent);
    // This is the first report of the second programmer, yet 40 equals the shared last percent, so
    // its function is not called and the count stays at 2.
    other.set_percent_complete(40);
    EXPECT_EQ(g_reported.size(), 2u);
}

TEST_F(ProgrammerProgressTest, PercentWordWithoutFunction) {
    unsigned word = 0;
    m_programmer.set_external_progress_meter(&word);
    for (unsigned p : {5u, 60u, 100u}) {
        m_programmer.set_percent_complete(p);
        EXPECT_EQ(word, p);
    }
    // Detaching the word ends the writes to it: it keeps 100 while the shared percent moves on to
    // 3. The step from 100 down to 3 also shows that a lower value counts as new.
    m_programmer.set_external_progress_meter(nullptr);
    m_programmer.set_percent_complete(3);
    EXPECT_EQ(word, 100u);
    EXPECT_EQ(g_last_percent.load(), 3u);
}

TEST_F(ProgrammerProgressTest, DownloadHookTurnsBitCountsIntoPercent) {
    m_programmer.set_progress_func(record_percent);
    PGME_PROGRESS_CONTEXT context{&m_programmer, 1000};
    // The percent is done * 100 / total, rounded down. With a total of 1000, 0 gives 0, which is
    // already the last percent; 10 gives 1; 250 gives 25; 251 gives 25 again and is dropped; 1000
    // gives 100.
    for (unsigned done : {0u, 10u, 250u, 251u, 1000u}) {
        PGME_PROGRAMMER_TEST_ACCESS::progress(&context, done);
    }
    EXPECT_EQ(g_reported, (std::vector<unsigned>{1, 25, 100}));

    // The product needs 64 bits.
    g_reported.clear();
    // 2000000000 * 100 is 200000000000, far above the 32-bit limit of 4294967295. A wrapped
    // product would be 2431504384, and dividing that by the total gives 0 instead of 50.
    PGME_PROGRESS_CONTEXT big{&m_programmer, 4000000000u};
    PGME_PROGRAMMER_TEST_ACCESS::progress(&big, 2000000000u);
    EXPECT_EQ(g_reported, (std::vector<unsigned>{50}));

    // A total of zero must return before the division and report nothing, so the single entry from
    // the previous step remains.
    PGME_PROGRESS_CONTEXT empty{&m_programmer, 0};
    PGME_PROGRAMMER_TEST_ACCESS::progress(&empty, 10);
    EXPECT_EQ(g_reported.size(), 1u);
}

TEST(Programmer, UserStopAndRegistration) {
    PGME_PROGRAMMER programmer;
    EXPECT_FALSE(programmer.get_user_stop());
    programmer.set_user_stop(true);
    EXPECT_TRUE(programmer.get_user_stop());
    // The pointer refers to the live flag and not to a copy, so code that polls it sees later
    // changes, as the second read below confirms.
    EXPECT_TRUE(*programmer.get_user_stop_ptr());
    programmer.set_user_stop(false);
    EXPECT_FALSE(*programmer.get_user_stop_ptr());

    EXPECT_TRUE(mem_is_module_registered("PGME"));
}

TEST(Programmer, OwnsTheSoftProcessorFlashProgrammer) {
    PGME_PROGRAMMER programmer;
    KAVEL2_PROGRAMMER_ENGINE* kavel = programmer.get_kavelii_programmer();
    ASSERT_NE(kavel, nullptr);
    kavel->common_init();
    // Without parsed arguments execute refuses to run, and it does so with a different code than
    // the one for a complete request further down.
    EXPECT_EQ(kavel->execute(), KAVEL2_ERR_NO_ARGUMENTS);
    EXPECT_EQ(kavel->process_file_input("/nonexistent/image.hex"), KAVEL2_ERR_NO_FILE);
    // A file that cannot be opened must not be remembered as the input.
    EXPECT_TRUE(kavel->get_input_file().empty());

    std::array<bool, KAVEL2_N_OPTIONS> options{};
    // Only one option is set, so reading it back below shows that the array was stored with its
    // positions intact.
    options[7] = true;
    EXPECT_EQ(kavel->arguments_parser("SimCable on SIM-1 [SIM-1]", "", nullptr, 0x1000, 0x2000, 0,
                                      0, 0, 0, 0xFFFFFFFF, 0, 0, 2, 5, 0, options),
              KAVEL2_OK);
    EXPECT_EQ(kavel->get_arguments().device_number, 2u);
    EXPECT_TRUE(kavel->get_arguments().options[7]);
    // Until soft-processor flash programming arrives, a complete request fails.
    EXPECT_EQ(kavel->execute(), KAVEL2_ERR_UNAVAILABLE);
    EXPECT_FALSE(kavel->last_error().empty());
    // A second common_init discards the parsed arguments but not the counter, which reaches 2 for
    // the two calls made in this test.
    kavel->common_init();
    EXPECT_FALSE(kavel->has_arguments());
    EXPECT_EQ(kavel->get_n_init(), 2u);
}

class ProgrammerHardwareTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    // The id, name and feature word are given distinct values here, and the accessors must return
    // them unchanged.
    std::shared_ptr<sim::Bench> make_bench() override {
        sim::CableConfig cfg;
        cfg.persistent_id = 7;
        cfg.name = "SimCable7";
        cfg.features = 0x400;
        return tamsel::testing::make_bench_with({"VF2A20"}, cfg);
    }
    // The state without a selected cable: null pointers, zero numbers and a refused request. Every
    // failed set_hardware has to lead back to it.
    static void expect_no_record(PGME_PROGRAMMER& p) {
        EXPECT_EQ(p.get_chain_id(), nullptr);
        EXPECT_EQ(p.get_zep_pid(), 0u);
        EXPECT_EQ(p.get_zep_hardware_name(), nullptr);
        EXPECT_EQ(p.get_zep_feautures(), 0u);
        EXPECT_EQ(p.get_zep_hardware(), nullptr);
        EXPECT_FALSE(p.request_hardware());
    }
};

TEST_F(ProgrammerHardwareTest, AccessorsFollowTheRecord) {
    PGME_PROGRAMMER programmer;
    expect_no_record(programmer);

    ASSERT_TRUE(programmer.set_hardware(7));
    EXPECT_NE(programmer.get_chain_id(), nullptr);
    EXPECT_EQ(programmer.get_chain_id(), chain(7));
    EXPECT_EQ(programmer.get_zep_pid(), 7u);
    EXPECT_STREQ(programmer.get_zep_hardware_name(), "SimCable7");
    EXPECT_EQ(programmer.get_zep_feautures(), 0x400u);
    EXPECT_TRUE(programmer.request_hardware());
    EXPECT_TRUE(programmer.release_hardware());
    // Naming the cable takes nothing from the server.
    EXPECT_EQ(cable().chain_locks, 0);

    // An unknown cable leaves no record, also when one was selected before.
    EXPECT_FALSE(programmer.set_hardware(8));
    expect_no_record(programmer);
    // Cut to 32 bits, 0x100000007 becomes 7, the id of the existing cable. The lookup must use the
    // full value and find nothing.
    EXPECT_FALSE(programmer.set_hardware(0x100000007ul));
    expect_no_record(programmer);

    // Selects the cable again first, so there is a record to lose when the server fails during the
    // next lookup. The old record must not survive, although it names the same cable.
    ASSERT_TRUE(programmer.set_hardware(7));
    bench().inject_fault("zep_find_hardware", 1, 86);
    EXPECT_FALSE(programmer.set_hardware(7));
    expect_no_record(programmer);
}

}  // namespace
