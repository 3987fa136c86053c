// The interface table, the guest objects, the dispatcher and the argument readers.
#include "d3d8/com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "d3d8/abi_tables.h"
#include "d3d8/d3d8_log.h"
#include "guest/diag_dump.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "guest/write_watch.h"

using namespace vd::d3d8::abi;

namespace {

// The object behind the last this an interface's methods were called on, with the index its
// words named, the page-state generation and the objects epoch of that lookup.
struct KnownThis {
  // A zero address marks an empty entry, as this_object does not match address 0. The index is
  // compared with the object's third guest word on every hit, so a guest that overwrites the words
  // loses the shortcut.
  uint32_t address, index;
  // Both must equal the current values for a hit: the generation covers the readability of the
  // page, the epoch covers the host record that obj points to.
  uint64_t generation, epoch;
  D3D8Object* obj;
};

// One row per interface, found by id. The first four fields are fixed at compile time; the rest
// are filled when the vtable is first asked for, when implementations are offered, or as calls
// arrive.
struct D3D8Interface {
  const char* name;
  const MethodAbi* abi;
  const int* slots;
  int method_count;
  D3D8MethodFn* impl;
  // Each thunk in the guest vtable is registered with the address of one element, so this array
  // must stay in place for as long as those thunks can be called.
  D3D8MethodContext* contexts;
  // Zero means not built yet. A nonzero value also promises that contexts is allocated, which the
  // permissive report relies on.
  uint32_t vtable;
  KnownThis last_this;
};

// Builds a row from the bare interface name: the text, both tables and the row count, which is 5
// for IDirect3DSwapChain8. The runtime fields start empty.
#define VD_IFACE(n) {#n, ABI_##n, SLOTS_##n, int(sizeof ABI_##n / sizeof ABI_##n[0]), nullptr, nullptr, 0, {}}
// The position of a row is the interface id used as index everywhere below, so the rows must keep
// the order of the ids.
D3D8Interface g_iface[kD3d8InterfaceCount] = {
    VD_IFACE(IDirect3D8),           VD_IFACE(IDirect3DDevice8),      VD_IFACE(IDirect3DBaseTexture8),
    VD_IFACE(IDirect3DTexture8),    VD_IFACE(IDirect3DCubeTexture8), VD_IFACE(IDirect3DVolumeTexture8),
    VD_IFACE(IDirect3DVertexBuffer8), VD_IFACE(IDirect3DIndexBuffer8), VD_IFACE(IDirect3DSurface8),
    VD_IFACE(IDirect3DVolume8),     VD_IFACE(IDirect3DSwapChain8),
};
#undef VD_IFACE
// A row lost from or added to one of these tables stops the build, which the order check could not
// notice if the slot number went with it.
static_assert(sizeof ABI_IDirect3D8 / sizeof(MethodAbi) == 16);
static_assert(sizeof ABI_IDirect3DDevice8 / sizeof(MethodAbi) == 97);
static_assert(sizeof ABI_IDirect3DTexture8 / sizeof(MethodAbi) == 19);
static_assert(sizeof SLOTS_IDirect3DDevice8 / sizeof(int) == 97);

// Objects are appended and stay in place until the test reset, even after their last release, so
// the index written into guest memory remains valid. Growing moves this array of pointers but not
// the records themselves.
D3D8Object** g_objs = nullptr;
int g_nobjs = 0;
int g_objcap = 0;
bool g_order_checked = false;

using d3d8_detail::g_cur;
using d3d8_detail::g_cur_args;
using d3d8_detail::g_returned;
int g_permissive = 0;

constexpr int kMaxOrderFaults = 0;

// Callers index g_iface straight after this, so they depend on d3d8_stop not returning.
void check_id(int id) {
  if (id < 0 || id >= kD3d8InterfaceCount) {
    D3D8_ERROR("d3d8: interface id %d is out of range\n", id);
    d3d8_stop();
  }
}

// Splits the rows into parallel arrays, since the checker takes plain arrays and knows nothing of
// g_iface. All the interfaces are checked at once, before the first vtable of any of them is
// built.
void order_check_all() {
  const char* names[kD3d8InterfaceCount];
  const int* slots[kD3d8InterfaceCount];
  int counts[kD3d8InterfaceCount];
  for (int i = 0; i < kD3d8InterfaceCount; ++i) {
    names[i] = g_iface[i].name;
    slots[i] = g_iface[i].slots;
    counts[i] = g_iface[i].method_count;
  }
  int faults = d3d8_abi_order_faults(names, slots, counts, kD3d8InterfaceCount);
  if (faults > kMaxOrderFaults) {
    D3D8_ERROR("d3d8: %d ABI table entries are out of order. Nothing may be dispatched through these vtables.\n",
               faults);
    d3d8_stop();
  }
  g_order_checked = true;
}

// Walks to the outermost container, whose count stands for the whole group. Null gives null. The
// owner chain must not contain a cycle, or the loop would not end.
D3D8Object* root_of(D3D8Object* obj) {
  while (obj && obj->owner) obj = obj->owner;
  return obj;
}

// One line: "arguments as pushed: [0]=0x... [1]=0x...".
void list_arguments(X86pCpu* cpu, const MethodAbi* abi, const char* indent, bool error) {
  // snprintf returns the length it wanted, which may exceed the buffer; the loop tests length
  // before each append so that the remaining size cannot wrap below zero. Eight arguments with a
  // four-space indent need 4 + 20 + 8 * 15 = 144 characters.
  char text[512];
  size_t length = 0;
  if (abi->args == 0) {
    snprintf(text, sizeof text, "%sit takes no arguments.", indent);
  } else {
    length = size_t(snprintf(text, sizeof text, "%sarguments as pushed:", indent));
    for (int n = 0; n < abi->args && length < sizeof text; ++n)
      length += size_t(snprintf(text + length, sizeof text - length, " [%d]=0x%08x", n, d3d8_arg(cpu, n)));
  }
  if (error)
    D3D8_ERROR("%s", text);
  else
    D3D8_WARN("%s", text);
}

}  // namespace

