// Message suppression list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "murla/msg.h"

// Writes the input to a scratch file, because load takes a path, then queries two numbers only if
// the load succeeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_scratch_dir() + "/suppress.txt";
    fuzz_write_file(path, data, size);
    MSG_INDEX index;
    if (index.load(path)) {
        (void)index.is_suppressed(0);
        (void)index.is_suppressed(12345);
    }
    return 0;
}
