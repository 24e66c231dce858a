/*
 * Updates both running tests sample by sample, their counts carrying over from byte to byte.
 */
#include "entropy/health.h"

namespace entropy {

bool repetition_count_test::add(int sample) {
  if (sample == last_) {
    ++run_;
  } else {
    last_ = sample;
    run_ = 1;
  }
  return run_ < cutoff_;
}

bool adaptive_proportion_test::add(int sample) {
  if (seen_ == 0) {
    first_ = sample;
    matches_ = 0;
  }
  if (sample == first_) ++matches_;
  // Back at 0, the next sample becomes the new reference.
  if (++seen_ == window_) seen_ = 0;
  return matches_ < cutoff_;
}

bool health_tests::add_byte(int byte) {
  bool ok = true;
  // add comes before ok, so a failed bit never hides later ones from the tests.
  for (int bit = 7; bit >= 0; --bit) ok = add((byte >> bit) & 1) && ok;
  return ok;
}

}  // namespace entropy