void d3d8_stop() { win_stop(); }

thread_local int g_d3d8_refusals_expected = 0;

// Logs each entry whose declared slot differs from its position and returns how many there were,
// instead of ending at the first, so one run shows the full damage.
int d3d8_abi_order_faults(const char* const* names, const int* const* slots, const int* counts, int n) {
  int faults = 0;
  for (int i = 0; i < n; ++i)
    for (int e = 0; e < counts[i]; ++e)
      if (slots[i][e] != e) {
        D3D8_ERROR("d3d8: %s entry %d declares slot %d\n", names[i], e, slots[i][e]);
        ++faults;
      }
  return faults;
}

const char* d3d8_iface_name(int id) {
  check_id(id);
  return g_iface[id].name;
}

int d3d8_iface_method_count(int id) {
  check_id(id);
  return g_iface[id].method_count;
}

const MethodAbi* d3d8_iface_abi(int id) {
  check_id(id);
  return g_iface[id].abi;
}

// Builds the vtable on first use and returns the same address afterwards. Each slot gets a thunk
// that leads to dispatch with its own context, which is how one host function serves every method.
uint32_t d3d8_iface_vtable(int id) {
  check_id(id);
  D3D8Interface& f = g_iface[id];
  if (f.vtable) return f.vtable;
  if (!g_order_checked) order_check_all();
  const uint32_t vtable = guest_malloc(4u * uint32_t(f.method_count));
  auto* contexts = static_cast<D3D8MethodContext*>(calloc(size_t(f.method_count), sizeof(D3D8MethodContext)));
  if (!vtable || !contexts) {
    D3D8_ERROR("d3d8: out of memory building %s's vtable\n", f.name);
    d3d8_stop();
  }
  for (int i = 0; i < f.method_count; ++i) {
    // The function starts as null, so a call before d3d8_iface_implement takes the unimplemented
    // path in dispatch. The context is filled before its address is handed to the thunk.
    contexts[i] = {id, f.abi[i].name, i, 0, nullptr, f.abi[i].args};
    const uint32_t thunk = x86_native_callback(dispatch, f.name, f.abi[i].name, &contexts[i]);
    d3d8_put32(vtable + 4u * uint32_t(i), thunk);
  }
  // Stored after all slots are written, so the early return above cannot hand out a half-built
  // vtable.
  f.contexts = contexts;
  f.vtable = vtable;
  return vtable;
}

