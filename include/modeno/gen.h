// Modeno: stopwatch, date and time text, temporary files and small conversions.
#pragma once

#include <cstdint>
#include <string>

#include "modeno/gen_clock.h"

// Measures elapsed time on the process clock (gen_now_us), so a virtual clock drives it too.
class GEN_STOPWATCH {
  public:
    // precision: decimal places of the seconds it reports (0..9).
    explicit GEN_STOPWATCH(bool start_now = false, int precision = 7);

    // Starts from zero (also when running).
    void start();
    // Freezes the reading; a stopped stopwatch keeps its reading until started again.
    void stop();
    void reset();
    bool is_running() const { return m_running; }
    // Seconds from start to stop (or to now while running), rounded to the precision.
    double elapsed_sec() const;
    // Seconds so far without stopping, rounded to the given decimal places (negative: the
    // stopwatch's precision).
    double lap_sec(int decimals = -1) const;
    std::uint64_t elapsed_us() const;

  private:
    std::uint64_t m_start_us = 0;
    std::uint64_t m_stop_us = 0;
    bool m_running = false;
    int m_precision;
};

// The current local date and time, as "Sat Dec 26 10:00:00 2026".
std::string gen_get_date_time_string();
// TMPDIR (when set), else "/tmp", always with a trailing '/'.
std::string gen_get_temp_path();
// Creates a new empty file dir/prefixXXXXXX.extension with an unpredictable name, exclusive
// creation and mode 0600, and returns its path; empty on failure. An empty dir means the
// temporary path; the prefix and extension may not contain '/'.
std::string gen_create_temp_file_with_extension(const std::string& dir, const std::string& prefix,
                                                const std::string& extension);
// An integer as text in base 2..36 (lower-case digits, '-' for negative decimal values).
std::string gen_itoa(long long value, int radix = 10);
