// flat_compile.cpp: compiling a statement list into a flat program: the
// code of each statement, then passes over the whole code that give the
// registers their frame slots, pick the constant forms of instructions,
// thread jumps through jumps and find the slots to reset between runs; and
// the listing of a compiled program.
#include <algorithm>
#include <bit>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flat_code.h"
#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/stack_guard.h"

namespace tav {

using flat::Op;

namespace {

// Registers that hold temporaries and constants are given their frame slots
// only once the program is compiled (they follow the names); until then they
// are marked.
constexpr std::uint32_t kTempMark = 1u << 31;
constexpr std::uint32_t kConstMark = 1u << 30;
constexpr std::uint32_t kIndexMask = kConstMark - 1;
// Deeper programs stay with the tree walker: compiling recurses once a level.
constexpr int kMaxDepth = 4096;
// A program with more names has every name emptied between runs: finding
// which need not be takes time in proportion to names times instructions.
constexpr std::size_t kMaxTrackedNames = 1024;

// The instruction of a binary operator.
constexpr Op arithmetic_op(BinaryOperator op) noexcept {
  switch (op) {
    case BinaryOperator::Add: return Op::Add;
    case BinaryOperator::Sub: return Op::Sub;
    case BinaryOperator::Mul: return Op::Mul;
    case BinaryOperator::Div: return Op::Div;
  }
  return Op::Add;
}

}  // namespace

struct FlatProgram::Builder {
  FlatProgram& p;
  NameIndex& index;
  std::uint32_t next_temp = 0;  // the first temporary register free
  std::uint32_t temps = 0;      // the registers the program needs
  int depth = 0;
  // The constants made so far, by what they are, so that equal ones share a
  // register: scalars by kind and bits (so 0.0 and -0.0, 1 and 1.0, and NaNs
  // of other bits stay apart), Strings by text.
  std::map<std::pair<int, std::uint64_t>, std::uint32_t> scalar_constants{};
  std::unordered_map<std::string_view, std::uint32_t> string_constants{};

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
  // A register scope: the temporaries taken while it lives are given back
  // when it ends, for the code after it to take again.
  class RegisterScope {
   public:
    explicit RegisterScope(Builder& b) noexcept : b_(b), mark_(b.next_temp) {}
    ~RegisterScope() { b_.next_temp = mark_; }
    RegisterScope(const RegisterScope&) = delete;
    RegisterScope& operator=(const RegisterScope&) = delete;