// The table must cover every slot; a null entry is the way to say a method is not implemented. For
// the device, 96 entries are refused because 97 are expected.
void d3d8_iface_implement(int id, const D3D8MethodFn* table, int count) {
  check_id(id);
  D3D8Interface& f = g_iface[id];
  if (count != f.method_count) {
    D3D8_ERROR("d3d8: %s has %d methods but %d implementations were offered. A short table would leave the tail "
               "reporting without saying so.\n",
               f.name, f.method_count, count);
    d3d8_stop();
  }
  // The loop below writes into the contexts, which exist once the vtable has been built.
  d3d8_iface_vtable(id);
  if (!f.impl) f.impl = static_cast<D3D8MethodFn*>(malloc(sizeof(D3D8MethodFn) * size_t(count)));
  if (!f.impl) {
    D3D8_ERROR("d3d8: out of memory\n");
    d3d8_stop();
  }
  int implemented = 0;
  for (int i = 0; i < count; ++i) {
    f.impl[i] = table[i];
    // Dispatch reads the function from the context at each call, so a later table replaces the
    // methods of vtables and objects the guest already holds.
    f.contexts[i].fn = table[i];
    if (table[i]) ++implemented;
  }
  D3D8_INFO("  d3d8: %-26s %3d of %3d methods implemented\n", f.name, implemented, count);
}

// Creates the host record and its 12-byte guest block: vtable address, magic, and index into
// g_objs. The guest sees the block alone; the magic and index lead d3d8_object_from_guest back to
// the record.
D3D8Object* d3d8_object_new(int id, void* ctx) {
  check_id(id);
  // Zeroed memory leaves the object without an owner or destructor until the setters are called.
  auto* obj = static_cast<D3D8Object*>(calloc(1, sizeof(D3D8Object)));
  const uint32_t guest = obj ? guest_malloc(12) : 0;
  if (!obj || !guest) {
    D3D8_ERROR("d3d8: out of memory creating a %s\n", g_iface[id].name);
    d3d8_stop();
  }
  // The capacity goes 32, 64, 128 and so on.
  if (g_nobjs == g_objcap) {
    const int cap = g_objcap ? g_objcap * 2 : 32;
    auto* grown = static_cast<D3D8Object**>(realloc(g_objs, sizeof(D3D8Object*) * size_t(cap)));
    if (!grown) {
      D3D8_ERROR("d3d8: out of memory\n");
      d3d8_stop();
    }
    g_objs = grown;
    g_objcap = cap;
  }
  obj->guest = guest;
  obj->iface = D3D8IfaceId(id);
  obj->ctx = ctx;
  // The creator holds the first reference, as COM expects of a new object.
  obj->refs = 1;
  obj->alive = 1;
  d3d8_put32(guest, d3d8_iface_vtable(id));
  d3d8_put32(guest + 4, kD3d8ObjectMagic);
  // This is the position the record takes in g_objs just below, so the count must not be raised
  // before this store.
  d3d8_put32(guest + 8, uint32_t(g_nobjs));
  g_objs[g_nobjs++] = obj;
  return obj;
}

uint32_t d3d8_object_guest(const D3D8Object* obj) { return obj ? obj->guest : 0; }
void* d3d8_object_ctx(const D3D8Object* obj) { return obj ? obj->ctx : nullptr; }
// Unlike its neighbours this one reads the record without a null test, so the caller must pass an
// object.
D3D8IfaceId d3d8_object_iface(const D3D8Object* obj) { return obj->iface; }
// Release runs this on the root of an owner chain, so a destructor set on an owned object is not
// called while it has an owner.
void d3d8_object_set_destructor(D3D8Object* obj, D3D8Destructor fn) { obj->destructor = fn; }
D3D8Object* d3d8_object_owner(const D3D8Object* obj) { return obj ? obj->owner : nullptr; }

// From here on, AddRef and Release on obj count on the root of its owner, and its own count is
// left as it was. A null owner makes it a root again.
void d3d8_object_set_owner(D3D8Object* obj, D3D8Object* owner) {
  if (obj == owner) {
    D3D8_ERROR("d3d8: a %s was made its own container; refusing, or AddRef would not terminate.\n",
               g_iface[obj->iface].name);
    return;
  }
  obj->owner = owner;
}

// Counts on the root and returns the root's count: with a texture at 1, AddRef on a surface it
// owns returns 2, and the texture then needs two releases.
int32_t d3d8_object_addref(D3D8Object* obj) {
  D3D8Object* r = root_of(obj);
  if (!r) return 0;
  if (!r->alive) D3D8_WARN("d3d8: AddRef on a %s that was already released to zero.\n", g_iface[r->iface].name);
  return ++r->refs;
}

