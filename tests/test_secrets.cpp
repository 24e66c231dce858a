#include <gmp.h>
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "secrets/secrets.h"

namespace {

struct memory_functions {
  void* (*allocate)(std::size_t);
  void* (*reallocate)(void*, std::size_t, std::size_t);
  void (*release)(void*, std::size_t);
};

memory_functions installed() {
  memory_functions f{};
  mp_get_memory_functions(&f.allocate, &f.reallocate, &f.release);
  return f;
}

// What GMP had when this file's own static objects were made.
const memory_functions at_static_initialisation = installed();

std::size_t released_blocks, unwiped_blocks;
std::vector<std::size_t> released_sizes;

void checking_free(void* block, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) {
      ++unwiped_blocks;
      break;
    }
  ++released_blocks;
  released_sizes.push_back(size);
  std::free(block);
}

using checked = secrets::wiping_memory<checking_free>;

TEST(WipingMemory, IsGmpsBeforeAnyStaticNumberIsMade) {
  const memory_functions f = at_static_initialisation;
  EXPECT_EQ(f.allocate, &secrets::heap_memory::allocate);
  EXPECT_EQ(f.reallocate, &secrets::heap_memory::reallocate);
  EXPECT_EQ(f.release, &secrets::heap_memory::release);
}

TEST(WipingMemory, EveryBlockGmpFreesOrMovesIsWipedAndMovesKeepTheValue) {
  released_blocks = unwiped_blocks = 0;
  mp_set_memory_functions(checked::allocate, checked::reallocate, checked::release);
  {
    const mpz_class secret("123456789abcdef0fedcba9876543210deadbeef", 16);
    mpz_class x = secret;
    mpz_realloc2(x.get_mpz_t(), 1 << 16);  // moves the limbs to a larger block
    EXPECT_EQ(x, secret);
    const std::size_t after_move = released_blocks;
    EXPECT_GE(after_move, 1u);
    mpz_realloc2(x.get_mpz_t(), 200);  // and back to a smaller one
    EXPECT_EQ(x, secret);
    EXPECT_GT(released_blocks, after_move);
    char* text = mpz_get_str(nullptr, 16, secret.get_mpz_t());  // GMP's own buffer
    checked::release(text, std::strlen(text) + 1);
  }
  mp_set_memory_functions(secrets::heap_memory::allocate, secrets::heap_memory::reallocate,
                          secrets::heap_memory::release);
  EXPECT_GE(released_blocks, 5u);
  EXPECT_EQ(unwiped_blocks, 0u);
}

TEST(WipingMemory, AMoveToASmallerBlockWipesAllOfTheOldOne) {
  // The old block is wiped and handed back whole, not by the size it moves to.
  released_blocks = unwiped_blocks = 0;
  released_sizes.clear();
  mp_set_memory_functions(checked::allocate, checked::reallocate, checked::release);
  std::size_t old_bytes = 0;
  {
    mpz_class x;
    mpz_ui_pow_ui(x.get_mpz_t(), 3, 1000);  // about 1585 bits, every limb in use
    old_bytes = static_cast<std::size_t>(x.get_mpz_t()->_mp_alloc) * sizeof(mp_limb_t);
    mpz_realloc2(x.get_mpz_t(), 64);  // too small for it: GMP moves it and sets 0
    EXPECT_EQ(x, 0);
  }
  mp_set_memory_functions(secrets::heap_memory::allocate, secrets::heap_memory::reallocate,
                          secrets::heap_memory::release);
  EXPECT_NE(std::find(released_sizes.begin(), released_sizes.end(), old_bytes),
            released_sizes.end())
      << old_bytes << " bytes";
  EXPECT_EQ(unwiped_blocks, 0u);
}

}  // namespace
