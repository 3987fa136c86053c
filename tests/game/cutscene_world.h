// Guest structures of the game's script scheduler and cutscene event player, laid out in a
// region of their own (the script manager alone is 0x3A284 bytes) in valid states, with the
// single faults the validators must catch put in by the tests: a repeated slot, a NaN time,
// a heap-order break, a bitmap that disagrees, an in-flight count off by one.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "game_test_support.h"

namespace gametest {

inline constexpr uint32_t kWorldBase = 0x20000000, kWorldSize = 0x100000;

inline void map_world() {
  static bool mapped = guest_memory_map_fixed(kWorldBase, kWorldSize, kGuestProtRead | kGuestProtWrite) == 0;
  ASSERT_TRUE(mapped);
  memset(g_guest_memory_base + kWorldBase, 0, kWorldSize);
}

// The script manager at the world's base: result pool, context pool and context heap.
struct ScriptWorld {
  uint32_t manager = kWorldBase;
  uint32_t heap() const { return manager + 0x3A080; }
  uint32_t pool() const { return manager + 0x2F2F4; }
  uint32_t context(uint32_t slot) const { return pool() + 1476 * slot; }
  uint32_t result(uint32_t slot) const { return manager + 0x5DB8 + 12 * slot; }
  void set_result_in_use(uint32_t slot, bool on) {
    const uint32_t a = manager + 0xBFCC + 4 * (slot / 32);
    put32(a, on ? get32(a) | (1u << (slot % 32)) : get32(a) & ~(1u << (slot % 32)));
  }
  // A context in its slot with an empty variable map, its script and resume node.
  uint32_t make_context(uint32_t slot, uint32_t script, uint32_t resume = 0) {
    const uint32_t k = context(slot);
    put32(k, resume);
    put32(k + 4, script);
    put32(k + 12, 0x3FFFFFFF);
    put32(heap() + 4 * slot, k);
    return k;
  }
  // The heap entries in this order (time, slot).
  void set_heap(std::initializer_list<std::pair<float, uint32_t>> entries) {
    uint32_t i = 0;
    for (auto [time, slot] : entries) {
      putf(heap() + 268 + 8 * i, time);
      put32(heap() + 268 + 8 * i + 4, slot);
      ++i;
    }
    put32(heap() + 512, i);
  }
  std::vector<std::pair<float, uint32_t>> heap_entries() const {
    std::vector<std::pair<float, uint32_t>> v;
    for (uint32_t i = 0; i < get32(heap() + 512) && i < 30; ++i) {
      float t;
      memcpy(&t, g_guest_memory_base + heap() + 268 + 8 * i, 4);
      v.push_back({t, get32(heap() + 268 + 8 * i + 4)});
    }
    return v;
  }
};

// Script nodes and scripts laid out after the manager.
struct NodeSpace {
  uint32_t next = kWorldBase + 0x40000;
  uint32_t alloc(uint32_t size) {
    uint32_t a = next;
    next += (size + 15) & ~15u;
    return a;
  }
  struct Node {
    std::vector<uint32_t> args;
    uint32_t handler = 0, next = 0, alternative = 0, name = 0, name_word = 0;
    bool wait = false, test = false;
  };
  uint32_t node(const Node& n) {
    const uint32_t a = alloc(56);
    put32(a, n.name);
    put32(a + 4, n.name_word);
    for (size_t k = 0; k < n.args.size() && k < 7; ++k) put32(a + 8 + 4 * uint32_t(k), n.args[k]);
    put32(a + 36, uint32_t(n.args.size()));
    put32(a + 40, n.handler);
    put32(a + 44, n.next);
    put32(a + 48, n.alternative);
    put8(a + 52, n.wait ? 1 : 0);
    put8(a + 53, n.test ? 1 : 0);
    return a;
  }
  // A script whose first node is `first`, with its name table word at +8.
  uint32_t script(uint32_t first, uint32_t lookup_word = 0x5A5A) {
    const uint32_t s = alloc(428 + 8 * 16);
    put32(s, first);
    put32(s + 8, lookup_word);
    return s;
  }
  uint32_t text(const char* t) {
    const uint32_t a = alloc(uint32_t(strlen(t)) + 1);
    put_text(a, t);
    return a;
  }
  // An object whose vtable slot `slot` is `method`.
  uint32_t object(uint32_t slot, uint32_t method) {
    const uint32_t o = alloc(16), vtable = alloc(64);
    put32(o, vtable);
    put32(vtable + 4 * slot, method);
    return o;
  }
};

// The cutscene event player, after the nodes.
struct EventWorld {
  uint32_t player = kWorldBase + 0x80000;
  EventWorld() = default;
  explicit EventWorld(uint32_t at) : player(at) {}
  uint32_t record(uint32_t e) const { return player + 24 * e; }
  uint32_t bitmap() const { return player + 27000; }
  uint32_t mirror() const { return player + 31660; }
  uint32_t inflight() const { return player + 31804; }
  uint32_t entries() const { return player + 31808; }
  uint32_t count() const { return player + 40812; }
  // A valid state: the entries in heap order, both bitmaps, the in-flight count (plus the
  // event executing now, when given).
  void set(std::initializer_list<std::pair<float, uint32_t>> entries, int executing = -1) {
    memset(g_guest_memory_base + player, 0, 40816);
    uint32_t i = 0;
    for (auto [time, e] : entries) {
      putf(this->entries() + 8 * i, time);
      put32(this->entries() + 8 * i + 4, e);
      set_bit(e, true);
      put32(record(e), 0xE0000000 | e);
      ++i;
    }
    put32(count(), i);
    if (executing >= 0) set_bit(uint32_t(executing), true);
    put32(inflight(), i + (executing >= 0 ? 1 : 0));
  }
  void set_bit(uint32_t e, bool on) {
    for (uint32_t map : {bitmap(), mirror()}) {
      const uint32_t a = map + 4 * (e / 32);
      put32(a, on ? get32(a) | (1u << (e % 32)) : get32(a) & ~(1u << (e % 32)));
    }
  }
  std::vector<std::pair<float, uint32_t>> heap_entries() const {
    std::vector<std::pair<float, uint32_t>> v;
    for (uint32_t i = 0; i < get32(count()) && i < 1125; ++i) {
      float t;
      memcpy(&t, g_guest_memory_base + entries() + 8 * i, 4);
      v.push_back({t, get32(entries() + 8 * i + 4)});
    }
    return v;
  }
};

inline int16_t half(uint32_t a) {
  int16_t v;
  memcpy(&v, g_guest_memory_base + a, 2);
  return v;
}

inline uint32_t fbits(float f) {
  uint32_t v;
  memcpy(&v, &f, 4);
  return v;
}

}  // namespace gametest
