/*
 * Serves one TCP client at a time on a background thread and turns its command bytes into clocks
 * on a cable's chain. start() opens the listening socket and the wake pipe before it launches
 * run(); run() accepts a client and hands it to serve(), which reads chunks, drives the chain
 * under the bench's mutex and returns answers through send_all(). stop() writes a byte to the pipe
 * that nobody reads, so it stays visible to every later poll() until the thread is joined. Errors
 * are left in error_ behind a mutex of its own.
 */
#include "sim/remote_bitbang.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/bench.h"

namespace sim {

namespace {

// How long a pending read waits for the rising edge that answers it.
constexpr int kReadWaitMs = 200;
// Reads queued without any clock are answered at once beyond this many.
constexpr std::size_t kMaxPendingReads = 1u << 16;

// What a second client is told before its connection is closed.
constexpr char kBusyText[] = "remote bitbang: busy serving another client\n";

}  // namespace

// Sends everything on the non-blocking client socket. A client that does not read must not
// hold the server: while a send would block it waits for room, for stop() and for a peer
// that closed. False when the client went away or stop() was called (then *stopped).
bool RemoteBitbangServer::send_all(int fd, const std::string& data, bool* stopped) {
    // send() may take only part of the data; done marks where the next try resumes.
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // An interrupted poll() leaves revents at the zeros set here, so the checks below do
        // nothing and the send is tried again.
        pollfd fds[3] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
            return false;
        }
        // Tested ahead of the hang-up, so when both occur serve() learns of the stop and skips the
        // save.
        if (fds[1].revents) {
            *stopped = true;
            return false;
        }
        if (fds[2].revents & POLLIN) {
            refuse_waiting_client();
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return false;
        }
    }
    return true;
}

void RemoteBitbangServer::refuse_waiting_client() {
    const int other = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (other < 0) {
        return;
    }
    // One client at a time: tell the second why instead of leaving it in the backlog.
    [[maybe_unused]] const ssize_t n =
        ::send(other, kBusyText, sizeof kBusyText - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(other);
}

// The state path is copied here; a later change of bench.state_file does not reach this server.
RemoteBitbangServer::RemoteBitbangServer(Bench& bench, unsigned cable_id)
    : bench_(bench), cable_id_(cable_id), state_file_(bench.state_file) {}

RemoteBitbangServer::~RemoteBitbangServer() {
    stop();
}

// Returns a copy, because the server thread may replace the text as soon as the lock is released.
std::string RemoteBitbangServer::error() const {
    std::lock_guard<std::mutex> g(error_mutex_);
    return error_;
}

void RemoteBitbangServer::set_error(const std::string& text) {
    std::lock_guard<std::mutex> g(error_mutex_);
    error_ = text;
}

// running() stays true even after run() has ended on a poll error, so stop() is needed before
// another start().
bool RemoteBitbangServer::start(std::uint16_t port) {
    if (running()) {
        set_error("remote bitbang: server already running");
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> g(bench_.mutex());
        if (bench_.find_cable(cable_id_) == nullptr) {
            set_error("remote bitbang: no cable with persistent id " + std::to_string(cable_id_));
            return false;
        }
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_error(std::string("remote bitbang: socket: ") + std::strerror(errno));
        return false;
    }
    // Lets the port be bound again while connections of an earlier server linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        set_error("remote bitbang: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                  std::strerror(errno));
        ::close(fd);
        return false;
    }
    // With port 0 the system picks the port, so the real number is read back from the socket.
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        set_error(std::string("remote bitbang: ") + std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Set before the thread starts, since run() reads listen_fd_ without a lock.
    listen_fd_ = fd;
    port_ = ntohs(addr.sin_port);
    set_error("");
    thread_ = std::thread([this] { run(); });
    return true;
}

// Must be called neither from the server thread nor with the bench's mutex held: serve() may be
// waiting for that mutex, and join() would then never return.
void RemoteBitbangServer::stop() {
    if (thread_.joinable()) {
        const char c = 'x';
        while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    // Closed only after the join, because the thread polls these descriptors until it ends. The -1
    // makes a second call skip them.
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    port_ = 0;
}

void RemoteBitbangServer::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            set_error(std::string("remote bitbang: poll: ") + std::strerror(errno));
            return;
        }
        // Tested before the listener, so a client still waiting when stop() is called is not
        // served.
        if (fds[1].revents) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            // An accepted socket does not inherit non-blocking mode from the listener on Linux, so
            // it is asked for here; send_all() relies on it.
            const int client =
                ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                continue;
            }
            serve(client);
            ::close(client);
            // Raised after serve() has returned, however the session ended, so a thread that sees
            // the count rise knows that any save of that session is over.
            sessions_.fetch_add(1);
            if (wake_pending()) {
                return;
            }
        }
    }
}

