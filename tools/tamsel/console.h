// What the host writes while a command runs: posted messages as "Info (ID): text" lines and
// the progress of a run, as a bar on a terminal and as plain "Progress: N% (device D)" lines
// otherwise. The engine counts each device's work from 0 again, so progress carries the device
// the run last said it started on, and a new device starts a new bar.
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
    // Ends the progress of a run. A run that did not succeed does not leave a bar on screen
    // (a full one would read as done): its last line says how far it came.
    enum class OUTCOME { SUCCEEDED, FAILED, CANCELED };
    void finish(OUTCOME outcome = OUTCOME::SUCCEEDED);

  private:
    void clear_bar();
    void draw_bar();
    std::string label() const;

    std::mutex m_mutex;
    bool m_bar;
    bool m_bar_shown = false;
    unsigned m_percent = 0;
    bool m_progress_seen = false;
    unsigned m_device = 0;      // of the latest "started on device D" message; 0 = none
    unsigned m_bar_device = 0;  // the device of the bar or line last shown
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
