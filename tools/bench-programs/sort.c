/* Records sorted by a generic quicksort and passed through a binary heap, both comparing
 * through a function pointer (one indirect call per comparison) and moving records
 * byte-wise through the element size they are given. */
#include "bench.h"

/* Each round picks one of three orders, sorts a copy of source in work, then feeds the same
   records through the heap and pops them all. Both results are checked pair by pair with the
   comparison that produced them, and a violation clears orders_hold for good. One key in source
   changes after each round, so later rounds depend on earlier ones. */
const char bench_name[] = "sort";

#define COUNT 6000

typedef struct Record {
  int key;
  u32 id;
  char name[8];
} Record;

typedef int (*Compare)(const void*, const void*);

static Record source[COUNT];
static Record work[COUNT];
static Record heap[COUNT];

static int by_key(const void* l, const void* r) {
  const Record* a = l;
  const Record* b = r;
  /* Comparing instead of subtracting avoids overflow for keys far apart. */
  return a->key < b->key ? -1 : a->key > b->key;
}
static int by_name_then_id(const void* l, const void* r) {
  const Record* a = l;
  const Record* b = r;
  for (int i = 0; i < 8; ++i)
    if (a->name[i] != b->name[i]) return (unsigned char)a->name[i] - (unsigned char)b->name[i];
  /* Ids are unique, so this order has no ties and its result is fully determined. */
  return a->id < b->id ? -1 : a->id > b->id;
}
static int by_key_descending(const void* l, const void* r) { return by_key(r, l); }

static void swap_bytes(char* a, char* b, u32 size) {
  for (u32 i = 0; i < size; ++i) {
    char t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

/* Median-of-three quicksort with an insertion sort below eight elements; recurses into the
 * smaller part and loops on the larger. */
static void quicksort(char* base, u32 count, u32 size, Compare compare) {
  while (count > 8) {
    char* lo = base;
    char* mid = base + (count / 2) * size;
    char* hi = base + (count - 1) * size;
    /* These swaps leave lo <= mid <= hi, so mid holds the median and hi is no smaller than the
       pivot. */
    if (compare(mid, lo) < 0) swap_bytes(mid, lo, size);
    if (compare(hi, mid) < 0) {
      swap_bytes(hi, mid, size);
      if (compare(mid, lo) < 0) swap_bytes(mid, lo, size);
    }
    swap_bytes(mid, base + size, size);  /* the pivot sits at base[1] */
    char* pivot = base + size;
    char* i = pivot;
    char* j = hi;
    for (;;) {
      /* Neither scan needs a bounds test: hi stops i on the first pass, and the pivot itself stops
         j. Both also stop on equal records, which keeps parts balanced when many keys repeat. */
      do i += size; while (compare(i, pivot) < 0);
      do j -= size; while (compare(pivot, j) < 0);
      if (i >= j) break;
      swap_bytes(i, j, size);
    }
    /* j has ended on the last record not above the pivot, so this swap puts the pivot in its final
       place and neither part includes it. */
    swap_bytes(pivot, j, size);
    u32 left = (u32)(j - base) / size;
    u32 right = count - left - 1;
    /* The recursive call gets less than half of the records, which limits the depth to about log2
       of count even with bad splits. */
    if (left < right) {
      quicksort(base, left, size, compare);
      base = j + size;
      count = right;
    } else {
      quicksort(j + size, right, size, compare);
      count = left;
    }
  }
  /* Starting at 1 makes parts of zero or one record a no-op. */
  for (u32 n = 1; n < count; ++n)
    for (char* p = base + n * size; p > base && compare(p, p - size) < 0; p -= size) swap_bytes(p, p - size, size);
}

/* A binary min-heap of records in the order compare gives. */
typedef struct Heap {
  /* Storage belongs to the caller and must have room for every record pushed, as heap_push does
     not check a capacity. */
  char* items;
  u32 count;
  u32 size;
  Compare compare;
} Heap;

static void heap_push(Heap* h, const void* item) {
  u32 at = h->count++;
  const char* from = item;
  for (u32 i = 0; i < h->size; ++i) h->items[at * h->size + i] = from[i];
  /* The new record climbs from the end while it is strictly smaller than its parent; index 5 goes
     to 2 and then 0. */
  while (at) {
    u32 parent = (at - 1) / 2;
    char* child_item = h->items + at * h->size;
    char* parent_item = h->items + parent * h->size;
    if (h->compare(child_item, parent_item) >= 0) break;
    swap_bytes(child_item, parent_item, h->size);
    at = parent;
  }
}

/* The heap must not be empty. The last record replaces the root and sinks towards the smaller
   child until neither child is smaller. */
static void heap_pop(Heap* h, void* out) {
  char* to = out;
  for (u32 i = 0; i < h->size; ++i) to[i] = h->items[i];
  --h->count;
  /* With one record left this swaps it with itself, which swap_bytes handles without change. */
  swap_bytes(h->items, h->items + h->count * h->size, h->size);
  u32 at = 0;
  for (;;) {
    u32 l = 2 * at + 1, r = l + 1, best = at;
    if (l < h->count && h->compare(h->items + l * h->size, h->items + best * h->size) < 0) best = l;
    if (r < h->count && h->compare(h->items + r * h->size, h->items + best * h->size) < 0) best = r;
    if (best == at) break;
    swap_bytes(h->items + at * h->size, h->items + best * h->size, h->size);
    at = best;
  }
}

void bench_setup(void) {
  for (u32 i = 0; i < COUNT; ++i) {
    Record* r = &source[i];
    /* The cast comes before the subtraction, giving keys from -2500 to 2499; 6000 records over
       5000 values must contain ties. */
    r->key = (int)(bench_rand() % 5000u) - 2500;
    r->id = i;
    for (int k = 0; k < 8; ++k) r->name[k] = (char)('a' + bench_rand() % 4u);
    r->name[7] = 0;
  }
}

static int orders_hold = 1;

static void copy_records(Record* to, const Record* from) {
  for (u32 i = 0; i < COUNT; ++i) to[i] = from[i];
}

u32 bench_work(void) {
  static const Compare orders[3] = {by_key, by_name_then_id, by_key_descending};
  u32 sum = 0;
  for (int round = 0; round < 120; ++round) {
    Compare compare = orders[round % 3];
    copy_records(work, source);
    quicksort((char*)work, COUNT, sizeof(Record), compare);
    for (u32 i = 1; i < COUNT; ++i)
      if (compare(&work[i - 1], &work[i]) > 0) orders_hold = 0;
    for (u32 i = 0; i < COUNT; i += 97) sum = sum * 31u + work[i].id;

    Heap h = {(char*)heap, 0, sizeof(Record), compare};
    /* 7 shares no factor with 6000, so the stride visits each record exactly once, from a
       different start each round. */
    for (u32 i = 0; i < COUNT; ++i) heap_push(&h, &source[(i * 7u + (u32)round) % COUNT]);
    Record last, next;
    heap_pop(&h, &last);
    while (h.count) {
      heap_pop(&h, &next);
      if (compare(&last, &next) > 0) orders_hold = 0;
      sum += (u32)next.key;
      last = next;
    }
    source[round].key ^= round * 37;
  }
  return sum;
}

int bench_check(u32 sum) {
  (void)sum;
  return orders_hold ? 0 : 1;
}
