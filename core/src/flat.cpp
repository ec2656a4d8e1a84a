// flat.cpp: compiling a statement list into a flat program, and running one.
#include "tav/flat.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "operations.h"
#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/names.h"
#include "tav/stack_guard.h"

namespace tav {

enum class FlatProgram::Op : std::uint8_t {
  Move,        // dst = a
  Add,         // dst = a + b (and so on: the binary operators, in their order)
  Sub,
  Mul,
  Div,
  Equals,      // dst = a == b
  Not,         // dst = not a
  Greater,     // dst = a > b
  Less,        // dst = a < b
  Call,        // dst = (the function of name slot b)(a)
  Vector,      // dst = [the operands items_[a], ..., items_[a + b - 1]]
  Fn,          // dst = a new function value, a copy of functions_[a]
  Jump,        // go to instruction a
  JumpUnless,  // go to instruction dst unless a is true (a must be a Boolean)
  // A condition that is a comparison, compared and tested in one step: go to
  // instruction dst unless a == b (a > b, a < b).
  JumpUnlessEquals,
  JumpUnlessGreater,
  JumpUnlessLess,
  // The condition `not` a comparison, in one step: go to instruction dst
  // if a == b (a > b, a < b).
  JumpIfEquals,
  JumpIfGreater,
  JumpIfLess,
  // The forms the instructions above take when an operand is a constant
  // (specialize()), so that its read needs no check: MoveConst copies
  // constant a; the others have constant b, an Int (for Equals, any value).
  MoveConst,
  AddInt,
  SubInt,
  MulInt,
  DivInt,
  GreaterInt,
  LessInt,
  JumpUnlessEqualsConst,
  JumpUnlessGreaterInt,
  JumpUnlessLessInt,
  JumpIfEqualsConst,
  JumpIfGreaterInt,
  JumpIfLessInt,
  End,  // the end of the program: no step
};

static_assert(static_cast<int>(BinaryOperator::Sub) == 1 && static_cast<int>(BinaryOperator::Mul) == 2 &&
                  static_cast<int>(BinaryOperator::Div) == 3,
              "Op::Add + the operator is the operator's instruction");

struct FlatProgram::Instruction {
  Op op;
  std::uint32_t dst = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

struct FlatProgram::NameIndex {
  NameMap<std::uint32_t> slots;
};

namespace {

// Operands that hold temporaries and constants are made known only once the
// program is compiled (they follow the names); until then they are marked.
constexpr std::uint32_t kTempMark = 1u << 31;
constexpr std::uint32_t kConstMark = 1u << 30;
constexpr std::uint32_t kIndexMask = kConstMark - 1;
// Deeper programs stay with the tree walker: compiling recurses once a level.
constexpr int kMaxDepth = 4096;
// A program with more names has every name emptied between runs: finding
// which need not be takes time in proportion to names times instructions.
constexpr std::size_t kMaxTrackedNames = 1024;

// The operand whose read from the outer machine is under way on this thread
// (0: a, 1: b, 2 + k: item k of a vector; -1: none), for the path of its fault.
[[gnu::tls_model("initial-exec")]] thread_local int t_failed_read = -1;

}  // namespace

struct FlatProgram::Builder {
  FlatProgram& p;
  NameIndex& index;
  std::uint32_t next_temp = 0;
  std::uint32_t temps = 0;
  int depth = 0;

  struct TooLarge {};  // thrown to give up: the program stays with the walker
  using F = PathStep::Field;

