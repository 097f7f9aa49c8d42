// File paths, file-system queries and the table of known file extensions.
#pragma once

#include <string>

// A file path held as text. Directory separators are '/'.
class FIO_PATH {
  public:
    FIO_PATH() = default;
    FIO_PATH(const std::string& text);  // NOLINT(google-explicit-constructor): paths come from text
    FIO_PATH(const char* text);         // NOLINT(google-explicit-constructor)

    const std::string& text() const { return m_text; }
    const char* c_str() const { return m_text.c_str(); }
    bool is_empty() const { return m_text.empty(); }

    // Extension without the dot ("" when the file name has none).
    std::string get_extension() const;
    // The path made absolute against the current directory, with "." and ".." folded.
    std::string get_full_path() const;
    // Directory part including nothing of the file name ("" when the path has no directory).
    std::string get_directory() const;
    // File name with its extension.
    std::string get_file_name() const;
    // File name without its extension.
    std::string get_base_name() const;
    bool is_absolute() const { return !m_text.empty() && m_text[0] == '/'; }
    // This path resolved against a directory when it is relative.
    FIO_PATH resolved_against(const std::string& directory) const;

    // Creates the directory part of this path (and its parents); true when it exists afterwards.
    bool create_directory(std::string* error = nullptr) const;

    bool operator==(const FIO_PATH& other) const { return m_text == other.m_text; }

  private:
    std::string m_text;
};

class FIO_FILE_SYSTEM {
  public:
    static bool exists(const FIO_PATH& path);
    static bool is_directory(const FIO_PATH& path);
};

// Extension texts by extension type number, including the leading dot.
class FIO_EXTENSION_TYPE_INFO {
  public:
    enum : int {
        FIO_EXT_PROGRAMMING_FILE = 83,  // programming-data container of every family
        FIO_EXT_JAM = 85,               // STAPL source
        FIO_EXT_JBC = 86,               // STAPL byte-code
        FIO_EXT_SRAM_BITSTREAM = 90,    // raw SRAM bitstream
        FIO_EXT_SERIAL_IMAGE = 105,     // serial configuration flash image
        FIO_EXT_HEX_IMAGE = 110,        // programming data as hexadecimal records
    };
    // "" for an unknown type.
    static std::string get_extension_string(int type);
    // The type of an extension text (with or without the dot, any case); -1 when unknown.
    static int get_extension_type(const std::string& extension);
};
