// flat_batch.cpp: a flat program over a batch of rows: each instruction runs
// as a loop over a selection vector of the rows that reach it, a conditional
// jump splits the selection, and a row the batch cannot run exactly leaves
// it (see flat_batch.h). Every jump of a flat program goes forward, so one
// pass over the code in order runs every row: the rows that jump to an
// instruction wait there until the pass reaches it.
#include "tav/flat_batch.h"

#include <algorithm>
#include <cstring>

#include "flat_code.h"
#include "operations.h"
#include "tav/interpreter.h"
#include "tav/stack_guard.h"

namespace tav {

using flat::Op;
using Kind = BatchCell::Kind;

BatchCell BatchCell::of(const tav::Value& value) noexcept {
  switch (value.kind()) {
    case ValueKind::Null: return null();
    case ValueKind::Boolean: return boolean(value.as_bool());
    case ValueKind::Number: {
      const Number n = value.as_number();
      return n.is_int() ? integer(n.i) : floating(n.f);
    }
    case ValueKind::String: {
      const std::string& text = value.as_string();
      if (text.size() <= UINT32_MAX) return string(text.data(), static_cast<std::uint32_t>(text.size()));
      break;
    }
    default: break;
  }
  BatchCell c = make(Kind::Value);
  c.v = &value;
  return c;
}

// An operand of an instruction in one run: the cells of a register, or one
// cell for every row (a constant's: `mask` 0), and for a name the cell read
// when the run bound none.
struct FlatBatch::Operand {
  const BatchCell* cells;
  std::size_t mask;
  const BatchCell* outer;

