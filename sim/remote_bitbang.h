// Remote-bitbang server: exposes one bench cable's chain to outside JTAG tools (openocd's
// "remote_bitbang" adapter driver) over TCP on the loopback interface.
//
// Protocol, one ASCII character per command:
//   '0'..'7'  set the pins: bit 2 TCK, bit 1 TMS, bit 0 TDI. A rising TCK edge clocks the
//             chain with the TMS and TDI of that moment.
//   'R'       read TDO: answers '0' or '1', the bit the chain presents before the next rising
//             edge (the bit that edge shifts out).
//   'r'..'u'  reset lines: 'r' + (TRST << 1 | SRST), each 1 = asserted. Asserting TRST puts
//             every TAP in Test-Logic-Reset; SRST has no effect on the models.
//   'B', 'b'  blink on / off (ignored).
//   'Z', 'z'  sleep requests (ignored: the bench runs on virtual time).
//   'Q'       quit: the server saves the bench state (when a state file is set) and closes
//             the connection.
// Line ends are ignored; any other character ends the connection as a protocol error.
//
// TDO is answered lazily: a read is answered by the rising edge that follows it, which every
// JTAG tool sends right after its reads. A client that waits for an answer without clocking
// gets, after a short wait, the TDO of the last rising edge.
//
// One client at a time, served on the server's own thread; a client that connects meanwhile is
// told "remote bitbang: busy serving another client" and closed. A client that stops reading
// never keeps the server from seeing stop() or its own going away. While it processes received
// commands the server holds the bench's mutex, the same lock the zep_ layer takes, so the
// bench may be used from other threads meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class Bench;

class RemoteBitbangServer {
  public:
    // The bench must outlive the server. cable_id is the cable's persistent id.
    RemoteBitbangServer(Bench& bench, unsigned cable_id);
    ~RemoteBitbangServer();
    RemoteBitbangServer(const RemoteBitbangServer&) = delete;
    RemoteBitbangServer& operator=(const RemoteBitbangServer&) = delete;

    // Listens on 127.0.0.1:port (0 = an ephemeral port; see port()). False with error() set
    // when the cable is unknown, the server already runs, or the socket cannot be bound.
    bool start(std::uint16_t port = 0);
    // The bound port (0 when not running).
    std::uint16_t port() const { return port_; }
    // Drops the client (if any), stops listening and joins the thread. Idempotent.
    void stop();
    bool running() const { return thread_.joinable(); }

    // Where to save the bench state when a client quits; defaults to the bench's own state
    // file. Empty: nothing is saved. Set it before start().
    void set_state_file(const std::string& path) { state_file_ = path; }

    // Clients served to the end so far, and the last protocol or socket error ("" when none).
    unsigned sessions() const { return sessions_.load(); }
    std::string error() const;

  private:
    void run();
    void serve(int fd);
    bool wake_pending() const;
    bool send_all(int fd, const std::string& data, bool* stopped);
    void refuse_waiting_client();
    void set_error(const std::string& text);

    Bench& bench_;
    unsigned cable_id_;
    std::string state_file_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // self-pipe that wakes the thread for stop()
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<unsigned> sessions_{0};
    mutable std::mutex error_mutex_;
    std::string error_;
};

}  // namespace sim
