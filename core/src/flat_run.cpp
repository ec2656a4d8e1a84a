// flat_run.cpp: running a flat program: the frame and its inline cache of
// the outer machine's values, the loop of threaded code over the
// instructions, and the location of a fault in the tree it was compiled from.
#include <algorithm>
#include <cstdlib>
#include <cassert>
#include <iterator>
#include <vector>

#include "flat_code.h"
#include "operations.h"
#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/stack_guard.h"

namespace tav {

using flat::Op;

namespace {

// The operand whose read from the outer machine is under way on this thread
// (0: a, 1: b, 2 + k: item k of a vector; -1: none), for the path of its fault.
[[gnu::tls_model("initial-exec")]] thread_local int t_failed_read = -1;

}  // namespace

SharedValue FlatProgram::outer_value(std::uint32_t slot) const {
  std::atomic<std::uint32_t>& entry = outer_entries_[slot];
  if (const std::uint32_t i = entry.load(std::memory_order_relaxed); i != kNoSlot) {
    if (SharedValue v = outer_->value_at(i)) return v;
  }
  std::uint32_t found = 0;
  SharedValue v = outer_->lookup(names_[slot].view(), found);  // faults when unbound
  entry.store(found, std::memory_order_relaxed);
  return v;
}

std::unique_ptr<SharedValue[]> FlatProgram::new_frame() const {
  auto frame = std::make_unique<SharedValue[]>(bound_size_ + constants_.size() + kept_size_);
  std::copy(constants_.begin(), constants_.end(), frame.get() + bound_size_);
  return frame;
}

void FlatProgram::forget_outer(SharedValue* frame) const {
  SharedValue* const kept = frame + bound_size_ + constants_.size();
  for (std::size_t i = 0; i < kept_size_; i += 2) {
    kept[i].clear();
    kept[i + 1].clear();  // the version counter, or a pin's mark
  }
}

// A pinned pair holds the value (empty: the name was unbound) and a Boolean
// in place of the version counter, the mark read_outer looks for.
void FlatProgram::pin_outer(SharedValue* frame, const SharedValue* like,
                            const std::vector<std::uint32_t>& given) const {
  for (std::uint32_t slot = 0; slot < kept_.size(); ++slot) {
    if (kept_[slot] == kNoSlot) continue;
    if (std::find(given.begin(), given.end(), slot) != given.end()) continue;
    SharedValue* const kept = frame + kept_[slot];
    if (like != nullptr) {
      kept[0] = like[kept_[slot]];
    } else {
      std::uint32_t found = 0;
      try {
        kept[0] = outer_->lookup(names_[slot].view(), found);
      } catch (Fault&) {  // unbound: a run that reads it faults then
        kept[0].clear();
      }
    }
    kept[1].assign(Value::boolean(true));
  }
}

void FlatProgram::pinned_unbound(std::uint32_t slot, std::uint32_t spill) const {
  t_failed_read = static_cast<int>(spill);  // for the path of a fault
  const Machine none(Machine::Access::Serialised);
  static_cast<void>(none.lookup(names_[slot].view()));  // the machine's own fault
  std::abort();  // not reached: an empty machine binds nothing
}

// An operand's value: a frame slot's (a constant's among them), else, for a
// name's slot that holds nothing, the outer machine's (read_outer).
inline const SharedValue& FlatProgram::read(SharedValue* frame, std::uint32_t operand,
                                            std::uint32_t spill) const {
  assert(operand < frame_size());
  if (frame[operand]) [[likely]] return frame[operand];  // a constant's never empty
  return read_outer(frame, operand, spill);
}

// The value of name `slot` in the outer machine, through the frame's inline
// cache: read again only when the machine's version counter moved since it
// was kept. A value kept is replaced, not emptied first, so a handle an
// instruction read before it (the same name as its other operand) holds a
// value throughout.
const SharedValue& FlatProgram::read_outer(SharedValue* frame, std::uint32_t slot,
                                           std::uint32_t spill) const {
  assert(kept_[slot] != kNoSlot && kept_[slot] + 1 < frame_size());
  SharedValue* const kept = frame + kept_[slot];
  if (kept[1] && !kept[1]->is_int()) [[unlikely]] {  // pinned: the machine is not read
    if (kept[0]) return kept[0];
    pinned_unbound(slot, spill);
  }
  const auto now = static_cast<std::int64_t>(outer_->changes());
  if (kept[0] && kept[1]->as_int() == now) return kept[0];
  t_failed_read = static_cast<int>(spill);  // for the path of a fault
  kept[0] = outer_value(slot);
  t_failed_read = -1;
  kept[1].assign(Value::integer(now));
  return kept[0];
}

namespace {

// Equality and order with their common cases (Ints; Strings for equality)
// done here, the rest by the operations the walker uses.
[[gnu::always_inline]] inline bool equal(const Value& l, const Value& r) {
  if (l.is_int() && r.is_int()) return l.as_int() == r.as_int();
  if (l.kind() == ValueKind::String && r.kind() == ValueKind::String) {
    // Often one value: a record's text and the rule's literal made from one str.
    return &l.as_string() == &r.as_string() || l.as_string() == r.as_string();
  }
  return values_equal(l, r);
}
[[gnu::always_inline]] inline int order(const Value& l, const Value& r) {
  if (l.is_int() && r.is_int()) return (l.as_int() > r.as_int()) - (l.as_int() < r.as_int());
  return detail::order_values(l, r);
}

using detail::int_result;

// `l op r` into `dst`: two Ints here (a division only when it cannot fault),
// the rest by the operation the walker uses.
template <BinaryOperator kOp>
[[gnu::always_inline]] inline void arithmetic(SharedValue& dst, const Value& l, const Value& r) {
  if (l.is_int() && r.is_int()) {
    const std::int64_t x = l.as_int(), y = r.as_int();
    if (kOp != BinaryOperator::Div || (y != 0 && !(x == INT64_MIN && y == -1))) {
      dst.assign(Value::integer(int_result<kOp>(x, y)));
      return;
    }
  }
  dst = detail::binary_value(l, kOp, r);
}

// The same with `r` an Int constant (for a division, neither 0 nor -1).
template <BinaryOperator kOp>
[[gnu::always_inline]] inline void arithmetic_int(SharedValue& dst, const Value& l, const Value& r) {
  if (l.is_int()) {
    dst.assign(Value::integer(int_result<kOp>(l.as_int(), r.as_int())));
    return;
  }
  dst = detail::binary_value(l, kOp, r);
}

// The order of `l` and the Int constant `r`.
[[gnu::always_inline]] inline int order_int(const Value& l, const Value& r) {
  if (l.is_int()) return (l.as_int() > r.as_int()) - (l.as_int() < r.as_int());
  return detail::order_values(l, r);
}

}  // namespace

// Threaded code: each instruction's code ends by dispatching straight to the
// next one's through a table of the codes' addresses by op (a computed goto):
// one indirect jump an instruction, no loop test (the program ends with
// Op::End), and an indirect branch the processor's branch predictor learns
// for each place apart. Each code that declares a local opens a block, so no
// jump crosses an initialisation.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
void FlatProgram::run_from(SharedValue* f, std::uint32_t start) const {
  if (stack_exhausted()) StackGuard::fail();
  // The address of each op's code, in the order of the table: a label
  // TAV_FLAT_OPS names and this loop lacks does not compile.
  static constexpr const void* kCode[] = {
#define TAV_FLAT_LABEL(name, dst, a, b, kform, kind, meaning) &&op_##name,
      TAV_FLAT_OPS(TAV_FLAT_LABEL)
#undef TAV_FLAT_LABEL
  };
  static_assert(std::size(kCode) == flat::kOpCount, "a code for each op");
  const Instruction* const code = code_.data();
  assert(start < code_.size());
  const Instruction* i = code + start;
  t_failed_read = -1;
// A constant's register: never empty, read without a check (but in debug
// builds, against the frame's size).
#define TAV_CONSTANT(slot) (assert((slot) < frame_size() && f[slot]), *f[slot])
#define TAV_GO() goto* kCode[static_cast<int>(i->op)]
#define TAV_NEXT() \
  do {             \
    ++i;           \
    TAV_GO();      \
  } while (0)
#define TAV_JUMP(target)  \
  do {                    \
    i = code + (target);  \
    TAV_GO();             \
  } while (0)
  try {
    TAV_GO();
  op_Move:
    poll_step();
    f[i->dst] = read(f, i->a, 0);
    TAV_NEXT();
  op_MoveK:
    poll_step();
    assert(i->a < frame_size() && f[i->a]);
    f[i->dst] = f[i->a];
    TAV_NEXT();
  // The left operand is read first, as the walker reads it.
#define TAV_ARITHMETIC(label, op)                                        \
  label: {                                                               \
    poll_step();                                                         \
    const Value& l = *read(f, i->a, 0);                                  \
    arithmetic<BinaryOperator::op>(f[i->dst], l, *read(f, i->b, 1));     \
    TAV_NEXT();                                                          \
  }
#define TAV_ARITHMETIC_INT(label, op)                                              \
  label:                                                                           \
    poll_step();                                                                   \
    arithmetic_int<BinaryOperator::op>(f[i->dst], *read(f, i->a, 0), TAV_CONSTANT(i->b)); \
    TAV_NEXT();
    TAV_ARITHMETIC(op_Add, Add)
    TAV_ARITHMETIC(op_Sub, Sub)
    TAV_ARITHMETIC(op_Mul, Mul)
    TAV_ARITHMETIC(op_Div, Div)
    TAV_ARITHMETIC_INT(op_AddK, Add)
    TAV_ARITHMETIC_INT(op_SubK, Sub)
    TAV_ARITHMETIC_INT(op_MulK, Mul)
    TAV_ARITHMETIC_INT(op_DivK, Div)
#undef TAV_ARITHMETIC_INT
#undef TAV_ARITHMETIC
  op_Equals: {
    poll_step();
    const Value& l = *read(f, i->a, 0);
    const Value& r = *read(f, i->b, 1);
    f[i->dst].assign(Value::boolean(equal(l, r)));
    TAV_NEXT();
  }
  op_Not:
    poll_step();
    f[i->dst].assign(Value::boolean(detail::not_value(*read(f, i->a, 0))));
    TAV_NEXT();
  op_Greater: {
    poll_step();
    const Value& l = *read(f, i->a, 0);
    const Value& r = *read(f, i->b, 1);
    f[i->dst].assign(Value::boolean(order(l, r) > 0));
    TAV_NEXT();
  }
  op_Less: {
    poll_step();
    const Value& l = *read(f, i->a, 0);
    const Value& r = *read(f, i->b, 1);
    f[i->dst].assign(Value::boolean(order(l, r) < 0));
    TAV_NEXT();
  }
  op_GreaterK:
    poll_step();
    f[i->dst].assign(Value::boolean(order_int(*read(f, i->a, 0), TAV_CONSTANT(i->b)) > 0));
    TAV_NEXT();
  op_LessK:
    poll_step();
    f[i->dst].assign(Value::boolean(order_int(*read(f, i->a, 0), TAV_CONSTANT(i->b)) < 0));
    TAV_NEXT();
  op_Call:
    poll_step();
    {
      // The locals end before the dispatch: an indirect jump may not leave
      // the scope of an object with a destructor.
      SharedValue argument = read(f, i->a, 0);
      const SharedValue& callee = read(f, i->b, 1);
      f[i->dst] = detail::call_value(callee, std::move(argument));
    }
    TAV_NEXT();
  op_Vector:
    poll_step();
    {
      ValueList items;
      items.reserve(i->b);
      for (std::uint32_t k = 0; k < i->b; ++k) items.push_back(read(f, items_[i->a + k], 2 + k));
      f[i->dst].assign(Value::vector(std::move(items)));
    }
    TAV_NEXT();
  op_Fn:
    poll_step();
    f[i->dst].assign(Value::function(functions_[i->a]->duplicate()));
    TAV_NEXT();
  op_Jump:
    poll_step();
    TAV_JUMP(i->a);
  op_JumpUnless: {
    poll_step();
    const Value& condition = *read(f, i->a, 0);
    if (condition.kind() != ValueKind::Boolean) raise_fault(kConditionNotBool);
    if (!condition.as_bool()) TAV_JUMP(i->dst);
    TAV_NEXT();
  }
  // A comparison and its test: `l` and `r` are the operands, read in order;
  // the constant b of the second form needs no check.
#define TAV_BRANCH(label, taken)       \
  label: {                             \
    poll_step();                       \
    const Value& l = *read(f, i->a, 0); \
    const Value& r = *read(f, i->b, 1); \
    if (taken) TAV_JUMP(i->dst);       \
    TAV_NEXT();                        \
  }
#define TAV_BRANCH_CONST(label, taken) \
  label: {                             \
    poll_step();                       \
    const Value& l = *read(f, i->a, 0); \
    const Value& r = TAV_CONSTANT(i->b); \
    if (taken) TAV_JUMP(i->dst);       \
    TAV_NEXT();                        \
  }
    TAV_BRANCH(op_JumpUnlessEquals, !equal(l, r))
    TAV_BRANCH(op_JumpUnlessGreater, !(order(l, r) > 0))
    TAV_BRANCH(op_JumpUnlessLess, !(order(l, r) < 0))
    TAV_BRANCH(op_JumpIfEquals, equal(l, r))
    TAV_BRANCH(op_JumpIfGreater, order(l, r) > 0)
    TAV_BRANCH(op_JumpIfLess, order(l, r) < 0)
    TAV_BRANCH_CONST(op_JumpUnlessEqualsK, !equal(l, r))
    TAV_BRANCH_CONST(op_JumpUnlessGreaterK, !(order_int(l, r) > 0))
    TAV_BRANCH_CONST(op_JumpUnlessLessK, !(order_int(l, r) < 0))
    TAV_BRANCH_CONST(op_JumpIfEqualsK, equal(l, r))
    TAV_BRANCH_CONST(op_JumpIfGreaterK, order_int(l, r) > 0)
    TAV_BRANCH_CONST(op_JumpIfLessK, order_int(l, r) < 0)
#undef TAV_BRANCH_CONST
#undef TAV_BRANCH
  op_End:
    return;
  } catch (Fault&) {
    rethrow_located(f, i);
  }
#undef TAV_JUMP
#undef TAV_NEXT
#undef TAV_GO
#undef TAV_CONSTANT
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

void FlatProgram::rethrow_at(const SharedValue* frame, std::uint32_t at) const {
  t_failed_read = -1;
  rethrow_located(frame, code_.data() + at);
}

Path FlatProgram::path_of(std::uint32_t id) const {
  Path path;
  for (; id != kNoSlot; id = paths_[id].parent) path.push_back(paths_[id].step);
  std::reverse(path.begin(), path.end());
  return path;
}

void FlatProgram::rethrow_located(const SharedValue* frame, const Instruction* at) const {
  try {
    throw;
  } catch (Fault& fault) {
    const auto index = static_cast<std::size_t>(at - code_.data());
    const Where& w = where_[index];
    // An operand whose read failed, or the instruction's own node.
    const int failed = t_failed_read;
    t_failed_read = -1;
    std::uint32_t id = w.node;
    if (failed == 0 && w.a != kNoSlot) id = w.a;
    if (failed == 1 && w.b != kNoSlot) id = w.b;
    if (failed >= 2) id = item_paths_[at->a + static_cast<std::uint32_t>(failed - 2)];
    try {
      fault.locate(path_of(id));
    } catch (...) {  // no memory for the path: the fault goes on without one
    }
    if (failed == -1) {
      // The operation's own fault: the values it was given, as read. A name
      // read from the outer machine is in its inline cache entry.
      auto given = [&](std::uint32_t operand) -> SharedValue {
        if (frame[operand]) return frame[operand];
        return frame[kept_[operand]];
      };
      // What the operation was given: a Call, the value it called; a
      // Move or a Vector faults only in reading an operand, never here.
      const flat::OpInfo& o = flat::info(at->op);
      const bool a = flat::OpInfo::read(o.a), b = flat::OpInfo::read(o.b);
      if (at->op == Op::Call) {
        fault.set_operands({given(at->b)});
      } else if (a && b) {
        fault.set_operands({given(at->a), given(at->b)});
      } else if (a && at->op != Op::Move && at->op != Op::MoveK) {
        fault.set_operands({given(at->a)});
      }
    }
    throw;
  }
}

}  // namespace tav
