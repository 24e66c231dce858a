// The audit's report: one line per finding, then a summary, for people or
// as JSON lines.
#pragma once

#include <cstdio>
#include <vector>

#include "keyaudit/finding.h"
#include "keyaudit/key_forms.h"

namespace keyaudit {

// The name a kind has in both outputs: "shared-prime", "duplicate", ...
const char* kind_name(finding_kind kind);

// "<kind>: <path:line> ... (<detail>)" per finding, then the summary lines
// "keys: ...", "skipped: ..." and "findings: ...".
void print_report(std::FILE* out, const collection& keys, const std::vector<finding>& found);

// One JSON object per line: {"kind": ..., "keys": [...], "broken": ...}
// per finding, then one of kind "summary".
void print_json(std::FILE* out, const collection& keys, const std::vector<finding>& found);

}  // namespace keyaudit
