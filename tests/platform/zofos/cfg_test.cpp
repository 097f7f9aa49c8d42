#include "zofos/cfg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Cfg, DefaultsWhenUnset) {
    CFG_SCOPED_OVERRIDE scope;
    EXPECT_TRUE(cfg_is_on("PGME_NEVER_SET_SWITCH", true));
    EXPECT_FALSE(cfg_is_on("PGME_NEVER_SET_SWITCH", false));
    EXPECT_EQ(cfg_get_int_value("pgm_uni_engine_test_device_pos", -1), -1);
    EXPECT_EQ(cfg_get_value("PGME_NEVER_SET_SWITCH", "dflt"), "dflt");
    EXPECT_FALSE(cfg_is_on(nullptr, false));
}

TEST(Cfg, ReadsSwitchesAndIntegersFromFile) {
    CFG_SCOPED_OVERRIDE scope;
    const std::string path = scope.directory() + "/settings.ini";
    write_file(
        path,
        "; comment\n[programmer]\n"
        "sw_on = on\nsw_off = OFF\nsw_true = true\nsw_false = false\nsw_one = 1\nsw_zero = 0\n"
        "sw_bad = maybe\n"
        "[numbers]\n"
        "dec = 42\nneg = -7\nhex = 0x1F\nbig_hex = 0xFFFFFFFF\nbad = 12abc\nover = 99999999999\n"
        "empty =\nMixed_Case = on\n");
    ASSERT_TRUE(cfg_read_ini_file(path.c_str()));

    struct SWITCH {
        const char* name;
        bool def;
        bool expected;
    };
    for (const SWITCH& s : {SWITCH{"sw_on", false, true}, SWITCH{"sw_off", true, false},
                            SWITCH{"sw_true", false, true}, SWITCH{"sw_false", true, false},
                            SWITCH{"sw_one", false, true}, SWITCH{"sw_zero", true, false},
                            SWITCH{"sw_bad", true, true}, SWITCH{"sw_bad", false, false},
                            SWITCH{"MIXED_CASE", false, true}})
        EXPECT_EQ(cfg_is_on(s.name, s.def), s.expected) << s.name;

    struct INT {
        const char* name;
        int expected;
    };
    for (const INT& i : {INT{"dec", 42}, INT{"neg", -7}, INT{"hex", 31}, INT{"big_hex", -1},
                         INT{"bad", 5}, INT{"over", 5}, INT{"empty", 5}, INT{"absent", 5}})
        EXPECT_EQ(cfg_get_int_value(i.name, 5), i.expected) << i.name;
}

TEST(Cfg, LaterFileWinsAndBadFilesChangeNothing) {
    CFG_SCOPED_OVERRIDE scope;
    const std::string first = scope.directory() + "/a.ini", second = scope.directory() + "/b.ini",
                      broken = scope.directory() + "/c.ini";
    write_file(first, "value = 1\nkept = 3\n");
    write_file(second, "value = 2\n");
    write_file(broken, "value = 9\nthis line has no equals sign\n");
    ASSERT_TRUE(cfg_read_ini_file(first.c_str()));
    ASSERT_TRUE(cfg_read_ini_file(second.c_str()));
    EXPECT_EQ(cfg_get_int_value("value", 0), 2);
    EXPECT_EQ(cfg_get_int_value("kept", 0), 3);

    EXPECT_FALSE(cfg_read_ini_file(broken.c_str()));
    EXPECT_EQ(cfg_get_last_error(), broken + ": line 2 is malformed");
    // A line too long for the parser is refused rather than split into two settings.
    const std::string long_line = scope.directory() + "/d.ini";
    write_file(long_line, "value = " + std::string(190, '1') + "=3\n");
    EXPECT_FALSE(cfg_read_ini_file(long_line.c_str()));
    EXPECT_NE(cfg_get_last_error().find("line 1 is longer"), std::string::npos);
    EXPECT_FALSE(cfg_read_ini_file((scope.directory() + "/missing.ini").c_str()));
    EXPECT_FALSE(cfg_read_ini_file(scope.directory().c_str()));
    EXPECT_EQ(cfg_get_int_value("value", 0), 2);
}

TEST(Cfg, DefaultSettingsFileSetValueAndClear) {
    CFG_SCOPED_OVERRIDE scope;
    EXPECT_TRUE(cfg_read_ini_file());  // no default file yet: nothing to read, no error
    write_file(scope.directory() + "/tamsel.ini", "pgme_pr_double_cycle = on\n");
    EXPECT_TRUE(cfg_read_ini_file());
    EXPECT_TRUE(cfg_is_on("pgme_pr_double_cycle", false));

    cfg_set_value("pgme_pr_double_cycle", "off");
    EXPECT_FALSE(cfg_is_on("pgme_pr_double_cycle", true));
    cfg_clear();
    EXPECT_TRUE(cfg_is_on("pgme_pr_double_cycle", true));
}