  std::uint32_t name(const Identifier& id) {
    if (auto it = index.slots.find(id); it != index.slots.end()) return it->second;
    const auto slot = static_cast<std::uint32_t>(p.names_.size());
    p.names_.push_back(id.copy());
    index.slots.emplace(id.copy(), slot);
    return slot;
  }
  std::uint32_t temp() {
    const std::uint32_t t = next_temp++;
    if (next_temp > temps) temps = next_temp;
    return kTempMark | t;
  }
  std::uint32_t constant(const SharedValue& v) {
    p.constants_.push_back(v);
    return kConstMark | static_cast<std::uint32_t>(p.constants_.size() - 1);
  }
  // The path one step below `from` (kNoSlot: the statement list itself).
  std::uint32_t step(std::uint32_t from, PathStep s) {
    p.paths_.push_back({from, s});
    return static_cast<std::uint32_t>(p.paths_.size() - 1);
  }
  std::uint32_t emit(Instruction i, Where w) {
    if (p.code_.size() >= kMaxInstructions) throw TooLarge{};
    p.code_.push_back(i);
    p.where_.push_back(w);
    return static_cast<std::uint32_t>(p.code_.size() - 1);
  }
  struct Level {
    explicit Level(Builder& b) : b_(b) {
      if (++b.depth > kMaxDepth || stack_exhausted()) throw TooLarge{};
    }
    ~Level() { --b_.depth; }
    Builder& b_;
  };

  static bool is_leaf(const Expr& e) noexcept {
    return e.kind() == Expr::Kind::Literal || e.kind() == Expr::Kind::Ident;
  }
  std::uint32_t leaf(const Expr& e) {
    if (const auto* n = std::get_if<Expr::Literal>(&e.node)) return constant(n->value);
    return name(std::get_if<Expr::Ident>(&e.node)->ident);
  }

  // The operands of a node, in order, at the paths `at`. The walker reads a
  // leaf operand when it comes to it, before the operands after it are
  // evaluated; a variable read before a later operand that is not a leaf is
  // copied to a temporary first, so that it faults (when unbound) and is
  // read at the same point.
  void operands(std::span<const Expr* const> es, std::span<const std::uint32_t> at,
                std::span<std::uint32_t> out) {
    std::size_t last_inner = es.size();  // the last operand that is not a leaf
    for (std::size_t i = 0; i < es.size(); ++i) {
      if (!is_leaf(*es[i])) last_inner = i;
    }
    for (std::size_t i = 0; i < es.size(); ++i) {
      if (!is_leaf(*es[i])) {
        out[i] = expr(*es[i], at[i]);
      } else if (es[i]->kind() == Expr::Kind::Ident && last_inner != es.size() && i < last_inner) {
        out[i] = temp();
        emit({Op::Move, out[i], leaf(*es[i])}, {at[i], at[i], kNoSlot});
      } else {
        out[i] = leaf(*es[i]);
      }
    }
  }

