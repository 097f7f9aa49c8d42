// Zofos: the settings library. Named settings come from INI files (any section), from values
// set in code, and from the environment: a setting named N is overridden by the environment
// variable N when it is set. Numbered user settings live in the user-profile INI file.
// All functions are thread-safe.
#pragma once

#include <string>

// Switch values: "on"/"off", "true"/"false", "yes"/"no", "1"/"0" (any case); an unset or
// unrecognised value gives the default.
bool cfg_is_on(const char* name, bool default_value);
// Integers in decimal or 0x hex, optionally signed; an unset or bad value gives the default.
int cfg_get_int_value(const char* name, int default_value);
// The raw text of a setting (environment first); default_value when unset.
std::string cfg_get_value(const char* name, const char* default_value = "");

// Merges the settings of an INI file (later values win). False when the file cannot be read
// or is malformed (also a line longer than 198 characters or a file over 1 MiB); a bad file
// changes nothing. cfg_get_last_error tells why.
bool cfg_read_ini_file(const char* path);
// Why the last file read failed ("path: line 3 is malformed").
std::string cfg_get_last_error();
// Re-reads the default settings file: env TAMSEL_INI, else $XDG_CONFIG_HOME/tamsel/tamsel.ini,
// else ~/.config/tamsel/tamsel.ini; it is also read once on first use. A missing default
// file is not an error.
bool cfg_read_ini_file();
// Sets a named setting in code (replaces a value read from a file; the environment still wins).
void cfg_set_value(const char* name, const char* text);
// Forgets every named setting (the environment still applies).
void cfg_clear();

// Numbered user settings, kept in the user-profile INI file: env TAMSEL_USER_INI, else
// $XDG_CONFIG_HOME/tamsel/user.ini, else ~/.config/tamsel/user.ini. The file is read on first use.
bool cfg_user_ini_is_on(int number, bool default_value = false);
int cfg_get_user_ini_int_value(int number, int default_value = 0);
void cfg_set_user_ini_int_value(int number, int value);
// Saves the numbered user settings atomically (temporary file, fsync, rename); false on failure.
bool cfg_write_user_ini_file();
// The user-profile file currently in use.
std::string cfg_get_user_ini_path();

// For tests: saves every setting, starts from empty settings and points the user-profile file
// at a fresh temporary directory (std::runtime_error when it cannot be made); the destructor
// removes that directory and restores everything.
class CFG_SCOPED_OVERRIDE {
  public:
    CFG_SCOPED_OVERRIDE();
    ~CFG_SCOPED_OVERRIDE();
    CFG_SCOPED_OVERRIDE(const CFG_SCOPED_OVERRIDE&) = delete;
    CFG_SCOPED_OVERRIDE& operator=(const CFG_SCOPED_OVERRIDE&) = delete;

    void set(const char* name, const char* text) { cfg_set_value(name, text); }
    // The temporary directory holding the user-profile file.
    const std::string& directory() const { return m_directory; }
    std::string user_ini_path() const;

  private:
    struct SAVED;
    SAVED* m_saved;
    std::string m_directory;
};
