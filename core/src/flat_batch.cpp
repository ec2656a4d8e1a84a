// flat_batch.cpp: a flat program over a batch of rows: each instruction runs
// as a loop over a selection vector of the rows that reach it, a conditional
// jump splits the selection, and a row the batch cannot run exactly leaves
// it (see flat_batch.h). Every jump of a flat program goes forward, so one
// pass over the code in order runs every row: the rows that jump to an
// instruction wait there until the pass reaches it.
//
// Each instruction has two loops: a typed one, taken when the kinds its
// registers hold (BatchColumn::seen) are one kind each and the instruction
// cannot fault on them, which neither tests kinds nor lets rows leave; and a
// general one, which reads each row's cell, does what the shared operations
// (operations.h) do, and lets a row leave wherever they would fault.
#include "tav/flat_batch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "flat_code.h"
#include "operations.h"
#include "tav/interpreter.h"
#include "tav/stack_guard.h"

namespace tav {

using flat::Op;
using K = BatchKind;

void BatchColumn::set_float(std::size_t r, double v) noexcept {
  kind[r] = K::Float;
  std::memcpy(&word[r], &v, 8);
}

double BatchColumn::float_at(std::size_t r) const noexcept {
  double v;
  std::memcpy(&v, &word[r], 8);
  return v;
}

void BatchColumn::set_value(std::size_t r, const SharedValue& handle) noexcept {
  const tav::Value& v = *handle;
  switch (v.kind()) {
    case ValueKind::Null: set_null(r); return;
    case ValueKind::Boolean: set_bool(r, v.as_bool()); return;
    case ValueKind::Number: {
      const Number n = v.as_number();
      if (n.is_int()) {
        set_int(r, n.i);
      } else {
        set_float(r, n.f);
      }
      return;
    }
    case ValueKind::String: {
      const std::string& text = v.as_string();
      if (text.size() <= UINT32_MAX) {
        set_string(r, text.data(), static_cast<std::uint32_t>(text.size()));
        return;
      }
      break;
    }
    default: break;
  }
  kind[r] = K::Value;
  word[r] = reinterpret_cast<std::uintptr_t>(&handle);
}

namespace {

// One row's value, as the general loops read it.
struct Cell {
  K kind;
  std::uint64_t word;
  std::uint32_t size;

  std::int64_t i() const noexcept { return static_cast<std::int64_t>(word); }
  double f() const noexcept {
    double v;
    std::memcpy(&v, &word, 8);
    return v;
  }
  // The number as a double, for the Float rules; false unless a number.
  bool number(double& out) const noexcept {
    if (kind == K::Float) {
      out = f();
      return true;
    }
    if (kind == K::Int) {
      out = static_cast<double>(i());
      return true;
    }
    return false;
  }
  static Cell of_int(std::int64_t v) noexcept { return {K::Int, static_cast<std::uint64_t>(v), 0}; }
  static Cell of_float(double v) noexcept {
    Cell c{K::Float, 0, 0};
    std::memcpy(&c.word, &v, 8);
    return c;
  }
};

// An operand of an instruction in one run: a register's rows, or one row
// read for every row (a constant's, `mask` 0); `outer` is where a name's
// value before the run binds it is kept (in the fixed rows).
struct Operand {
  const K* kind;
  const std::uint64_t* word;
  const std::uint32_t* size;
  std::size_t mask;
  std::uint32_t seen;
  std::size_t outer;

