// Network cable locate against loopback responders: each responder reads the two queries and
// answers from one or more loopback addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zofos/cfg.h>

#include "pgme_etf_locate.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Polls of 20 ms keep a call of 15 polls near 0.3 s.
constexpr int POLLS = 15;

struct REPLY {
    std::string from;  // loopback address the answer is sent from
    std::string text;
};

struct CABLE {
    std::string product, hostname, ip_address;
    uint32_t port;
    bool operator==(const CABLE&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CABLE& c) {
    return os << "{" << c.product << ", " << c.hostname << ", " << c.ip_address << ", " << c.port
              << "}";
}

int bound_socket(const char* address, uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "cannot bind " << address;
    }
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Listens on 127.0.0.1, reads two queries, then sends its replies to the querying port.
class RESPONDER {
  public:
    explicit RESPONDER(std::vector<REPLY> replies)
        : m_fd(bound_socket("127.0.0.1")), m_port(local_port(m_fd)) {
        m_thread = std::thread([this, replies = std::move(replies)] { run(replies); });
    }
    ~RESPONDER() {
        finish();
        ::close(m_fd);
    }
    uint16_t port() const { return m_port; }
    // What arrived; waits for the responder to be done.
    const std::vector<std::string>& queries() {
        finish();
        return m_queries;
    }
    const std::vector<uint16_t>& query_ports() {
        finish();
        return m_query_ports;
    }

  private:
    void finish() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    void run(const std::vector<REPLY>& replies) {
        sockaddr_in from{};
        for (int i = 0; i < 2; ++i) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) {
                return;
            }
            char buffer[2048];
            socklen_t n = sizeof from;
            const ssize_t got =
                ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 0) {
                return;
            }
            m_queries.emplace_back(buffer, static_cast<std::size_t>(got));
            m_query_ports.push_back(ntohs(from.sin_port));
        }
        for (const REPLY& r : replies) {
            const int fd = bound_socket(r.from.c_str());
            ::sendto(fd, r.text.data(), r.text.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     sizeof from);
            ::close(fd);
        }
    }

    int m_fd;
    uint16_t m_port;
    std::vector<std::string> m_queries;
    std::vector<uint16_t> m_query_ports;
    std::thread m_thread;
};

// Takes the list apart in list order and frees it.
std::vector<CABLE> take(PGME_ETF_LOCATE_RECORD* list) {
    std::vector<CABLE> out;
    while (list != nullptr) {
        out.push_back({list->product, list->hostname, list->ip_address, list->port});
        PGME_ETF_LOCATE_RECORD* next = list->next;
        std::free(list);
        list = next;
    }
    return out;
}

struct LOCATED {
    int count;
    std::vector<CABLE> cables;
};

LOCATED locate(const char* address, uint16_t port, int timeout) {
    PGME_ETF_LOCATE_RECORD* list = reinterpret_cast<PGME_ETF_LOCATE_RECORD*>(0x1);
    const int count = pgme_etf_locate(&list, address, port, timeout);
    return {count, take(list)};
}

class LocateTest : public ::testing::Test {
  protected:
    LocateTest() { m_cfg.set("pgme_etf_poll_ms", "20"); }
    CFG_SCOPED_OVERRIDE m_cfg;
};

const std::string CABLE_A =
    "MORVIX\nPRODUCT=EthernetBlaster\nHOSTNAME=bench-a\nIPADDRESS=127.0.0.1\nPORT=1309\n";

TEST_F(LocateTest, SendsTheQueryTwiceAndDropsTheRepeatedAnswer) {
    LOCATED got;
    std::vector<std::string> queries;
    std::vector<uint16_t> ports;
    {
        RESPONDER r({{"127.0.0.1", CABLE_A}, {"127.0.0.1", CABLE_A}});
        got = locate("127.0.0.1", r.port(), POLLS);
        queries = r.queries();
        ports = r.query_ports();
    }
    ASSERT_EQ(queries.size(), 2u);
    ASSERT_EQ(ports.size(), 2u);
    // The query names the port it was sent from; that port is in the drawn range.
    const std::string expected = "MORVIX\nREPLYPORT=" + std::to_string(ports[0]) + "\n";
    EXPECT_EQ(queries[0], expected);
    EXPECT_EQ(queries[1], expected);
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_GE(ports[0], 4000);
    EXPECT_LE(ports[0], 63998);
    EXPECT_EQ(got.count, 1);
    EXPECT_THAT(got.cables, ElementsAre(CABLE{"EthernetBlaster", "bench-a", "127.0.0.1", 1309}));
}

