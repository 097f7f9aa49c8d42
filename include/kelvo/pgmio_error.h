// The data model reports failures through return values and error texts, never by posting
// messages. Calls with a fixed signature keep their text here for the caller to fetch.
#pragma once

#include <string>

class PGMIO_ERROR {
  public:
    // The text of the last failure of a data-model call on this thread ("" when none yet).
    static std::string last();
    static void clear();
};
