// Ownership of a C library's object through std::unique_ptr, freed by the
// library's own function: one owning type per kind of object.
#pragma once

namespace common {

template <typename T, void (*Free)(T*)>
struct c_deleter {
  void operator()(T* p) const { Free(p); }
};

}  // namespace common
