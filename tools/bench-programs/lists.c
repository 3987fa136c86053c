/* Linked lists and a binary search tree whose nodes come from the runtime's malloc and go
 * back through free: lists built, merge-sorted, walked and freed; a tree filled with random
 * keys, searched, summed in order and freed, over many rounds. */
#include "bench.h"

/* Each round has a list phase and then a tree phase, and both release all their nodes before the
   round ends. Keys, positions and counts are folded into one wrapping sum. A list key out of order
   or a damaged payload clears sorted_ok, which is never set again, and bench_check reports that
   flag alone. */
const char bench_name[] = "lists";

typedef struct ListNode {
  struct ListNode* next;
  u32 key;
  u32 payload[2];
} ListNode;

typedef struct TreeNode {
  struct TreeNode* left;
  struct TreeNode* right;
  u32 key;
  u32 count;
} TreeNode;

static ListNode* list_merge(ListNode* a, ListNode* b) {
  /* A dummy head on the stack spares a special case for the first node; if both lists are empty,
     its next becomes null and is returned. */
  ListNode head;
  ListNode* tail = &head;
  while (a && b) {
    /* On equal keys the node from a goes first, which keeps the sort stable. */
    if (a->key <= b->key) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return head.next;
}

static ListNode* list_sort(ListNode* list) {
  if (!list || !list->next) return list;
  ListNode* slow = list;
  /* Starting fast one node ahead makes two nodes split into one and one; otherwise the second half
     would be empty and the recursion would not end. Five nodes split into three and two. */
  ListNode* fast = list->next;
  while (fast && fast->next) {
    slow = slow->next;
    fast = fast->next->next;
  }
  ListNode* second = slow->next;
  slow->next = 0;
  return list_merge(list_sort(list), list_sort(second));
}

static TreeNode* tree_insert(TreeNode* root, u32 key) {
  /* at points to the link that leads to the current node, so an empty tree and a missing child are
     filled by the same store. The caller must keep the returned root, since the first insertion
     changes it. */
  TreeNode** at = &root;
  while (*at) {
    TreeNode* node = *at;
    if (key == node->key) {
      ++node->count;
      return root;
    }
    at = key < node->key ? &node->left : &node->right;
  }
  TreeNode* node = (TreeNode*)bench_malloc(sizeof *node);
  node->left = node->right = 0;
  node->key = key;
  node->count = 1;
  *at = node;
  return root;
}

static u32 tree_find(const TreeNode* node, u32 key) {
  while (node) {
    if (key == node->key) return node->count;
    node = key < node->key ? node->left : node->right;
  }
  return 0;
}

/* In-order sum weighted by position; answers the next position. */
static u32 tree_walk(const TreeNode* node, u32 position, u32* sum) {
  /* Only left subtrees recurse; the right spine is followed by the loop. The weight position | 1
     is odd: positions 0, 1, 2 weigh 1, 1, 3. */
  while (node) {
    position = tree_walk(node->left, position, sum);
    *sum += node->key * (position | 1u) + node->count;
    ++position;
    node = node->right;
  }
  return position;
}

static void tree_free(TreeNode* node) {
  while (node) {
    tree_free(node->left);
    /* The right link is read before the node is freed. */
    TreeNode* right = node->right;
    bench_free(node);
    node = right;
  }
}

static int sorted_ok = 1;

void bench_setup(void) {}

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 40; ++round) {
    ListNode* list = 0;
    for (int i = 0; i < 20000; ++i) {
      ListNode* node = (ListNode*)bench_malloc(sizeof *node);
      node->key = bench_rand() & 0xFFFFF;
      node->payload[0] = (u32)i;
      node->payload[1] = node->key ^ 0x5A5A5A5Au;
      node->next = list;
      list = node;
    }
    list = list_sort(list);
    u32 previous = 0;
    u32 position = 0;
    while (list) {
      ListNode* next = list->next;
      if (list->key < previous || (list->payload[1] ^ 0x5A5A5A5Au) != list->key) sorted_ok = 0;
      previous = list->key;
      sum += list->key * ++position;
      bench_free(list);
      list = next;
    }

    TreeNode* root = 0;
    /* 20000 keys drawn from 16384 possible values must repeat, so the duplicate branch of
       tree_insert is exercised. */
    for (int i = 0; i < 20000; ++i) root = tree_insert(root, bench_rand() & 0x3FFF);
    for (u32 key = 0; key < 0x4000; key += 3) sum += tree_find(root, key);
    tree_walk(root, 0, &sum);
    tree_free(root);
  }
  return sum;
}

int bench_check(u32 sum) {
  (void)sum;
  return sorted_ok ? 0 : 1;
}
