// Forward branches that rejoin inside the block, in x87 and integer code: the taken side
// of a short forward conditional branch is not an exit but a pending arm, a jump site and the
// translation state at the branch. Where the translation reaches the arm's target on its
// own path, the arm joins it there; where a direct forward JMP of the path would skip the
// target (an if/else), the JMP becomes a pending arm to its own target and the translation
// goes on at the first pending target, from that arm's state. A join brings every way in
// to one state: the lazy-flag record whole, the cache registers stored (those current on
// every way stay current), r15 settled where the ways' lags differ, and the x87 mirror at
// the depth of the way that falls through (the others written back and loaded again, or
// deepened). An arm the translation never joins leaves for its target after the block's
// end, from its state at the branch, as a side exit would.
#include <cstring>
#include <vector>

#include "cpu/decoder.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/jit/jit_x87.h"

namespace {

inline X86pEmitBuffer* E(X86pTranslateContext* c) { return &c->e; }

// A branch target at most this many bytes past the branch is worth keeping in the block.
constexpr uint32_t kJoinWindow = 160;
// Arms one translation may open, and those pending at once.
constexpr uint32_t kMaxArms = 12;
constexpr uint32_t kMaxPending = 4;

struct X87Point {
  X87Shape shape;
  X87Lag lag;
  uint32_t known_clear, known_set;
};

X87Point point_now() {
  const X87CacheState* s = x87_state();
  return X87Point{x87_shape(), s->lag, s->known_clear, s->known_set};
}

void point_set(X86pTranslateContext* c, const X87Point& p) {
  x87_set_shape(p.shape);
  X87CacheState* s = x87_state();
  s->lag = p.lag;
  s->known_clear = p.known_clear;
  s->known_set = p.known_set;
  c->x87_mirror_depth = p.shape.depth;
}

struct Arm {
  uint32_t target;
  X86pTranslateContext at;  // the translation state where the arm left the path
  X87Point x87;
  uint32_t epoch;  // the emit epoch there
  X86pJumpSite site;
  bool open;  // neither joined nor left yet
};

thread_local std::vector<Arm> t_arms;
thread_local uint32_t t_opened;
thread_local bool t_flow_dead;      // the path ended in a JMP made an arm: it goes on at an arm
// The index of the instruction about to be translated, for the flag look-aheads: they
// count on no instruction past the usual limit (a longer block may stop earlier, where its
// site tables run short).
thread_local uint32_t t_index;

uint32_t open_count() {
  uint32_t n = 0;
  for (const Arm& a : t_arms) n += a.open;
  return n;
}

// The arm's state in place of the translation's (the running totals stay), its jump bound
// here; what was current at the arm's branch still is (nothing ran in between).
void enter(X86pTranslateContext* c, const Arm& a) {
  X86pTranslateContext now = *c;
  *c = a.at;
  take_running_totals(c, &now);
  c->dirty_lost |= now.dirty_lost;  // a translator fault anywhere fails the translation
  // Registers given cache registers since the branch keep them: the code emitted after the
  // block's end (slow paths, fault tails) reads one map. Those cache registers held nothing
  // at the branch.
  uint32_t had = 0;
  for (int g = 0; g < 8; g++)
    if (c->gpr_slot[g]) had |= 1u << (c->gpr_slot[g] - 1);
  if (memcmp(c->gpr_slot, now.gpr_slot, sizeof c->gpr_slot)) {
    for (int g = 0; g < 8; g++)
      if (c->gpr_slot[g] && c->gpr_slot[g] != now.gpr_slot[g]) E(c)->overflowed = 1;  // maps only grow
    memcpy(c->gpr_slot, now.gpr_slot, sizeof c->gpr_slot);
    c->gpr_used = now.gpr_used;
    c->gpr_valid &= had;
  }
  point_set(c, a.x87);
  x86p_emit_bind(E(c), a.site);
  uint32_t epoch = x86p_emit_epoch(E(c));
  if (c->gpr_epoch == a.epoch) c->gpr_epoch = epoch;
  if (c->last_store_valid && c->last_store_epoch == a.epoch) c->last_store_epoch = epoch;
  c->fwd_guest = -1;
  c->host_flags_pos = ~0ull;
}

// The lazy-flag stores held back to the arm's branch: made, unless the code at `at`
// overwrites every flag before reading one.
void settle_flags(X86pTranslateContext* c, uint32_t at) {
  if (!c->flags_deferred) return;
  // Past the usual limit the look-ahead counts on what the block surely still translates
  // (the instruction at `at` is the next one, t_index): x87 blocks by their own site tables
  // and code room, integer blocks as integer_block_extra lets them run on.
  uint32_t limit;
  if (c->x87_used)
    limit = t_index < kBlockMaxInsns ? kBlockMaxInsns : t_index + 1 + x87_join_sure(c, t_index);
  else
    limit = !t_index ? kBlockMaxInsns : jit_flag_look_limit(c, t_index - 1, at);
  X86pFlagLookahead la = {c->mem, c->block_eip, c->boundary, c->boundary_user, t_index, limit,
                          c->e.length + c->tramp_estimate, c->e.capacity, &x86p_jit_can_translate, &c->md, nullptr};
  if (!x86p_jit_flag_write_is_dead(&la, at)) emit_deferred_flags(c);
  c->flags_deferred = false;
  c->defer_across_x87 = 0;
  c->def_across = false;
  c->def_to_jump = false;
}

uint32_t cache_valid(const X86pTranslateContext* c) {
  return c->gpr_epoch == x86p_emit_epoch(&c->e) ? c->gpr_valid : 0;
}

// The code a way in runs before the join: flags whole, registers stored (but those of
// `keep`, current on every way), r15 settled when `settle`, the mirror at `depth`. Returns
// the cache registers still current after it.
uint32_t normalize(X86pTranslateContext* c, uint32_t at, bool settle, uint32_t depth, uint32_t keep = 0) {
  settle_flags(c, at);
  esp_flush(c);
  gpr_flush_keeping(c, keep);
  // The x87 code below keeps the cache registers (its routines touch none of them).
  uint32_t valid = cache_valid(c);
  X87CacheState* s = x87_state();
  if (settle) x87_top_settle(c);
  if (s->depth > depth) {
    x87_write_back(c, x87_mask(s->depth, s->dirty));
    X87Shape sh = x87_shape();
    sh.depth = sh.dirty = 0;
    x87_set_shape(sh);
    c->x87_mirror_depth = 0;
  }
  if (s->depth < depth) x87_mirror(c, depth - 1);
  return valid;
}

bool same_lag(const X87Lag& a, const X87Lag& b) { return !memcmp(&a, &b, sizeof(X87Lag)); }

// Integer code joins its short forward branches too (an if without an else, a clamp),
// except in a block that keeps registers back round a loop: its loop head and exits count
// on the registers the body writes staying in their cache registers. In a block with an
// inner loop head it joins only a branch to a target past the loop's branch back (from
// before the head or from inside the loop), registers kept back or not: no way in skips
// the head into the body, the join merges ways out of the loop as it would any two and
// stores what some way keeps back and another does not have current, and the branches back
// find the registers their heads hold current (or load them) as after any other store.
bool integer_joins(const X86pTranslateContext* c, uint32_t target) {
  if (c->inner_head) return !c->x87_used && target > c->inner_back;
  return !c->self_written && !c->inner_written;
}

}  // namespace

