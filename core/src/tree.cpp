// tree.cpp: building and destroying syntax trees; identifier hashes and debug texts.
#include "tav/tree.h"

#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tav/text.h"

namespace tav {
namespace {

// One random seed per process, read on first use.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace

std::uint64_t IdentifierView::hash() const noexcept {
  // The form is mixed into the seed, so U(5) and S("5") hash apart.
  switch (form) {
    case Form::U: return XXH3_64bits_withSeed(&number, sizeof number, process_seed());
    case Form::S: return XXH3_64bits_withSeed(text.data(), text.size(), ~process_seed());
  }
  return 0;
}

void debug_text(std::string& out, IdentifierView ident) {
  switch (ident.form) {
    case IdentifierView::Form::U:
      out += "U(";
      out += std::to_string(ident.number);
      out += ')';
      return;
    case IdentifierView::Form::S:
      out += "S(";
      append_quoted(out, ident.text);
      out += ')';
      return;
  }
}

// ---- Expressions -----------------------------------------------------------

Expr Expr::literal(Value v) {
  return Expr(std::in_place_type<Literal>, SharedValue(std::move(v)));
}
Expr Expr::ident(Identifier id) { return Expr(std::in_place_type<Ident>, std::move(id)); }
Expr Expr::binary_op(ExprPtr left, BinaryOperator op, ExprPtr right) {
  return Expr(std::in_place_type<BinaryOp>, std::move(left), op, std::move(right));
}
Expr Expr::equals(ExprPtr left, ExprPtr right) {
  return Expr(std::in_place_type<Equals>, std::move(left), std::move(right));
}
Expr Expr::not_(ExprPtr operand) { return Expr(std::in_place_type<Not>, std::move(operand)); }
Expr Expr::greater_than(ExprPtr left, ExprPtr right) {
  return Expr(std::in_place_type<GreaterThan>, std::move(left), std::move(right));
}
Expr Expr::less_than(ExprPtr left, ExprPtr right) {
  return Expr(std::in_place_type<LessThan>, std::move(left), std::move(right));
}
Expr Expr::call(Identifier id, ExprPtr argument) {
  return Expr(std::in_place_type<Call>, std::move(id), std::move(argument));
}
Expr Expr::vector(ExprList items) {
  return Expr(std::in_place_type<Vector>, std::move(items));
}

namespace {

// The alternative `T` of a node whose kind has been checked.
template <class T, class E>
auto& alt(E& e) noexcept {
  return *std::get_if<T>(&e.node);
}

// Calls `f` on each child link of `e` (const or not), until one returns true;
// returns whether one did. Inlined into each use: no call per node.
template <class E, class F>
inline __attribute__((always_inline)) bool any_child(E& e, F&& f) {
  switch (e.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Ident: return false;
    case Expr::Kind::BinaryOp: {
      auto& n = alt<Expr::BinaryOp>(e);
      return f(n.left) || f(n.right);
    }
    case Expr::Kind::Equals: {
      auto& n = alt<Expr::Equals>(e);
      return f(n.left) || f(n.right);
    }
    case Expr::Kind::Not: return f(alt<Expr::Not>(e).operand);
    case Expr::Kind::GreaterThan: {
      auto& n = alt<Expr::GreaterThan>(e);
      return f(n.left) || f(n.right);
    }
    case Expr::Kind::LessThan: {
      auto& n = alt<Expr::LessThan>(e);
      return f(n.left) || f(n.right);
    }
    case Expr::Kind::Call: return f(alt<Expr::Call>(e).argument);
    case Expr::Kind::Vector:
      for (auto& item : alt<Expr::Vector>(e).items) {
        if (f(item)) return true;
      }
      return false;
  }
  return false;
}

// A link this tree holds alone: dropping it destroys the node behind it.
template <class P>
bool sole(const P& p) noexcept {
  return p && p.use_count() == 1;
}

bool has_children(const Expr& e) noexcept {
  return any_child(e, [](const ExprPtr& c) { return c != nullptr; });
}

// Whether dropping `e`'s links destroys a node that holds links itself, so
// that the destructors would go more than one level down. Below the levels
// destruction recurses through (and in move-assignment), this check is, for
// most nodes (leaves, nodes whose operands live on elsewhere, and each node
// the work list below takes apart), the whole cost of the depth safety.
bool deep(const Expr& e) noexcept {
  return any_child(e, [](const ExprPtr& c) { return sole(c) && has_children(*c); });
}

// Destroys the nodes that only `e` holds, below its children, from a work
// list instead of by recursion. Nodes shared with other trees are released
// (they stay alive there). On allocation failure the rest is left to the
// ordinary destructors.
__attribute__((noinline)) void flatten_deep(Expr& e) noexcept {
  try {
    std::vector<ExprPtr> work;
    work.reserve(32);
    auto take = [&work](ExprPtr& c) __attribute__((always_inline)) {
      if (sole(c)) work.push_back(std::move(c));
      return false;
    };
    any_child(e, take);
    while (!work.empty()) {
      ExprPtr next = std::move(work.back());
      work.pop_back();
      // `next` is the last link to its node, which is about to be destroyed.
      any_child(const_cast<Expr&>(*next), take);
    }
  } catch (...) {
  }
}

inline void flatten(Expr& e) noexcept {
  if (deep(e)) flatten_deep(e);
}

}  // namespace

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    Node taken = std::move(other.node);  // `other` may live inside this tree
    flatten(*this);
    node = std::move(taken);
  }
  return *this;
}

