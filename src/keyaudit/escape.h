// Names from the file system, shown so that none can forge a line of the
// report or reach a terminal as a control sequence.
#pragma once

#include <string>
#include <string_view>

namespace keyaudit {

// For people, as "ls -b" shows names: a backslash doubled, \a \b \t \n \v
// \f \r as C writes them, every other control character (C0, DEL, C1) and
// every byte that is not part of valid UTF-8 as a backslash and three
// octal digits; all else, valid UTF-8 included, as it is.
std::string plain_name(std::string_view text);

// A JSON string of valid UTF-8: quotes, backslashes and control characters
// escaped, and each byte that is not part of valid UTF-8 as \udcXX, the
// byte in the low half of a surrogate that no UTF-8 text can hold (Python's
// "surrogateescape": os.fsencode gives the bytes back).
std::string json_string(std::string_view text);

}  // namespace keyaudit
