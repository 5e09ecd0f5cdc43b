// reserveForAppend: room in a vector for what is about to be appended, growing geometrically.
// Internal: not installed (see README.md here).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvex::detail {

// Makes room for `size` elements in all, so that appending up to that many cannot throw.
// When the capacity must grow it grows at least twofold: std::vector::reserve allocates
// exactly what it is asked for, so reserving what each append needs would reallocate, and
// move every element held, on every append. Throws std::bad_alloc; `values` is then
// unchanged.
template <class T>
void reserveForAppend(std::vector<T>& values, std::size_t size) {
  if (size > values.capacity()) {
    values.reserve(std::max(size, 2 * values.capacity()));
  }
}

}  // namespace quorvex::detail
