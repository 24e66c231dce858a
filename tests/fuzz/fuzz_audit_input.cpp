// The key-form reader on arbitrary bytes: PEM blocks and OpenSSH lines of
// any shape must be counted or skipped, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keyaudit/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keyaudit::collection keys;
  keyaudit::read_bytes(std::string_view(reinterpret_cast<const char*>(data), size), "input", keys);
  return 0;
}