// At zero the destructor runs, but the record and its guest block are kept. A later call through a
// stale guest pointer can therefore still be recognized and answered in dispatch.
int32_t d3d8_object_release(D3D8Object* obj) {
  D3D8Object* r = root_of(obj);
  if (!r) return 0;
  // Keeps the count from falling below zero and the destructor from running again on a surplus
  // release.
  if (r->refs <= 0) {
    D3D8_WARN("d3d8: Release on a %s whose count is already 0. Returning 0 rather than going negative -- but the "
              "guest has released it more times than it took it.\n",
              g_iface[r->iface].name);
    return 0;
  }
  if (--r->refs != 0) return r->refs;
  // The destructor still sees the object marked alive, with a count of 0; the mark is cleared when
  // it returns.
  if (r->destructor) r->destructor(r);
  r->alive = 0;
  return r->refs;
}

int32_t d3d8_object_refs(const D3D8Object* obj) {
  const D3D8Object* r = obj;
  while (r && r->owner) r = r->owner;
  return r ? r->refs : 0;
}

// The guest pages this thread last found readable when looking up an object, with the
// page-state generation of the test: while the generation stands the page is still readable
// and an object's words on it are read without testing it again. Objects lie together on a
// few pages, so this stays small and warm. The words themselves are read every time: the
// guest may have written them.
namespace {
struct ReadablePage {
  // Holds the page number plus one, so that a zeroed entry matches no page, not even page 0.
  uint32_t page;
  uint64_t generation;
};
// Sixteen entries, chosen by the low four bits of the page number: page 0x12345 uses entry 5 and
// pushes out any other page ending in 5.
constexpr int kReadablePagesBits = 4;
thread_local ReadablePage t_object_pages[1 << kReadablePagesBits] = {};
// Starts at 1 so that a zeroed KnownThis, whose epoch is 0, can never look current.
uint64_t g_objects_epoch = 1;
}  // namespace

// Turns a guest address into its host record, or null for anything that is not one of our objects.
// Unreadable memory also gives null instead of a fault, so the caller can report the bad pointer
// itself.
D3D8Object* d3d8_object_from_guest(uint32_t address) {
  if (address == 0) return nullptr;
  uint32_t words[3];
  const uint32_t page = address / kGuestPageSize;
  // The shortcut vouches for a single page, so all 12 bytes must lie in it. A block that crosses
  // into the next page is tested on every lookup.
  const bool one_page = address % kGuestPageSize <= kGuestPageSize - sizeof words;
  ReadablePage& known = t_object_pages[page & ((1u << kReadablePagesBits) - 1)];
  const uint64_t generation = guest_memory_state_generation();
  if (one_page && known.page == page + 1 && known.generation == generation) {
    memcpy(words, g_guest_memory_base + address, sizeof words);
  } else {
    if (!guest_memory_try_read(address, words, sizeof words)) return nullptr;
    if (one_page) known = {page + 1, generation};
  }
  // The index comes from guest memory and must be checked against the count before it is used.
  if (words[1] != kD3d8ObjectMagic || words[2] >= uint32_t(g_nobjs)) return nullptr;
  D3D8Object* obj = g_objs[words[2]];
  // A copy of the three words at another address has a good magic and index, but the record names
  // the original address, so the copy is refused.
  if (obj->guest != address) return nullptr;
  return obj;
}

int d3d8_object_count() { return g_nobjs; }
uint64_t d3d8_objects_epoch() { return g_objects_epoch; }
int d3d8_object_capacity() { return g_objcap; }

// The text lives in one static buffer and lasts until the next call.
const char* d3d8_current_method() {
  static char text[128];
  if (!g_cur) return "(no D3D8 method is executing)";
  snprintf(text, sizeof text, "%s::%s (slot %d)", g_iface[g_cur->iface].name, g_cur->name, g_cur->slot);
  return text;
}

namespace {
// The page this thread last found readable for a read inside one page, with the page-state
// generation of that test: while the generation stands the page is still readable. (A write
// is tested every time: the test also opens pages that hold translated code.)
thread_local uint32_t t_read_page = ~0u;
thread_local uint64_t t_read_generation = 0;
}  // namespace