  // Emits the code of `e` (at path `here`), its value going to `dst` (a
  // slot or a temporary), or to a new temporary when `dst` is kNoSlot;
  // returns the operand that holds the value (a leaf's own, when `dst` is
  // kNoSlot).
  std::uint32_t expr(const Expr& e, std::uint32_t here, std::uint32_t dst = kNoSlot) {
    if (is_leaf(e)) {
      const std::uint32_t v = leaf(e);
      if (dst == kNoSlot) return v;
      emit({Op::Move, dst, v}, {here, here, kNoSlot});
      return dst;
    }
    Level level(*this);
    const std::uint32_t mark = next_temp;
    Instruction i{Op::Move};
    Where w{here, kNoSlot, kNoSlot};
    switch (e.kind()) {
      case Expr::Kind::Literal:
      case Expr::Kind::Ident: break;  // leaves, above
      case Expr::Kind::BinaryOp: {
        const auto& n = *std::get_if<Expr::BinaryOp>(&e.node);
        std::tie(i, w) = pair(static_cast<Op>(static_cast<int>(Op::Add) + static_cast<int>(n.op)),
                              n, here);
        break;
      }
      case Expr::Kind::Equals:
        std::tie(i, w) = pair(Op::Equals, *std::get_if<Expr::Equals>(&e.node), here);
        break;
      case Expr::Kind::GreaterThan:
        std::tie(i, w) = pair(Op::Greater, *std::get_if<Expr::GreaterThan>(&e.node), here);
        break;
      case Expr::Kind::LessThan:
        std::tie(i, w) = pair(Op::Less, *std::get_if<Expr::LessThan>(&e.node), here);
        break;
      case Expr::Kind::Not: {
        w.a = step(here, PathStep::of(F::Operand));
        i = {Op::Not, 0, expr(*std::get_if<Expr::Not>(&e.node)->operand, w.a)};
        break;
      }
      case Expr::Kind::Call: {
        const auto& n = *std::get_if<Expr::Call>(&e.node);
        w.a = step(here, PathStep::of(F::Argument));
        const std::uint32_t argument = expr(*n.argument, w.a);
        i = {Op::Call, 0, argument, name(n.ident)};
        break;
      }
      case Expr::Kind::Vector: {
        const auto& n = *std::get_if<Expr::Vector>(&e.node);
        std::vector<const Expr*> items;
        std::vector<std::uint32_t> at;
        items.reserve(n.items.size());
        at.reserve(n.items.size());
        const std::uint32_t list = step(here, PathStep::of(F::Items));
        for (std::size_t k = 0; k < n.items.size(); ++k) {
          items.push_back(n.items[k].get());
          at.push_back(step(list, PathStep::at(static_cast<std::uint32_t>(k))));
        }
        std::vector<std::uint32_t> out(items.size());
        operands(items, at, out);
        i = {Op::Vector, 0, static_cast<std::uint32_t>(p.items_.size()),
             static_cast<std::uint32_t>(out.size())};
        p.items_.insert(p.items_.end(), out.begin(), out.end());
        p.item_paths_.insert(p.item_paths_.end(), at.begin(), at.end());
        break;
      }
    }
    // The operands' temporaries are free once this instruction has read
    // them: its own value may take the first of them.
    next_temp = mark;
    i.dst = dst == kNoSlot ? temp() : dst;
    emit(i, w);
    return i.dst;
  }
  // The instruction of a node with a left and a right operand, and its paths.
  template <class Node>
  std::pair<Instruction, Where> pair(Op op, const Node& n, std::uint32_t here) {
    const std::uint32_t at[2] = {step(here, PathStep::of(F::Left)),
                                 step(here, PathStep::of(F::Right))};
    const Expr* const es[2] = {n.left.get(), n.right.get()};
    std::uint32_t o[2];
    operands(es, at, o);
    return {{op, 0, o[0], o[1]}, {here, at[0], at[1]}};
  }

  // Emits the code of an `if`'s condition (at path `here`) and the jump past
  // its first block (its target set later); returns the jump's index. A
  // comparison is compared and tested by the jump itself.
  std::uint32_t condition(const Expr& e, std::uint32_t here) {
    Instruction i;
    Where w{here, here, kNoSlot};
    switch (e.kind()) {
      case Expr::Kind::Equals:
        std::tie(i, w) = pair(Op::JumpUnlessEquals, *std::get_if<Expr::Equals>(&e.node), here);
        break;
      case Expr::Kind::GreaterThan:
        std::tie(i, w) =
            pair(Op::JumpUnlessGreater, *std::get_if<Expr::GreaterThan>(&e.node), here);
        break;
      case Expr::Kind::LessThan:
        std::tie(i, w) = pair(Op::JumpUnlessLess, *std::get_if<Expr::LessThan>(&e.node), here);
        break;
      case Expr::Kind::Not: {
        // `not` of a comparison, whose value is always a Boolean, never
        // faults itself: the jump is taken when the comparison holds.
        const Expr& c = *std::get_if<Expr::Not>(&e.node)->operand;
        if (c.kind() == Expr::Kind::Equals) {
          std::tie(i, w) = pair(Op::JumpIfEquals, *std::get_if<Expr::Equals>(&c.node),
                                step(here, PathStep::of(F::Operand)));
        } else if (c.kind() == Expr::Kind::GreaterThan) {
          std::tie(i, w) = pair(Op::JumpIfGreater, *std::get_if<Expr::GreaterThan>(&c.node),
                                step(here, PathStep::of(F::Operand)));
        } else if (c.kind() == Expr::Kind::LessThan) {
          std::tie(i, w) = pair(Op::JumpIfLess, *std::get_if<Expr::LessThan>(&c.node),
                                step(here, PathStep::of(F::Operand)));
        } else {
          i = {Op::JumpUnless, 0, expr(e, here)};
        }
        break;
      }
      default: i = {Op::JumpUnless, 0, expr(e, here)}; break;
    }
    return emit(i, w);
  }

