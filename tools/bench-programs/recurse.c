/* Recursion: tree recursion (Fibonacci numbers, N queens by backtracking), deep call and
 * return chains (Ackermann's function, a recursive descent over a nested expression), and
 * a binary tree built, summed and mirrored by recursive calls. */
#include "bench.h"

const char bench_name[] = "recurse";

__attribute__((noinline)) static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__attribute__((noinline)) static u32 ackermann(u32 m, u32 n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

/* Counts the placements of queens on rows row..size-1 given the columns and diagonals taken. */
__attribute__((noinline)) static u32 queens(u32 size, u32 row, u32 columns, u32 left, u32 right) {
  if (row == size) return 1;
  u32 count = 0;
  u32 free = ~(columns | left | right) & ((1u << size) - 1u);
  while (free) {
    u32 bit = free & -free;
    free ^= bit;
    count += queens(size, row + 1, columns | bit, (left | bit) << 1, (right | bit) >> 1);
  }
  return count;
}

/* A recursive descent parser and evaluator over digits, + - * and parentheses. */
typedef struct Parser {
  const char* at;
} Parser;

static int parse_sum(Parser* p);

__attribute__((noinline)) static int parse_atom(Parser* p) {
  if (*p->at == '(') {
    ++p->at;
    int v = parse_sum(p);
    if (*p->at == ')') ++p->at;
    return v;
  }
  if (*p->at == '-') {
    ++p->at;
    return -parse_atom(p);
  }
  int v = 0;
  while (*p->at >= '0' && *p->at <= '9') v = v * 10 + (*p->at++ - '0');
  return v;
}

__attribute__((noinline)) static int parse_product(Parser* p) {
  int v = parse_atom(p);
  while (*p->at == '*') {
    ++p->at;
    v *= parse_atom(p);
  }
  return v;
}

__attribute__((noinline)) static int parse_sum(Parser* p) {
  int v = parse_product(p);
  while (*p->at == '+' || *p->at == '-') {
    char op = *p->at++;
    int r = parse_product(p);
    v = op == '+' ? v + r : v - r;
  }
  return v;
}

/* An expression nested `depth` deep: (1+(2*(3-(... )))). */
static char expression[4096];

static u32 write_nested(char* to, int depth) {
  u32 n = 0;
  for (int i = 0; i < depth; ++i) {
    to[n++] = '(';
    to[n++] = (char)('1' + i % 9);
    to[n++] = "+*-"[i % 3];
  }
  to[n++] = '7';
  for (int i = 0; i < depth; ++i) to[n++] = ')';
  to[n] = 0;
  return n;
}

/* The same value computed by a loop from the inside out. */
static int nested_value(int depth) {
  int v = 7;
  for (int i = depth - 1; i >= 0; --i) {
    int d = 1 + i % 9;
    v = i % 3 == 0 ? d + v : i % 3 == 1 ? d * v : d - v;
  }
  return v;
}

/* A complete binary tree in an array of nodes, linked by pointers. */
typedef struct Node {
  struct Node* left;
  struct Node* right;
  u32 value;
} Node;

#define TREE_DEPTH 15
static Node nodes[1u << TREE_DEPTH];
static u32 node_count;

__attribute__((noinline)) static Node* build(int depth, u32 value) {
  Node* n = &nodes[node_count++];
  n->value = value;
  n->left = depth > 1 ? build(depth - 1, value * 2u) : 0;
  n->right = depth > 1 ? build(depth - 1, value * 2u + 1u) : 0;
  return n;
}

__attribute__((noinline)) static u32 tree_sum(const Node* n) {
  return n ? n->value + 3u * tree_sum(n->left) + 5u * tree_sum(n->right) : 0;
}

__attribute__((noinline)) static void mirror(Node* n) {
  if (!n) return;
  Node* t = n->left;
  n->left = n->right;
  n->right = t;
  mirror(n->left);
  mirror(n->right);
}

void bench_setup(void) {}

static u32 fib_24, queens_8, ackermann_2_3;
static int parsed_right = 1;
static int mirrored_twice_same = 1;

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 210; ++round) {
    sum = sum * 31u + fib(27u + (u32)(round & 1));
    sum = sum * 31u + ackermann(2u, 300u + (u32)round) + ackermann(3u, 6u);
    sum = sum * 31u + queens(9u + (u32)(round & 1), 0, 0, 0, 0);
    for (int depth = 200; depth < 1300; depth += 37) {
      write_nested(expression, depth);
      Parser p = {expression};
      int v = parse_sum(&p);
      if (v != nested_value(depth)) parsed_right = 0;
      sum = sum * 31u + (u32)v;
    }
    node_count = 0;
    Node* root = build(TREE_DEPTH, 1u + (u32)round);
    u32 before = tree_sum(root);
    mirror(root);
    u32 mirrored_sum = tree_sum(root);
    mirror(root);
    if (tree_sum(root) != before) mirrored_twice_same = 0;
    sum = sum * 31u + before + mirrored_sum;
  }
  fib_24 = fib(24);
  queens_8 = queens(8, 0, 0, 0, 0);
  ackermann_2_3 = ackermann(2, 3);
  return sum;
}

/* fib(24) = 46368, eight queens place 92 ways, A(2, 3) = 9. */
int bench_check(u32 sum) {
  (void)sum;
  return parsed_right && mirrored_twice_same && fib_24 == 46368u && queens_8 == 92u && ackermann_2_3 == 9u ? 0 : 1;
}
