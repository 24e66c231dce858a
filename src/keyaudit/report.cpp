#include "keyaudit/report.h"

#include <map>
#include <set>
#include <string>

#include "keyaudit/escape.h"

namespace keyaudit {
namespace {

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
    each(first, kind, it->second);
    first = false;
  }
}

// " (first, second, ...)" after a count of things skipped.
void print_places(std::FILE* out, std::size_t count, const std::vector<std::string>& first) {
  for (std::size_t i = 0; i < first.size(); ++i)
    std::fprintf(out, "%s%s", i == 0 ? " (" : ", ", plain_name(first[i]).c_str());
  if (!first.empty()) std::fputs(count > first.size() ? ", ...)" : ")", out);
}

std::string json_places(const std::vector<std::string>& places) {
  std::string list = "[";
  for (std::size_t i = 0; i < places.size(); ++i)
    list += (i == 0 ? "" : ", ") + json_string(places[i]);
  return list + "]";
}

}  // namespace

const char* kind_name(finding_kind kind) {
  switch (kind) {
    case finding_kind::shared_prime:
      return "shared-prime";
    case finding_kind::blocklisted:
      return "blocklisted";
    case finding_kind::duplicate:
      return "duplicate";
    case finding_kind::revoked_in_use:
      return "revoked-in-use";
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
    case finding_kind::roca:
      return "roca";
    case finding_kind::wiener:
      return "wiener";
    case finding_kind::polynomial:
      return "polynomial";
    case finding_kind::pattern:
      return "pattern";
    case finding_kind::weak_exponent:
      return "weak-exponent";
    case finding_kind::unusual_exponent:
      return "unusual-exponent";
    case finding_kind::short_modulus:
      return "short";
    case finding_kind::unusual_size:
      return "unusual-size";
  }
  return "unknown";  // no kind outside the enum is ever made
}

const char* kind_advice(finding_kind kind) {
  switch (kind) {
    case finding_kind::shared_prime:
      return "replace every key named with one made anew, and fix the key generator of the hosts "
             "that made them: its randomness failed";
    case finding_kind::blocklisted:
      return "replace the key at once: it is on a list of keys known to be compromised, and its "
             "private key is public";
    case finding_kind::duplicate:
      return "give each host or subject named a key of its own (on cloned systems, make the host "
             "keys anew): whoever holds one of the private keys holds them all";
    case finding_kind::revoked_in_use:
      return "remove the revoked key from the places named and put its holder's new key there";
    case finding_kind::small_factor:
    case finding_kind::even:
    case finding_kind::prime_modulus:
    case finding_kind::perfect_power:
      return "replace the key at once, anyone can factor it; the generator that made it is broken";
    case finding_kind::fermat:
      return "replace the key at once, its primes are too close to each other; fix the generator "
             "to draw its two primes independently";
    case finding_kind::roca:
      return "replace the key with one made by other software, and update the firmware of the "
             "smart card or TPM that made it";
    case finding_kind::wiener:
      return "replace the key at once with one of a full-size private exponent: its private key "
             "follows from the public one";
    case finding_kind::polynomial:
      return "replace the key with one made the ordinary way: moduli of a special form factor "
             "far faster than others";
    case finding_kind::pattern:
      return "find out what made the key, no generator of random primes makes such a modulus, "
             "and replace it with one made the ordinary way";
    case finding_kind::weak_exponent:
      return "replace the key with one of e = 65537";
    case finding_kind::unusual_exponent:
      return "prefer a key of e = 65537 when it is next replaced: a small exponent fails first "
             "where padding is careless";
    case finding_kind::short_modulus:
      return "replace the key with one of at least 2048 bits, or as many as --min-bits asks";
    case finding_kind::unusual_size:
      return "replace the key with one of 16384 bits or fewer, which every client takes";
  }
  return "";
}

const char* note_name(note::kind kind) {
  return kind == note::kind::same_key ? "same-key" : "revoked";
}

std::size_t tally::all_keys() const {
  std::size_t count = rsa_keys + revoked + too_long;
  for (const auto& [type, n] : other_types) count += n;
  return count;
}

tally tally_of(const collection& c) {
  tally t;
  t.rsa_keys = c.keys.size();
  for (const public_key& k : c.keys) ++t.bits[mpz_sizeinbase(k.n.get_mpz_t(), 2)];
  t.other_types = c.other_types;
  t.revoked = c.revoked.size();
  t.not_keys = c.not_keys;
  t.first_not_keys = c.first_not_keys;
  t.too_long = c.too_long;
  t.first_too_long = c.first_too_long;
  t.max_bits = c.max_bits;
  t.private_blocks = c.private_blocks;
  t.unreadable = c.unreadable;
  return t;
}

void add_tally(tally& to, const tally& later) {
  const auto places = [](std::vector<std::string>& into, const std::vector<std::string>& more) {
    for (const std::string& p : more)
      if (into.size() < collection::places_kept) into.push_back(p);
  };
  to.rsa_keys += later.rsa_keys;
  for (const auto& [bits, n] : later.bits) to.bits[bits] += n;
  for (const auto& [type, n] : later.other_types) to.other_types[type] += n;
  to.revoked += later.revoked;
  to.not_keys += later.not_keys;
  places(to.first_not_keys, later.first_not_keys);
  to.too_long += later.too_long;
  places(to.first_too_long, later.first_too_long);
  to.private_blocks += later.private_blocks;
  to.unreadable += later.unreadable;
}

void print_report(std::FILE* out, const collection& c, const std::vector<finding>& found,
                  const std::vector<note>& notes) {
  print_report(
      out, tally_of(c), [&](std::size_t k) { return c.keys[k].place(); }, found, notes);
}

