// Kafamo string helpers.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

// printf into a string of any length; returns the length, or -1 (out emptied) on a bad format.
int stl_sprintf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int stl_vsprintf(std::string& out, const char* format, va_list args);
// Without leading and trailing white space.
std::string stl_trim(const std::string& text);
// Equal ignoring ASCII case.
bool stl_iequals(const std::string& a, const std::string& b);
// <0, 0, >0 like strcmp, ignoring ASCII case.
int stl_icompare(const std::string& a, const std::string& b);
std::string stl_to_lower(std::string text);
std::string stl_to_upper(std::string text);
// Splits at every separator; empty fields are kept ("a,,b" gives three fields, "" gives one).
std::vector<std::string> stl_split(const std::string& text, char separator);
