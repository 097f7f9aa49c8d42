#include "kafamo/mem.h"
#include "kafamo/stl.h"

#include <gtest/gtest.h>

namespace {

TEST(MemInitializer, RegistersWhileAlive) {
    EXPECT_FALSE(mem_is_module_registered("PGME_TEST"));
    {
        MEM_INITIALIZER a("PGME_TEST");
        EXPECT_TRUE(mem_is_module_registered("PGME_TEST"));
        { MEM_INITIALIZER b("PGME_TEST"); }
        EXPECT_TRUE(mem_is_module_registered("PGME_TEST"));
    }
    EXPECT_FALSE(mem_is_module_registered("PGME_TEST"));
    EXPECT_FALSE(mem_is_module_registered(nullptr));
}

TEST(StlSprintf, FormatsAnyLength) {
    std::string out = "old";
    EXPECT_EQ(stl_sprintf(out, "PR programming time : %.3f sec", 1.5), 31);
    EXPECT_EQ(out, "PR programming time : 1.500 sec");
    const std::string big(5000, 'x');
    EXPECT_EQ(stl_sprintf(out, "<%s>%d", big.c_str(), 7), 5003);
    EXPECT_EQ(out, "<" + big + ">7");
}

TEST(StlStrings, TrimCompareSplit) {
    EXPECT_EQ(stl_trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(stl_trim("   "), "");
    EXPECT_TRUE(stl_iequals("Mt25Q", "MT25q"));
    EXPECT_FALSE(stl_iequals("MT25Q", "MT25"));
    EXPECT_LT(stl_icompare("abc", "ABD"), 0);
    EXPECT_GT(stl_icompare("abcd", "ABC"), 0);
    EXPECT_EQ(stl_to_upper("cfi_1gb"), "CFI_1GB");
    EXPECT_EQ(stl_to_lower("CFI_1GB"), "cfi_1gb");
    EXPECT_EQ(stl_split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(stl_split("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(stl_split("one", ','), (std::vector<std::string>{"one"}));
}

}  // namespace