  // The one kind of every row, or Outer (which no typed loop takes) when
  // the rows may differ or must be looked up.
  K only() const noexcept {
    for (unsigned k = 0; k <= static_cast<unsigned>(K::String); ++k) {
      if (seen == (1u << k)) return static_cast<K>(k);
    }
    return K::Outer;
  }
};

constexpr bool is_number(K k) noexcept { return k == K::Int || k == K::Float; }

// `l op r` as detail::arithmetic gives it; false where that faults or the
// operands are not two numbers (a join of Strings makes a value: the row
// leaves the batch).
template <BinaryOperator kOp>
inline bool arithmetic(const Cell& l, const Cell& r, Cell& out) noexcept {
  if (l.kind == K::Int && r.kind == K::Int) {
    const std::int64_t x = l.i(), y = r.i();
    if (kOp == BinaryOperator::Div && (y == 0 || (x == INT64_MIN && y == -1))) return false;
    out = Cell::of_int(detail::int_result<kOp>(x, y));
    return true;
  }
  double a, b;
  if (!l.number(a) || !r.number(b)) return false;
  out = Cell::of_float(detail::float_op<kOp>(a, b));
  return true;
}

bool same_text(const char* a, std::uint32_t an, const char* b, std::uint32_t bn) noexcept {
  return an == bn && (a == b || std::memcmp(a, b, an) == 0);
}

// `l == r` as values_equal gives it; false where that faults (a kind the
// left one cannot be compared with) or a value is no cell's own.
inline bool equal(const Cell& l, const Cell& r, bool& out) noexcept {
  if (r.kind >= K::Value) return false;  // a Vector or Function: rare, run alone
  switch (l.kind) {
    case K::Null: out = r.kind == K::Null; return true;
    case K::Boolean:
      if (r.kind != K::Boolean) return false;
      out = l.word == r.word;
      return true;
    case K::String:
      if (r.kind != K::String) return false;
      out = same_text(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(l.word)), l.size,
                      reinterpret_cast<const char*>(static_cast<std::uintptr_t>(r.word)), r.size);
      return true;
    case K::Int:
      out = r.kind == K::Int && l.word == r.word;  // an Int never equals a Float
      return is_number(r.kind);
    case K::Float:
      out = r.kind == K::Float && l.f() == r.f();
      return is_number(r.kind);
    default: return false;
  }
}

// The order of two Ints, or of two numbers' total order keys.
inline int compare(std::int64_t x, std::int64_t y) noexcept { return (x > y) - (x < y); }

// The order of `l` and `r` as detail::order_values gives it; false unless
// both are numbers.
inline bool order(const Cell& l, const Cell& r, int& out) noexcept {
  if (l.kind == K::Int && r.kind == K::Int) {
    out = compare(l.i(), r.i());
    return true;
  }
  double a, b;
  if (!l.number(a) || !r.number(b)) return false;
  out = compare(total_order_key(a), total_order_key(b));
  return true;
}

// The value of a cell as a handle of its own (a String's text copied);
// empty for a name without one.
SharedValue share(const Cell& c) {
  switch (c.kind) {
    case K::Null: return SharedValue(Value::null());
    case K::Boolean: return SharedValue(Value::boolean(c.word != 0));
    case K::Int: return SharedValue(Value::integer(c.i()));
    case K::Float: return SharedValue(Value::floating(c.f()));
    case K::String:
      return SharedValue(
          Value::string(std::string(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(c.word)), c.size)));
    case K::Value: return *reinterpret_cast<const SharedValue*>(static_cast<std::uintptr_t>(c.word));
    default: return {};
  }
}

}  // namespace

std::unique_ptr<FlatBatch> FlatBatch::make(const FlatProgram& program, const SharedValue* pinned,
                                           const std::vector<SharedValue>& outer_results,
                                           const std::vector<std::uint32_t>& given,
                                           const Limits& limits, bool host_calls) {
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
  b->pinned_ = pinned;
  b->host_calls_ = host_calls && !limits.any();
  b->budgeted_ = limits.any();
  b->left_ = limits;
  if (limits.max_steps != 0) b->left_.max_steps = limits.max_steps - code.size() + 1;
  b->registers_ = program.bound_size_;
  b->given_ = given;
  b->result_slots_ = program.result_slots_;
  const std::size_t names = program.names_.size();
  const std::size_t fixed = program.constants_.size() + names;
  b->fixed_kind_.assign(fixed, K::Unbound);
  b->fixed_word_.assign(fixed, 0);
  b->fixed_size_.assign(fixed, 0);
  BatchColumn rows{b->fixed_kind_.data(), b->fixed_word_.data(), b->fixed_size_.data(), 0};
  for (std::size_t c = 0; c < program.constants_.size(); ++c) rows.set_value(c, program.constants_[c]);
  const std::size_t base = program.constants_.size();
  for (std::size_t slot = 0; slot < names; ++slot) {
    const std::uint32_t kept = program.kept_[slot];
    if (kept != FlatProgram::kNoSlot && pinned[kept]) rows.set_value(base + slot, pinned[kept]);
  }
  for (std::size_t i = 0; i < b->result_slots_.size() && i < outer_results.size(); ++i) {
    const std::uint32_t slot = b->result_slots_[i];
    if (program.kept_[slot] == FlatProgram::kNoSlot && outer_results[i]) {
      rows.set_value(base + slot, outer_results[i]);
    }
  }
  return b;
}