TEST_F(LocateTest, TwoCablesWithTheSameNamesComeNewestFirst) {
    const std::string b =
        "MORVIX\nPRODUCT=EthernetBlaster\nHOSTNAME=bench-a\nIPADDRESS=127.0.0.2\nPORT=1309\n";
    RESPONDER r({{"127.0.0.1", CABLE_A}, {"127.0.0.2", b}, {"127.0.0.1", CABLE_A}});
    const LOCATED got = locate("127.0.0.1", r.port(), POLLS);
    EXPECT_EQ(got.count, 2);
    EXPECT_THAT(got.cables, ElementsAre(CABLE{"EthernetBlaster", "bench-a", "127.0.0.2", 1309},
                                        CABLE{"EthernetBlaster", "bench-a", "127.0.0.1", 1309}));
}

TEST_F(LocateTest, OnlyAnswersWithTheBannerAndTheSendersOwnAddressCount) {
    RESPONDER r({
        {"127.0.0.1", "PRODUCT=NoBanner\nIPADDRESS=127.0.0.1\n"},
        // A host planting a record for another address.
        {"127.0.0.2", "MORVIX\nPRODUCT=Planted\nIPADDRESS=127.0.0.1\nPORT=1309\n"},
        {"127.0.0.2", "MORVIX\nPRODUCT=Planted\nIPADDRESS=10.0.0.7\n"},
        {"127.0.0.1", "MORVIX\nPRODUCT=Good\nIPADDRESS=127.0.0.1\nPORT=7\n"},
    });
    const LOCATED got = locate("127.0.0.1", r.port(), POLLS);
    EXPECT_EQ(got.count, 1);
    EXPECT_THAT(got.cables, ElementsAre(CABLE{"Good", "", "127.0.0.1", 7}));
}

// Padding puts "PORT=12345" at bytes 1031 to 1040, so a cut at 1,039 bytes leaves "PORT=123".
TEST_F(LocateTest, AHostThatKeepsAnsweringCannotGrowTheListWithoutEnd) {
    std::vector<REPLY> flood;
    for (int port = 1; port <= 300; ++port) {
        flood.push_back({"127.0.0.1", "MORVIX\nPRODUCT=Flood\nIPADDRESS=127.0.0.1\nPORT=" +
                                          std::to_string(port) + "\n"});
    }
    RESPONDER r(std::move(flood));
    const LOCATED got = locate("127.0.0.1", r.port(), POLLS);
    EXPECT_EQ(got.count, 256);
    EXPECT_EQ(got.cables.size(), 256u);
}

std::string long_answer() {
    std::string text = "MORVIX\nIPADDRESS=127.0.0.1\n";
    text += std::string(1031 - text.size() - 1, 'x') + "\n";
    return text + "PORT=12345\nPRODUCT=AfterTheCut\n" + std::string(3000, 'y');
}

TEST_F(LocateTest, AnswerIsCutAt1039Bytes) {
    RESPONDER r({{"127.0.0.1", long_answer()}});
    const LOCATED got = locate("127.0.0.1", r.port(), POLLS);
    EXPECT_THAT(got.cables, ElementsAre(CABLE{"", "", "127.0.0.1", 123}));
}

TEST_F(LocateTest, NothingListeningOrNoTimeGivesAnEmptyList) {
    uint16_t silent_port;
    {
        const int fd = bound_socket("127.0.0.1");
        silent_port = local_port(fd);
        ::close(fd);
    }
    EXPECT_EQ(locate("127.0.0.1", silent_port, 3).cables.size(), 0u);

    for (int timeout : {0, -1}) {
        LOCATED got;
        std::size_t queries;
        {
            RESPONDER r({{"127.0.0.1", CABLE_A}});
            got = locate("127.0.0.1", r.port(), timeout);
            queries = r.queries().size();
        }
        EXPECT_EQ(got.count, 0) << timeout;
        EXPECT_THAT(got.cables, IsEmpty());
        EXPECT_EQ(queries, 2u) << "the query still goes out";
    }
}

TEST_F(LocateTest, BroadcastAddressSettingStandsInForAMissingAddress) {
    m_cfg.set("pgme_etf_broadcast_address", "127.0.0.1");
    for (const char* address : {static_cast<const char*>(nullptr), ""}) {
        RESPONDER r({{"127.0.0.1", CABLE_A}});
        EXPECT_EQ(locate(address, r.port(), POLLS).count, 1);
    }
}

