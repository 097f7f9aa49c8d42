// Murla: the message library. A message is built from one text "English text/ID"; the id's
// first letter gives its kind. Posted messages go to a sink (stderr by default).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// Registration codes of the kinds: 0 error, 1 information, 2 warning; prompts are not registered.
enum class MSG_KIND { ERROR = 0, INFO = 1, WARNING = 2, PROMPT = 3 };

// One placeholder argument: "%1!d!" takes an integer, "%1!s!" a text.
using MSG_ARG = std::variant<long long, std::string>;

class MSG_BASE {
  public:
    virtual ~MSG_BASE();
    MSG_BASE(const MSG_BASE&) = delete;
    MSG_BASE& operator=(const MSG_BASE&) = delete;

    MSG_KIND kind() const { return m_kind; }
    // A null message shows nothing when posted.
    bool is_null() const { return m_null; }
    unsigned number() const { return m_number; }
    void set_number(unsigned number) { m_number = number; }
    // "EPGME_OPERATION_FAILED"; empty for a null message.
    const std::string& id() const { return m_id; }
    // The English text with its placeholders.
    const std::string& format() const { return m_format; }
    // The English text with the placeholders filled from the arguments given so far.
    std::string text() const;
    // Sets the placeholder arguments: argument n fills every "%n!...!".
    void fill_args(std::initializer_list<MSG_ARG> args);
    void fill_args(std::vector<MSG_ARG> args);
    const std::vector<MSG_ARG>& args() const { return m_args; }
    // Hands the message to the current sink; a null message is dropped.
    void post() const;

  protected:
    MSG_BASE(MSG_KIND kind, const char* text_and_id);  // null text -> null message
  private:
    MSG_KIND m_kind;
    bool m_null;
    unsigned m_number = 0;
    std::string m_id;
    std::string m_format;
    std::vector<MSG_ARG> m_args;
};

class MSG_E : public MSG_BASE {
  public:
    explicit MSG_E(const char* text_and_id) : MSG_BASE(MSG_KIND::ERROR, text_and_id) {}
};
class MSG_I : public MSG_BASE {
  public:
    explicit MSG_I(const char* text_and_id) : MSG_BASE(MSG_KIND::INFO, text_and_id) {}
};
class MSG_W : public MSG_BASE {
  public:
    explicit MSG_W(const char* text_and_id) : MSG_BASE(MSG_KIND::WARNING, text_and_id) {}
};
class MSG_O : public MSG_BASE {
  public:
    explicit MSG_O(const char* text_and_id) : MSG_BASE(MSG_KIND::PROMPT, text_and_id) {}
};
class MSG_I_NULL : public MSG_BASE {
  public:
    MSG_I_NULL() : MSG_BASE(MSG_KIND::INFO, nullptr) {}
};
class MSG_W_NULL : public MSG_BASE {
  public:
    MSG_W_NULL() : MSG_BASE(MSG_KIND::WARNING, nullptr) {}
};

// Where posted messages go. The default writes "Error (209012): text" lines to stderr.
using MSG_SINK = std::function<void(const MSG_BASE&)>;
// Installs a sink and returns the previous one; an empty function restores the default.
MSG_SINK msg_set_sink(MSG_SINK sink);
// The line the default sink writes for a message, without the newline: "Error (209012): text";
// a message without a number leaves out the bracket.
std::string msg_format_line(const MSG_BASE& msg);

// Which information and warning messages are suppressed.
class MSG_INDEX {
  public:
    static MSG_INDEX& get_default_index();
    bool is_suppressed(unsigned number) const;
    void suppress(unsigned number);
    void unsuppress(unsigned number);
    void clear();
    // Reads a suppression list (one number per line, '#' starts a comment); false when unreadable.
    bool load(const std::string& path);

  private:
    mutable std::mutex m_mutex;
    std::vector<unsigned> m_suppressed;
};

// Registers message numbers with their kind codes (0 error, 1 information, 2 warning) for the
// lifetime of the object.
class MSG_ID_REGISTRAR {
  public:
    MSG_ID_REGISTRAR(const unsigned* numbers, const int* kinds, std::size_t count);
    ~MSG_ID_REGISTRAR();
    MSG_ID_REGISTRAR(const MSG_ID_REGISTRAR&) = delete;
    MSG_ID_REGISTRAR& operator=(const MSG_ID_REGISTRAR&) = delete;

  private:
    std::vector<unsigned> m_numbers;
};
// True when the number is registered; its kind code is stored through kind when given.
bool msg_is_registered(unsigned number, int* kind = nullptr);

// A broken invariant. report() never returns: it throws this exception.
class MSG_INTERNAL_ERROR : public std::runtime_error {
  public:
    MSG_INTERNAL_ERROR(std::string expression, std::string component, std::string file, int line);
    [[noreturn]] static void report(const char* expression, const char* component, const char* file,
                                    int line);
    const std::string& expression() const { return m_expression; }
    const std::string& component() const { return m_component; }
    const std::string& file() const { return m_file; }
    int line() const { return m_line; }

  private:
    std::string m_expression, m_component, m_file;
    int m_line;
};

// Debug trace: written (to stderr, or the file named by MURLA_DEBUG_FILE) when level is at or
// below the trace level, which comes from MURLA_DEBUG_LEVEL or the "msg_debug_level" setting
// (default 0: nothing).
void msg_local_vdebug(const char* component, int level, const char* format, va_list args);
void msg_local_debug(const char* component, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Overrides the trace level for this process (tests); negative returns to the configured level.
void msg_set_debug_level(int level);
// The trace level in force now.
int msg_get_debug_level();