bool x87_join_keeps_back(const X86pTranslateContext* c, const X86pInsn* in, uint32_t next, uint32_t target) {
  return !c->x87_used && integer_joins(c, target) && c->chain && target > next &&
         target - next <= kJoinWindow && t_opened < kMaxArms && open_count() < kMaxPending &&
         condition_is_fused(c, in->condition, c->producer_kind, c->producer_width);
}

void x87_joins_begin(X86pTranslateContext*) {
  t_arms.clear();
  t_opened = 0;
  t_flow_dead = false;
  t_index = 0;
}

uint32_t x87_join_extra(const X86pTranslateContext* c) {
  if (!t_opened) return 0;
  // The per-block site tables are sized for blocks of kBlockMaxInsns: past that the block
  // goes on only while each keeps room for any one more instruction.
  constexpr uint32_t kMargin = 12;
  bool room = c->fault_count + kMargin <= kMaxFaultSites && c->div_count + kMargin <= kMaxDivideSites;
  const X87CacheState* s = x87_state();
  for (int r = 0; r < kX87RoutineCount; r++) room &= s->site_count[r] + kMargin <= kX87RoutineSiteLimit[r];
  return room ? kJoinedBlockMaxInsns - kBlockMaxInsns : 0;
}

uint32_t x87_join_sure(const X86pTranslateContext* c, uint32_t i) {
  // Each further instruction may take up to kMargin entries of each site table (as
  // x87_join_extra counts; a spill at most one, from a slow path, and the block's fault
  // tail one; divide sites only a DIV or IDIV, three at most) and its worst case of code,
  // past the routines' room and a join's code before it.
  constexpr uint32_t kMargin = 12, kSpillsPerInsn = 2, kDividesPerInsn = 3, kLookahead = 8;
  if (!x87_join_extra(c) || i + 1 >= kJoinedBlockMaxInsns) return 0;
  uint32_t sure = kLookahead;
  auto room = [&](uint32_t used, uint32_t max, uint32_t per) {
    return used + kMargin <= max ? (max - kMargin - used) / per : 0;
  };
  auto keep = [&](uint32_t n) { sure = n < sure ? n : sure; };
  keep(room(c->fault_count, kMaxFaultSites, kMargin));
  keep(room(c->div_count, kMaxDivideSites, kDividesPerInsn));
  const X87CacheState* s = x87_state();
  for (int r = 0; r < kX87RoutineCount; r++)
    keep(room(s->site_count[r], kX87RoutineSiteLimit[r], r == kX87RoutineSpill ? kSpillsPerInsn : kMargin));
  keep(kJoinedBlockMaxInsns - 1 - i);
  constexpr uint64_t kJoinCode = 512;
  uint64_t used = c->e.length + c->tramp_estimate + kX87RoutineRoom + kInsnRoom;
  uint64_t per = kInsnWorstCase + kJoinCode;
  keep(used <= c->e.capacity ? uint32_t((c->e.capacity - used) / per) : 0);
  return sure;
}