// Checks a guest range and returns its host address. A null address is logged and gives null,
// which callers must handle; a range that fails the test is reported as a guest fault under the
// name of the running method.
void* d3d8_guest_ptr(uint32_t address, uint32_t bytes, D3D8Access access, const char* what) {
  if (address == 0) {
    D3D8_WARN("d3d8: %s was given a NULL %s\n", d3d8_current_method(), what);
    return nullptr;
  }
  // A zero-length request is tested as one byte, so the address itself still has to be valid.
  const uint64_t length = bytes ? bytes : 1;
  const bool one_page = access == kD3d8Read && address % kGuestPageSize + length <= kGuestPageSize;
  const uint64_t generation = one_page ? guest_memory_state_generation() : 0;
  if (one_page && address / kGuestPageSize == t_read_page && generation == t_read_generation)
    return g_guest_memory_base + address;
  const bool ok = access == kD3d8Write ? guest_memory_is_writable(address, length)
                                       : guest_memory_is_readable(address, length);
  if (ok && one_page) t_read_page = address / kGuestPageSize, t_read_generation = generation;
  // Also catches a range that runs past the 32-bit space: 0xFFFFFFF0 plus 32 bytes ends at
  // 0x100000010. The sum is taken in 64 bits, or it would wrap to a small number.
  if (!ok || uint64_t(address) + length > (uint64_t(1) << 32)) {
    char named[192];
    snprintf(named, sizeof named, "d3d8: %s (%s)", d3d8_current_method(), what);
    win_guest_fault(named, address, size_t(length), access == kD3d8Write);
  }
  return g_guest_memory_base + address;
}

// Stores without testing the address; the caller must know it is writable. The watch check comes
// before the store, while the old value is still in memory. memcpy allows an unaligned address.
void d3d8_put32(uint32_t address, uint32_t value) {
  vd_write_watch_store_check(address, value);
  memcpy(g_guest_memory_base + address, &value, 4);
}

// Returns 0 without storing when the address is null, and 1 once the value is written.
int d3d8_out32(uint32_t address, uint32_t value, const char* what) {
  if (!d3d8_guest_ptr(address, 4, kD3d8Write, what)) return 0;
  d3d8_put32(address, value);
  return 1;
}

uint32_t d3d8_get32(uint32_t address) {
  uint32_t v;
  memcpy(&v, g_guest_memory_base + address, 4);
  return v;
}

// Null whenever no method is running; the error text and the argument checks depend on that.
const D3D8MethodContext* d3d8_detail::g_cur = nullptr;
// Points into the word buffer on dispatch's own stack, so dispatch has to put the outer value back
// before it returns.
const uint32_t* d3d8_detail::g_cur_args = nullptr;
int d3d8_detail::g_returned = 0;

void d3d8_detail::arg_refused(int n) {
  if (!g_cur) {
    D3D8_ERROR("d3d8: d3d8_arg outside a dispatched method\n");
    d3d8_stop();
  }
  D3D8_ERROR("d3d8: %s takes %d argument(s); asked for #%d.\n  Either the ABI table is wrong or this "
             "implementation is reading past its arguments.\n",
             d3d8_current_method(), g_cur->args, n);
  d3d8_stop();
}

void d3d8_detail::ret_outside() {
  D3D8_ERROR("d3d8: d3d8_ret outside a dispatched method\n");
  d3d8_stop();
}

// Stack word 1 is `this`, so argument 0 is word 2.
uint32_t d3d8_detail::arg_from_stack(X86pCpu* cpu, int n) { return win_arg(cpu, n + 2); }

