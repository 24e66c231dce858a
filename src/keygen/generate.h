// The loop of attempts that ends with both key files written.
#pragma once

#include <cstdint>
#include <ostream>

#include "keygen/keypair.h"

namespace keygen {

// Runs attempts at a key pair with a modulus of exactly `bits` bits (32 or
// more) until one is accepted and both key files are in place, writing
// progress to `log`.  `supplied` is the public exponent, 0 for a drawn one.
// Failures throw std::runtime_error whose text is the whole report.
void generate_key_pair(const byte_source& next_byte, int bits, std::uint32_t supplied,
                       std::ostream& log);

}  // namespace keygen
