// The audit's report: one line per finding, then a summary, for people or
// as JSON lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "keyaudit/duplicates.h"
#include "keyaudit/finding.h"
#include "keyaudit/key_forms.h"

namespace keyaudit {

// The name a kind has in both outputs: "shared-prime", "duplicate", ...
const char* kind_name(finding_kind kind);

// What the administrator does about a finding of that kind, in one line.
const char* kind_advice(finding_kind kind);

// "same-key" or "revoked".
const char* note_name(note::kind kind);

// What the summary lines count: from all the keys read at once, or added
// up from the parts of a run read apart, in reading order.
struct tally {
  std::size_t rsa_keys = 0;
  std::map<std::size_t, std::size_t> bits;  // bits -> RSA keys of that size
  std::map<std::string, std::size_t> other_types;
  std::size_t revoked = 0;
  std::size_t not_keys = 0;
  std::vector<std::string> first_not_keys;
  std::size_t too_long = 0;
  std::vector<std::string> first_too_long;
  std::size_t max_bits = 16384;
  std::size_t private_blocks = 0;
  std::size_t unreadable = 0;
  std::size_t all_keys() const;
};

tally tally_of(const collection& c);

// Adds the counts of a part read after those in `to`; its places follow,
// as many as a collection keeps.
void add_tally(tally& to, const tally& later);

// The place of a key named by a finding, by its index in reading order.
using place_of = std::function<std::string(std::size_t key)>;

// "<kind>: <path:line> ... (<detail>)" per finding, "note: <path:line> ...
// (<detail>)" per note, "what to do about <kind>: ..." for each kind found,
// then the summary lines "keys: ...", "skipped: ..." and "findings: ...".
// Every name is shown as plain_name shows it.
void print_report(std::FILE* out, const collection& keys, const std::vector<finding>& found,
                  const std::vector<note>& notes);
void print_report(std::FILE* out, const tally& t, const place_of& place,
                  const std::vector<finding>& found, const std::vector<note>& notes);

// One JSON object per line: {"kind": ..., "keys": [...], "broken": ...,
// "advice": ...} per finding, {"kind": "same-key" or "revoked", "note":
// true, "keys": [...], ...} per note, then one of kind "summary".
void print_json(std::FILE* out, const collection& keys, const std::vector<finding>& found,
                const std::vector<note>& notes);
void print_json(std::FILE* out, const tally& t, const place_of& place,
                const std::vector<finding>& found, const std::vector<note>& notes);

}  // namespace keyaudit
