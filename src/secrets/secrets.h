// Keeping key material inside the process, and wiping it once it is used.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace secrets {

// Turns off core dumps and tracing by other processes of the same user for
// the rest of the run.  Throws std::runtime_error naming the call that failed.
void keep_in_process();

// Overwrites `size` bytes at `block` with zeros; never optimised away.
void wipe(void* block, std::size_t size);

[[noreturn]] void out_of_memory();

// GMP's memory functions over malloc, wiping every block before `Free` gets
// it, also when a block moves.  Tests inspect what `Free` receives.
template <void (*Free)(void*, std::size_t)>
struct wiping_memory {
  static void* allocate(std::size_t size) {
    void* block = std::malloc(size > 0 ? size : 1);
    if (block == nullptr) out_of_memory();
    return block;
  }
  // Never realloc: it may leave the old copy behind unwiped.
  static void* reallocate(void* old, std::size_t old_size, std::size_t new_size) {
    void* moved = allocate(new_size);
    std::memcpy(moved, old, std::min(old_size, new_size));
    release(old, old_size);
    return moved;
  }
  static void release(void* block, std::size_t size) {
    wipe(block, size);
    Free(block, size);
  }
};

void free_block(void* block, std::size_t size);  // std::free

// Installed for GMP before any dynamic initialiser runs, so that even a
// static number is made with them.
using heap_memory = wiping_memory<free_block>;

}  // namespace secrets
