// What the host writes while a command runs: posted messages as "Info (ID): text" lines and
// the progress of a run, as a bar on a terminal and as plain "Progress: N%" lines otherwise.
#pragma once

#include <mutex>
#include <string>

class MSG_BASE;

class CONSOLE {
  public:
    // A bar only when stdout is a terminal.
    CONSOLE();
    explicit CONSOLE(bool bar) : m_bar(bar) {}

    // Information and warnings go to stdout, errors to stderr.
    void message(const MSG_BASE& msg);
    void progress(unsigned percent);
    // A line of the host itself on stdout ("Stopping ...").
    void note(const std::string& text);
    // Ends a bar that is still on screen.
    void finish();

  private:
    void clear_bar();
    void draw_bar();

    std::mutex m_mutex;
    bool m_bar;
    bool m_bar_shown = false;
    unsigned m_percent = 0;
};
