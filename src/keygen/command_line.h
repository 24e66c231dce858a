// Reading the two positional arguments.
#pragma once

#include <cstdint>
#include <optional>

namespace keygen {

// The modulus size in bits: leading white space, an optional sign, then
// decimal digits up to the first non-digit, as atoi reads it.  Nothing when
// it is below 32 or so large that the digit count would overflow.
std::optional<int> read_size(const char* text);

// Hex digits in a number of `bits` bits.
inline int digit_count(int bits) { return (bits + 3) / 4; }

// The public exponent as its 32-bit pattern (-1 gives 0xffffffff); 0, also
// for text with no leading digits, asks for a drawn one.  Nothing when the
// value does not fit 32 bits, or is 1 or even: no attempt could ever use it.
std::optional<std::uint32_t> read_exponent(const char* text);

}  // namespace keygen