TEST(Cfg, EnvironmentOverridesEverySource) {
    CFG_SCOPED_OVERRIDE scope;
    scope.set("TAMSEL_TEST_ENV_SWITCH", "off");
    setenv("TAMSEL_TEST_ENV_SWITCH", "on", 1);
    setenv("TAMSEL_TEST_ENV_INT", "0x20", 1);
    EXPECT_TRUE(cfg_is_on("TAMSEL_TEST_ENV_SWITCH", false));
    EXPECT_EQ(cfg_get_int_value("TAMSEL_TEST_ENV_INT", 0), 32);
    unsetenv("TAMSEL_TEST_ENV_SWITCH");
    unsetenv("TAMSEL_TEST_ENV_INT");
    EXPECT_FALSE(cfg_is_on("TAMSEL_TEST_ENV_SWITCH", true));
}

TEST(Cfg, ScopedOverrideRestoresEverything) {
    std::string dir;
    {
        CFG_SCOPED_OVERRIDE outer;
        outer.set("outer_value", "7");
        {
            CFG_SCOPED_OVERRIDE inner;
            dir = inner.directory();
            EXPECT_TRUE(fs::is_directory(dir));
            EXPECT_EQ(inner.user_ini_path(), dir + "/user.ini");
            EXPECT_EQ(cfg_get_int_value("outer_value", 0), 0);
            inner.set("inner_value", "1");
            cfg_set_user_ini_int_value(92, 5);
            EXPECT_TRUE(cfg_write_user_ini_file());
        }
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_EQ(cfg_get_int_value("outer_value", 0), 7);
        EXPECT_EQ(cfg_get_int_value("inner_value", 0), 0);
        EXPECT_EQ(cfg_get_user_ini_int_value(92, -1), -1);
        EXPECT_EQ(cfg_get_user_ini_path(), outer.directory() + "/user.ini");
    }
}

TEST(CfgUser, RoundTripThroughTheProfileFile) {
    std::string saved;
    {
        CFG_SCOPED_OVERRIDE scope;
        EXPECT_EQ(cfg_get_user_ini_int_value(92), 0);
        EXPECT_FALSE(cfg_user_ini_is_on(80, false));
        cfg_set_user_ini_int_value(92, 0x3C00);
        cfg_set_user_ini_int_value(80, 1);
        cfg_set_user_ini_int_value(84, -25);
        ASSERT_TRUE(cfg_write_user_ini_file());

        const std::string path = scope.user_ini_path();
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Nothing but the profile is left in the directory (the temporary file was renamed).
        int entries = 0;
        for (auto& e : fs::directory_iterator(scope.directory())) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 1);
        saved = read_file(path);
    }
    {
        // A fresh process view: the saved profile is read on first use.
        CFG_SCOPED_OVERRIDE scope;
        write_file(scope.user_ini_path(), saved + "99 = yes\n");
        EXPECT_EQ(cfg_get_user_ini_int_value(92, 0), 0x3C00);
        EXPECT_TRUE(cfg_user_ini_is_on(80, false));
        EXPECT_EQ(cfg_get_user_ini_int_value(84, 0), -25);
        EXPECT_TRUE(cfg_user_ini_is_on(99, false));
        EXPECT_EQ(cfg_get_user_ini_int_value(99, 4), 4);  // not an integer: the default

        // Values not touched survive a rewrite.
        cfg_set_user_ini_int_value(92, 1);
        ASSERT_TRUE(cfg_write_user_ini_file());
        const std::string text = read_file(scope.user_ini_path());
        EXPECT_NE(text.find("84=-25"), std::string::npos);
        EXPECT_NE(text.find("99=yes"), std::string::npos);
        EXPECT_NE(text.find("92=1\n"), std::string::npos);
    }
}

TEST(CfgUser, FailedWriteLeavesNoTemporaryFile) {
    CFG_SCOPED_OVERRIDE scope;
    fs::create_directory(scope.user_ini_path());  // the profile cannot be replaced
    cfg_set_user_ini_int_value(92, 1);
    EXPECT_FALSE(cfg_write_user_ini_file());
    int entries = 0;
    for (auto& e : fs::directory_iterator(scope.directory())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

}  // namespace
