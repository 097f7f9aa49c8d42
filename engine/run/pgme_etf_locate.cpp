#include "pgme_etf_locate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <murla/msg.h>
#include <sogavi/thr.h>
#include <zofos/cfg.h>

namespace {

constexpr std::string_view BANNER = "MORVIX";
// Answers are read into a buffer of this size; one byte stays free for the terminating zero.
constexpr std::size_t REPLY_BUFFER = 1040;
constexpr int BIND_TRIES = 20;
constexpr unsigned PORT_LOW = 4000;
constexpr unsigned PORT_HIGH = 63998;
constexpr int DEFAULT_POLL_MS = 1000;
constexpr int MAX_POLL_MS = 60000;
// Replies do not use up the timeout, so a host that keeps answering could hold the call and grow
// the list without end: both are bounded.
constexpr int MAX_RECORDS = 256;
constexpr int MAX_DATAGRAMS = 4096;

// The engine's debug trace (level 2, "PGME"), written here so that the locate needs nothing of
// the JTAG-server side of the engine.
__attribute__((format(printf, 1, 2))) void trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    msg_local_vdebug("PGME", 2, format, args);
    va_end(args);
}

// Closes the socket on every way out.
class SOCKET_GUARD {
  public:
    explicit SOCKET_GUARD(int fd) : m_fd(fd) {}
    ~SOCKET_GUARD() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    SOCKET_GUARD(const SOCKET_GUARD&) = delete;
    SOCKET_GUARD& operator=(const SOCKET_GUARD&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

void copy_field(char* field, std::size_t size, std::string_view value) {
    const std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

// Leading decimal digits as atoi reads them; false when the value is above 65535.
bool parse_port(std::string_view text, uint32_t* port) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        if (value > 65535) {
            return false;
        }
    }
    *port = value;
    return true;
}

bool starts_with_key(std::string_view line, std::string_view key, std::string_view* value) {
    if (line.substr(0, key.size()) != key) {
        return false;
    }
    *value = line.substr(key.size());
    return true;
}

bool same_record(const PGME_ETF_LOCATE_RECORD& a, const PGME_ETF_LOCATE_RECORD& b) {
    return std::strcmp(a.product, b.product) == 0 && std::strcmp(a.hostname, b.hostname) == 0 &&
           std::strcmp(a.ip_address, b.ip_address) == 0 && a.port == b.port;
}

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) {
        return "?";
    }
    return text;
}

int poll_ms() {
    const int ms = cfg_get_int_value("pgme_etf_poll_ms", DEFAULT_POLL_MS);
    return ms < 0 || ms > MAX_POLL_MS ? DEFAULT_POLL_MS : ms;
}

// Binds a random local port on any address; the port, or 0 when every try failed.
unsigned bind_random_port(int fd) {
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<unsigned> draw(PORT_LOW, PORT_HIGH);
    for (int i = 0; i < BIND_TRIES; ++i) {
        const unsigned port = draw(generator);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
            return port;
        }
    }
    return 0;
}

}  // namespace

bool pgme_etf_parse_reply(const char* data, size_t size, uint32_t sender,
                          PGME_ETF_LOCATE_RECORD* record) {
    if (size > REPLY_BUFFER - 1) {
        size = REPLY_BUFFER - 1;
    }
    if (data == nullptr) {
        size = 0;
    }
    std::string_view text(data, size == 0 ? 0 : strnlen(data, size));
    if (text.substr(0, BANNER.size()) != BANNER) {
        trace("Network cable locate: answer from %s without banner ignored",
              dotted(sender).c_str());
        return false;
    }
    bool claimed = false;
    std::string_view claimed_address;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string_view value;
        if (starts_with_key(line, "PRODUCT=", &value)) {
            copy_field(record->product, sizeof record->product, value);
        } else if (starts_with_key(line, "HOSTNAME=", &value)) {
            copy_field(record->hostname, sizeof record->hostname, value);
        } else if (starts_with_key(line, "IPADDRESS=", &value)) {
            claimed = true;
            claimed_address = value;
        } else if (starts_with_key(line, "PORT=", &value)) {
            if (!parse_port(value, &record->port)) {
                trace("Network cable locate: answer from %s with bad port ignored",
                      dotted(sender).c_str());
                return false;
            }
        }
    }
    // Any host can answer, so the record carries the address the answer really came from.
    if (claimed) {
        in_addr a{};
        const std::string address(claimed_address);
        if (inet_pton(AF_INET, address.c_str(), &a) != 1 || a.s_addr != sender) {
            trace("Network cable locate: answer from %s claiming another address ignored",
                  dotted(sender).c_str());
            return false;
        }
    }
    copy_field(record->ip_address, sizeof record->ip_address, dotted(sender));
    return true;
}

extern "C" int pgme_etf_locate(PGME_ETF_LOCATE_RECORD** list, const char* address,
                               unsigned short port, int timeout) {
    if (list == nullptr) {
        return 0;
    }
    *list = nullptr;

    // A bad address must not turn into the all-ones broadcast, so it is refused.
    const std::string destination_text =
        address != nullptr && address[0] != '\0'
            ? std::string(address)
            : cfg_get_value("pgme_etf_broadcast_address", "255.255.255.255");
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    if (inet_pton(AF_INET, destination_text.c_str(), &destination.sin_addr) != 1) {
        trace("Network cable locate: bad address \"%s\"", destination_text.c_str());
        return 0;
    }

    SOCKET_GUARD sock(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (sock.get() < 0) {
        return 0;
    }
    const unsigned local_port = bind_random_port(sock.get());
    if (local_port == 0) {
        return 0;
    }
    const int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

    char query[260];
    const int length =
        std::snprintf(query, sizeof query, "MORVIX\nREPLYPORT=%d\n", static_cast<int>(local_port));
    const auto* to = reinterpret_cast<const sockaddr*>(&destination);
    // Sent twice since UDP may lose one; only a failed second send ends the call.
    ::sendto(sock.get(), query, static_cast<std::size_t>(length), 0, to, sizeof destination);
    if (::sendto(sock.get(), query, static_cast<std::size_t>(length), 0, to, sizeof destination) !=
        length) {
        return 0;
    }

    const int wait_ms = poll_ms();
    int count = 0;
    int remaining = timeout;
    int datagrams = 0;
    while (remaining > 0 && count < MAX_RECORDS && datagrams < MAX_DATAGRAMS) {
        pollfd p{sock.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready == 0) {
            thr_msleep(static_cast<unsigned>(wait_ms));
            --remaining;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        char buffer[REPLY_BUFFER];
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t got = ::recvfrom(sock.get(), buffer, sizeof buffer - 1, 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got < 0) {
            // A failing socket would be ready again at once; only passing causes are retried.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            break;
        }
        ++datagrams;
        if (got == 0 || from.sin_family != AF_INET) {
            continue;
        }
        buffer[got] = '\0';
        auto* record =
            static_cast<PGME_ETF_LOCATE_RECORD*>(std::calloc(1, sizeof(PGME_ETF_LOCATE_RECORD)));
        if (record == nullptr) {
            break;
        }
        if (!pgme_etf_parse_reply(buffer, static_cast<std::size_t>(got), from.sin_addr.s_addr,
                                  record)) {
            std::free(record);
            continue;
        }
        bool known = false;
        for (const PGME_ETF_LOCATE_RECORD* r = *list; r != nullptr && !known; r = r->next) {
            known = same_record(*r, *record);
        }
        if (known) {
            std::free(record);
            continue;
        }
        record->next = *list;
        *list = record;
        ++count;
    }
    return count;
}
