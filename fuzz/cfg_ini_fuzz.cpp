// Settings INI reader: a named settings file and the user-profile file. Every run works on
// settings of its own, so the real profile and settings are never read or written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "zofos/cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFG_SCOPED_OVERRIDE scope;
    const std::string path = scope.directory() + "/fuzz.ini";
    fuzz_write_file(path, data, size);
    if (cfg_read_ini_file(path.c_str())) {
        (void)cfg_get_value("a");
        (void)cfg_is_on("a", false);
        (void)cfg_get_int_value("a", 0);
    } else if (cfg_get_last_error().empty()) {
        fuzz_finding("settings file refused without a reason");
    }
    // The same bytes as the user profile, read on first use.
    fuzz_write_file(scope.user_ini_path(), data, size);
    (void)cfg_get_user_ini_int_value(1);
    (void)cfg_user_ini_is_on(2);
    return 0;
}
