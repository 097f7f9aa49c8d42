// Answers to the network-cable locate query. The first four bytes are the sender's address,
// the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>

#include "engine/run/pgme_etf_locate.h"
#include "fuzz_util.h"

namespace {

void check_terminated(const char* field, size_t size) {
    if (strnlen(field, size) == size)
        fuzz_finding("record field without a terminating zero");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    uint32_t sender = 0;
    std::memcpy(&sender, data, 4);
    PGME_ETF_LOCATE_RECORD record;
    std::memset(&record, 0, sizeof record);
    const bool ok =
        pgme_etf_parse_reply(reinterpret_cast<const char*>(data + 4), size - 4, sender, &record);
    check_terminated(record.product, sizeof record.product);
    check_terminated(record.hostname, sizeof record.hostname);
    check_terminated(record.ip_address, sizeof record.ip_address);
    if (ok) {
        // The record must name the real sender, whatever the answer claims.
        in_addr a{};
        if (inet_pton(AF_INET, record.ip_address, &a) != 1 || a.s_addr != sender)
            fuzz_finding("record address is not the sender's");
        if (record.port > 65535)
            fuzz_finding("port above 65535 accepted");
    }
    return 0;
}
