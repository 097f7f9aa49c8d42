/*
 * Checks that a mutex keeps four threads apart while its owner locks it twice, and that a sleep
 * advances a fake clock instead of taking real time.
 */
#include "sogavi/thr.h"

#include "fake_clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ThrMutex, ExcludesOtherThreadsAndNests) {
    THR_MUTEX m = thr_mutex_create();
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                thr_mutex_lock(m);
                thr_mutex_lock(m);  // the owner may lock again
                ++counter;
                thr_mutex_unlock(m);
                thr_mutex_unlock(m);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
    thr_mutex_destroy(m);
    thr_mutex_destroy(nullptr);
}

TEST(ThrSleep, WaitsOnTheProcessClock) {
    FAKE_CLOCK clock;
    thr_msleep(500);
    // The clock counts microseconds: 500 ms adds 500'000 to its starting value of 1000.
    EXPECT_EQ(clock.m_now, 1000u + 500'000u);
}

}  // namespace