namespace {
// Levels of nodes that destruction goes down by plain recursion before the
// work list takes over: few enough to stay far inside the stack guard's
// reserve (a level takes about a hundred bytes), and more than most trees
// have, whose nodes then cost no walk.
constexpr int kRecursiveLevels = 32;
[[gnu::tls_model("initial-exec")]] thread_local int t_destroy_levels = 0;
}  // namespace

Expr::~Expr() {
  if (t_destroy_levels < kRecursiveLevels) [[likely]] {
    ++t_destroy_levels;
    any_child(*this, [](ExprPtr& c) {
      c.reset();
      return false;
    });
    --t_destroy_levels;
  } else {
    flatten(*this);
  }
}

// ---- Statements ------------------------------------------------------------

Statement Statement::let(Identifier id, ExprPtr value) {
  return Statement(std::in_place_type<Let>, std::move(id), std::move(value));
}
Statement Statement::if_(ExprPtr condition, StatementList then, StatementList otherwise) {
  return Statement(std::in_place_type<If>, std::move(condition), std::move(then),
                   std::move(otherwise));
}
Statement Statement::fn(Identifier id, std::unique_ptr<TavFn> function) {
  return Statement(std::in_place_type<Fn>, std::move(id), std::move(function));
}

namespace {

bool has_nested_lists(const Statement& s) noexcept {
  const auto* n = std::get_if<Statement::If>(&s.node);
  return n != nullptr && (!n->then.empty() || !n->otherwise.empty());
}

// Destroys the statements that only `s` holds, below its branches, from a
// work list instead of by recursion.
void flatten(Statement& s) noexcept {
  auto* top = std::get_if<Statement::If>(&s.node);
  if (top == nullptr) return;
  bool deep = false;
  for (const auto* list : {&top->then, &top->otherwise}) {
    for (const StatementPtr& c : *list) deep = deep || (sole(c) && has_nested_lists(*c));
  }
  if (!deep) return;
  try {
    std::vector<StatementPtr> work;
    auto detach = [&work](Statement::If& n) {
      for (auto* list : {&n.then, &n.otherwise}) {
        for (StatementPtr& c : *list) {
          if (sole(c)) work.push_back(std::move(c));
        }
      }
    };
    detach(*top);
    while (!work.empty()) {
      StatementPtr next = std::move(work.back());
      work.pop_back();
      if (auto* n = std::get_if<Statement::If>(&const_cast<Statement&>(*next).node)) detach(*n);
    }
  } catch (...) {
  }
}

}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Node taken = std::move(other.node);  // `other` may live inside this tree
    flatten(*this);
    node = std::move(taken);
  }
  return *this;
}

Statement::~Statement() { flatten(*this); }

}  // namespace tav