FlatBatch::~FlatBatch() = default;

std::unique_ptr<FlatBatch::Work> FlatBatch::new_work() const {
  auto w = std::make_unique<Work>();
  const std::size_t columns = registers_ + result_slots_.size();
  constexpr std::size_t kBytes = kRows * (sizeof(std::uint64_t) + sizeof(std::uint32_t) + 1);
  w->memory_ = std::make_unique<std::uint8_t[]>(columns * kBytes);  // zeroed
  std::uint8_t* at = w->memory_.get();
  auto column = [&] {
    BatchColumn c;
    c.word = reinterpret_cast<std::uint64_t*>(at);
    c.size = reinterpret_cast<std::uint32_t*>(at + kRows * 8);
    c.kind = reinterpret_cast<K*>(at + kRows * 12);
    at += kBytes;
    return c;
  };
  for (std::size_t k = 0; k < registers_; ++k) w->registers_.push_back(column());
  for (std::size_t k = 0; k < result_slots_.size(); ++k) w->results_.push_back(column());
  for (BatchColumn& c : w->results_) w->result_of_.push_back(&c);
  w->done_ = std::make_unique<std::uint8_t[]>(kRows);
  w->faults_.resize(kRows);
  w->resume_.resize(kRows);
  w->called_.resize(kRows);
  w->scratch_ = program_->new_frame();
  program_->pin_outer(w->scratch_.get(), pinned_, given_);
  w->selection_.reserve(kRows);
  w->waiting_.resize(program_->code_.size() + 1);
  return w;
}

void FlatBatch::Work::begin(std::size_t n) noexcept {
  rows_ = n;
  std::memset(done_.get(), static_cast<int>(Row::Done), n);
  std::fill_n(called_.begin(), n, 0);
  if (faulted_) {
    for (std::exception_ptr& f : faults_) f = nullptr;
    faulted_ = false;
  }
  failed_ = SIZE_MAX;
  made_.clear();
}

void FlatBatch::hand_over(const Work& w, std::size_t row, SharedValue* frame) const {
  for (std::size_t slot = 0; slot < registers_; ++slot) {
    const BatchColumn& c = w.registers_[slot];
    const Cell cell{c.kind[row], c.word[row], c.size[row]};
    frame[slot] = share(cell);  // empty for a name the run has not bound
  }
}

