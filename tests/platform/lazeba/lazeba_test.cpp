#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "lazeba/fio_path.h"

TEST(FioPath, SplitsPathParts) {
    struct CASE {
        const char* path;
        const char* dir;
        const char* file;
        const char* ext;
        const char* base;
    };
    const CASE cases[] = {
        {"/a/b/design.TPF", "/a/b", "design.TPF", "TPF", "design"},
        {"design.jbc", "", "design.jbc", "jbc", "design"},
        {"/top.v1/noext", "/top.v1", "noext", "", "noext"},
        {"dir/.hidden", "dir", ".hidden", "", ".hidden"},
        {"/root.jam", "/", "root.jam", "jam", "root"},
    };
    for (const auto& c : cases) {
        const FIO_PATH p(c.path);
        EXPECT_EQ(p.get_directory(), c.dir) << c.path;
        EXPECT_EQ(p.get_file_name(), c.file) << c.path;
        EXPECT_EQ(p.get_extension(), c.ext) << c.path;
        EXPECT_EQ(p.get_base_name(), c.base) << c.path;
    }
    EXPECT_EQ(FIO_PATH("/a/./b/../c.tpf").get_full_path(), "/a/c.tpf");
    EXPECT_EQ(FIO_PATH("x/y.tpf").resolved_against("/base").text(), "/base/x/y.tpf");
    EXPECT_EQ(FIO_PATH("/abs.tpf").resolved_against("/base").text(), "/abs.tpf");
}

TEST(FioExtension, OneTextPerType) {
    EXPECT_EQ(FIO_EXTENSION_TYPE_INFO::get_extension_string(85), ".jam");
    EXPECT_EQ(FIO_EXTENSION_TYPE_INFO::get_extension_string(86), ".jbc");
    EXPECT_EQ(FIO_EXTENSION_TYPE_INFO::get_extension_string(12345), "");
    const int types[] = {83, 85, 86, 90, 105, 110};
    for (int a : types) {
        const std::string text = FIO_EXTENSION_TYPE_INFO::get_extension_string(a);
        ASSERT_EQ(text[0], '.') << a;
        EXPECT_EQ(FIO_EXTENSION_TYPE_INFO::get_extension_type(text), a);
        for (int b : types) {
            if (a != b) {
                EXPECT_NE(text, FIO_EXTENSION_TYPE_INFO::get_extension_string(b));
            }
        }
    }
    EXPECT_EQ(FIO_EXTENSION_TYPE_INFO::get_extension_type("JBC"), 86);
    EXPECT_EQ(FIO_EXTENSION_TYPE_INFO::get_extension_type("txt"), -1);
}

TEST(FioFileSystem, ExistsAndCreateDirectory) {
    char tmpl[] = "/tmp/lazeba_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const FIO_PATH file(root + "/x/y/z.tpf");
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(file));
    std::string error;
    ASSERT_TRUE(file.create_directory(&error)) << error;
    EXPECT_TRUE(FIO_FILE_SYSTEM::is_directory(FIO_PATH(root + "/x/y")));
    std::ofstream(file.text()) << "data";
    EXPECT_TRUE(FIO_FILE_SYSTEM::exists(file));
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(FIO_PATH("")));
    // A file in the way of a directory is an error, not a silent success.
    EXPECT_FALSE(FIO_PATH(file.text() + "/inner.tpf").create_directory(&error));
    EXPECT_NE(error.find("z.tpf"), std::string::npos);
    std::filesystem::remove_all(root);
}