// Opens an arm to `target` leaving the path at the jump `emit_jump` makes here, with the
// translation state as it is before that jump. Its exit's chain slot and room are kept
// until it joins.
template <typename EmitJump>
static void open_arm(X86pTranslateContext* c, uint32_t target, EmitJump emit_jump) {
  Arm a;
  a.target = target;
  a.at = *c;
  a.x87 = point_now();
  a.x87.shape.held = false;
  a.epoch = x86p_emit_epoch(E(c));
  a.site = emit_jump();
  a.open = true;
  t_arms.push_back(a);
  t_opened++;
  c->cold_exit_count++;
  // All of it at once, within the instruction that made the arm (see kJoinArmWorstCase):
  // the flag look-ahead past a branch and the room kept for the next instruction count it.
  c->tramp_estimate += kArmExitRoom;
}

uint32_t x87_join_arms_made(void) { return t_opened; }

bool x87_join_branch(X86pTranslateContext* c, const X86pInsn* in, uint32_t next, uint32_t target) {
  const X87CacheState* s = x87_state();
  if (!(c->x87_used ? s->loaded && s->held && !c->inner_head : integer_joins(c, target)) || !c->chain) return false;
  if (target <= next || target - next > kJoinWindow) return false;
  if (t_opened >= kMaxArms || open_count() >= kMaxPending) return false;
  c->conditions++;
  if (!c->x87_used && c->gpr_dirty &&
      !condition_is_fused(c, in->condition, c->producer_kind, c->producer_width)) {
    // Registers kept back are stored before a branch whose condition may call the flag
    // helper (flag-neutral stores); past any other they stay kept back on both ways.
    uint64_t here = x86p_emit_here(E(c));
    bool flags_here = c->host_flags_pos == here + 1;
    gpr_flush(c);
    if (flags_here) c->host_flags_pos = x86p_emit_here(E(c)) + 1;
  }
  emit_deferred_compare_again(c);
  if (c->flags_deferred && c->host_flags_pos != x86p_emit_here(E(c)) + 1) {
    emit_deferred_flags(c);  // something came between: the record must be whole first
    c->flags_deferred = false;
  }
  int cc = in->condition;
  if (!emit_condition_value(c, cc, c->producer_kind, c->producer_width, 1)) {
    x86p_emit_test_r32_r32(E(c), kRax, kRax);
    cc = kCcNE;
  }
  open_arm(c, target, [&] { return x86p_emit_jcc_rel32(E(c), cc); });
  return true;
}