// One pass over the code; the dispatch is a switch over the op once per
// instruction, not per row.
void FlatBatch::run(Work& w) const {
  const FlatProgram& p = *program_;
  const std::size_t n = w.rows_;
  const std::size_t constants = p.constants_.size();
  // The kinds seen are those of this run: the given columns', the names a
  // run may read before binding them (unbound in the run), and what the
  // instructions write.
  for (std::uint32_t slot = 0; slot < registers_; ++slot) {
    BatchColumn& c = w.registers_[slot];
    if (std::find(given_.begin(), given_.end(), slot) != given_.end()) continue;
    if (slot < p.reset_size_) {
      std::fill_n(c.kind, n, K::Outer);
      c.seen = kind_bit(K::Outer);
    } else {
      // Written before read on every path; Nulls until then, so that a row
      // handed over holds nothing of an earlier run.
      std::fill_n(c.kind, n, K::Null);
      std::fill_n(c.word, n, 0);
      c.seen = 0;
    }
  }
  std::vector<std::uint16_t>& sel = w.selection_;
  // Written in place, not pushed: a push_back's store of the vector's end
  // would stand between one row's test and the next.
  sel.resize(n);
  std::size_t count = 0;
  for (std::size_t r = 0; r < n; ++r) {
    sel[count] = static_cast<std::uint16_t>(r);
    count += w.done_[r] == static_cast<std::uint8_t>(Row::Done);
  }
  sel.resize(count);
  std::uint8_t* const done = w.done_.get();
  std::uint8_t* const called = w.called_.data();
  std::size_t at = 0;  // the instruction running
  // A row leaving the batch: run alone from its start, or, when it called
  // a host function, handed over here.
  auto leave = [&](std::size_t r) {
    if (called[r] != 0) {
      done[r] = static_cast<std::uint8_t>(Row::Resume);
      w.resume_[r] = static_cast<std::uint32_t>(at);
    } else {
      done[r] = static_cast<std::uint8_t>(Row::Alone);
    }
  };
  auto operand = [&](std::uint32_t slot) -> Operand {
    if (slot < registers_) {
      const BatchColumn& c = w.registers_[slot];
      return {c.kind, c.word, c.size, ~std::size_t{0}, c.seen, constants + slot};
    }
    const std::size_t k = slot - registers_;
    return {&fixed_kind_[k], &fixed_word_[k], &fixed_size_[k], 0, kind_bit(fixed_kind_[k]), k};
  };
  auto get = [&](const Operand& o, std::size_t r) __attribute__((always_inline)) -> Cell {
    const std::size_t x = r & o.mask;
    const K k = o.kind[x];
    if (k == K::Outer) return {fixed_kind_[o.outer], fixed_word_[o.outer], fixed_size_[o.outer]};
    return {k, o.word[x], o.size[x]};
  };
  auto put = [](BatchColumn& d, std::size_t r, const Cell& c) __attribute__((always_inline)) {
    d.kind[r] = c.kind;
    d.word[r] = c.word;
    d.size[r] = c.size;
  };
  // The general loop: keeps the rows for which `f(row)` is true (writing
  // `d` as it goes); the others leave the batch. `written` gathers the
  // kinds written, for d.seen.
  auto keep = [&](auto&& f) {
    std::size_t out = 0;
    for (const std::uint16_t r : sel) {
      const bool stays = f(r);
      sel[out] = r;
      out += stays;
      if (!stays) leave(r);
    }
    sel.resize(out);
  };
  auto leave_all = [&] {
    for (const std::uint16_t r : sel) leave(r);
    sel.clear();
  };
  // Sends the rows for which `f(row, go)` sets `go` to instruction
  // `target`; the others go on; a row for which `f` is false leaves.
  auto branch = [&](std::uint32_t target, auto&& f) {
    std::vector<std::uint16_t>& there = w.waiting_[target];
    const std::size_t before = there.size();
    there.resize(before + sel.size());
    std::uint16_t* gone = there.data() + before;
    std::size_t out = 0;
    for (const std::uint16_t r : sel) {
      bool go = false;
      if (!f(r, go)) {
        leave(r);
        continue;
      }
      *gone = r;
      gone += go;
      sel[out] = r;
      out += !go;
    }
    there.resize(static_cast<std::size_t>(gone - there.data()));
    sel.resize(out);
  };
  // The typed loops. Each takes the rows when its operands' kinds allow,
  // and says whether it did. They run through rows2: body(x, y, r) for each
  // row r, x and y the rows of `a` and `b` to read (0 for a constant, known
  // at compile time); over 0..n-1 when every row of the run is selected
  // (the order of the selection does not matter, each row being apart), a
  // loop the compiler may vectorise, else over the selection.
  auto rows2 = [&](const Operand& a, const Operand& b, auto&& body) {
    auto loop = [&](auto a_fixed, auto b_fixed) {
      auto row_of = [](auto fixed, std::size_t r) -> std::size_t {
        if constexpr (decltype(fixed)::value) {
          return 0;
        } else {
          return r;
        }
      };
      if (sel.size() == n) {
        for (std::size_t r = 0; r < n; ++r) body(row_of(a_fixed, r), row_of(b_fixed, r), r);
      } else {
        for (const std::uint16_t r : sel) body(row_of(a_fixed, r), row_of(b_fixed, r), r);
      }
    };
    using T = std::true_type;
    using F = std::false_type;
    if (a.mask == 0) {
      if (b.mask == 0) {
        loop(T{}, T{});
      } else {
        loop(T{}, F{});
      }
    } else if (b.mask == 0) {
      loop(F{}, T{});
    } else {
      loop(F{}, F{});
    }
  };
  // body(x, y, r) with x and y the numbers of a and b as doubles, for
  // operands each all Ints or all Floats, not both Ints.
  auto doubles2 = [&](const Operand& a, const Operand& b, auto&& body) {
    const bool af = a.only() == K::Float, bf = b.only() == K::Float;
    auto as = [](auto is_float, std::uint64_t word) -> double {
      if constexpr (decltype(is_float)::value) {
        return std::bit_cast<double>(word);
      } else {
        return static_cast<double>(static_cast<std::int64_t>(word));
      }
    };
    auto go = [&](auto a_float, auto b_float) {
      rows2(a, b, [&](std::size_t x, std::size_t y, std::size_t r) __attribute__((always_inline)) {
        body(as(a_float, a.word[x]), as(b_float, b.word[y]), r);
      });
    };
    using T = std::true_type;
    using F = std::false_type;
    if (af && bf) go(T{}, T{});
    if (af && !bf) go(T{}, F{});
    if (!af && bf) go(F{}, T{});
  };
  // `a op b` into `d`; a division of Ints only by a constant neither 0 nor
  // -1 (DivK), where it cannot fault.
  auto arithmetic_rows = [&](auto op, const Operand& a, const Operand& b, BatchColumn& d,
                             bool safe_division) {
    constexpr BinaryOperator kOp = decltype(op)::value;
    const K ka = a.only(), kb = b.only();
    if (is_number(ka) && is_number(kb)) {
      if (ka == K::Int && kb == K::Int) {
        if (kOp != BinaryOperator::Div || safe_division) {
          rows2(a, b, [&](std::size_t xr, std::size_t yr, std::size_t r) __attribute__((always_inline)) {
            d.set_int(r, detail::int_result<kOp>(static_cast<std::int64_t>(a.word[xr]),
                                                 static_cast<std::int64_t>(b.word[yr])));
          });
          d.seen |= kind_bit(K::Int);
          return;
        }
      } else {
        doubles2(a, b, [&](double x, double y, std::size_t r) __attribute__((always_inline)) {
          d.set_float(r, detail::float_op<kOp>(x, y));
        });
        d.seen |= kind_bit(K::Float);
        return;
      }
    }
    std::uint32_t written = 0;
    keep([&](std::size_t r) {
      Cell c;
      if (!arithmetic<kOp>(get(a, r), get(b, r), c)) return false;
      put(d, r, c);
      written |= kind_bit(c.kind);
      return true;
    });
    d.seen |= written;
  };
  // f(row, a == b) for every row.
  auto equal_rows = [&](const Operand& a, const Operand& b, auto&& f) {
    const K ka = a.only(), kb = b.only();
    if (ka == K::Outer || kb == K::Outer) return false;
    if (ka == K::Null) {
      rows2(a, b, [&](std::size_t, std::size_t, std::size_t r) { f(r, kb == K::Null); });
    } else if (is_number(ka) && is_number(kb) && ka != kb) {
      // An Int never equals a Float.
      rows2(a, b, [&](std::size_t, std::size_t, std::size_t r) { f(r, false); });
    } else if (ka != kb) {
      return false;  // a fault
    } else if (ka == K::String) {
      rows2(a, b, [&](std::size_t x, std::size_t y, std::size_t r) __attribute__((always_inline)) {
        f(r, same_text(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(a.word[x])),
                       a.size[x],
                       reinterpret_cast<const char*>(static_cast<std::uintptr_t>(b.word[y])),
                       b.size[y]));
      });
    } else if (ka == K::Float) {
      doubles2(a, b, [&](double x, double y, std::size_t r) __attribute__((always_inline)) {
        f(r, x == y);
      });
    } else {  // two Ints, or two Booleans
      rows2(a, b, [&](std::size_t x, std::size_t y, std::size_t r) __attribute__((always_inline)) {
        f(r, a.word[x] == b.word[y]);
      });
    }
    return true;
  };
  // f(row, order of a and b) for every row.
  auto order_rows = [&](const Operand& a, const Operand& b, auto&& f) {
    const K ka = a.only(), kb = b.only();
    if (!is_number(ka) || !is_number(kb)) return false;
    if (ka == K::Int && kb == K::Int) {
      rows2(a, b, [&](std::size_t x, std::size_t y, std::size_t r) __attribute__((always_inline)) {
        f(r, compare(static_cast<std::int64_t>(a.word[x]), static_cast<std::int64_t>(b.word[y])));
      });
    } else {
      doubles2(a, b, [&](double x, double y, std::size_t r) __attribute__((always_inline)) {
        f(r, compare(total_order_key(x), total_order_key(y)));
      });
    }
    return true;
  };
  const auto& code = p.code_;
  for (at = 0; at < code.size(); ++at) {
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
        BatchColumn& d = w.registers_[i.dst];
        if ((a.seen & (kind_bit(K::Outer) | kind_bit(K::Unbound))) == 0) {
          for (const std::uint16_t r : sel) {
            const std::size_t from = r & a.mask;
            d.kind[r] = a.kind[from];
            d.word[r] = a.word[from];
            d.size[r] = a.size[from];
          }
          d.seen |= a.seen;
          break;
        }
        std::uint32_t written = 0;
        keep([&](std::size_t r) {
          const Cell v = get(a, r);
          put(d, r, v);
          written |= kind_bit(v.kind);
          return v.kind != K::Unbound;
        });
        d.seen |= written;
        break;
      }
