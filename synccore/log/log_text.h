// How texts are written in log records: bare when they read unambiguously,
// otherwise in double quotes with backslash escapes.
//
// A text stays bare unless it is empty or holds a space, an "=", a double
// quote, a control character, invalid UTF-8, or a character that is not a
// printable, non-space Unicode character (letters, marks, numbers,
// punctuation and symbols are printable). Quoted texts escape a double quote
// and a backslash with a backslash; \a \b \f \n \r \t \v by name; other
// control characters and each byte of invalid UTF-8 as \xhh; other
// unprintable characters as \uhhhh or \Uhhhhhhhh. Printable characters,
// however far from ASCII, are kept as they are.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::log {

// Whether a Unicode code point is printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool isPrintable(char32_t r);

bool needsQuoting(std::string_view s);

// Appends s in double quotes with the escapes above.
void appendQuoted(std::string& out, std::string_view s);

// Appends s bare or quoted, whichever the rules above ask for.
void appendText(std::string& out, std::string_view s);

}  // namespace quorvel::log