bool x87_join_jump(X86pTranslateContext* c, uint32_t next, uint32_t target, uint32_t* w) {
  if (t_flow_dead || c->inner_head || target <= next || target - next > kJoinWindow || t_opened >= kMaxArms ||
      !c->chain || !side_exit_room(c))
    return false;
  const Arm* first = nullptr;
  for (const Arm& a : t_arms)
    if (a.open && a.target >= next && a.target < target && (!first || a.target < first->target)) first = &a;
  if (!first) return false;
  uint32_t resume = first->target;
  // The other arm: instructions the block translates, none of them a store, a jump or a
  // branch, ending exactly at `target`. The engine's stops after stores and the flag
  // look-aheads follow the path, which runs past this JMP.
  for (uint32_t at = resume; at != target;) {
    X86pInsn in;
    uint8_t bytes[kX86pMaxInsnBytes];
    uint32_t got = jit_fetch(c->mem, at, bytes);
    if (!got || !x86p_decode(bytes, got, &in) || !x86p_jit_can_translate(&in) || x86p_jit_insn_may_write(&in))
      return false;
    switch (in.kind) {
      case kX86pKindJmp: case kX86pKindJcc: case kX86pKindCall: case kX86pKindRet: case kX86pKindLoop:
      case kX86pKindLoope: case kX86pKindLoopne:
        return false;
      default: break;
    }
    if (c->boundary && c->boundary(at, c->boundary_user)) return false;
    at += in.length;
    if (at > target) return false;
  }
  open_arm(c, target, [&] { return x86p_emit_jmp_rel32(E(c)); });
  t_flow_dead = true;
  *w = resume;
  return true;
}

void x87_join_resume(X86pTranslateContext* c, uint32_t w, uint32_t index) {
  t_index = index;
  if (!t_flow_dead) return;
  for (Arm& a : t_arms) {
    if (!a.open || a.target != w) continue;
    a.open = false;
    enter(c, a);
    c->cold_exit_count--;
    c->tramp_estimate -= kArmExitRoom;
    settle_flags(c, w);
    t_flow_dead = false;
    return;
  }
  c->e.overflowed = 1;  // a JMP made an arm only where an arm waits in the bytes it skips
}

bool x87_join_waits_at(uint32_t w) {
  for (const Arm& a : t_arms)
    if (a.open && a.target == w) return true;
  return false;
}