TEST_F(LocateTest, BadArgumentsSendNothing) {
    m_cfg.set("pgme_etf_broadcast_address", "not an address");
    // The responder would see a query if anything were sent; it gives up after 2 s.
    const int fd = bound_socket("127.0.0.1");
    const uint16_t port = local_port(fd);
    for (const char* address : {"127.0.0.300", "localhost", "127.0.0.1 ", "", "10.0.0"}) {
        const LOCATED got = locate(address, port, POLLS);
        EXPECT_EQ(got.count, 0) << address;
        EXPECT_THAT(got.cables, IsEmpty()) << address;
    }
    EXPECT_EQ(pgme_etf_locate(nullptr, "127.0.0.1", port, POLLS), 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a query was sent";
    ::close(fd);
}

// Reply texts straight into the parser, from 127.0.0.1.
struct PARSE_CASE {
    const char* name;
    std::string text;
    bool accepted;
    CABLE cable;
};

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

TEST(LocateReplyTest, Table) {
    const std::string p70 = repeat('p', 70), h64 = repeat('h', 64);
    const std::vector<PARSE_CASE> cases = {
        {"all fields", CABLE_A, true, {"EthernetBlaster", "bench-a", "127.0.0.1", 1309}},
        {"any order, unknown keys skipped",
         "MORVIX\nPORT=9\nMODEL=x\nHOSTNAME=h\n\nPRODUCT=p\nIPADDRESS=127.0.0.1",
         true,
         {"p", "h", "127.0.0.1", 9}},
        {"fields cut to 63",
         "MORVIX\nPRODUCT=" + p70 + "\nHOSTNAME=" + h64 + "\nPORT=2\n",
         true,
         {repeat('p', 63), repeat('h', 63), "127.0.0.1", 2}},
        {"missing address taken from the sender",
         "MORVIX\nPRODUCT=p\n",
         true,
         {"p", "", "127.0.0.1", 0}},
        {"banner only", "MORVIX", true, {"", "", "127.0.0.1", 0}},
        {"port read as atoi does", "MORVIX\nPORT= 42abc\n", true, {"", "", "127.0.0.1", 42}},
        {"port without digits is 0", "MORVIX\nPORT=x\n", true, {"", "", "127.0.0.1", 0}},
        {"port at the limit", "MORVIX\nPORT=65535\n", true, {"", "", "127.0.0.1", 65535}},
        {"keys are case sensitive", "MORVIX\nproduct=p\n", true, {"", "", "127.0.0.1", 0}},
        {"cut at 1,039 bytes", long_answer(), true, {"", "", "127.0.0.1", 123}},
        {"no banner", "PRODUCT=p\n", false, {}},
        {"banner in lower case", "morvix\nPRODUCT=p\n", false, {}},
        {"banner cut by a zero byte", std::string("MOR\0VIX\nPRODUCT=p\n", 18), false, {}},
        {"empty", "", false, {}},
        {"other address", "MORVIX\nIPADDRESS=127.0.0.2\n", false, {}},
        {"address too long", "MORVIX\nIPADDRESS=127.0.0.1" + repeat('1', 30) + "\n", false, {}},
        {"address with a carriage return", "MORVIX\nIPADDRESS=127.0.0.1\r\n", false, {}},
        {"empty address", "MORVIX\nIPADDRESS=\n", false, {}},
        {"port above 65535", "MORVIX\nPORT=65536\n", false, {}},
        {"huge port", "MORVIX\nPORT=99999999999999999999\n", false, {}},
        {"text after a zero byte unread",
         std::string("MORVIX\nPRODUCT=p\n\0IPADDRESS=10.0.0.1\n", 38),
         true,
         {"p", "", "127.0.0.1", 0}},
    };
    in_addr sender{};
    inet_pton(AF_INET, "127.0.0.1", &sender);
    for (const PARSE_CASE& c : cases) {
        // Exactly sized heap copy, so a read past the answer is caught.
        std::vector<char> data(c.text.begin(), c.text.end());
        PGME_ETF_LOCATE_RECORD record{};
        const bool accepted =
            pgme_etf_parse_reply(data.data(), data.size(), sender.s_addr, &record);
        EXPECT_EQ(accepted, c.accepted) << c.name;
        if (accepted && c.accepted) {
            EXPECT_EQ((CABLE{record.product, record.hostname, record.ip_address, record.port}),
                      c.cable)
                << c.name;
        }
    }
}

}  // namespace
