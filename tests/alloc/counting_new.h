#pragma once

#include <cstdint>

namespace tandrel::alloc {

// Calls of the global operator new and operator delete (every form) made by
// this process since it started; the executable that links counting_new.cpp
// replaces them.
uint64_t allocations();
uint64_t deallocations();

}  // namespace tandrel::alloc