  void statements(const StatementList& list, std::uint32_t here) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      statement(*list[k], step(here, PathStep::at(static_cast<std::uint32_t>(k))));
    }
  }
  void statement(const Statement& s, std::uint32_t here) {
    Level level(*this);
    next_temp = 0;  // nothing computed by an earlier statement is read again
    switch (s.kind()) {
      case Statement::Kind::Let: {
        const auto& n = *std::get_if<Statement::Let>(&s.node);
        expr(*n.value, step(here, PathStep::of(F::Value)), name(n.ident));
        return;
      }
      case Statement::Kind::Fn: {
        const auto& n = *std::get_if<Statement::Fn>(&s.node);
        p.functions_.push_back(n.function->duplicate());
        emit({Op::Fn, name(n.ident), static_cast<std::uint32_t>(p.functions_.size() - 1)},
             {here, kNoSlot, kNoSlot});
        return;
      }
      case Statement::Kind::If: {
        const auto& n = *std::get_if<Statement::If>(&s.node);
        const std::uint32_t branch = condition(*n.condition, step(here, PathStep::of(F::Condition)));
        statements(n.then, step(here, PathStep::of(F::Then)));
        if (n.otherwise.empty()) {
          p.code_[branch].dst = static_cast<std::uint32_t>(p.code_.size());
          return;
        }
        const std::uint32_t skip = emit({Op::Jump}, {here, kNoSlot, kNoSlot});
        p.code_[branch].dst = static_cast<std::uint32_t>(p.code_.size());
        statements(n.otherwise, step(here, PathStep::of(F::Otherwise)));
        p.code_[skip].a = static_cast<std::uint32_t>(p.code_.size());
        return;
      }
    }
  }

  // The fields of an instruction that hold a frame slot or constant: `dst`
  // (written), and the operands `a` and `b` (read). A Call's `b` is the slot
  // of the name called, read as an operand too; its `a` is the argument.
  struct Uses {
    bool dst, a, b;
  };
  static constexpr Uses uses(Op op) noexcept {
    switch (op) {
      case Op::Move:
      case Op::Not: return {true, true, false};
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
      case Op::Div:
      case Op::Equals:
      case Op::Greater:
      case Op::Less:
      case Op::Call: return {true, true, true};
      case Op::Vector:
      case Op::Fn: return {true, false, false};
      case Op::Jump: return {false, false, false};
      case Op::JumpUnless: return {false, true, false};
      case Op::JumpUnlessEquals:
      case Op::JumpUnlessGreater:
      case Op::JumpUnlessLess:
      case Op::JumpIfEquals:
      case Op::JumpIfGreater:
      case Op::JumpIfLess:
      case Op::JumpUnlessEqualsConst:
      case Op::JumpUnlessGreaterInt:
      case Op::JumpUnlessLessInt:
      case Op::JumpIfEqualsConst:
      case Op::JumpIfGreaterInt:
      case Op::JumpIfLessInt: return {false, true, true};
      case Op::MoveConst: return {true, true, false};
      case Op::AddInt:
      case Op::SubInt:
      case Op::MulInt:
      case Op::DivInt:
      case Op::GreaterInt:
      case Op::LessInt: return {true, true, true};
      case Op::End: return {false, false, false};
    }
    return {false, false, false};
  }

  // Calls `f` on each field of the code that holds a frame slot or a
  // constant, written or read, and on each operand of a vector's items.
  template <class F>
  void each_operand(F&& f) {
    for (Instruction& i : p.code_) {
      const Uses u = uses(i.op);
      if (u.dst) f(i.dst);
      if (u.a) f(i.a);
      if (u.b) f(i.b);
    }
    for (std::uint32_t& item : p.items_) f(item);
  }

  // Whether `op` is a conditional jump (to instruction dst): it reads a
  // value and writes none.
  static constexpr bool is_branch(Op op) noexcept {
    const Uses u = uses(op);
    return !u.dst && u.a;
  }

