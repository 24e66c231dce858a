#include "keyaudit/report.h"

#include <map>
#include <set>
#include <string>

namespace keyaudit {
namespace {

// Quotes and backslashes escaped, control bytes as \u00XX; other bytes as
// they are, so that a path in UTF-8 stays readable.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::map<std::size_t, std::size_t> keys_by_bits(const collection& c) {
  std::map<std::size_t, std::size_t> by_bits;
  for (const public_key& k : c.keys) ++by_bits[mpz_sizeinbase(k.n.get_mpz_t(), 2)];
  return by_bits;
}

std::map<finding_kind, std::size_t> findings_by_kind(const std::vector<finding>& found) {
  std::map<finding_kind, std::size_t> by_kind;
  for (const finding& f : found) ++by_kind[f.kind];
  return by_kind;
}

std::size_t broken_keys(const std::vector<finding>& found) {
  std::set<std::size_t> broken;
  for (const finding& f : found)
    if (f.broken) broken.insert(f.keys.begin(), f.keys.end());
  return broken.size();
}

// In the order kinds are reported, not by name.
template <typename Each>
void for_each_kind(const std::map<finding_kind, std::size_t>& by_kind, Each each) {
  bool first = true;
  for (const finding_kind kind : finding_kinds) {
    const auto it = by_kind.find(kind);
    if (it == by_kind.end()) continue;
    each(first, kind_name(kind), it->second);
    first = false;
  }
}

}  // namespace

const char* kind_name(finding_kind kind) {
  switch (kind) {
    case finding_kind::shared_prime:
      return "shared-prime";
    case finding_kind::duplicate:
      return "duplicate";
    case finding_kind::small_factor:
      return "small-factor";
    case finding_kind::even:
      return "even";
    case finding_kind::prime_modulus:
      return "prime-modulus";
    case finding_kind::perfect_power:
      return "perfect-power";
    case finding_kind::fermat:
      return "fermat";
    case finding_kind::weak_exponent:
      return "weak-exponent";
    case finding_kind::short_modulus:
      return "short";
  }
  return "unknown";  // no kind outside the enum is ever made
}

void print_report(std::FILE* out, const collection& c, const std::vector<finding>& found) {
  for (const finding& f : found) {
    std::fprintf(out, "%s:", kind_name(f.kind));
    for (std::size_t k : f.keys) std::fprintf(out, " %s", c.keys[k].place().c_str());
    std::fprintf(out, " (%s)\n", f.detail.c_str());
  }

  std::fprintf(out, "keys: %zu RSA", c.keys.size());
  const auto by_bits = keys_by_bits(c);
  bool first = true;
  for (auto it = by_bits.rbegin(); it != by_bits.rend(); ++it) {
    std::fprintf(out, "%s%zu bits: %zu", first ? " (" : ", ", it->first, it->second);
    first = false;
  }
  if (!first) std::fputs(")", out);
  for (const auto& [type, count] : c.other_types)
    std::fprintf(out, ", %zu %s", count, type.c_str());
  std::fputs("\n", out);

  std::fprintf(out, "skipped: %zu not keys", c.not_keys);
  for (std::size_t i = 0; i < c.first_not_keys.size(); ++i)
    std::fprintf(out, "%s%s", i == 0 ? " (" : ", ", c.first_not_keys[i].c_str());
  if (!c.first_not_keys.empty())
    std::fputs(c.not_keys > c.first_not_keys.size() ? ", ...)" : ")", out);
  std::fprintf(out, ", %zu private keys left unread, %zu unreadable\n", c.private_blocks,
               c.unreadable);

  if (found.empty()) {
    std::fputs("findings: none\n", out);
    return;
  }
  std::fprintf(out, "findings: %zu", found.size());
  for_each_kind(findings_by_kind(found), [&](bool first_kind, const char* kind, std::size_t n) {
    std::fprintf(out, "%s%s %zu", first_kind ? " (" : ", ", kind, n);
  });
  std::fprintf(out, "); %zu keys broken\n", broken_keys(found));
}

void print_json(std::FILE* out, const collection& c, const std::vector<finding>& found) {
  for (const finding& f : found) {
    std::string line = "{\"kind\": " + json_string(kind_name(f.kind)) + ", \"keys\": [";
    for (std::size_t i = 0; i < f.keys.size(); ++i)
      line += (i == 0 ? "" : ", ") + json_string(c.keys[f.keys[i]].place());
    line += std::string("], \"broken\": ") + (f.broken ? "true" : "false");
    for (const auto& [name, value] : f.fields) line += ", " + json_string(name) + ": " + value;
    line += ", \"detail\": " + json_string(f.detail) + "}\n";
    std::fputs(line.c_str(), out);
  }

  std::string line = "{\"kind\": \"summary\", \"rsa_keys\": " + std::to_string(c.keys.size()) +
                     ", \"rsa_bits\": {";
  bool first = true;
  for (const auto& [bits, count] : keys_by_bits(c)) {
    line += (first ? "\"" : ", \"") + std::to_string(bits) + "\": " + std::to_string(count);
    first = false;
  }
  line += "}, \"other_types\": {";
  first = true;
  for (const auto& [type, count] : c.other_types) {
    line += (first ? "" : ", ") + json_string(type) + ": " + std::to_string(count);
    first = false;
  }
  line += "}, \"not_keys\": " + std::to_string(c.not_keys) + ", \"not_key_places\": [";
  for (std::size_t i = 0; i < c.first_not_keys.size(); ++i)
    line += (i == 0 ? "" : ", ") + json_string(c.first_not_keys[i]);
  line += "], \"private_keys_unread\": " + std::to_string(c.private_blocks) +
          ", \"unreadable\": " + std::to_string(c.unreadable) + ", \"findings\": {";
  for_each_kind(findings_by_kind(found), [&](bool first_kind, const char* kind, std::size_t n) {
    line += (first_kind ? "\"" : ", \"") + std::string(kind) + "\": " + std::to_string(n);
  });
  line += "}, \"broken_keys\": " + std::to_string(broken_keys(found)) + "}\n";
  std::fputs(line.c_str(), out);
}

}  // namespace keyaudit
