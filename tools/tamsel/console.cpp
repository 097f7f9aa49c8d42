#include "console.h"

#include <unistd.h>

#include <cstdio>

#include <murla/msg.h>

CONSOLE::CONSOLE() : m_bar(isatty(STDOUT_FILENO) == 1) {}

void CONSOLE::clear_bar() {
    if (m_bar_shown) {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        m_bar_shown = false;
    }
}

void CONSOLE::draw_bar() {
    constexpr unsigned width = 40;
    const unsigned filled = m_percent * width / 100;
    std::string bar(filled, '#');
    bar.append(width - filled, '-');
    std::printf("\r[%s] %3u%%", bar.c_str(), m_percent);
    std::fflush(stdout);
    m_bar_shown = true;
}

void CONSOLE::message(const MSG_BASE& msg) {
    std::lock_guard lock(m_mutex);
    const bool shown = m_bar_shown;
    clear_bar();
    const std::string line = msg_format_line(msg) + "\n";
    if (msg.kind() == MSG_KIND::ERROR) {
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
    m_percent = percent > 100 ? 100 : percent;
    if (m_bar) {
        draw_bar();
    } else {
        std::printf("Progress: %u%%\n", m_percent);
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

void CONSOLE::finish() {
    std::lock_guard lock(m_mutex);
    if (m_bar_shown) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        m_bar_shown = false;
    }
}
