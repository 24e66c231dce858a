// A byte source that plays back a fixed sequence, so that runs are exact.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "keygen/keypair.h"

struct scripted_bytes {
  explicit scripted_bytes(std::vector<int> bytes)
      : state(std::make_shared<script>(script{std::move(bytes), 0})) {}

  keygen::byte_source source() const {
    return [s = state] {
      if (s->next == s->bytes.size()) throw std::logic_error("byte script ran out");
      return s->bytes[s->next++];
    };
  }
  std::size_t used() const { return state->next; }
  bool all_used() const { return state->next == state->bytes.size(); }

 private:
  struct script {
    std::vector<int> bytes;
    std::size_t next;
  };
  std::shared_ptr<script> state;
};

// Concatenates byte runs, one per number drawn.
inline std::vector<int> bytes_of(std::initializer_list<std::vector<int>> runs) {
  std::vector<int> all;
  for (const auto& r : runs) all.insert(all.end(), r.begin(), r.end());
  return all;
}