void print_json(std::FILE* out, const collection& c, const std::vector<finding>& found,
                const std::vector<note>& notes) {
  print_json(
      out, tally_of(c), [&](std::size_t k) { return c.keys[k].place(); }, found, notes);
}

void print_report(std::FILE* out, const tally& c, const place_of& place,
                  const std::vector<finding>& found, const std::vector<note>& notes) {
  for (const finding& f : found) {
    std::fprintf(out, "%s:", kind_name(f.kind));
    for (std::size_t k : f.keys) std::fprintf(out, " %s", plain_name(place(k)).c_str());
    std::fprintf(out, " (%s)\n", plain_name(f.detail).c_str());
  }
  for (const note& n : notes) {
    std::fputs("note:", out);
    for (const std::string& place : n.places) std::fprintf(out, " %s", plain_name(place).c_str());
    std::fprintf(out, " (%s)\n", n.detail.c_str());
  }
  for_each_kind(findings_by_kind(found), [&](bool, finding_kind kind, std::size_t) {
    std::fprintf(out, "what to do about %s: %s\n", kind_name(kind), kind_advice(kind));
  });

  std::fprintf(out, "keys: %zu RSA", c.rsa_keys);
  const auto& by_bits = c.bits;
  bool first = true;
  for (auto it = by_bits.rbegin(); it != by_bits.rend(); ++it) {
    std::fprintf(out, "%s%zu bits: %zu", first ? " (" : ", ", it->first, it->second);
    first = false;
  }
  if (!first) std::fputs(")", out);
  for (const auto& [type, count] : c.other_types)
    std::fprintf(out, ", %zu %s", count, type.c_str());
  if (c.revoked != 0) std::fprintf(out, ", %zu revoked", c.revoked);
  std::fputs("\n", out);

  std::fprintf(out, "skipped: %zu not keys", c.not_keys);
  print_places(out, c.not_keys, c.first_not_keys);
  if (c.too_long != 0) {
    std::fprintf(out, ", %zu too long (over %zu bits)", c.too_long, c.max_bits);
    print_places(out, c.too_long, c.first_too_long);
  }
  std::fprintf(out, ", %zu private keys left unread, %zu unreadable\n", c.private_blocks,
               c.unreadable);

  if (found.empty()) {
    std::fputs("findings: none\n", out);
    return;
  }
  std::fprintf(out, "findings: %zu", found.size());
  for_each_kind(findings_by_kind(found), [&](bool first_kind, finding_kind kind, std::size_t n) {
    std::fprintf(out, "%s%s %zu", first_kind ? " (" : ", ", kind_name(kind), n);
  });
  std::fprintf(out, "); %zu keys broken\n", broken_keys(found));
}

void print_json(std::FILE* out, const tally& c, const place_of& place,
                const std::vector<finding>& found, const std::vector<note>& notes) {
  for (const finding& f : found) {
    std::string line = "{\"kind\": " + json_string(kind_name(f.kind)) + ", \"keys\": [";
    for (std::size_t i = 0; i < f.keys.size(); ++i)
      line += (i == 0 ? "" : ", ") + json_string(place(f.keys[i]));
    line += std::string("], \"broken\": ") + (f.broken ? "true" : "false");
    for (const auto& [name, value] : f.fields) line += ", " + json_string(name) + ": " + value;
    line += ", \"detail\": " + json_string(f.detail) +
            ", \"advice\": " + json_string(kind_advice(f.kind)) + "}\n";
    std::fputs(line.c_str(), out);
  }
  std::map<std::string, std::size_t> notes_by_kind;
  for (const note& n : notes) {
    ++notes_by_kind[note_name(n.what)];
    const std::string line = "{\"kind\": " + json_string(note_name(n.what)) +
                             ", \"note\": true, \"keys\": " + json_places(n.places) +
                             ", \"detail\": " + json_string(n.detail) + "}\n";
    std::fputs(line.c_str(), out);
  }

  std::string line =
      "{\"kind\": \"summary\", \"rsa_keys\": " + std::to_string(c.rsa_keys) + ", \"rsa_bits\": {";
  bool first = true;
  for (const auto& [bits, count] : c.bits) {
    line += (first ? "\"" : ", \"") + std::to_string(bits) + "\": " + std::to_string(count);
    first = false;
  }
  line += "}, \"other_types\": {";
  first = true;
  for (const auto& [type, count] : c.other_types) {
    line += (first ? "" : ", ") + json_string(type) + ": " + std::to_string(count);
    first = false;
  }
  line += "}, \"not_keys\": " + std::to_string(c.not_keys) +
          ", \"not_key_places\": " + json_places(c.first_not_keys) +
          ", \"too_long\": " + std::to_string(c.too_long) +
          ", \"too_long_places\": " + json_places(c.first_too_long) +
          ", \"private_keys_unread\": " + std::to_string(c.private_blocks) +
          ", \"unreadable\": " + std::to_string(c.unreadable) +
          ", \"revoked_keys\": " + std::to_string(c.revoked) + ", \"notes\": {";
  first = true;
  for (const auto& [kind, count] : notes_by_kind) {
    line += (first ? "" : ", ") + json_string(kind) + ": " + std::to_string(count);
    first = false;
  }
  line += "}, \"findings\": {";
  for_each_kind(findings_by_kind(found), [&](bool first_kind, finding_kind kind, std::size_t n) {
    line +=
        (first_kind ? "\"" : ", \"") + std::string(kind_name(kind)) + "\": " + std::to_string(n);
  });
  line += "}, \"broken_keys\": " + std::to_string(broken_keys(found)) + "}\n";
  std::fputs(line.c_str(), out);
}

}  // namespace keyaudit
