// What the audit reports: one finding names a kind of weakness and the keys
// that have it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace keyaudit {

// The kinds of finding, in the order they are reported; their names and
// what to do about each are the report's (report.h).
enum class finding_kind {
  shared_prime,
  duplicate,
  revoked_in_use,
  small_factor,
  even,
  prime_modulus,
  perfect_power,
  fermat,
  weak_exponent,
  short_modulus,
};

// Every kind, in the order they are reported.
inline constexpr finding_kind finding_kinds[] = {
    finding_kind::shared_prime,  finding_kind::duplicate, finding_kind::revoked_in_use,
    finding_kind::small_factor,  finding_kind::even,      finding_kind::prime_modulus,
    finding_kind::perfect_power, finding_kind::fermat,    finding_kind::weak_exponent,
    finding_kind::short_modulus,
};

struct finding {
  finding_kind kind;
  std::vector<std::size_t> keys;  // indexes of the keys named, in reading order
  bool broken = false;            // factored, or as good as: not a mere warning
  std::string detail;             // for the human report
  // Further members of the JSON object: name, then the JSON value's text.
  std::vector<std::pair<std::string, std::string>> fields;
};

}  // namespace keyaudit
