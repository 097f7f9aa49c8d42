// What the host writes while a command runs: posted messages as "Info (ID): text" lines and
// the progress of a run, as a bar on a terminal and as plain "Progress: N%" lines otherwise.
#pragma once

#include <mutex>
#include <string>

#include <murla/msg.h>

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

// Routes posted messages to the console for the lifetime of the object.
// Remembers whether the command explained its own failure.
class SINK_GUARD {
  public:
    explicit SINK_GUARD(CONSOLE& console)
        : m_previous(msg_set_sink([this, &console](const MSG_BASE& msg) {
              if (msg.kind() == MSG_KIND::ERROR || msg.id() == "IPGME_OPERATION_CANCELLED") {
                  m_explained = true;
              }
              console.message(msg);
          })) {}
    ~SINK_GUARD() { msg_set_sink(m_previous); }
    SINK_GUARD(const SINK_GUARD&) = delete;
    SINK_GUARD& operator=(const SINK_GUARD&) = delete;

    bool explained() const { return m_explained; }

  private:
    bool m_explained = false;  // written and read on the command's thread
    MSG_SINK m_previous;
};