namespace {

// A call's this and arguments, this first: the words above the return address, read in one
// go when they lie in one readable page. The page this thread last read them from is known to
// be readable while the page-state generation of that test stands.
constexpr int kCallWords = 16;
// No address divides to this page number, so the first call is certain to be tested.
thread_local uint32_t t_call_page = ~0u;
thread_local uint64_t t_call_generation = 0;

inline uint32_t word_at(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The object at a call's this: the interface's last one while the checks
// d3d8_object_from_guest makes of an address it knows still hold (the same page-state
// generation and objects epoch, and the object's words still naming its index), else a lookup.
D3D8Object* this_object(D3D8Interface& f, uint32_t address, uint64_t generation) {
  // One remembered object per interface is enough for a run of calls on the same object, the
  // device above all.
  KnownThis& k = f.last_this;
  if (k.address == address && address && k.generation == generation && k.epoch == g_objects_epoch) {
    const uint8_t* words = g_guest_memory_base + address;
    if (word_at(words + 4) == kD3d8ObjectMagic && word_at(words + 8) == k.index) return k.obj;
  }
  D3D8Object* obj = d3d8_object_from_guest(address);
  // Failed lookups are not remembered. The index can be read directly here because the lookup has
  // just read the same word.
  if (obj) k = {address, word_at(g_guest_memory_base + address + 8), generation, g_objects_epoch, obj};
  return obj;
}

// Where all kCallWords words lie in the page they are copied as one block of fixed size (a
// page is readable as a whole), else the count one by one.
bool read_call_words(uint32_t address, uint32_t* out, uint32_t count, uint64_t generation) {
  const uint32_t bytes = 4u * count;
  // With 8 arguments the call needs 9 words, 36 bytes, so an offset up to the page size minus 36
  // passes.
  if (address % kGuestPageSize > kGuestPageSize - bytes) return false;
  if (address / kGuestPageSize != t_call_page || generation != t_call_generation) {
    if (!guest_memory_is_readable(address, bytes)) return false;
    t_call_page = address / kGuestPageSize;
    t_call_generation = generation;
  }
  const uint8_t* from = g_guest_memory_base + address;
  if (address % kGuestPageSize <= kGuestPageSize - 4u * kCallWords)
    memcpy(out, from, 4u * kCallWords);
  else
    for (uint32_t i = 0; i < count; ++i) out[i] = word_at(from + 4 * i);
  return true;
}

}  // namespace

// Every vtable slot arrives here. The thunk's context tells which method was called; dispatch
// finds the object from `this`, checks that it belongs to that interface, runs the implementation
// or the unimplemented path, and then checks that the method returned to the guest exactly once.
void dispatch(X86pCpu* cpu) {
  const auto* ctx = static_cast<const D3D8MethodContext*>(x86_callback_ctx());
  if (!ctx) {
    D3D8_ERROR("d3d8: a vtable slot dispatched with no method context; the callback was registered wrong.\n");
    d3d8_stop();
  }
  // A method may lead to another dispatched call before it ends. The three values are saved here
  // and restored at the end, so the outer method can go on reading its arguments.
  const D3D8MethodContext* saved_cur = g_cur;
  const uint32_t* saved_args = g_cur_args;
  const int saved_returned = g_returned;
  D3D8Interface& f = g_iface[ctx->iface];
  g_cur = ctx;
  g_returned = 0;

  uint32_t words[kCallWords];
  const uint64_t generation = guest_memory_state_generation();
  // At entry esp points at the return address, so `this` is at esp + 4. The test leaves room for
  // it: at most 15 arguments and `this` fill the 16 words.
  const bool read =
      ctx->args < kCallWords && read_call_words(cpu->esp + 4, words, 1u + uint32_t(ctx->args), generation);
  g_cur_args = read ? words + 1 : nullptr;
  const uint32_t self_addr = read ? words[0] : win_arg(cpu, 1);
  D3D8Object* self = this_object(f, self_addr, generation);
  if (!self) {
    D3D8_ERROR("\n*** %s::%s was called with this = 0x%08x, which is not an object this host created.\n    A COM "
               "pointer the guest holds came from somewhere else -- it is not safe to guess what it is.\n",
               f.name, ctx->name, self_addr);
    x86_diag_dump();
    d3d8_stop();
  }
  // Compares the vtable's interface with the one the object was created as. An implementation
  // casts or reads the object's context by its interface, so it must not run on another kind.
  if (self->iface != ctx->iface) {
    D3D8_ERROR("\n*** %s::%s was called on a %s. The vtable and the object disagree about what this is.\n", f.name,
               ctx->name, g_iface[self->iface].name);
    d3d8_stop();
  }
  const D3D8MethodFn fn = ctx->fn;
  // Slots 0 to 2 stay open on a released object, so a surplus AddRef or Release reaches the
  // counting code and its warnings. An object without a destructor had nothing freed, so its
  // methods still run.
  if (!self->alive && fn && ctx->slot > 2 && self->destructor) {
    // The destructor has freed what the implementation owned: nothing of it may be touched.
    if (!self->dead_call_logged) {
      self->dead_call_logged = 1;
      D3D8_WARN("d3d8: %s::%s on a %s the game had already released to zero; refusing (D3DERR_INVALIDCALL) "
                "rather than touching what its release freed.\n",
                f.name, ctx->name, f.name);
    }
    d3d8_ret(cpu, kD3dErrInvalidCall);
  } else if (fn) {
    fn(self, cpu);
  } else if (!g_permissive) {
    D3D8_ERROR("\n*** the engine called %s::%s (slot %d, offset 0x%x), which this host D3D8 does not implement.\n",
               f.name, ctx->name, ctx->slot, 4 * ctx->slot);
    list_arguments(cpu, &f.abi[ctx->slot], "    ", true);
    D3D8_ERROR("    That name IS the work item. Implement it in src/d3d8/, or run with --d3d8-permissive to\n    walk "
               "past it and see what the engine asks for next -- knowing that whatever is drawn is missing it.\n");
    x86_diag_dump();
    d3d8_stop();
  } else {
    // The contexts come from calloc and are writable; the const is just how the pointer was taken
    // above.
    auto* counted = const_cast<D3D8MethodContext*>(ctx);
    // Every call is counted for the final report, but the warning and argument list appear for the
    // first one alone.
    if (counted->permissive_calls++ == 0) {
      D3D8_WARN("d3d8: PERMISSIVE -- %s::%s (slot %d) ignored, returning 0.\n", f.name, ctx->name, ctx->slot);
      list_arguments(cpu, &f.abi[ctx->slot], "  ", false);
    }
    // Zero reads as success for a method returning HRESULT, though any out-pointer the guest
    // passed is left unwritten.
    d3d8_ret(cpu, 0);
  }

  // Holds for each branch above that reaches this point: an implementation that forgets d3d8_ret
  // on an early return, or calls it twice, is caught here with its name still known.
  if (g_returned != 1) {
    D3D8_ERROR("\n*** %s::%s called d3d8_ret %d times. Exactly one is required: the guest stack is now %s, and the "
               "fault that follows will name some unrelated function.\n",
               f.name, ctx->name, g_returned, g_returned > 1 ? "over-popped" : "short by this method's frame");
    d3d8_stop();
  }
  g_cur = saved_cur;
  g_cur_args = saved_args;
  g_returned = saved_returned;
}

void d3d8_permissive(int on) { g_permissive = on ? 1 : 0; }
int d3d8_permissive_on() { return g_permissive; }

void d3d8_permissive_report() {
  if (!g_permissive) return;
  D3D8_INFO("\nd3d8: PERMISSIVE MODE ignored these methods -- anything drawn was produced WITHOUT them:\n");
  int distinct = 0;
  unsigned long calls = 0;
  for (const D3D8Interface& f : g_iface) {
    // An interface whose vtable was not built has no contexts to read.
    if (!f.vtable) continue;
    for (int i = 0; i < f.method_count; ++i)
      if (f.contexts[i].permissive_calls) {
        D3D8_INFO("        %-26s %-28s x%lu\n", f.name, f.abi[i].name, (unsigned long)f.contexts[i].permissive_calls);
        ++distinct;
        calls += f.contexts[i].permissive_calls;
      }
  }
  if (distinct)
    D3D8_INFO("      %d distinct method(s), %lu call(s).\n", distinct, calls);
  else
    D3D8_INFO("        (none -- every method the engine called was implemented)\n");
}

void d3d8_object_report() {
  if (g_nobjs == 0) {
    D3D8_INFO("  d3d8: no COM object was ever created.\n");
    return;
  }
  int roots = 0, referenced = 0, released = 0, owned = 0;
  for (int i = 0; i < g_nobjs; ++i) {
    // Owned objects have no count of their own in use, so they are tallied apart and left out of
    // the alive and released figures.
    if (g_objs[i]->owner) {
      ++owned;
      continue;
    }
    ++roots;
    (g_objs[i]->alive ? referenced : released) += 1;
  }
  D3D8_INFO("  d3d8: %d COM object(s) -- %d still referenced, %d released to zero\n", roots, referenced, released);
  if (owned)
    D3D8_INFO("        and %d container-owned subresource(s), whose references are counted on their container\n",
              owned);
  for (int i = 0; i < g_nobjs; ++i) {
    const D3D8Object* o = g_objs[i];
    if (o->owner || !o->alive || o->refs <= 0) continue;
    D3D8_INFO("        %-26s 0x%08x  %ld reference(s)\n", g_iface[o->iface].name, o->guest, long(o->refs));
  }
}

// Argument 0 is the interface id, argument 1 the out-pointer. COM wants the out-pointer cleared on
// failure, so the guest does not go on with an old value. Testing ppv first avoids the null
// warning from d3d8_guest_ptr.
void d3d8_unknown_qi_silent(D3D8Object*, X86pCpu* cpu) {
  const uint32_t ppv = d3d8_arg(cpu, 1);
  if (ppv && d3d8_guest_ptr(ppv, 4, kD3d8Write, "interface out-pointer")) d3d8_put32(ppv, 0);
  d3d8_ret(cpu, kD3dErrNoInterface);
}

void d3d8_unknown_qi_logged(D3D8Object* self, X86pCpu* cpu) {
  D3D8_WARN("d3d8: IDirect3D8::QueryInterface -- refusing an interface this host does not implement "
            "(E_NOINTERFACE). If the engine needed it, the next fault will say so.\n");
  // The silent version calls d3d8_ret, so this one must not do so as well.
  d3d8_unknown_qi_silent(self, cpu);
}

void d3d8_unknown_addref(D3D8Object* self, X86pCpu* cpu) { d3d8_ret(cpu, uint32_t(d3d8_object_addref(self))); }
void d3d8_unknown_release(D3D8Object* self, X86pCpu* cpu) { d3d8_ret(cpu, uint32_t(d3d8_object_release(self))); }

namespace {
X86pCpu g_call_cpu;
uint32_t g_call_stack = 0;
uint32_t g_last_pop = 0;
int g_call_depth = 0;
}  // namespace

namespace vd::d3d8 {

// Calls a method the way the guest would: reads the vtable from the object and the thunk from the
// slot, builds a stack frame, and runs the thunk on a private CPU state. Returns eax.
uint32_t d3d8_selftest_call(uint32_t object, int slot, const uint32_t* args, int count) {
  if (!g_call_stack) g_call_stack = guest_malloc(4096);
  if (!g_call_stack) {
    D3D8_ERROR("d3d8: no guest memory for the self-test call stack\n");
    d3d8_stop();
  }
  const uint32_t vtable = d3d8_get32(object);
  const uint32_t target = d3d8_get32(vtable + 4u * uint32_t(slot));
  // A call made while another is running (a method calling a method) gets its frame below
  // the outer one, whose arguments are still being read, and the outer record back after.
  const X86pCpu saved = g_call_cpu;
  // The outermost frame ends at the middle of the 4096-byte stack. A nested one starts 64 bytes
  // below the esp the outer call has reached.
  const uint32_t top = g_call_depth ? saved.esp - 64 : g_call_stack + 2048;
  x86p_cpu_reset(&g_call_cpu);
  // The frame is a return-address word, `this`, then the arguments: with 3 of them it takes 8 + 12
  // = 20 bytes and ends exactly at top.
  uint32_t esp = top - 8u - 4u * uint32_t(count);
  d3d8_put32(esp, 0xD3D80000);
  d3d8_put32(esp + 4, object);
  for (int i = 0; i < count; ++i) d3d8_put32(esp + 8 + 4u * uint32_t(i), args[i]);
  g_call_cpu.esp = esp;
  ++g_call_depth;
  x86_dispatch(&g_call_cpu, target);
  --g_call_depth;
  // The bytes the method took off the stack. One that removes its return address, `this` and 3
  // arguments gives 20, which lets a test verify the argument count.
  g_last_pop = g_call_cpu.esp - esp;
  // Must be read before the saved state overwrites the CPU.
  const uint32_t eax = g_call_cpu.eax;
  g_call_cpu = saved;
  return eax;
}

uint32_t d3d8_selftest_last_pop() { return g_last_pop; }

// Drops the host side of all interfaces and objects without running destructors, so whatever an
// object's ctx points to is left to its owner. Guest blocks and vtables are not freed here.
void d3d8_com_reset_for_tests() {
  for (D3D8Interface& f : g_iface) {
    free(f.impl);
    free(f.contexts);
    f.impl = nullptr;
    f.contexts = nullptr;
    f.vtable = 0;
    f.last_this = {};
  }
  for (int i = 0; i < g_nobjs; ++i) free(g_objs[i]);
  // Tells holders of a remembered D3D8Object pointer that the records are gone, even if a new
  // object later gets the same guest address.
  ++g_objects_epoch;
  free(g_objs);
  g_objs = nullptr;
  g_nobjs = g_objcap = 0;
  g_cur = nullptr;
  g_cur_args = nullptr;
  g_returned = 0;
  g_permissive = 0;
  g_order_checked = false;
  // The next self-test call allocates a fresh stack.
  g_call_stack = 0;
}

}  // namespace vd::d3d8
