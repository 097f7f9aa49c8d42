/*
 * Turns posted messages, percentages and notes into terminal output, with one mutex held through
 * each public call so that output from several threads does not mix. A line that arrives while a
 * bar is drawn erases it, prints, and draws it again. A device number picked from a start message
 * reaches the bar only with the next percentage, so a redraw in between still shows the old
 * device. The private helpers take no lock and count on the caller holding it.
 */
#include "console.h"

#include <unistd.h>

#include <cstdio>
#include <regex>

#include <murla/msg.h>

CONSOLE::CONSOLE() : m_bar(isatty(STDOUT_FILENO) == 1) {}

namespace {

// The device a message says work starts on ("Programming device 2", "Configuring device
// index 1", "Performing ... verification on device 3"); 0 for any other message.
unsigned started_device(const MSG_BASE& msg) {
    const std::string& id = msg.id();
    // The size test guards the subtraction, which would wrap for an ID shorter than 8 characters
    // and make compare throw.
    const bool starts = id.rfind("IPGME_", 0) == 0 &&
                        (id.find("_ON_DEVICE") != std::string::npos ||
                         (id.size() > 8 && id.compare(id.size() - 8, 8, "_STARTED") == 0));
    if (msg.kind() != MSG_KIND::INFO || !starts) {
        return 0;
    }
    // The device number is found through the format's placeholder: "device %2!d!" gives the digit
    // 2, so n = 1, the second argument. The pattern is built once, on first use.
    static const std::regex placeholder("[Dd]evice (?:index |number )?%([1-9])!d!");
    std::smatch m;
    if (!std::regex_search(msg.format(), m, placeholder)) {
        return 0;
    }
    const std::size_t n = static_cast<std::size_t>(m[1].str()[0] - '1');
    if (n >= msg.args().size()) {
        return 0;
    }
    // An argument of another type gives a null pointer here and ends as 0, like a message that
    // names no device.
    const long long* value = std::get_if<long long>(&msg.args()[n]);
    return value != nullptr && *value > 0 ? static_cast<unsigned>(*value) : 0;
}

}  // namespace

std::string CONSOLE::label() const {
    return m_bar_device != 0 ? "device " + std::to_string(m_bar_device) : std::string();
}

void CONSOLE::clear_bar() {
    if (m_bar_shown) {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        m_bar_shown = false;
    }
}

void CONSOLE::draw_bar() {
    constexpr unsigned width = 40;
    // Rounds down: 37 % gives 37 * 40 / 100 = 14 marks and 26 dashes. The cap at 100 in progress()
    // keeps width - filled from wrapping.
    const unsigned filled = m_percent * width / 100;
    std::string bar(filled, '#');
    bar.append(width - filled, '-');
    const std::string device = label();
    std::printf("\r[%s] %3u%%%s%s", bar.c_str(), m_percent, device.empty() ? "" : "  ",
                device.c_str());
    std::fflush(stdout);
    m_bar_shown = true;
}

void CONSOLE::message(const MSG_BASE& msg) {
    std::lock_guard lock(m_mutex);
    if (const unsigned device = started_device(msg)) {
        m_device = device;
    } else if (msg.id() == "IPGME_OPERATION_SUCCEEDED") {
        m_device = 0;  // what follows is the run's own 100 %
    }
    // Kept before clear_bar(), which resets the flag.
    const bool shown = m_bar_shown;
    clear_bar();
    const std::string line = msg_format_line(msg) + "\n";
    if (msg.kind() == MSG_KIND::ERROR) {
        // Flushed before stderr is written, so that the two streams keep their order on a shared
        // terminal.
        std::fflush(stdout);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    } else {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    if (shown) {
        draw_bar();
    }
}

void CONSOLE::progress(unsigned percent) {
    std::lock_guard lock(m_mutex);
    percent = percent > 100 ? 100 : percent;
    // Another device, or the count starting over: the finished bar stays on screen.
    if (m_progress_seen && (m_device != m_bar_device || percent < m_percent) && m_bar_shown) {
        std::fputs("\n", stdout);
        m_bar_shown = false;
    }
    m_progress_seen = true;
    m_percent = percent;
    // Taken over only after the comparison above, which needs the previous device to notice the
    // change.
    m_bar_device = m_device;
    if (m_bar) {
        draw_bar();
    } else {
        const std::string device = label();
        std::printf("Progress: %u%%%s%s%s\n", m_percent, device.empty() ? "" : " (", device.c_str(),
                    device.empty() ? "" : ")");
        std::fflush(stdout);
    }
}

void CONSOLE::note(const std::string& text) {
    std::lock_guard lock(m_mutex);
    const bool shown = m_bar_shown;
    clear_bar();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    if (shown) {
        draw_bar();
    }
}

void CONSOLE::finish(OUTCOME outcome) {
    std::lock_guard lock(m_mutex);
    // Without any progress there is no percentage to report, so a failed run ends here as quietly
    // as a successful one.
    if (outcome == OUTCOME::SUCCEEDED || !m_progress_seen) {
        if (m_bar_shown) {
            std::fputs("\n", stdout);
            m_bar_shown = false;
        }
        std::fflush(stdout);
        return;
    }
    clear_bar();
    const std::string device = label();
    std::printf("Progress: %s at %u%%%s%s\n", outcome == OUTCOME::CANCELED ? "canceled" : "failed",
                m_percent, device.empty() ? "" : " of ", device.c_str());
    std::fflush(stdout);
}