// The zero timeout makes this a mere look at the pipe. It tells run() why serve() returned, which
// serve() itself does not report.
bool RemoteBitbangServer::wake_pending() const {
    pollfd p{wake_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void RemoteBitbangServer::serve(int fd) {
    bool tck = false;
    bool trst = false;
    // Reads answered before any clock give '1'.
    bool last_tdo = true;
    std::size_t pending = 0;  // reads waiting for the next rising edge
    bool quit = false;
    std::string out;
    char in[65536];

    bool stopped = false;
    while (!quit) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        // The timeout applies only while reads are pending, so r == 0 below implies that there are
        // some to answer.
        const int r = ::poll(fds, 3, pending ? kReadWaitMs : -1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // What the client sent before stop() still counts (its quit saves the state); then
        // the client is dropped without saving.
        const bool stop_seen = fds[1].revents != 0;
        if (stop_seen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        if (fds[2].revents & POLLIN) {
            refuse_waiting_client();
        }
        if (r == 0) {
            // The client waits for its reads before clocking again.
            out.assign(pending, last_tdo ? '1' : '0');
            // Left pending, these reads would be answered a second time at the next rising edge.
            pending = 0;
            if (!send_all(fd, out, &stopped)) {
                if (stopped) {
                    return;
                }
                break;
            }
            continue;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, in, sizeof in, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            break;  // the client closed the connection
        }
        out.clear();
        {
            std::lock_guard<std::recursive_mutex> g(bench_.mutex());
            // Looked up anew for each chunk: the mutex is released in between, so no cable pointer
            // is kept across that gap.
            Cable* cable = bench_.find_cable(cable_id_);
            if (cable == nullptr) {
                set_error("remote bitbang: the cable is gone");
                return;
            }
            Chain& chain = cable->chain();
            for (ssize_t i = 0; i < n && !quit; ++i) {
                const char c = in[i];
                if (c >= '0' && c <= '7') {
                    const unsigned v = static_cast<unsigned>(c - '0');
                    const bool ntck = (v & 4u) != 0;
                    // Only a change from low to high clocks. In "0RR6" the '0' lowers TCK, two
                    // reads queue up, and '6' (binary 110) clocks once with TMS 1 and TDI 0, then
                    // answers both reads with the one bit that clock returned.
                    if (ntck && !tck) {
                        // While TRST holds the TAPs in reset, clocks do nothing.
                        last_tdo = trst ? true : chain.clock((v & 2u) != 0, (v & 1u) != 0);
                        out.append(pending, last_tdo ? '1' : '0');
                        pending = 0;
                    }
                    tck = ntck;
                } else if (c == 'R') {
                    // Bounds the queue for a client that sends reads and no clocks: the 65537th
                    // read gets the whole queue answered with the last bit.
                    if (++pending > kMaxPendingReads) {
                        out.append(pending, last_tdo ? '1' : '0');
                        pending = 0;
                    }
                } else if (c >= 'r' && c <= 'u') {
                    // 't' and 'u' (offsets 2 and 3) have the TRST bit set, 'r' and 's' do not.
                    // Only the step from released to asserted resets the TAPs, so a repeated 't'
                    // does nothing more.
                    const bool ntrst = ((static_cast<unsigned>(c - 'r') >> 1) & 1u) != 0;
                    if (ntrst && !trst) {
                        chain.go_to(Tap::TestLogicReset);
                    }
                    trst = ntrst;
                } else if (c == 'Q') {
                    // Ends the loop over this chunk too: bytes after the 'Q' are dropped, while
                    // answers gathered before it are still sent.
                    quit = true;
                } else if (c == 'B' || c == 'b' || c == 'Z' || c == 'z' || c == '\n' || c == '\r') {
                    // Blink and sleep requests have no meaning on the bench.
                } else {
                    char text[96];
                    std::snprintf(text, sizeof text,
                                  "remote bitbang: unknown command byte 0x%02X; client dropped",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    set_error(text);
                    // This path leaves before the accounting after the loop, so it does its own.
                    // The return also bypasses the save at the end.
                    cable->account_cycles();
                    send_all(fd, out, &stopped);
                    return;
                }
            }
            cable->account_cycles();
        }
        if (!out.empty() && !send_all(fd, out, &stopped)) {
            if (stopped) {
                return;  // stop(): drop the client without saving
            }
            break;
        }
        if (stop_seen && !quit) {
            return;
        }
    }

    // The client quit or went away: keep what the devices now hold.
    if (!state_file_.empty()) {
        std::lock_guard<std::recursive_mutex> g(bench_.mutex());
        // An exception that left the thread's function would terminate the whole program, so a
        // failed save becomes error text instead.
        try {
            bench_.save_state_file(state_file_);
        } catch (const std::exception& e) {
            set_error(std::string("remote bitbang: saving the bench state: ") + e.what());
        }
    }
}

}  // namespace sim
