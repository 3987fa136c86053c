/* An inflate-style decoder: a bit reader (LSB first, refilled a byte at a time) decoding
 * deflate's fixed Huffman codes through a 9-bit lookup table, with length and distance
 * extra bits and overlapping back-reference copies. Set-up makes the stream with a greedy
 * LZ77 encoder over word-like text; the work decodes it many times. */
#include "bench.h"

const char bench_name[] = "inflate";

#define TEXT_SIZE (128 * 1024)
static unsigned char text[TEXT_SIZE];
static unsigned char output[TEXT_SIZE];
/* Twice the text is ample: a literal costs at most 9 bits, and a match of three bytes or more
   costs fewer bits than that per byte. */
static unsigned char stream[TEXT_SIZE * 2];
static u32 stream_size;

static const unsigned short length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const unsigned char length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const unsigned short dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                             33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const unsigned char dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

/* ---- encoder (set-up only) ---- */
static u32 put_bits, put_count, put_at;
/* Appends count bits of value, lowest bit first. The value must have no bits above count, or they
   would corrupt the next field. Fewer than 8 bits stay pending between calls. */
static void put(u32 value, u32 count) {
  put_bits |= value << put_count;
  put_count += count;
  while (put_count >= 8) {
    stream[put_at++] = (unsigned char)put_bits;
    put_bits >>= 8;
    put_count -= 8;
  }
}
/* Huffman codes go out from their top bit while put() sends the lowest bit first, so codes are
   mirrored beforehand. Extra bits are not. */
