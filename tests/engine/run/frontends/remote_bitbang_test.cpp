#include "sim/remote_bitbang.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "openocd_runner.h"
#include "sim/bench.h"
#include "support/bench_fixture.h"
#include "zofos/cfg.h"

namespace {

// The demo chain: VF2A20 nearest TDI, then VF5C40, then NOID8 (no IDCODE) nearest TDO.
std::shared_ptr<sim::Bench> demo_bench() {
    return tamsel::testing::make_bench_with({"VF2A20", "VF5C40", "NOID8"});
}

// A raw protocol client for the cases openocd cannot show.
class RawClient {
  public:
    explicit RawClient(unsigned port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return ok_; }
    void send(const std::string& s) {
        ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), (ssize_t)s.size());
    }
    // Reads exactly n bytes ("" on end of stream).
    std::string receive(std::size_t n) {
        std::string r;
        char buf[4096];
        while (r.size() < n) {
            const ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - r.size()), 0);
            if (k <= 0) {
                break;
            }
            r.append(buf, static_cast<std::size_t>(k));
        }
        return r;
    }
    // Up to n bytes, waiting at most limit for each.
    std::string receive_within(timeval limit, std::size_t n) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string r;
        char buf[256];
        while (r.size() < n) {
            const ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - r.size()), 0);
            if (k <= 0) {
                break;
            }
            r.append(buf, static_cast<std::size_t>(k));
        }
        return r;
    }
    // Pins with TCK low, an optional read, then the rising edge: how JTAG tools clock a bit.
    static std::string bit(bool tms, bool tdi, bool read) {
        const char low = static_cast<char>('0' + (tms << 1 | tdi));
        std::string s(1, low);
        if (read) {
            s += 'R';
        }
        s += static_cast<char>(low + 4);
        return s;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

std::uint32_t bits_to_word(const std::string& s, std::size_t from) {
    std::uint32_t w = 0;
    for (unsigned i = 0; i < 32; ++i) {
        w |= static_cast<std::uint32_t>(s.at(from + i) == '1') << i;
    }
    return w;
}

TEST(RemoteBitbang, ReadsGiveTheBitTheNextEdgeShiftsOut) {
    CFG_SCOPED_OVERRIDE cfg;
    auto bench = demo_bench();
    sim::RemoteBitbangServer server(*bench, 1);
    ASSERT_TRUE(server.start(0)) << server.error();
    ASSERT_NE(server.port(), 0);
    RawClient client(server.port());
    ASSERT_TRUE(client.ok());

    // TRST pulse, then Run-Test/Idle, Select-DR, Capture-DR, Shift-DR.
    std::string s = "tr";
    for (bool tms : {false, true, false, false}) {
        s += RawClient::bit(tms, false, false);
    }
    // 65 bits: NOID8's BYPASS bit, then VF5C40's and VF2A20's IDCODEs.
    for (int i = 0; i < 65; ++i) {
        s += RawClient::bit(i == 64, false, true);
    }
    client.send(s);
    const std::string got = client.receive(65);
    ASSERT_EQ(got.size(), 65u);
    EXPECT_EQ(got[0], '0');
    EXPECT_EQ(bits_to_word(got, 1), 0x02B220DDu);
    EXPECT_EQ(bits_to_word(got, 33), 0x02A110DDu);

    // A read with no edge after it is still answered (the TAP now sits in Exit1-DR).
    client.send("0R");
    EXPECT_EQ(client.receive(1).size(), 1u);
    client.send("Q");
    EXPECT_EQ(client.receive(1), "");  // the server closes the connection
    server.stop();
    EXPECT_EQ(server.sessions(), 1u);
    EXPECT_EQ(server.error(), "");
}

TEST(RemoteBitbang, RefusesBadInputAndUnknownCables) {
    CFG_SCOPED_OVERRIDE cfg;
    auto bench = demo_bench();
    {
        sim::RemoteBitbangServer none(*bench, 99);
        EXPECT_FALSE(none.start(0));
        EXPECT_NE(none.error().find("99"), std::string::npos);
    }
    sim::RemoteBitbangServer server(*bench, 1);
    ASSERT_TRUE(server.start(0)) << server.error();
    EXPECT_FALSE(server.start(0));  // already running
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.ok());
        client.send("04X4");
        EXPECT_EQ(client.receive(1), "");  // dropped
    }
    // The next client is served normally.
    RawClient again(server.port());
    ASSERT_TRUE(again.ok());
    again.send(RawClient::bit(false, false, true) + "Q");
    EXPECT_EQ(again.receive(1).size(), 1u);
    server.stop();
    EXPECT_NE(server.error().find("0x58"), std::string::npos) << server.error();
    EXPECT_EQ(server.sessions(), 2u);
    server.stop();  // idempotent
}

