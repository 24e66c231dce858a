// The audit's own way in, on arbitrary bytes: the line reader, fed in
// pieces of any size, gives back every line of the input (up to its cap,
// and none from the line of the first NUL on); and a file of these bytes,
// reached by walking its directory, is read exactly as the same bytes in
// memory are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "keyaudit/sources.h"

namespace {

constexpr std::size_t cap = keyaudit::line_splitter::longest_line;

// What the lines must be, by the plainest reading of the rule.
std::vector<std::string> expected_lines(std::string_view bytes, bool& text) {
  std::vector<std::string> lines;
  text = true;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    if (line.find('\0') != std::string_view::npos) {
      text = false;
      break;
    }
    lines.emplace_back(line.substr(0, cap));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

void check_lines(std::string_view bytes, std::size_t piece) {
  std::vector<std::string> lines;
  keyaudit::line_splitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  bool fed = true;
  for (std::size_t at = 0; at < bytes.size() && fed; at += piece)
    fed = splitter.feed(bytes.substr(at, piece));
  splitter.finish();
  bool text = true;
  FUZZ_CHECK(lines == expected_lines(bytes, text));
  FUZZ_CHECK(fed == text);
  FUZZ_CHECK(splitter.lines() == lines.size());
}

bool same_keys(const std::vector<keyaudit::public_key>& a,
               const std::vector<keyaudit::public_key>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].place() != b[i].place() || a[i].n != b[i].n || a[i].e != b[i].e ||
        a[i].use != b[i].use || a[i].subject != b[i].subject || a[i].certified != b[i].certified)
      return false;
  return true;
}

void check_walk(std::string_view bytes) {
  static const fuzz::scratch_file file("input");
  file.write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const std::string path = file.path();
  const std::string directory = path.substr(0, path.rfind('/'));
  keyaudit::collection walked, in_memory;
  keyaudit::read_argument(directory, walked, [](const keyaudit::collection&) {});
  keyaudit::read_bytes(bytes, path, in_memory);
  FUZZ_CHECK(walked.unreadable == 0);
  FUZZ_CHECK(same_keys(walked.keys, in_memory.keys));
  FUZZ_CHECK(same_keys(walked.revoked, in_memory.revoked));
  FUZZ_CHECK(walked.other_types == in_memory.other_types);
  FUZZ_CHECK(walked.not_keys == in_memory.not_keys);
  FUZZ_CHECK(walked.first_not_keys == in_memory.first_not_keys);
  FUZZ_CHECK(walked.private_blocks == in_memory.private_blocks);
  FUZZ_CHECK(walked.too_long == in_memory.too_long);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first byte: the size of the pieces, and whether the first line is
  // stretched over the cap, which no input of a fuzzer's usual size reaches.
  const std::size_t piece = 1 + (data[0] >> 1);
  if ((data[0] & 1) != 0) {
    const std::string stretched = std::string(cap - 8, 'x') + std::string(bytes);
    check_lines(stretched, piece * 4099);
  } else {
    check_lines(bytes, piece);
  }
  check_walk(bytes);
  return 0;
}
