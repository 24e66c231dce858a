// The audit's report: one line per finding, then a summary, for people or
// as JSON lines.
#pragma once

#include <cstdio>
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

// "<kind>: <path:line> ... (<detail>)" per finding, "note: <path:line> ...
// (<detail>)" per note, "what to do about <kind>: ..." for each kind found,
// then the summary lines "keys: ...", "skipped: ..." and "findings: ...".
// Every name is shown as plain_name shows it.
void print_report(std::FILE* out, const collection& keys, const std::vector<finding>& found,
                  const std::vector<note>& notes);

// One JSON object per line: {"kind": ..., "keys": [...], "broken": ...,
// "advice": ...} per finding, {"kind": "same-key" or "revoked", "note":
// true, "keys": [...], ...} per note, then one of kind "summary".
void print_json(std::FILE* out, const collection& keys, const std::vector<finding>& found,
                const std::vector<note>& notes);

}  // namespace keyaudit