  const BatchCell& operator[](std::size_t row) const noexcept {
    const BatchCell& c = cells[row & mask];
    return c.kind == Kind::Outer ? *outer : c;
  }
};

namespace {

// The number of a cell as a double, for the Float rules; false unless a number.
[[gnu::always_inline]] inline bool as_double(const BatchCell& c, double& out) noexcept {
  if (c.kind == Kind::Float) {
    out = c.f;
    return true;
  }
  if (c.kind == Kind::Int) {
    out = static_cast<double>(c.i);
    return true;
  }
  return false;
}

// `l op r` as detail::arithmetic gives it, into `out`; false where that
// faults or the operands are not two numbers (a join of Strings makes a
// value: the row leaves the batch).
template <BinaryOperator kOp>
[[gnu::always_inline]] inline bool arithmetic(const BatchCell& l, const BatchCell& r,
                                              BatchCell& out) noexcept {
  if (l.kind == Kind::Int && r.kind == Kind::Int) {
    const std::int64_t x = l.i, y = r.i;
    if constexpr (kOp == BinaryOperator::Add) out = BatchCell::integer(detail::wrap_add(x, y));
    if constexpr (kOp == BinaryOperator::Sub) out = BatchCell::integer(detail::wrap_sub(x, y));
    if constexpr (kOp == BinaryOperator::Mul) out = BatchCell::integer(detail::wrap_mul(x, y));
    if constexpr (kOp == BinaryOperator::Div) {
      if (y == 0 || (x == INT64_MIN && y == -1)) return false;
      out = BatchCell::integer(x / y);
    }
    return true;
  }
  double a, b;
  if (!as_double(l, a) || !as_double(r, b)) return false;
  double v;
  if constexpr (kOp == BinaryOperator::Add) v = a + b;
  if constexpr (kOp == BinaryOperator::Sub) v = a - b;
  if constexpr (kOp == BinaryOperator::Mul) v = a * b;
  if constexpr (kOp == BinaryOperator::Div) v = a / b;
  out = BatchCell::floating(detail::float_result(v, a, b));
  return true;
}

// `l == r` as values_equal gives it; false where that faults (a kind the
// left one cannot be compared with) or a value is no cell's own.
[[gnu::always_inline]] inline bool equal(const BatchCell& l, const BatchCell& r, bool& out) noexcept {
  if (r.kind >= Kind::Value) return false;  // a Vector or Function: rare, run alone
  switch (l.kind) {
    case Kind::Null: out = r.kind == Kind::Null; return true;
    case Kind::Boolean:
      if (r.kind != Kind::Boolean) return false;
      out = l.b == r.b;
      return true;
    case Kind::String:
      if (r.kind != Kind::String) return false;
      out = l.n == r.n && (l.s == r.s || std::memcmp(l.s, r.s, l.n) == 0);
      return true;
    case Kind::Int:
      if (r.kind == Kind::Int) {
        out = l.i == r.i;
        return true;
      }
      out = false;  // an Int never equals a Float
      return r.kind == Kind::Float;
    case Kind::Float:
      if (r.kind == Kind::Float) {
        out = l.f == r.f;
        return true;
      }
      out = false;
      return r.kind == Kind::Int;
    default: return false;
  }
}

// The order of `l` and `r` as detail::order_values gives it; false unless
// both are numbers.
[[gnu::always_inline]] inline bool order(const BatchCell& l, const BatchCell& r, int& out) noexcept {
  if (l.kind == Kind::Int && r.kind == Kind::Int) {
    out = (l.i > r.i) - (l.i < r.i);
    return true;
  }
  double a, b;
  if (!as_double(l, a) || !as_double(r, b)) return false;
  const std::int64_t x = total_order_key(a), y = total_order_key(b);
  out = (x > y) - (x < y);
  return true;
}

}  // namespace

std::unique_ptr<FlatBatch> FlatBatch::make(const FlatProgram& program, const SharedValue* pinned,
                                           const std::vector<SharedValue>& outer_results,
                                           const std::vector<std::uint32_t>& given,
                                           const Limits& limits) {
  const auto& code = program.code_;
  if (limits.any() && code.size() > static_cast<std::size_t>(detail::kPollInterval)) return nullptr;
  if (limits.max_steps != 0 && limits.max_steps < code.size()) return nullptr;
  for (std::size_t at = 0; at < code.size(); ++at) {
    const FlatProgram::Instruction& i = code[at];
    const flat::OpInfo& o = flat::info(i.op);
    if (o.a == flat::Role::J && i.a <= at) return nullptr;
    if (o.dst == flat::Role::J && i.dst <= at) return nullptr;
  }
  std::unique_ptr<FlatBatch> b(new FlatBatch());
  b->program_ = &program;
  b->registers_ = program.bound_size_;
  b->given_ = given;
  b->result_slots_ = program.result_slots_;
  for (const SharedValue& c : program.constants_) b->constants_.push_back(BatchCell::of(*c));
  const std::size_t names = program.names_.size();
  BatchCell unbound = BatchCell::null();
  unbound.kind = Kind::Unbound;
  b->outer_.assign(names, unbound);
  for (std::size_t slot = 0; slot < names; ++slot) {
    const std::uint32_t kept = program.kept_[slot];
    if (kept != FlatProgram::kNoSlot && pinned[kept]) b->outer_[slot] = BatchCell::of(*pinned[kept]);
  }
  for (std::size_t i = 0; i < b->result_slots_.size() && i < outer_results.size(); ++i) {
    const std::uint32_t slot = b->result_slots_[i];
    if (program.kept_[slot] == FlatProgram::kNoSlot && outer_results[i]) {
      b->outer_[slot] = BatchCell::of(*outer_results[i]);
    }
  }
  return b;
}

FlatBatch::~FlatBatch() = default;

std::unique_ptr<FlatBatch::Work> FlatBatch::new_work() const {
  auto w = std::make_unique<Work>();
  w->registers_ = std::make_unique<BatchCell[]>(std::max<std::size_t>(registers_, 1) * kRows);
  w->results_ = std::make_unique<BatchCell[]>(std::max<std::size_t>(result_slots_.size(), 1) * kRows);
  w->done_ = std::make_unique<std::uint8_t[]>(kRows);
  w->selection_.reserve(kRows);
  w->waiting_.resize(program_->code_.size() + 1);
  return w;
}

void FlatBatch::Work::begin(std::size_t n) noexcept {
  rows_ = n;
  std::memset(done_.get(), 1, n);
  made_.clear();
}

// One pass over the code. The loops are written once, as templates over
// what each instruction does to one row; the dispatch is a switch over the
// op per instruction, not per row.
void FlatBatch::run(Work& w) const {
  const FlatProgram& p = *program_;
  const std::size_t n = w.rows_;
  BatchCell* const regs = w.registers_.get();
  // The names a run may read before binding them start unbound in the run.
  {
    BatchCell outer = BatchCell::null();
    outer.kind = Kind::Outer;
    for (std::uint32_t slot = 0; slot < p.reset_size_; ++slot) {
      if (std::find(given_.begin(), given_.end(), slot) != given_.end()) continue;
      std::fill_n(regs + slot * kRows, n, outer);
    }
  }
  std::vector<std::uint16_t>& sel = w.selection_;
  sel.clear();
  for (std::size_t r = 0; r < n; ++r) {
    if (w.done_[r]) sel.push_back(static_cast<std::uint16_t>(r));
  }
  std::uint8_t* const done = w.done_.get();
  auto operand = [&](std::uint32_t slot) -> Operand {
    if (slot < registers_) {
      return {regs + slot * kRows, ~std::size_t{0}, slot < outer_.size() ? &outer_[slot] : nullptr};
    }
    return {&constants_[slot - registers_], 0, nullptr};
  };
  // Keeps the rows for which `f(row)` is true; the others leave the batch.
  auto keep = [&](auto&& f) {
    std::size_t out = 0;
    for (const std::uint16_t r : sel) {
      const bool stays = f(r);
      sel[out] = r;
      out += stays;
      if (!stays) done[r] = 0;
    }
    sel.resize(out);
  };
  auto leave_all = [&] {
    for (const std::uint16_t r : sel) done[r] = 0;
    sel.clear();
  };
  // Sends the rows for which `f(row)` (a test that may fail: false, the
  // row leaves) says `go` to instruction `target`; the others go on.
  auto branch = [&](std::uint32_t target, auto&& f) {
    std::vector<std::uint16_t>& there = w.waiting_[target];
    std::size_t out = 0;
    for (const std::uint16_t r : sel) {
      bool go = false;
      if (!f(r, go)) {
        done[r] = 0;
        continue;
      }
      if (go) {
        there.push_back(r);
      } else {
        sel[out++] = r;
      }
    }
    sel.resize(out);
  };
  const auto& code = p.code_;
  for (std::size_t at = 0; at < code.size(); ++at) {
    if (std::vector<std::uint16_t>& arriving = w.waiting_[at]; !arriving.empty()) {
      sel.insert(sel.end(), arriving.begin(), arriving.end());
      arriving.clear();
    }
    if (sel.empty()) continue;
    const FlatProgram::Instruction& i = code[at];
    switch (i.op) {
      case Op::Move:
      case Op::MoveK: {
        const Operand a = operand(i.a);
        BatchCell* d = regs + i.dst * kRows;
        keep([&](std::size_t r) {
          const BatchCell& v = a[r];
          d[r] = v;
          return v.kind != Kind::Unbound;
        });
        break;
      }
#define TAV_BATCH_ARITHMETIC(name, op)                                                        \
  case Op::name:                                                                              \
  case Op::name##K: {                                                                         \
    const Operand a = operand(i.a), b = operand(i.b);                                         \
    BatchCell* d = regs + i.dst * kRows;                                                      \
    keep([&](std::size_t r) { return arithmetic<BinaryOperator::op>(a[r], b[r], d[r]); });  \
    break;                                                                                    \
  }
        TAV_BATCH_ARITHMETIC(Add, Add)
        TAV_BATCH_ARITHMETIC(Sub, Sub)
        TAV_BATCH_ARITHMETIC(Mul, Mul)
        TAV_BATCH_ARITHMETIC(Div, Div)
#undef TAV_BATCH_ARITHMETIC
      case Op::Equals: {
        const Operand a = operand(i.a), b = operand(i.b);
        BatchCell* d = regs + i.dst * kRows;
        keep([&](std::size_t r) {
          bool v;
          if (!equal(a[r], b[r], v)) return false;
          d[r] = BatchCell::boolean(v);
          return true;
        });
        break;
      }
      case Op::Not: {
        const Operand a = operand(i.a);
        BatchCell* d = regs + i.dst * kRows;
        keep([&](std::size_t r) {
          const BatchCell& v = a[r];
          if (v.kind != Kind::Boolean) return false;
          d[r] = BatchCell::boolean(!v.b);
          return true;
        });
        break;
      }
#define TAV_BATCH_ORDER(name, test)                            \
  case Op::name:                                               \
  case Op::name##K: {                                          \
    const Operand a = operand(i.a), b = operand(i.b);          \
    BatchCell* d = regs + i.dst * kRows;                       \
    keep([&](std::size_t r) {                                  \
      int c;                                                   \
      if (!order(a[r], b[r], c)) return false;                 \
      d[r] = BatchCell::boolean(c test 0);                     \
      return true;                                             \
    });                                                        \
    break;                                                     \
  }
        TAV_BATCH_ORDER(Greater, >)
        TAV_BATCH_ORDER(Less, <)
#undef TAV_BATCH_ORDER
      case Op::Jump:
        w.waiting_[i.a].insert(w.waiting_[i.a].end(), sel.begin(), sel.end());
        sel.clear();
        break;
      case Op::JumpUnless: {
        const Operand a = operand(i.a);
        branch(i.dst, [&](std::size_t r, bool& go) {
          const BatchCell& v = a[r];
          if (v.kind != Kind::Boolean) return false;
          go = !v.b;
          return true;
        });
        break;
      }
#define TAV_BATCH_BRANCH(name, test, taken)                         \
  case Op::name:                                                    \
  case Op::name##K: {                                               \
    const Operand a = operand(i.a), b = operand(i.b);               \
    branch(i.dst, [&](std::size_t r, bool& go) {                    \
      test;                                                         \
      go = (taken);                                                 \
      return true;                                                  \
    });                                                             \
    break;                                                          \
  }
#define TAV_EQUAL bool e; if (!equal(a[r], b[r], e)) return false
#define TAV_ORDER int c; if (!order(a[r], b[r], c)) return false
        TAV_BATCH_BRANCH(JumpUnlessEquals, TAV_EQUAL, !e)
        TAV_BATCH_BRANCH(JumpIfEquals, TAV_EQUAL, e)
        TAV_BATCH_BRANCH(JumpUnlessGreater, TAV_ORDER, !(c > 0))
        TAV_BATCH_BRANCH(JumpIfGreater, TAV_ORDER, c > 0)
        TAV_BATCH_BRANCH(JumpUnlessLess, TAV_ORDER, !(c < 0))
        TAV_BATCH_BRANCH(JumpIfLess, TAV_ORDER, c < 0)
#undef TAV_ORDER
#undef TAV_EQUAL
#undef TAV_BATCH_BRANCH
      case Op::End: {
        for (std::size_t k = 0; k < result_slots_.size(); ++k) {
          const Operand v = operand(result_slots_[k]);
          BatchCell* out = w.results_.get() + k * kRows;
          keep([&](std::size_t r) {
            const BatchCell& c = v[r];
            out[r] = c;
            return c.kind < Kind::Value;
          });
        }
        sel.clear();
        break;
      }
      // A call, a vector or a function makes a value: run alone.
      case Op::Call:
      case Op::Vector:
      case Op::Fn: leave_all(); break;
    }
  }
  for (std::vector<std::uint16_t>& waiting : w.waiting_) waiting.clear();
}

}  // namespace tav