  // Gives the temporaries and constants their places, after the names, and
  // each name an instruction reads the place where a frame keeps its value
  // read from the outer machine, after the constants.
  void place() {
    const auto names = static_cast<std::uint32_t>(p.names_.size());
    const std::uint32_t constants = names + temps;
    auto fix = [&](std::uint32_t& operand) {
      if (operand == kNoSlot) return;
      if (operand & kTempMark) {
        operand = names + (operand & ~kTempMark);
      } else if (operand & kConstMark) {
        operand = constants + (operand & kIndexMask);
      }
    };
    each_operand(fix);
    p.bound_size_ = constants;
    p.kept_.assign(names, kNoSlot);
    const std::size_t kept_base = constants + p.constants_.size();
    auto keep = [&](std::uint32_t operand) {
      if (operand < names && p.kept_[operand] == kNoSlot) {
        p.kept_[operand] = static_cast<std::uint32_t>(kept_base + p.kept_size_);
        p.kept_size_ += 2;
      }
    };
    for (const Instruction& i : p.code_) {
      const Uses u = uses(i.op);
      if (u.a) keep(i.a);
      if (u.b) keep(i.b);
    }
    for (const std::uint32_t item : p.items_) keep(item);
  }

  // Makes a jump to a Jump go where that one goes, and a Jump to the end
  // the end itself. Every jump goes forward, so each chain ends.
  void thread_jumps() {
    auto past_jumps = [&](std::uint32_t target) {
      while (p.code_[target].op == Op::Jump) target = p.code_[target].a;
      return target;
    };
    for (Instruction& i : p.code_) {
      if (i.op == Op::Jump) {
        i.a = past_jumps(i.a);
        if (p.code_[i.a].op == Op::End) i = {Op::End};
      } else if (is_branch(i.op)) {
        i.dst = past_jumps(i.dst);
      }
    }
  }

  // Finds the name slots a frame must have emptied before a run: the names an
  // instruction may read before the run wrote them (a record's values, names
  // read from the outer machine) and the results a run may end without
  // writing. Every other name is written on every path before it is read,
  // as every temporary is, so a run never sees what the one before it left
  // in those handles, and they need not be emptied between runs. Every jump
  // goes forward: one pass in order sees each instruction's paths in.
  void find_resets() {
    const std::size_t names = p.names_.size();
    std::vector<bool> reset(names, names > kMaxTrackedNames);
    if (names <= kMaxTrackedNames) {
      // Of each instruction a jump goes to, the names written on every path
      // seen so far that jumps there.
      std::unordered_map<std::uint32_t, std::vector<bool>> jumped;
      auto meet = [](std::vector<bool>& into, const std::vector<bool>& from) {
        for (std::size_t k = 0; k < into.size(); ++k) into[k] = into[k] && from[k];
      };
      auto jump = [&](std::uint32_t target, const std::vector<bool>& written) {
        auto [it, fresh] = jumped.try_emplace(target, written);
        if (!fresh) meet(it->second, written);
      };
      std::vector<bool> written(names, false), at_end(names, true);
      bool reached = true;  // by falling through from the instruction before
      auto read = [&](std::uint32_t operand) {
        if (operand < names && !written[operand]) reset[operand] = true;
      };
      for (std::uint32_t at = 0; at < p.code_.size(); ++at) {
        if (auto it = jumped.find(at); it != jumped.end()) {
          if (reached) {
            meet(written, it->second);
          } else {
            written = std::move(it->second);
          }
          jumped.erase(it);
          reached = true;
        }
        if (!reached) continue;  // no path runs it
        const Instruction& i = p.code_[at];
        const Uses u = uses(i.op);
        if (u.a) read(i.a);
        if (u.b) read(i.b);
        if (i.op == Op::Vector) {
          for (std::uint32_t k = 0; k < i.b; ++k) read(p.items_[i.a + k]);
        }
        if (u.dst && i.dst < names) written[i.dst] = true;
        if (i.op == Op::Jump) {
          jump(i.a, written);
          reached = false;
        } else if (is_branch(i.op)) {
          jump(i.dst, written);
        } else if (i.op == Op::End) {
          meet(at_end, written);
          reached = false;
        }
      }
      for (const std::uint32_t r : p.result_slots_) {
        if (!at_end[r]) reset[r] = true;
      }
    }
    // The names to reset take the first slots, so that resetting a frame
    // empties one run of handles.
    std::vector<std::uint32_t> slot_of(names);
    std::vector<Identifier> names_by_slot;
    std::vector<std::uint32_t> kept_by_slot;
    names_by_slot.reserve(names);
    kept_by_slot.reserve(names);
    for (const bool first : {true, false}) {
      for (std::uint32_t k = 0; k < names; ++k) {
        if (reset[k] != first) continue;
        slot_of[k] = static_cast<std::uint32_t>(names_by_slot.size());
        names_by_slot.push_back(std::move(p.names_[k]));
        kept_by_slot.push_back(p.kept_[k]);
      }
      if (first) p.reset_size_ = names_by_slot.size();
    }
    p.names_ = std::move(names_by_slot);
    p.kept_ = std::move(kept_by_slot);
    auto move = [&](std::uint32_t& operand) {
      if (operand < names) operand = slot_of[operand];
    };
    each_operand(move);
    for (std::uint32_t& r : p.result_slots_) move(r);
    for (auto& [name, slot] : index.slots) move(slot);
  }