#define TAV_BATCH_ARITHMETIC(name, binary)                                                   \
  case Op::name:                                                                             \
  case Op::name##K:                                                                          \
    arithmetic_rows(std::integral_constant<BinaryOperator, BinaryOperator::binary>{},        \
                    operand(i.a),                                                            \
                    operand(i.b), w.registers_[i.dst], i.op == Op::DivK);                    \
    break;
        TAV_BATCH_ARITHMETIC(Add, Add)
        TAV_BATCH_ARITHMETIC(Sub, Sub)
        TAV_BATCH_ARITHMETIC(Mul, Mul)
        TAV_BATCH_ARITHMETIC(Div, Div)
#undef TAV_BATCH_ARITHMETIC
      case Op::Equals: {
        const Operand a = operand(i.a), b = operand(i.b);
        BatchColumn& d = w.registers_[i.dst];
        if (!equal_rows(a, b, [&](std::size_t r, bool v) __attribute__((always_inline)) { d.set_bool(r, v); })) {
          keep([&](std::size_t r) {
            bool v;
            if (!equal(get(a, r), get(b, r), v)) return false;
            d.set_bool(r, v);
            return true;
          });
        }
        d.seen |= kind_bit(K::Boolean);
        break;
      }
      case Op::Not: {
        const Operand a = operand(i.a);
        BatchColumn& d = w.registers_[i.dst];
        if (a.only() == K::Boolean) {
          for (const std::uint16_t r : sel) d.set_bool(r, a.word[r & a.mask] == 0);
        } else {
          keep([&](std::size_t r) {
            const Cell v = get(a, r);
            if (v.kind != K::Boolean) return false;
            d.set_bool(r, v.word == 0);
            return true;
          });
        }
        d.seen |= kind_bit(K::Boolean);
        break;
      }
