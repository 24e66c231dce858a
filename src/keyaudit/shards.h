// The audit cut into steps that separate processes, on separate machines,
// run from files alone, so that an engine can schedule, retry or rerun each:
//   split I/S:  the keys of slice I of the paths, each to the group of its
//               modulus (every copy of a modulus in one group of K);
//   product G:  group G's product, from the groups' part of every slice;
//   reduce G:   group G against the K products: its findings, and the
//               moduli that share a factor with another;
//   merge:      the K reductions and the slices' counts into the report the
//               single run prints, byte for byte.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "keyaudit/checks.h"

namespace keyaudit {

struct shard_options {
  std::size_t groups = 1;  // K
  std::size_t max_bits = 16384;
  audit_options audit;
  bool json = false;
};

// The group of a modulus among `groups`, from its digest, so that every
// machine places a modulus alike.
std::size_t group_of(const mpz_class& n, std::size_t groups);

// The arguments (paths) of slice `slice` of `slices`: the list cut in
// reading order into runs whose sizes are at most one apart.
std::vector<std::string> slice_of(const std::vector<std::string>& paths, std::size_t slice,
                                  std::size_t slices);

// Reads the slice's paths and writes the split file `output`.
void run_split(const std::vector<std::string>& paths, std::size_t slice, std::size_t slices,
               const shard_options& options, const std::string& output);

// From every slice's split file, writes group G's product file `output`.
void run_product(const std::vector<std::string>& splits, std::size_t group,
                 const shard_options& options, const std::string& output);

// From every slice's split file and all K product files (told apart by
// their contents), writes group G's reduction `output`.
void run_reduce(const std::vector<std::string>& inputs, std::size_t group,
                const shard_options& options, const std::string& output);

// From every slice's split file and all K reductions, prints the report;
// returns the exit status the single run gives.  Nothing is printed unless
// every part is there, once, whole and of one run.
int run_merge(const std::vector<std::string>& inputs, const shard_options& options, std::FILE* out);

}  // namespace keyaudit