  // Gives an instruction whose operand is a constant the form that reads it
  // without a check (once the constants have their places): a copy of it,
  // or an operation whose right operand is an Int (for Equals, any value).
  void specialize() {
    auto constant = [&](std::uint32_t operand) -> const Value* {
      return operand >= p.bound_size_ ? &*p.constants_[operand - p.bound_size_] : nullptr;
    };
    auto is_int = [&](std::uint32_t operand) {
      const Value* v = constant(operand);
      return v != nullptr && v->is_int();
    };
    auto shifted = [](Op op, Op from, Op to) {
      return static_cast<Op>(static_cast<int>(to) + static_cast<int>(op) - static_cast<int>(from));
    };
    for (Instruction& i : p.code_) {
      switch (i.op) {
        case Op::Move:
          if (constant(i.a)) i.op = Op::MoveConst;
          break;
        case Op::Div:
          // The Int division that may fault (by 0, or INT64_MIN by -1) keeps
          // the general form.
          if (is_int(i.b) && constant(i.b)->as_int() != 0 && constant(i.b)->as_int() != -1) {
            i.op = Op::DivInt;
          }
          break;
        case Op::Add:
        case Op::Sub:
        case Op::Mul:
          if (is_int(i.b)) i.op = shifted(i.op, Op::Add, Op::AddInt);
          break;
        case Op::Greater:
        case Op::Less:
          if (is_int(i.b)) i.op = shifted(i.op, Op::Greater, Op::GreaterInt);
          break;
        case Op::JumpUnlessEquals:
          if (constant(i.b)) i.op = Op::JumpUnlessEqualsConst;
          break;
        case Op::JumpUnlessGreater:
        case Op::JumpUnlessLess:
          if (is_int(i.b)) i.op = shifted(i.op, Op::JumpUnlessGreater, Op::JumpUnlessGreaterInt);
          break;
        case Op::JumpIfEquals:
          if (constant(i.b)) i.op = Op::JumpIfEqualsConst;
          break;
        case Op::JumpIfGreater:
        case Op::JumpIfLess:
          if (is_int(i.b)) i.op = shifted(i.op, Op::JumpIfGreater, Op::JumpIfGreaterInt);
          break;
        default: break;
      }
    }
  }
};

std::unique_ptr<FlatProgram> FlatProgram::compile(const StatementList& program,
                                                  const std::vector<Identifier>& results,
                                                  const Machine& outer) {
  std::unique_ptr<FlatProgram> p(new FlatProgram(outer));
  p->index_ = std::make_unique<NameIndex>();
  Builder b{*p, *p->index_};
  try {
    b.statements(program, kNoSlot);
  } catch (const Builder::TooLarge&) {
    return nullptr;
  }
  for (const Identifier& r : results) p->result_slots_.push_back(b.name(r));
  try {
    b.emit({Op::End}, {kNoSlot, kNoSlot, kNoSlot});
  } catch (const Builder::TooLarge&) {
    return nullptr;
  }
  b.place();
  b.specialize();
  b.thread_jumps();
  b.find_resets();
  p->outer_entries_ = std::make_unique<std::atomic<std::uint32_t>[]>(p->names_.size());
  for (std::size_t i = 0; i < p->names_.size(); ++i) p->outer_entries_[i].store(kNoSlot);
  return p;
}