#define TAV_BATCH_ORDER(name, test)                                                         \
  case Op::name:                                                                            \
  case Op::name##K: {                                                                       \
    const Operand a = operand(i.a), b = operand(i.b);                                       \
    BatchColumn& d = w.registers_[i.dst];                                                   \
    if (!order_rows(a, b, [&](std::size_t r, int c) __attribute__((always_inline)) { d.set_bool(r, c test 0); })) {        \
      keep([&](std::size_t r) {                                                             \
        int c;                                                                              \
        if (!order(get(a, r), get(b, r), c)) return false;                                  \
        d.set_bool(r, c test 0);                                                            \
        return true;                                                                        \
      });                                                                                   \
    }                                                                                       \
    d.seen |= kind_bit(K::Boolean);                                                         \
    break;                                                                                  \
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
          const Cell v = get(a, r);
          if (v.kind != K::Boolean) return false;
          go = v.word == 0;
          return true;
        });
        break;
      }
#define TAV_BATCH_BRANCH(name, typed, test, taken)                            \
  case Op::name:                                                              \
  case Op::name##K: {                                                         \
    const Operand a = operand(i.a), b = operand(i.b);                         \
    std::vector<std::uint16_t>& there = w.waiting_[i.dst];                    \
    const std::size_t before = there.size();                                  \
    there.resize(before + sel.size());                                        \
    std::uint16_t* gone = there.data() + before;                              \
    std::size_t out = 0;                                                      \
    if (typed(a, b, [&](std::size_t r, auto v) __attribute__((always_inline)) { \
          const bool go = (taken);                                            \
          *gone = static_cast<std::uint16_t>(r);                              \
          gone += go;                                                         \
          sel[out] = static_cast<std::uint16_t>(r);                           \
          out += !go;                                                         \
        })) {                                                                 \
      there.resize(static_cast<std::size_t>(gone - there.data()));            \
      sel.resize(out);                                                        \
      break;                                                                  \
    }                                                                         \
    there.resize(before);                                                     \
    branch(i.dst, [&](std::size_t r, bool& go) {                              \
      test;                                                                   \
      go = (taken);                                                           \
      return true;                                                            \
    });                                                                       \
    break;                                                                    \
  }
