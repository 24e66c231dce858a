#include "keyaudit/escape.h"

#include <cstdint>
#include <cstdio>

namespace keyaudit {
namespace {

// The length of the valid UTF-8 sequence at the front of `text` (RFC 3629:
// no overlong form, no surrogate, nothing past U+10FFFF), 0 when there is none.
std::size_t utf8_length(std::string_view text, std::uint32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t size;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    size = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    size = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    size = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < size) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3f);
  }
  const bool overlong = (size == 3 && code < 0x800) || (size == 4 && code < 0x10000);
  if (overlong || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
  return size;
}

bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

// Calls each(sequence, code, valid) for every character of `text`, and for
// every byte that begins no valid one.
template <typename Each>
void for_each_character(std::string_view text, Each each) {
  while (!text.empty()) {
    std::uint32_t code = 0;
    const std::size_t size = utf8_length(text, code);
    each(text.substr(0, size == 0 ? 1 : size), code, size != 0);
    text.remove_prefix(size == 0 ? 1 : size);
  }
}

void append_octal(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
    out += escaped;
  }
}

}  // namespace

std::string plain_name(std::string_view text) {
  static constexpr std::string_view c_letters = "abtnvfr";  // \a is 7, \r is 13
  std::string out;
  out.reserve(text.size());
  for_each_character(text, [&](std::string_view sequence, std::uint32_t code, bool valid) {
    if (!valid || is_control(code)) {
      if (valid && code >= 7 && code <= 13)
        (out += '\\') += c_letters[code - 7];
      else
        append_octal(out, sequence);
    } else if (code == '\\') {
      out += "\\\\";
    } else {
      out += sequence;
    }
  });
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for_each_character(text, [&](std::string_view sequence, std::uint32_t code, bool valid) {
    char escaped[8];
    if (!valid) {
      std::snprintf(escaped, sizeof escaped, "\\udc%02x", static_cast<unsigned char>(sequence[0]));
      out += escaped;
    } else if (code == '"' || code == '\\') {
      (out += '\\') += static_cast<char>(code);
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code == '\r') {
      out += "\\r";
    } else if (is_control(code)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out += sequence;
    }
  });
  return out + "\"";
}

}  // namespace keyaudit