   private:
    Builder& b_;
    std::uint32_t mark_;
  };
  std::uint32_t constant(const SharedValue& v) {
    const auto next = static_cast<std::uint32_t>(p.constants_.size());
    std::uint32_t shared = next;
    switch (v->kind()) {
      case ValueKind::Null: shared = scalar_constants.try_emplace({0, 0}, next).first->second; break;
      case ValueKind::Boolean:
        shared = scalar_constants.try_emplace({1, v->as_bool()}, next).first->second;
        break;
      case ValueKind::Number: {
        const Number n = v->as_number();
        const std::pair<int, std::uint64_t> key =
            n.is_int() ? std::pair(2, static_cast<std::uint64_t>(n.i))
                       : std::pair(3, std::bit_cast<std::uint64_t>(n.f));
        shared = scalar_constants.try_emplace(key, next).first->second;
        break;
      }
      // The view is of the text the constant's own value holds, which lives
      // as long as the program.
      case ValueKind::String:
        shared = string_constants.try_emplace(std::string_view(v->as_string()), next).first->second;
        break;
      case ValueKind::Vector:
      case ValueKind::Function: break;  // each its own
    }
    if (shared == next) p.constants_.push_back(v);
    return kConstMark | shared;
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
    Instruction i{Op::Move};
    Where w{here, kNoSlot, kNoSlot};
    {
    // The operands' temporaries are free once this instruction has read
    // them: its own value may take the first of them.
    RegisterScope operands_scope(*this);
    switch (e.kind()) {
      case Expr::Kind::Literal:
      case Expr::Kind::Ident: break;  // leaves, above
      case Expr::Kind::BinaryOp: {
        const auto& n = *std::get_if<Expr::BinaryOp>(&e.node);
        std::tie(i, w) = pair(arithmetic_op(n.op), n, here);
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
    }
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
  // Nothing a statement computes in a temporary is read by the statements
  // after it: each gives back its temporaries.
  void statement(const Statement& s, std::uint32_t here) {
    Level level(*this);
    RegisterScope scope(*this);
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
        std::uint32_t branch;
        {
          // The condition's temporaries are dead once its jump has read them.
          RegisterScope condition_scope(*this);
          branch = condition(*n.condition, step(here, PathStep::of(F::Condition)));
        }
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

  // The roles of the fields of `op` (its row of TAV_FLAT_OPS): whether
  // each holds a frame slot or a constant's, and whether it is read. A
  // Call's `b` is the slot of the name called, read as an operand too.
  struct Uses {
    bool dst, a, b;
  };
  static constexpr Uses slots(Op op) noexcept {
    const flat::OpInfo& o = flat::info(op);
    return {flat::OpInfo::slot(o.dst), flat::OpInfo::slot(o.a), flat::OpInfo::slot(o.b)};
  }
  static constexpr Uses reads(Op op) noexcept {
    const flat::OpInfo& o = flat::info(op);
    return {false, flat::OpInfo::read(o.a), flat::OpInfo::read(o.b)};
  }

  // Calls `f` on each field of the code that holds a frame slot or a
  // constant, written or read, and on each operand of a vector's items.
  template <class F>
  void each_operand(F&& f) {
    for (Instruction& i : p.code_) {
      const Uses u = slots(i.op);
      if (u.dst) f(i.dst);
      if (u.a) f(i.a);
      if (u.b) f(i.b);
    }
    for (std::uint32_t& item : p.items_) f(item);
  }

  // Whether `op` is a conditional jump (to instruction dst): it reads a
  // value and writes none.
  static constexpr bool is_branch(Op op) noexcept { return flat::info(op).branch(); }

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
      const Uses u = reads(i.op);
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
        const Uses u = reads(i.op);
        if (u.a) read(i.a);
        if (u.b) read(i.b);
        if (flat::info(i.op).a == flat::Role::I) {
          for (std::uint32_t k = 0; k < i.b; ++k) read(p.items_[i.a + k]);
        }
        if (slots(i.op).dst && i.dst < names) written[i.dst] = true;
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
  // without a check (once the constants have their places): the constant
  // form its row of TAV_FLAT_OPS names, when the constant is of the kind
  // that form takes.
  void specialize() {
    auto fits = [&](std::uint32_t operand, flat::ConstKind kind) {
      if (operand < p.bound_size_) return false;
      const Value& v = *p.constants_[operand - p.bound_size_];
      switch (kind) {
        case flat::ConstKind::Any: return true;
        case flat::ConstKind::Int: return v.is_int();
        // The Int division that may fault (by 0, or INT64_MIN by -1) keeps
        // the general form.
        case flat::ConstKind::Divisor: return v.is_int() && v.as_int() != 0 && v.as_int() != -1;
        case flat::ConstKind::Nil: return false;
      }
      return false;
    };
    for (Instruction& i : p.code_) {
      const Op form = flat::info(i.op).kform;
      if (form == Op::End) continue;
      const flat::OpInfo& k = flat::info(form);
      if (fits(flat::constant_in_a(k) ? i.a : i.b, k.kind)) i.op = form;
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

std::string FlatProgram::dump() const {
  const std::size_t names = names_.size();
  auto name_text = [&](std::string& out, std::size_t slot) {
    const Identifier& id = names_[slot];
    if (id.form() == Identifier::Form::S) {
      out += id.text();
    } else {
      debug_text(out, id);
    }
  };
  // A register by what it holds: a name, a temporary (t0...), a constant (k0...).
  auto operand = [&](std::string& out, std::uint32_t slot) {
    if (slot < names) {
      name_text(out, slot);
    } else if (slot < bound_size_) {
      out += 't';
      out += std::to_string(slot - names);
    } else {
      out += 'k';
      out += std::to_string(slot - bound_size_);
    }
  };
  std::string out = "reset";
  for (std::size_t s = 0; s < reset_size_; ++s) {
    out += ' ';
    name_text(out, s);
  }
  out += "\nnames";
  for (std::size_t s = reset_size_; s < names; ++s) {
    out += ' ';
    name_text(out, s);
  }
  out += "\ntemporaries ";
  out += std::to_string(bound_size_ - names);
  out += '\n';
  for (std::size_t k = 0; k < constants_.size(); ++k) {
    out += 'k';
    out += std::to_string(k);
    out += " = ";
    debug_text(out, *constants_[k]);
    out += '\n';
  }
  for (std::size_t at = 0; at < code_.size(); ++at) {
    const Instruction& i = code_[at];
    const flat::OpInfo& o = flat::info(i.op);
    const std::string index = std::to_string(at);
    out.append(index.size() < 4 ? 4 - index.size() : 0, ' ');
    out += index;
    out += "  ";
    out += o.name;
    // What it writes, then what it reads, then where it may go.
    std::string fields;
    if (o.dst == flat::Role::W) {
      operand(fields, i.dst);
      fields += " <-";
    }
    bool first = true;
    auto read = [&](flat::Role role, std::uint32_t field) {
      if (!flat::OpInfo::read(role) && role != flat::Role::I && role != flat::Role::F) return;
      fields += first ? (fields.empty() ? "" : " ") : ", ";
      first = false;
      if (role == flat::Role::I) {
        fields += '[';
        for (std::uint32_t k = 0; k < i.b; ++k) {
          if (k != 0) fields += ", ";
          operand(fields, items_[i.a + k]);
        }
        fields += ']';
      } else if (role == flat::Role::F) {
        fields += "fn";
        fields += std::to_string(field);
      } else {
        operand(fields, field);
      }
    };
    read(o.a, i.a);
    read(o.b, i.b);
    for (const auto& [role, field] : {std::pair(o.dst, i.dst), std::pair(o.a, i.a)}) {
      if (role != flat::Role::J) continue;
      if (!fields.empty()) fields += ' ';
      fields += "-> ";
      fields += std::to_string(field);
    }
    if (!fields.empty()) {
      out += "  ";
      out += fields;
    }
    out += '\n';
  }
  return out;
}

}  // namespace tav
