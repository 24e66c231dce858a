// The .rsa reader on any bytes, as both key files: whatever it accepts is
// exactly the text rsa-keygen would write for the numbers it read (one
// form per key, lowercase, no leading zeros, nothing else), no longer than
// its size limit; whatever it refuses, it refuses naming the file.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "keyfile/reader.h"

namespace {

constexpr std::size_t longest_key_file = 2 * (4 + keyfile::largest_modulus_bits / 4 + 1);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::scratch_file file("seckey.rsa");
  file.write(data, size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char letter : {'e', 'd'}) {
    try {
      const keyfile::key_line_pair key = keyfile::read_key_file(file.path(), letter);
      const std::string written = std::string(1, letter) + " = " + key.value.get_str(16) +
                                  "\nn = " + key.n.get_str(16) + "\n";
      FUZZ_CHECK(written == input);
      FUZZ_CHECK(size <= longest_key_file);
    } catch (const std::runtime_error& refused) {
      FUZZ_CHECK(std::string_view(refused.what()).starts_with(std::string(file.path()) + ": "));
    }
  }
  return 0;
}
