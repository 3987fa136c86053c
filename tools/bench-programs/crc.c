/* CRC-32 by a 256-entry table over a buffer of generated text, and a table-driven state
 * machine that splits the same text into words, numbers, punctuation and comments. */
#include "bench.h"

const char bench_name[] = "crc";

#define TEXT_SIZE 65536

static u32 crc_table[256];
static unsigned char text[TEXT_SIZE];

/* Byte classes of the scanner and its states. */
enum { C_SPACE, C_ALPHA, C_DIGIT, C_PUNCT, C_HASH, C_NEWLINE, C_COUNT };
enum { S_IDLE, S_WORD, S_NUMBER, S_COMMENT, S_COUNT };
/* What a transition emits: nothing or the end of a token of one kind. */
enum { E_NONE, E_WORD, E_NUMBER, E_PUNCT, E_COMMENT, E_COUNT };

static unsigned char byte_class[256];
static unsigned char next_state[S_COUNT][C_COUNT];
static unsigned char emitted[S_COUNT][C_COUNT];

static void crc_init(void) {
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
}

static u32 crc32(const unsigned char* data, u32 size, u32 crc) {
  crc = ~crc;
  for (u32 i = 0; i < size; ++i) crc = crc_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

static void scanner_init(void) {
  for (int i = 0; i < 256; ++i) byte_class[i] = C_PUNCT;
  byte_class[' '] = byte_class['\t'] = C_SPACE;
  byte_class['\n'] = C_NEWLINE;
  byte_class['#'] = C_HASH;
  for (int i = 'a'; i <= 'z'; ++i) byte_class[i] = C_ALPHA;
  for (int i = 'A'; i <= 'Z'; ++i) byte_class[i] = C_ALPHA;
  for (int i = '0'; i <= '9'; ++i) byte_class[i] = C_DIGIT;
  static const unsigned char move[S_COUNT][C_COUNT] = {
      /*            space   alpha   digit     punct   hash       newline */
      /* idle */ {S_IDLE, S_WORD, S_NUMBER, S_IDLE, S_COMMENT, S_IDLE},
      /* word */ {S_IDLE, S_WORD, S_WORD, S_IDLE, S_COMMENT, S_IDLE},
      /* number */ {S_IDLE, S_WORD, S_NUMBER, S_IDLE, S_COMMENT, S_IDLE},
      /* comment */ {S_COMMENT, S_COMMENT, S_COMMENT, S_COMMENT, S_COMMENT, S_IDLE},
  };
  static const unsigned char emit[S_COUNT][C_COUNT] = {
      /* idle */ {E_NONE, E_NONE, E_NONE, E_PUNCT, E_NONE, E_NONE},
      /* word */ {E_WORD, E_NONE, E_NONE, E_WORD, E_WORD, E_WORD},
      /* number */ {E_NUMBER, E_NUMBER, E_NONE, E_NUMBER, E_NUMBER, E_NUMBER},
      /* comment */ {E_NONE, E_NONE, E_NONE, E_NONE, E_NONE, E_COMMENT},
  };
  for (int s = 0; s < S_COUNT; ++s)
    for (int c = 0; c < C_COUNT; ++c) next_state[s][c] = move[s][c], emitted[s][c] = emit[s][c];
}

/* Counts the tokens of each kind in data; a punctuation byte after a word or number ends it
 * and is itself counted. */
static void scan(const unsigned char* data, u32 size, u32 counts[E_COUNT]) {
  u32 state = S_IDLE;
  for (u32 i = 0; i < size; ++i) {
    u32 c = byte_class[data[i]];
    u32 e = emitted[state][c];
    counts[e]++;
    if (e != E_PUNCT && e != E_NONE && c == C_PUNCT) counts[E_PUNCT]++;
    state = next_state[state][c];
  }
}

void bench_setup(void) {
  crc_init();
  scanner_init();
  static const char alphabet[] = "etaoinshrdlu ETAOIN 0123456789 ,.;()+-=\n#";
  for (u32 i = 0; i < TEXT_SIZE; ++i) text[i] = (unsigned char)alphabet[bench_rand() % (sizeof alphabet - 1)];
}

static u32 known_crc;
static u32 known_counts[E_COUNT];

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 1400; ++round) {
    u32 crc = crc32(text, TEXT_SIZE, (u32)round);
    u32 counts[E_COUNT] = {0, 0, 0, 0, 0};
    scan(text + (round & 255), TEXT_SIZE - 256, counts);
    sum = (sum ^ crc) * 17u;
    for (int e = 0; e < E_COUNT; ++e) sum = sum * 31u + counts[e];
    text[(u32)round * 97u % TEXT_SIZE] ^= (unsigned char)(crc & 1u);
  }
  known_crc = crc32((const unsigned char*)"123456789", 9, 0);
  scan((const unsigned char*)"ab 12 x1;# note\n3.", 18, known_counts);
  return sum;
}

/* The CRC-32 of "123456789" is 0xCBF43926; the sample has words ab and x1, numbers 12 and 3,
 * the punctuation ; and . and one comment, and 13 bytes that end no token. */
int bench_check(u32 sum) {
  (void)sum;
  static const u32 want[E_COUNT] = {13, 2, 2, 2, 1};
  for (int e = 0; e < E_COUNT; ++e)
    if (known_counts[e] != want[e]) return 1;
  return known_crc == 0xCBF43926u ? 0 : 1;
}
