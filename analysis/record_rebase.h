// Pointers of a record that was copied into another record of its kind.
//
// Records that hold pointers into their own storage (rings rotated by
// pointers, slot tables, coder cursors) are copied whole and then rebased:
// every pointer that designated a byte of the source designates the byte at
// the same offset of the copy, so the copy works on its own storage and no
// longer reads or writes the source's. Pointers that designate storage
// outside the source, and null pointers, are kept as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vosk {

// p rebased from the `bytes` bytes at `from` onto those at `to`.
template <typename T>
T* RebasePointer(T* p, const void* from, void* to, size_t bytes) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t base = reinterpret_cast<uintptr_t>(from);
  if (p == nullptr || at < base || at - base >= bytes) return p;
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(to) + (at - base));
}

// Every pointer of a table of n, rebased from record `from` onto record `to`.
template <typename T, typename Record>
void RebasePointers(T** table, int n, const Record& from, Record& to) {
  for (int k = 0; k < n; ++k) table[k] = RebasePointer(table[k], &from, &to, sizeof(Record));
}

}  // namespace vosk
