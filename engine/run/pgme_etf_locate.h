// Network download cables: a UDP query that every cable within reach answers with a few
// key=value lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One answering cable. The engine allocates each record with calloc; the caller frees every
// record of the list with free().
typedef struct PGME_ETF_LOCATE_RECORD {
    char product[64];     // after "PRODUCT=", at most 63 characters
    char hostname[64];    // after "HOSTNAME=", at most 63 characters
    char ip_address[24];  // after "IPADDRESS=": always the address the answer came from
    uint32_t port;        // after "PORT=", 0 when missing
    struct PGME_ETF_LOCATE_RECORD* next;
} PGME_ETF_LOCATE_RECORD;

// Sends "MORVIX\nREPLYPORT=<local port>\n" twice to address:port and collects answers for
// timeout polls (one second each unless "pgme_etf_poll_ms" says otherwise). *list is set to
// null first; each new cable goes to the front. A null or empty address means the setting
// "pgme_etf_broadcast_address" (default "255.255.255.255"). Returns the number of records;
// 0 also when the socket, the bind, the address or the send fails.
__attribute__((visibility("default"))) int pgme_etf_locate(PGME_ETF_LOCATE_RECORD** list,
                                                           const char* address, unsigned short port,
                                                           int timeout);

#ifdef __cplusplus
}

// Fills a zeroed record from one answer of size bytes that came from sender (IPv4, network byte
// order). False, with the reason traced, when the answer lacks the "MORVIX" banner, claims an
// address other than the sender's or carries a port that is not a number up to 65535. Bytes
// after 1,039 and after a zero byte are not read.
bool pgme_etf_parse_reply(const char* data, size_t size, uint32_t sender,
                          PGME_ETF_LOCATE_RECORD* record);
#endif
