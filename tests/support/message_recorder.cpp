/*
 * Installs a sink in the message library that copies each posted message into m_posted. The sink
 * captures this, so the destructor has to put the previous sink back before the object is gone.
 * Each recorder restores the sink it found, which means that nested recorders must end in the
 * reverse order of their creation.
 */
#include "support/message_recorder.h"

namespace tamsel::testing {

MESSAGE_RECORDER::MESSAGE_RECORDER() {
    MSG_INDEX::get_default_index().clear();
    m_previous = msg_set_sink([this](const MSG_BASE& msg) {
        m_posted.push_back({msg.number(), msg.id(), msg.text(), msg.args()});
    });
}

MESSAGE_RECORDER::~MESSAGE_RECORDER() {
    msg_set_sink(m_previous);
    MSG_INDEX::get_default_index().clear();
}

std::vector<std::string> MESSAGE_RECORDER::ids() const {
    std::vector<std::string> out;
    for (const auto& p : m_posted) {
        out.push_back(p.id);
    }
    return out;
}

std::vector<std::string> MESSAGE_RECORDER::texts() const {
    std::vector<std::string> out;
    for (const auto& p : m_posted) {
        out.push_back(p.text);
    }
    return out;
}

std::vector<unsigned> MESSAGE_RECORDER::numbers() const {
    std::vector<unsigned> out;
    for (const auto& p : m_posted) {
        out.push_back(p.number);
    }
    return out;
}

}  // namespace tamsel::testing
