#include "keyaudit/duplicates.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <string_view>

namespace keyaudit {
namespace {

std::string_view directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
}

}  // namespace

moduli distinct_moduli(const collection& c) {
  std::vector<std::size_t> order(c.keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return mpz_cmp(c.keys[a].n.get_mpz_t(), c.keys[b].n.get_mpz_t()) < 0;
  });
  moduli m;
  for (std::size_t i : order) {
    if (m.n.empty() || m.n.back() != c.keys[i].n) {
      m.n.push_back(c.keys[i].n);
      m.keys.emplace_back();
    }
    m.keys.back().push_back(i);
  }
  return m;
}

// One key kept in several forms beside each other (pubkey.rsa, seckey.rsa
// and what rsa-keyexport made of them; id_rsa.pub and authorized_keys) is
// one key: a modulus is a duplicate only when it is in two directories, or
// twice in one file, as a known_hosts file of cloned hosts has it.
bool is_duplicate(const collection& c, const std::vector<std::size_t>& keys) {
  if (keys.size() < 2) return false;
  std::set<std::string_view> files;
  const std::string_view directory = directory_of(c.keys[keys.front()].path);
  for (std::size_t k : keys) {
    const std::string& path = c.keys[k].path;
    if (directory_of(path) != directory || !files.insert(path).second) return true;
  }
  return false;
}

std::vector<finding> duplicate_findings(const collection& c, const moduli& m) {
  std::vector<finding> found;
  for (std::size_t u = 0; u < m.n.size(); ++u)
    if (is_duplicate(c, m.keys[u]))
      found.push_back({finding_kind::duplicate,
                       m.keys[u],
                       false,
                       "one modulus in " + std::to_string(m.keys[u].size()) + " places",
                       {}});
  return found;
}

}  // namespace keyaudit