// A client that sends reads but never takes the answers fills the socket; the server must
// still turn a second client away with its reason and stop when asked.
TEST(RemoteBitbang, AClientThatDoesNotReadHoldsNothing) {
    CFG_SCOPED_OVERRIDE cfg;
    auto bench = demo_bench();
    sim::RemoteBitbangServer server(*bench, 1);
    ASSERT_TRUE(server.start(0)) << server.error();

    const int hog = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int small = 4096;
    ::setsockopt(hog, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(hog, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{hog, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::string reads;
    for (int i = 0; i < 4096; ++i) {
        reads += RawClient::bit(false, false, true);
    }
    // Until the server no longer takes input: it is stuck with answers nobody reads.
    std::size_t sent = 0;
    for (int idle = 0; idle < 20;) {
        const ssize_t n = ::send(hog, reads.data(), reads.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            idle = 0;
        } else {
            ++idle;
            ::poll(nullptr, 0, 20);
        }
    }
    ASSERT_GT(sent, reads.size());

    RawClient second(server.port());
    ASSERT_TRUE(second.ok());
    const timeval limit{10, 0};
    // RawClient keeps its socket private: a receive that waits at most the limit.
    EXPECT_EQ(second.receive_within(limit, 200), "remote bitbang: busy serving another client\n");

    server.stop();  // returns although the client still does not read
    EXPECT_FALSE(server.running());
    ::close(hog);
}

TEST(RemoteBitbang, OpenocdFindsTheBenchIdcodesAndTheStateIsSaved) {
    CFG_SCOPED_OVERRIDE cfg;
    const std::string openocd = frontends_test::find_openocd();
    if (openocd.empty()) {
        GTEST_SKIP() << "openocd is not installed";
    }
    auto bench = demo_bench();
    const auto dir = std::filesystem::path(cfg.directory());
    const std::string state = (dir / "bench-state.json").string();
    sim::RemoteBitbangServer server(*bench, 1);
    server.set_state_file(state);
    ASSERT_TRUE(server.start(0)) << server.error();

    // openocd lists the tap nearest TDO first.
    const auto r = frontends_test::run_openocd(
        openocd, server.port(),
        {"noid tap -irlen 8", "vf5 tap -irlen 10 -expected-id 0x02b220dd",
         "vf2 tap -irlen 10 -expected-id 0x02a110dd"},
        {"scan_chain", "irscan vf2.tap 0x006", "echo \"VF2 IDCODE [drscan vf2.tap 32 0]\"",
         "shutdown"});
    frontends_test::wait_for_sessions(server, 1);
    server.stop();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (std::getenv("FRONTENDS_SHOW_OPENOCD")) {
        std::printf("%s\n", r.output.c_str());
    }
    EXPECT_NE(r.output.find("tap/device found: 0x02b220dd"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("tap/device found: 0x02a110dd"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("VF2 IDCODE 02a110dd"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("UNEXPECTED"), std::string::npos) << r.output;
    EXPECT_EQ(server.sessions(), 1u);
    EXPECT_TRUE(std::filesystem::exists(state));
}

}  // namespace