void x87_join_merge(X86pTranslateContext* c, uint32_t w, uint32_t index) {
  t_index = index;
  std::vector<Arm*> ways;
  for (Arm& a : t_arms)
    if (a.open && a.target == w) ways.push_back(&a);
  if (ways.empty()) return;
  const X87CacheState* s = x87_state();
  // Ways whose x87 state cannot take this one's shape stay arms (and leave after the
  // block's end); so do all of them where the code would not fit.
  std::vector<Arm*> join;
  for (Arm* a : ways)
    if (a->x87.shape.loaded == s->loaded && a->x87.shape.live_unknown == s->live_unknown && join.size() < 2)
      join.push_back(a);
  if (join.empty() || c->e.length + c->tramp_estimate + kInsnRoom + kJoinMergeRoom > c->e.capacity) return;
  // A way whose depth changes settles r15 on its way (the slot addresses read TOP): all
  // of them do then.
  bool settle = false;
  for (Arm* a : join) settle |= !same_lag(a->x87.lag, s->lag) || a->x87.shape.depth != s->depth;
  const uint32_t depth = s->depth;
  // Registers kept back on some way in and current on every way stay kept back past the
  // join (integer code): only the others are stored on the ways that have them.
  uint32_t kept = 0;
  if (!c->x87_used) {
    // (Lazy-flag stores that take an earlier producer's carry may call out: none then.)
    uint32_t ahead = c->gpr_dirty, current = c->flags_deferred && c->def_carry_later ? 0 : cache_valid(c);
    for (Arm* a : join) {
      if (a->at.flags_deferred && a->at.def_carry_later) current = 0;
      ahead |= a->at.gpr_dirty;
      current &= a->at.gpr_epoch == a->epoch ? a->at.gpr_valid : 0;
      if (memcmp(a->at.gpr_slot, c->gpr_slot, sizeof c->gpr_slot) || a->at.gpr_used != c->gpr_used) current = 0;
    }
    kept = ahead & current;
  }
  // The way that falls through.
  uint32_t valid = normalize(c, w, settle, depth, kept);
  X87Point fall = point_now();
  uint32_t dirty = fall.shape.dirty, known_clear = fall.known_clear, known_set = fall.known_set;
  uint32_t phys_clear = fall.lag.phys_clear, phys_set = fall.lag.phys_set;
  bool stale = fall.shape.stale;
  int32_t kind = c->producer_kind, width = c->producer_width;
  X86pJumpSite to_join[2];
  uint32_t jumps = 0;
  to_join[jumps++] = x86p_emit_jmp_rel32(E(c));
  for (uint32_t k = 0; k < join.size(); k++) {
    Arm* a = join[k];
    a->open = false;
    X86pTranslateContext now = *c;
    X87Point keep = point_now();
    enter(c, *a);
    valid &= normalize(c, w, settle, depth, kept);
    X87Point p = point_now();
    dirty |= p.shape.dirty;
    known_clear &= p.known_clear;
    known_set &= p.known_set;
    phys_clear &= p.lag.phys_clear;
    phys_set &= p.lag.phys_set;
    stale |= p.shape.stale;
    if (c->producer_kind != kind || c->producer_width != width) kind = width = -1;
    // A register given a cache register on one way only: what the cache registers hold
    // differs, and none of them counts as current.
    if (memcmp(c->gpr_slot, now.gpr_slot, sizeof c->gpr_slot) || c->gpr_used != now.gpr_used) valid = 0;
    now.dirty_lost |= c->dirty_lost;
    if (k + 1 < join.size()) to_join[jumps++] = x86p_emit_jmp_rel32(E(c));  // the last falls through
    take_running_totals(&now, c);
    *c = now;
    point_set(c, keep);
    c->cold_exit_count--;
    c->tramp_estimate -= kArmExitRoom;
  }
  for (uint32_t k = 0; k < jumps; k++) {
    x86p_emit_bind(E(c), to_join[k]);
    // A way whose jump lands right after it (the ways after it emitted nothing) runs on
    // through a 5-byte NOP in its place.
    X86pEmitBuffer* e = E(c);
    if (!e->overflowed && to_join[k].end_pos == e->length && to_join[k].disp_pos >= 1 &&
        to_join[k].end_pos == to_join[k].disp_pos + 4 && e->buffer[to_join[k].disp_pos - 1] == 0xE9) {
      static const uint8_t kNop5[5] = {0x0F, 0x1F, 0x44, 0x00, 0x00};
      memcpy(e->buffer + to_join[k].disp_pos - 1, kNop5, sizeof kNop5);
    }
  }
  x86p_emit_join(E(c));
  X87Point n = point_now();
  n.shape.dirty = dirty;
  n.shape.stale = stale;
  n.shape.held = false;
  n.known_clear = known_clear;
  n.known_set = known_set;
  n.lag.phys_clear = phys_clear;
  n.lag.phys_set = phys_set;
  point_set(c, n);
  c->gpr_valid = valid;
  c->gpr_epoch = x86p_emit_epoch(E(c));
  if (kept & ~valid) {
    // Kept back on a way where the cache register did not stay current: a translator
    // fault, and the translation fails (it is made again writing every register through).
    E(c)->overflowed = 1;
    c->dirty_lost = true;
  }
  c->gpr_dirty = kept & valid;
  c->producer_kind = kind;
  c->producer_width = width;
  c->last_store_valid = false;
  c->host_flags_pos = ~0ull;
  c->fwd_guest = -1;
}

void x87_join_exits(X86pTranslateContext* c) {
  for (Arm& a : t_arms) {
    if (!a.open) continue;
    a.open = false;
    X86pTranslateContext now = *c;
    X87Point keep = point_now();
    enter(c, a);
    uint64_t start = x86p_emit_here(E(c));
    // The mirror is written back on this way only, as at a side exit of a branch that
    // keeps it.
    X87CacheState* s = x87_state();
    s->held = true;
    s->held_written_at = ~0ull;
    gpr_flush(c);  // registers kept back at the branch reach the record on this way out
    int8_t first = c->def_first, second = c->def_second, result = c->def_result;
    c->exit_flags_free = c->flags_deferred && jit_target_flags_dead(c, a.target);
    emit_exit(c, a.target);
    c->exit_flags_free = false;
    c->def_first = first;
    c->def_second = second;
    c->def_result = result;
    s->held = false;
    if (x86p_emit_here(E(c)) - start > kArmExitRoom) E(c)->overflowed = 1;  // more than was kept for it
    now.dirty_lost |= c->dirty_lost;
    take_running_totals(&now, c);
    *c = now;
    point_set(c, keep);
    c->cold_exit_count--;
  }
  t_arms.clear();
}
