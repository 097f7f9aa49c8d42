// MESSAGE_RECORDER: collects every message posted while it lives, in order, and gives the
// previous sink back at its end. It clears the default suppression list when it starts and
// ends, so that no test hides messages from the next.
#pragma once

#include <murla/msg.h>

#include <string>
#include <vector>

namespace tamsel::testing {

struct POSTED_MESSAGE {
    unsigned number;
    std::string id;
    std::string text;
    std::vector<MSG_ARG> args;
};

class MESSAGE_RECORDER {
  public:
    MESSAGE_RECORDER();
    ~MESSAGE_RECORDER();
    MESSAGE_RECORDER(const MESSAGE_RECORDER&) = delete;
    MESSAGE_RECORDER& operator=(const MESSAGE_RECORDER&) = delete;

    const std::vector<POSTED_MESSAGE>& posted() const { return m_posted; }
    std::vector<std::string> ids() const;
    std::vector<std::string> texts() const;
    std::vector<unsigned> numbers() const;
    void clear() { m_posted.clear(); }

  private:
    std::vector<POSTED_MESSAGE> m_posted;
    MSG_SINK m_previous;
};

}  // namespace tamsel::testing