#define TAV_EQUAL \
  bool v;         \
  if (!equal(get(a, r), get(b, r), v)) return false
#define TAV_ORDER \
  int v;          \
  if (!order(get(a, r), get(b, r), v)) return false
        TAV_BATCH_BRANCH(JumpUnlessEquals, equal_rows, TAV_EQUAL, !v)
        TAV_BATCH_BRANCH(JumpIfEquals, equal_rows, TAV_EQUAL, v)
        TAV_BATCH_BRANCH(JumpUnlessGreater, order_rows, TAV_ORDER, !(v > 0))
        TAV_BATCH_BRANCH(JumpIfGreater, order_rows, TAV_ORDER, v > 0)
        TAV_BATCH_BRANCH(JumpUnlessLess, order_rows, TAV_ORDER, !(v < 0))
        TAV_BATCH_BRANCH(JumpIfLess, order_rows, TAV_ORDER, v < 0)
#undef TAV_ORDER
#undef TAV_EQUAL
#undef TAV_BATCH_BRANCH
      case Op::End: {
        for (std::size_t k = 0; k < result_slots_.size(); ++k) {
          const Operand v = operand(result_slots_[k]);
          BatchColumn& out = w.results_[k];
          if (v.seen < kind_bit(K::Value) && v.mask != 0) {
            // Every row's value is its register's cell: the register is the
            // result, with no copy (nothing writes it before the next run).
            w.result_of_[k] = &w.registers_[result_slots_[k]];
            continue;
          }
          w.result_of_[k] = &out;
          std::uint32_t written = 0;
          keep([&](std::size_t r) {
            const Cell c = get(v, r);
            put(out, r, c);
            written |= kind_bit(c.kind);
            return c.kind < K::Value;
          });
          out.seen = written & ~(kind_bit(K::Value) | kind_bit(K::Unbound));
        }
        sel.clear();
        break;
      }
      // A call, a vector or a function makes a value or has an effect: the
      // row runs alone.
      case Op::Call: {
        const Operand a = operand(i.a), b = operand(i.b);
        BatchColumn& d = w.registers_[i.dst];
        std::uint32_t written = 0;
        std::size_t out = 0;
        // The results of a native function by its argument, for this
        // instruction in this run: a native call has no effect, and a
        // table's keys or a category repeat from row to row.
        struct Memo {
          Cell argument;
          const SharedValue* function;
          Cell result;
        };
        constexpr std::size_t kMemo = 8;
        Memo memo[kMemo];
        std::size_t memos = 0;
        auto same_cell = [](const Cell& x, const Cell& y) {
          if (x.kind != y.kind) return false;
          if (x.kind != K::String) return x.word == y.word;
          return same_text(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(x.word)), x.size,
                           reinterpret_cast<const char*>(static_cast<std::uintptr_t>(y.word)), y.size);
        };
        // The function called, when it is one for every row (a name the run
        // does not bind, or a constant): looked at once.
        const bool one_callee = b.mask == 0 || b.seen == kind_bit(K::Outer);
        const SharedValue* same_fv = nullptr;
        if (one_callee && !sel.empty()) {
          const Cell callee = get(b, sel[0]);
          if (callee.kind == K::Value) {
            same_fv = reinterpret_cast<const SharedValue*>(static_cast<std::uintptr_t>(callee.word));
            if ((*same_fv)->kind() != ValueKind::Function) same_fv = nullptr;
          }
        }
        const bool same_native = same_fv != nullptr && (*same_fv)->as_function().native();
        for (const std::uint16_t r : sel) {
          const Cell argument = get(a, r);
          const SharedValue* callee_fv = same_fv;
          if (callee_fv == nullptr) {
            const Cell callee = get(b, r);
            if (callee.kind == K::Value) {
              callee_fv = reinterpret_cast<const SharedValue*>(static_cast<std::uintptr_t>(callee.word));
              if ((*callee_fv)->kind() != ValueKind::Function) callee_fv = nullptr;
            }
          }
          if (argument.kind == K::Unbound || callee_fv == nullptr) {
            leave(r);  // the row faults in reading or calling
            continue;
          }
          const SharedValue& fv = *callee_fv;
          TavFn& fn = fv->as_function();
          const bool native = same_fv != nullptr ? same_native : fn.native();
          if (!native && !host_calls_) {
            leave(r);
            continue;
          }
          if (native && argument.kind != K::Value) {
            const Memo* found = nullptr;
            for (std::size_t k = 0; k < std::min(memos, kMemo); ++k) {
              if (memo[k].function == &fv && same_cell(memo[k].argument, argument)) {
                found = &memo[k];
                break;
              }
            }
            if (found != nullptr) {
              put(d, r, found->result);
              sel[out++] = r;
              continue;
            }
          }
          try {
            SharedValue result;
            if (budgeted_) {
              BudgetScope budget(left_);
              result = SharedValue(fn.invoke(share(argument)));
            } else {
              result = SharedValue(fn.invoke(share(argument)));
            }
            d.set_value(r, w.made_.emplace_back(std::move(result)));
            written |= kind_bit(d.kind[r]);
            called[r] |= native ? 0 : 1;
            sel[out++] = r;
            if (native && argument.kind != K::Value) {
              memo[memos % kMemo] = {argument, &fv, Cell{d.kind[r], d.word[r], d.size[r]}};
              ++memos;
            }
          } catch (Fault&) {
            if (native) {
              leave(r);  // made again alone, under the row's whole budget
              continue;
            }
            // Made once only: the fault is the row's, located as the row
            // loop locates it.
            done[r] = static_cast<std::uint8_t>(Row::Faulted);
            w.faulted_ = true;
            SharedValue& held = w.scratch_[i.b];
            held = fv;
            try {
              p.rethrow_at(w.scratch_.get(), static_cast<std::uint32_t>(at));
            } catch (Fault&) {
              w.faults_[r] = std::current_exception();
            }
            held.clear();
          } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (!error) throw;  // a forced unwind: the thread ends
            // An error that ends the host's call (the host's error state
            // holds it): nothing more runs.
            done[r] = static_cast<std::uint8_t>(Row::Failed);
            w.faulted_ = true;
            w.faults_[r] = std::move(error);
            w.failed_ = r;
            for (std::vector<std::uint16_t>& waiting : w.waiting_) waiting.clear();
            sel.clear();
            return;
          }
        }
        sel.resize(out);
        d.seen |= written;
        break;
      }
      case Op::Vector: {
        std::vector<Operand> items;
        for (std::uint32_t k = 0; k < i.b; ++k) items.push_back(operand(p.items_[i.a + k]));
        BatchColumn& d = w.registers_[i.dst];
        keep([&](std::size_t r) {
          ValueList values;
          values.reserve(items.size());
          for (const Operand& item : items) {
            SharedValue v = share(get(item, r));
            if (!v) return false;  // an unbound name: the row faults in reading it
            values.push_back(std::move(v));
          }
          try {
            SharedValue made;
            if (budgeted_) {
              BudgetScope budget(left_);
              made = SharedValue(Value::vector(std::move(values)));
            } else {
              made = SharedValue(Value::vector(std::move(values)));
            }
            d.set_value(r, w.made_.emplace_back(std::move(made)));
          } catch (Fault&) {
            return false;  // past max_size: alone, under the row's whole budget
          }
          return true;
        });
        d.seen |= kind_bit(K::Value);
        break;
      }
      // A function made anew: rare, run alone.
      case Op::Fn: leave_all(); break;
    }
  }
  for (std::vector<std::uint16_t>& waiting : w.waiting_) waiting.clear();
}

}  // namespace tav
