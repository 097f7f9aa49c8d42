#include "modeno/gen.h"

#include "fake_clock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

namespace fs = std::filesystem;

namespace {

TEST(GenClock, InstalledClockIsReadAndRestored) {
    GEN_CLOCK* real = &gen_clock();
    {
        FAKE_CLOCK fake;
        EXPECT_EQ(&gen_clock(), &fake);
        EXPECT_EQ(gen_now_us(), 1000u);
        gen_sleep_us(2500);
        EXPECT_EQ(gen_now_us(), 3500u);
    }
    EXPECT_EQ(&gen_clock(), real);
    // Null restores the real clock, which moves forward on its own.
    FAKE_CLOCK other;
    gen_install_clock(nullptr);
    const std::uint64_t a = gen_now_us();
    gen_sleep_us(1000);
    EXPECT_GE(gen_now_us(), a + 1000);
    gen_install_clock(&other);
}

TEST(GenStopwatch, ReadsTheProcessClock) {
    FAKE_CLOCK clock;
    GEN_STOPWATCH idle(false, 7);
    EXPECT_FALSE(idle.is_running());
    EXPECT_EQ(idle.elapsed_sec(), 0.0);

    GEN_STOPWATCH watch(true, 7);
    EXPECT_TRUE(watch.is_running());
    clock.sleep_us(1'234'567);
    EXPECT_DOUBLE_EQ(watch.elapsed_sec(), 1.234567);
    EXPECT_DOUBLE_EQ(watch.lap_sec(1), 1.2);
    watch.stop();
    clock.sleep_us(5'000'000);
    EXPECT_EQ(watch.elapsed_us(), 1'234'567u);  // a stopped watch keeps its reading

    watch.start();  // starts again from zero
    clock.sleep_us(250'000);
    EXPECT_DOUBLE_EQ(watch.lap_sec(), 0.25);

    GEN_STOPWATCH coarse(true, 2);
    clock.sleep_us(1'006'000);
    EXPECT_DOUBLE_EQ(coarse.elapsed_sec(), 1.01);
}

TEST(Gen, DateTimeText) {
    const std::string text = gen_get_date_time_string();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4})")))
        << text;
}

TEST(Gen, TempPathFromEnvironment) {
    const char* saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(gen_get_temp_path(), "/var/tmp/x/");
    setenv("TMPDIR", "/var/tmp/y/", 1);
    EXPECT_EQ(gen_get_temp_path(), "/var/tmp/y/");
    unsetenv("TMPDIR");
    EXPECT_EQ(gen_get_temp_path(), "/tmp/");
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
}

class GenTempFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/modeno-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string m_dir;
};

TEST_F(GenTempFile, UniqueExclusivePrivateFiles) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        const std::string path = gen_create_temp_file_with_extension(m_dir, "JAM", ".jbc");
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(m_dir));
        EXPECT_EQ(fs::path(path).extension(), ".jbc");
        EXPECT_EQ(fs::path(path).filename().string().rfind("JAM", 0), 0u);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        names.insert(path);
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(fs::path(gen_create_temp_file_with_extension(m_dir + "/", "t", "svf")).extension(),
              ".svf");
}

TEST_F(GenTempFile, RejectsBadPlaces) {
    EXPECT_EQ(gen_create_temp_file_with_extension(m_dir + "/missing", "JAM", ".jbc"), "");
    EXPECT_EQ(gen_create_temp_file_with_extension(m_dir, "../JAM", ".jbc"), "");
    EXPECT_EQ(gen_create_temp_file_with_extension(m_dir, "JAM", "/x.jbc"), "");
    EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST(Gen, Itoa) {
    EXPECT_EQ(gen_itoa(0), "0");
    EXPECT_EQ(gen_itoa(1024), "1024");
    EXPECT_EQ(gen_itoa(-42), "-42");
    EXPECT_EQ(gen_itoa(255, 16), "ff");
    EXPECT_EQ(gen_itoa(5, 2), "101");
    EXPECT_EQ(gen_itoa(5, 1), "");
}

}  // namespace