static u32 reverse(u32 code, u32 length) {
  u32 r = 0;
  for (u32 i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
  return r;
}
static void fixed_code(u32 symbol, u32* code, u32* length) {
  if (symbol < 144) *code = 0x30 + symbol, *length = 8;
  else if (symbol < 256) *code = 0x190 + symbol - 144, *length = 9;
  else if (symbol < 280) *code = symbol - 256, *length = 7;
  else *code = 0xC0 + symbol - 280, *length = 8;
}
static void put_symbol(u32 symbol) {
  u32 code, length;
  fixed_code(symbol, &code, &length);
  put(reverse(code, length), length);
}
static void put_match(u32 length, u32 distance) {
  /* The search needs a length of at least 3 to stop. Length 20 stops at base 19, index 12: symbol
     269, then 1 in two extra bits. Length 258 has its own entry without extra bits. */
  int i = 28;
  while (length_base[i] > length) --i;
  put_symbol(257 + (u32)i);
  put(length - length_base[i], length_extra[i]);
  int d = 29;
  while (dist_base[d] > distance) --d;
  put(reverse((u32)d, 5), 5);
  put(distance - dist_base[d], dist_extra[d]);
}

/* Only marks whether a slot of where[] is filled: 0xFFFF is empty, 1 is used. The positions
   themselves are in where[]. */
static unsigned short head[1 << 14];
static void encode(void) {
  put_bits = put_count = put_at = 0;
  put(1, 1);  /* last block */
  put(1, 2);  /* fixed codes */
  for (u32 i = 0; i < (1u << 14); ++i) head[i] = 0xFFFF;
  u32 at = 0;
  static u32 where[1 << 14];
  while (at < TEXT_SIZE) {
    u32 best = 0, best_distance = 0;
    if (at + 3 <= TEXT_SIZE) {
      /* The shift leaves 14 bits, the size of the tables. Colliding hashes do no harm, since the
         bytes are compared below. */
      u32 h = ((u32)text[at] * 506832829u ^ (u32)text[at + 1] * 2654435761u ^ text[at + 2]) >> 18;
      if (head[h] != 0xFFFF) {
        u32 from = where[h];
        u32 distance = at - from;
        if (distance > 0 && distance <= 32768) {
          /* The match may run past at into the bytes it is itself describing; the decoder's
             forward copy reproduces such overlaps. */
          u32 n = 0;
          while (n < 258 && at + n < TEXT_SIZE && text[from + n] == text[at + n]) ++n;
          if (n >= 3) best = n, best_distance = distance;
        }
      }
      /* Recorded after the lookup, so that a position never finds itself. Positions inside a match
         are skipped. */
      head[h] = 1;
      where[h] = at;
    }
    if (best) {
      put_match(best, best_distance);
      at += best;
    } else {
      put_symbol(text[at]);
      ++at;
    }
  }
  put_symbol(256);
  /* Seven zero bits push out the last partial byte; whatever then stays pending is only padding. */
  put(0, 7);
  stream_size = put_at;
}

/* ---- decoder ---- */
/* Entry: symbol << 4 | code length, indexed by the next 9 bits of the stream. */
static unsigned short litlen_table[512];
static unsigned char dist_table[32];

static void build_tables(void) {
  for (u32 symbol = 0; symbol < 288; ++symbol) {
    u32 code, length;
    fixed_code(symbol, &code, &length);
    u32 r = reverse(code, length);
    /* A code shorter than 9 bits fills every slot whose low bits equal it, whatever follows: a
       7-bit code steps by 128 and takes four slots. */
    for (u32 fill = r; fill < 512; fill += 1u << length) litlen_table[fill] = (unsigned short)(symbol << 4 | length);
  }
  for (u32 d = 0; d < 32; ++d) dist_table[reverse(d, 5)] = (unsigned char)d;
}

/* The next unread bit is bit 0 of bits; count tells how many are valid, and those above are zero. */
typedef struct BitReader {
  const unsigned char* next;
  const unsigned char* end;
  u32 bits;
  u32 count;
} BitReader;

static inline void need(BitReader* in, u32 n) {
  while (in->count < n) {
    /* Past the end zeros are supplied, so the 9-bit peek works even when the 7-bit end code comes
       last. Seven zeros are that end code, so running dry also ends the loop. */
    u32 byte = in->next < in->end ? *in->next++ : 0;
    in->bits |= byte << in->count;
    in->count += 8;
  }
}
static inline u32 take(BitReader* in, u32 n) {
  need(in, n);
  u32 v = in->bits & ((1u << n) - 1u);
  in->bits >>= n;
  in->count -= n;
  return v;
}

/* Answers the number of bytes produced, or 0 on a malformed stream. */
static u32 inflate(const unsigned char* data, u32 size, unsigned char* out, u32 room) {
  BitReader in = {data, data + size, 0, 0};
  if (take(&in, 1) != 1 || take(&in, 2) != 1) return 0;
  u32 at = 0;
  for (;;) {
    need(&in, 9);
    u32 entry = litlen_table[in.bits & 511u];
    u32 length = entry & 15u;
    u32 symbol = entry >> 4;
    in.bits >>= length;
    in.count -= length;
    if (symbol < 256) {
      if (at >= room) return 0;
      out[at++] = (unsigned char)symbol;
      continue;
    }
    if (symbol == 256) return at;
    symbol -= 257;
    if (symbol >= 29) return 0;
    u32 n = length_base[symbol] + take(&in, length_extra[symbol]);
    u32 d = dist_table[take(&in, 5)];
    if (d >= 30) return 0;
    u32 distance = dist_base[d] + take(&in, dist_extra[d]);
    /* The distance may not reach before the output's start. Since at never exceeds room, the
       subtraction cannot wrap. */
    if (distance > at || n > room - at) return 0;
    const unsigned char* from = out + at - distance;
    unsigned char* to = out + at;
    /* Must copy forward byte by byte: with distance 1 and n 5 the last byte is repeated five
       times, each read using a byte just written. */
    for (u32 i = 0; i < n; ++i) to[i] = from[i];
    at += n;
  }
}

void bench_setup(void) {
  static const char* words[] = {"the ", "vordo ", "saga ", "of ", "a ", "river ", "stone ", "and ",
                                "light ", "under ", "seven ", "moons ", "gate ", "keeper ", ", ", ".\n"};
  u32 at = 0;
  while (at < TEXT_SIZE) {
    const char* w = words[bench_rand() & 15u];
    /* About one turn in eight drops the word for a random capital, which breaks up the repeats and
       yields more literals. */
    if ((bench_rand() & 7u) == 0) {
      text[at++] = (unsigned char)('A' + bench_rand() % 26u);
      continue;
    }
    while (*w && at < TEXT_SIZE) text[at++] = (unsigned char)*w++;
  }
  encode();
  build_tables();
}

static u32 decoded_size;

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 360; ++round) {
    decoded_size = inflate(stream, stream_size, output, TEXT_SIZE);
    for (u32 i = 0; i < decoded_size; i += 61) sum = sum * 33u + output[i];
    sum += decoded_size;
  }
  return sum;
}

/* Compares the output left by the last round with the whole text, as the checksum samples only
   every 61st byte. */
int bench_check(u32 sum) {
  (void)sum;
  if (decoded_size != TEXT_SIZE) return 1;
  for (u32 i = 0; i < TEXT_SIZE; ++i)
    if (output[i] != text[i]) return 1;
  return 0;
}
