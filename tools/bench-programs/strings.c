/* String search and copy with the x86 string instructions: a needle found by scanning for
 * its first byte (repne scasb) and comparing the rest (repe cmpsb), lines copied with
 * rep movsd and rep movsb, lengths taken by repne scasb; and the same search done with
 * plain byte loads, whose results must agree. */
#include "bench.h"

const char bench_name[] = "strings";

#define TEXT_SIZE 32768
#define OUT_SIZE (TEXT_SIZE + 64)

static char text[TEXT_SIZE + 1];
static char out[OUT_SIZE];

/* Answers the first position at or after from where byte occurs, or end. */
static const char* scan_byte(const char* from, const char* end, char byte) {
  if (from >= end) return end;
  const char* at = from;
  u32 left = (u32)(end - from);
  __asm__ volatile("repne scasb" : "+D"(at), "+c"(left) : "a"(byte) : "cc", "memory");
  /* scasb steps past the byte it stopped on; if it never matched, at is end. */
  return at[-1] == byte && at <= end ? at - 1 : end;
}

/* Answers 1 when size bytes at a and b are equal. */
static int same_bytes(const char* a, const char* b, u32 size) {
  if (!size) return 1;
  unsigned char equal;
  __asm__ volatile("repe cmpsb\n\tsete %2" : "+S"(a), "+D"(b), "=q"(equal), "+c"(size) : : "cc", "memory");
  return equal;
}

static void copy_bytes(char* to, const char* from, u32 size) {
  u32 words = size >> 2, rest = size & 3u;
  __asm__ volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
  __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(rest) : : "memory");
}

static u32 length_of(const char* s) {
  const char* at = s;
  u32 left = 0xFFFFFFFFu;
  __asm__ volatile("repne scasb" : "+D"(at), "+c"(left) : "a"(0) : "cc", "memory");
  return ~left - 1u;
}

/* Counts the needle's occurrences in [text, end) with the string instructions; answers the
 * sum of their positions through *positions. */
static u32 count_string(const char* needle, u32 size, u32* positions) {
  const char* end = text + TEXT_SIZE;
  const char* at = text;
  u32 found = 0;
  *positions = 0;
  while ((at = scan_byte(at, end - size + 1, needle[0])) < end - size + 1) {
    if (same_bytes(at + 1, needle + 1, size - 1)) ++found, *positions += (u32)(at - text);
    ++at;
  }
  return found;
}

/* The same search with byte loads and compares. */
static u32 count_bytes(const char* needle, u32 size, u32* positions) {
  u32 found = 0;
  *positions = 0;
  for (u32 i = 0; i + size <= TEXT_SIZE; ++i) {
    u32 k = 0;
    while (k < size && text[i + k] == needle[k]) ++k;
    if (k == size) ++found, *positions += i;
  }
  return found;
}

/* Copies the text line by line into out, each line's length (low seven bits) in front and
 * its bytes then reversed by byte loads and stores; answers how many bytes went out. */
static u32 copy_lines(void) {
  const char* from = text;
  const char* end = text + TEXT_SIZE;
  char* to = out;
  while (from < end) {
    const char* newline = scan_byte(from, end, '\n');
    u32 size = (u32)(newline - from);
    *to++ = (char)(size & 0x7F);
    copy_bytes(to, from, size);
    for (u32 i = 0; i < size / 2; ++i) {
      char t = to[i];
      to[i] = to[size - 1 - i];
      to[size - 1 - i] = t;
    }
    to += size;
    from = newline + 1;
  }
  *to = 0;
  return (u32)(to - out);
}

void bench_setup(void) {
  static const char letters[] = "abcdeabcab rst\n";
  for (u32 i = 0; i < TEXT_SIZE; ++i) text[i] = letters[bench_rand() % (sizeof letters - 1)];
  text[TEXT_SIZE] = 0;
}

static int searches_agree = 1;
static u32 known[4];

u32 bench_work(void) {
  static const char* const needles[] = {"abc", "ab", "cab", "a b", "bca\nr", "eab", "s", "abcab"};
  u32 sum = 0;
  for (int round = 0; round < 330; ++round) {
    for (u32 n = 0; n < sizeof needles / sizeof needles[0]; ++n) {
      const char* needle = needles[n];
      u32 size = length_of(needle);
      u32 at_strings, at_bytes;
      u32 found = count_string(needle, size, &at_strings);
      if (found != count_bytes(needle, size, &at_bytes) || at_strings != at_bytes) searches_agree = 0;
      sum = sum * 31u + found + at_strings;
    }
    u32 copied = copy_lines();
    sum = sum * 7u + copied + length_of(out + 1);
    text[(u32)round * 811u % TEXT_SIZE] = "ab\nc"[round & 3];
  }
  /* Fixed cases: a length, an unequal and an equal compare, a partial copy, a scan that finds
   * its byte at position 2 and one that finds nothing (answers the end, 4). */
  known[0] = length_of("hello, world");
  known[1] = same_bytes("abcdef", "abcdxf", 6) * 2 + same_bytes("abcdef", "abcdef", 6);
  char copy[11] = "..........";
  copy_bytes(copy, "0123456789", 7);
  known[2] = same_bytes(copy, "0123456...", 10);
  const char* sample = "aXaa";
  const char* p = scan_byte(sample + 1, sample + 4, 'a');
  known[3] = (u32)(p - sample) * 10u + (u32)(scan_byte(sample, sample + 4, 'z') - sample);
  return sum;
}

int bench_check(u32 sum) {
  (void)sum;
  if (!searches_agree) return 1;
  return known[0] == 12 && known[1] == 1 && known[2] == 1 && known[3] == 24 ? 0 : 1;
}
