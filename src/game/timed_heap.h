// The game's timed min-heaps ({float time, int id} entries ordered on the time), as the
// behaviour-script player and the cutscene event player keep them: removing an entry the
// way the game does, and writing the changed entries back into guest memory.
#pragma once

#include <cstdint>
#include <vector>

namespace vd::native {

struct TimedEntry {
  float time;
  uint32_t id;
};

// Removes entry i: the last entry takes its place, then sifts up (while the parent's time
// is greater) and down (toward the child with the smaller time; the right child when the
// times are equal or unordered; while the current time is greater than that child's).
inline void timed_heap_remove(std::vector<TimedEntry>& heap, size_t i) {
  if (i >= heap.size()) return;
  const size_t last = heap.size() - 1;
  if (i != last) heap[i] = heap[last];
  heap.pop_back();
  if (i >= heap.size()) return;
  size_t at = i;
  while (at > 0) {
    size_t parent = (at - 1) / 2;
    if (!(heap[parent].time > heap[at].time)) break;
    std::swap(heap[parent], heap[at]);
    at = parent;
  }
  for (;;) {
    size_t left = 2 * at + 1, right = left + 1;
    if (left >= heap.size()) break;
    size_t child = left;
    if (right < heap.size() && !(heap[left].time < heap[right].time)) child = right;
    if (!(heap[at].time > heap[child].time)) break;
    std::swap(heap[at], heap[child]);
    at = child;
  }
}

// Stores the entries that differ from `before` (and the new count) through the write watch.
void timed_heap_store(uint32_t entries, uint32_t count_address, const std::vector<TimedEntry>& before,
                      const std::vector<TimedEntry>& after, const char* what);

}  // namespace vd::native