FlatProgram::FlatProgram(const Machine& outer) : outer_(&outer) {}
FlatProgram::~FlatProgram() = default;

std::uint32_t FlatProgram::slot_of(const Identifier& name) const noexcept {
  auto it = index_->slots.find(name);
  return it == index_->slots.end() ? kNoSlot : it->second;
}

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
    kept[i].clear();  // its count is read only with a value
  }
}

// An operand's value: a frame slot's (a constant's among them), else, for a
// name's slot that holds nothing, the outer machine's (read_outer).
inline const SharedValue& FlatProgram::read(SharedValue* frame, std::uint32_t operand,
                                            std::uint32_t spill) const {
  if (frame[operand]) [[likely]] return frame[operand];  // a constant's never empty
  return read_outer(frame, operand, spill);
}

// The value of name `slot` in the outer machine, kept in the frame: read
// again only when the machine's bindings changed since it was read. A value
// kept is replaced, not emptied first, so a handle an instruction read
// before it (the same name as its other operand) holds a value throughout.
const SharedValue& FlatProgram::read_outer(SharedValue* frame, std::uint32_t slot,
                                           std::uint32_t spill) const {
  SharedValue* const kept = frame + kept_[slot];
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

// `x op y` on two Ints (a division only where it cannot fault).
template <BinaryOperator kOp>
[[gnu::always_inline]] inline std::int64_t int_result(std::int64_t x, std::int64_t y) {
  if constexpr (kOp == BinaryOperator::Add) return detail::wrap_add(x, y);
  if constexpr (kOp == BinaryOperator::Sub) return detail::wrap_sub(x, y);
  if constexpr (kOp == BinaryOperator::Mul) return detail::wrap_mul(x, y);
  return x / y;
}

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

// Each instruction's code ends by going straight to the next one's, through
// a table of the codes' addresses by Op: one indirect jump an instruction,
// no loop test (the program ends with Op::End), and a branch a processor
// predicts for each place apart.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
void FlatProgram::run(SharedValue* f) const {
  if (stack_exhausted()) StackGuard::fail();
  static constexpr const void* kCode[] = {
      &&move, &&add, &&sub, &&mul, &&div, &&equals, &&not_, &&greater, &&less, &&call,
      &&vector, &&fn, &&jump, &&jump_unless, &&jump_unless_equals, &&jump_unless_greater,
      &&jump_unless_less, &&jump_if_equals, &&jump_if_greater, &&jump_if_less, &&move_const,
      &&add_int, &&sub_int, &&mul_int, &&div_int, &&greater_int, &&less_int,
      &&jump_unless_equals_const, &&jump_unless_greater_int, &&jump_unless_less_int,
      &&jump_if_equals_const, &&jump_if_greater_int, &&jump_if_less_int, &&end};
  static_assert(std::size(kCode) == static_cast<std::size_t>(Op::End) + 1, "a code for each Op");
  const Instruction* const code = code_.data();
  const Instruction* i = code;
  t_failed_read = -1;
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
  move:
    poll_step();
    f[i->dst] = read(f, i->a, 0);
    TAV_NEXT();
  move_const:
    poll_step();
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
    arithmetic_int<BinaryOperator::op>(f[i->dst], *read(f, i->a, 0), *f[i->b]);    \
    TAV_NEXT();
    TAV_ARITHMETIC(add, Add)
    TAV_ARITHMETIC(sub, Sub)
    TAV_ARITHMETIC(mul, Mul)
    TAV_ARITHMETIC(div, Div)
    TAV_ARITHMETIC_INT(add_int, Add)
    TAV_ARITHMETIC_INT(sub_int, Sub)
    TAV_ARITHMETIC_INT(mul_int, Mul)
    TAV_ARITHMETIC_INT(div_int, Div)
#undef TAV_ARITHMETIC_INT
#undef TAV_ARITHMETIC
  equals: {
    poll_step();
    const Value& l = *read(f, i->a, 0);
    const Value& r = *read(f, i->b, 1);
    f[i->dst].assign(Value::boolean(equal(l, r)));
    TAV_NEXT();
  }
  not_:
    poll_step();
    f[i->dst].assign(Value::boolean(detail::not_value(*read(f, i->a, 0))));
    TAV_NEXT();
  greater: {
    poll_step();
    const Value& l = *read(f, i->a, 0);
    const Value& r = *read(f, i->b, 1);
    f[i->dst].assign(Value::boolean(order(l, r) > 0));
    TAV_NEXT();
  }
  less: {
    poll_step();
    const Value& l = *read(f, i->a, 0);
    const Value& r = *read(f, i->b, 1);
    f[i->dst].assign(Value::boolean(order(l, r) < 0));
    TAV_NEXT();
  }
  greater_int:
    poll_step();
    f[i->dst].assign(Value::boolean(order_int(*read(f, i->a, 0), *f[i->b]) > 0));
    TAV_NEXT();
  less_int:
    poll_step();
    f[i->dst].assign(Value::boolean(order_int(*read(f, i->a, 0), *f[i->b]) < 0));
    TAV_NEXT();
  call: {
    poll_step();
    SharedValue argument = read(f, i->a, 0);
    const SharedValue& callee = read(f, i->b, 1);
    f[i->dst] = detail::call_value(callee, std::move(argument));
    TAV_NEXT();
  }
  vector: {
    poll_step();
    ValueList items;
    items.reserve(i->b);
    for (std::uint32_t k = 0; k < i->b; ++k) items.push_back(read(f, items_[i->a + k], 2 + k));
    f[i->dst].assign(Value::vector(std::move(items)));
    TAV_NEXT();
  }
  fn:
    poll_step();
    f[i->dst].assign(Value::function(functions_[i->a]->duplicate()));
    TAV_NEXT();
  jump:
    poll_step();
    TAV_JUMP(i->a);
  jump_unless: {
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
    const Value& r = *f[i->b];         \
    if (taken) TAV_JUMP(i->dst);       \
    TAV_NEXT();                        \
  }
    TAV_BRANCH(jump_unless_equals, !equal(l, r))
    TAV_BRANCH(jump_unless_greater, !(order(l, r) > 0))
    TAV_BRANCH(jump_unless_less, !(order(l, r) < 0))
    TAV_BRANCH(jump_if_equals, equal(l, r))
    TAV_BRANCH(jump_if_greater, order(l, r) > 0)
    TAV_BRANCH(jump_if_less, order(l, r) < 0)
    TAV_BRANCH_CONST(jump_unless_equals_const, !equal(l, r))
    TAV_BRANCH_CONST(jump_unless_greater_int, !(order_int(l, r) > 0))
    TAV_BRANCH_CONST(jump_unless_less_int, !(order_int(l, r) < 0))
    TAV_BRANCH_CONST(jump_if_equals_const, equal(l, r))
    TAV_BRANCH_CONST(jump_if_greater_int, order_int(l, r) > 0)
    TAV_BRANCH_CONST(jump_if_less_int, order_int(l, r) < 0)
#undef TAV_BRANCH_CONST
#undef TAV_BRANCH
  end:
    return;
  } catch (Fault&) {
    rethrow_located(f, i);
  }
#undef TAV_JUMP
#undef TAV_NEXT
#undef TAV_GO
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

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
      // read from the outer machine is kept in its pair.
      auto given = [&](std::uint32_t operand) -> SharedValue {
        if (frame[operand]) return frame[operand];
        return frame[kept_[operand]];
      };
      // What the operation was given: a Call, the value it called; a
      // Move or a Vector faults only in reading an operand, never here.
      const Builder::Uses u = Builder::uses(at->op);
      if (at->op == Op::Call) {
        fault.set_operands({given(at->b)});
      } else if (u.a && u.b) {
        fault.set_operands({given(at->a), given(at->b)});
      } else if (u.a && at->op != Op::Move) {
        fault.set_operands({given(at->a)});
      }
    }
    throw;
  }
}

}  // namespace tav
