#include "keyaudit/duplicates.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <string_view>

#include "keyaudit/escape.h"

namespace keyaudit {
namespace {

std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file name up to its first dot; rsa-keygen's and rsa-keyexport's
// pubkey.* and seckey.* are the two halves of one key.
std::string_view stem_of(std::string_view path) {
  const std::string_view name = name_of(path);
  const std::string_view stem = name.substr(0, name.find('.'));
  return stem == "seckey" ? "pubkey" : stem;
}

// Two subjects of one kind that differ: a certificate's subject and a key
// line's comment say different kinds of thing and are never compared.
bool two_subjects(const public_key& a, const public_key& b) {
  return a.certified == b.certified && !a.subject.empty() && !b.subject.empty() &&
         a.subject != b.subject;
}

bool is_held(const public_key& k) { return k.use == key_use::held; }

std::vector<std::size_t> held_places(const collection& c, const std::vector<std::size_t>& keys) {
  std::vector<std::size_t> held;
  for (std::size_t k : keys)
    if (is_held(c.keys[k])) held.push_back(k);
  return held;
}

bool all_one_holder(const collection& c, const std::vector<std::size_t>& held) {
  for (std::size_t i = 0; i < held.size(); ++i)
    for (std::size_t j = i + 1; j < held.size(); ++j)
      if (!one_holder(c.keys[held[i]], c.keys[held[j]])) return false;
  return true;
}

// The revoked keys by modulus.
std::map<mpz_class, std::vector<const public_key*>> revoked_by_modulus(const collection& c) {
  std::map<mpz_class, std::vector<const public_key*>> by_n;
  for (const public_key& k : c.revoked) by_n[k.n].push_back(&k);
  return by_n;
}

std::string places_list(const std::vector<const public_key*>& keys) {
  std::string list;
  for (const public_key* k : keys) list += (list.empty() ? "" : ", ") + k->place();
  return list;
}

std::string json_places(const std::vector<const public_key*>& keys) {
  std::string list = "[";
  for (const public_key* k : keys) list += (list.size() == 1 ? "" : ", ") + json_string(k->place());
  return list + "]";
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

bool one_holder(const public_key& a, const public_key& b) {
  if (a.certified && b.certified) return a.subject == b.subject;
  if (a.path == b.path) return !a.subject.empty() && a.subject == b.subject;
  if (two_subjects(a, b)) return false;
  if (directory_of(a.path) == directory_of(b.path))
    return stem_of(a.path) == stem_of(b.path) || a.certified || b.certified;
  return name_of(a.path) != name_of(b.path);
}

std::vector<finding> duplicate_findings(const collection& c, const moduli& m) {
  std::vector<finding> found;
  for (std::size_t u = 0; u < m.n.size(); ++u) {
    const std::vector<std::size_t> held = held_places(c, m.keys[u]);
    if (held.size() >= 2 && !all_one_holder(c, held))
      found.push_back({finding_kind::duplicate,
                       m.keys[u],
                       false,
                       "one modulus in " + std::to_string(m.keys[u].size()) +
                           " places, held by more than one host or subject",
                       {}});
  }
  const auto revoked = revoked_by_modulus(c);
  for (std::size_t u = 0; u < m.n.size(); ++u) {
    const auto it = revoked.find(m.n[u]);
    if (it == revoked.end()) continue;
    found.push_back({finding_kind::revoked_in_use,
                     m.keys[u],
                     false,
                     "revoked at " + places_list(it->second),
                     {{"revoked_at", json_places(it->second)}}});
  }
  return found;
}

std::vector<note> notes_of(const collection& c) {
  const moduli m = distinct_moduli(c);
  const auto revoked = revoked_by_modulus(c);
  std::vector<std::pair<std::size_t, note>> ordered;  // by the first key's index
  for (std::size_t u = 0; u < m.n.size(); ++u) {
    const std::vector<std::size_t>& keys = m.keys[u];
    if (keys.size() < 2 || !all_one_holder(c, held_places(c, keys))) continue;
    note n{note::kind::same_key,
           {},
           "one key in " + std::to_string(keys.size()) + " places of one holder"};
    for (std::size_t k : keys) n.places.push_back(c.keys[k].place());
    ordered.emplace_back(keys.front(), std::move(n));
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<note> notes;
  for (auto& [first, n] : ordered) notes.push_back(std::move(n));
  for (const auto& [n, places] : revoked) {
    if (std::binary_search(m.n.begin(), m.n.end(), n)) continue;  // in use: a finding
    note r{note::kind::revoked, {}, "revoked, and in use nowhere else read"};
    for (const public_key* k : places) r.places.push_back(k->place());
    notes.push_back(std::move(r));
  }
  return notes;
}

}  // namespace keyaudit
