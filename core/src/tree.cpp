// tree.cpp: building, copying and destroying syntax trees.
#include "tav/tree.h"

#include "tav/stack_guard.h"
#include "tav/text.h"

namespace tav {

void debug_text(std::string& out, const Identifier& ident) {
  switch (ident.form()) {
    case Identifier::Form::U:
      out += "U(";
      out += std::to_string(ident.number());
      out += ')';
      return;
    case Identifier::Form::S:
      out += "S(";
      append_quoted(out, ident.text());
      out += ')';
      return;
  }
}

// ---- Expressions -----------------------------------------------------------

namespace {

ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

}  // namespace

Expr Expr::literal(Value v) { return Expr(Node(std::in_place_type<Literal>, std::move(v))); }
Expr Expr::ident(Identifier id) { return Expr(Node(std::in_place_type<Ident>, std::move(id))); }
Expr Expr::binary_op(Expr left, BinaryOperator op, Expr right) {
  return Expr(Node(std::in_place_type<BinaryOp>, boxed(std::move(left)), op,
                   boxed(std::move(right))));
}
Expr Expr::equals(Expr left, Expr right) {
  return Expr(Node(std::in_place_type<Equals>, boxed(std::move(left)), boxed(std::move(right))));
}
Expr Expr::not_(Expr operand) {
  return Expr(Node(std::in_place_type<Not>, boxed(std::move(operand))));
}
Expr Expr::greater_than(Expr left, Expr right) {
  return Expr(
      Node(std::in_place_type<GreaterThan>, boxed(std::move(left)), boxed(std::move(right))));
}
Expr Expr::less_than(Expr left, Expr right) {
  return Expr(
      Node(std::in_place_type<LessThan>, boxed(std::move(left)), boxed(std::move(right))));
}
Expr Expr::call(Identifier id, Expr argument) {
  return Expr(Node(std::in_place_type<Call>, std::move(id), boxed(std::move(argument))));
}
Expr Expr::vector(ExprList items) {
  return Expr(Node(std::in_place_type<Vector>, std::move(items)));
}

Expr Expr::copy() const {
  StackGuard guard;
  switch (kind()) {
    case Kind::Literal: return literal(std::get<Literal>(node).value.copy());
    case Kind::Ident: return ident(std::get<Ident>(node).ident.copy());
    case Kind::BinaryOp: {
      const auto& n = std::get<BinaryOp>(node);
      return binary_op(n.left->copy(), n.op, n.right->copy());
    }
    case Kind::Equals: {
      const auto& n = std::get<Equals>(node);
      return equals(n.left->copy(), n.right->copy());
    }
    case Kind::Not: return not_(std::get<Not>(node).operand->copy());
    case Kind::GreaterThan: {
      const auto& n = std::get<GreaterThan>(node);
      return greater_than(n.left->copy(), n.right->copy());
    }
    case Kind::LessThan: {
      const auto& n = std::get<LessThan>(node);
      return less_than(n.left->copy(), n.right->copy());
    }
    case Kind::Call: {
      const auto& n = std::get<Call>(node);
      return call(n.ident.copy(), n.argument->copy());
    }
    case Kind::Vector: {
      const auto& items = std::get<Vector>(node).items;
      ExprList out;
      out.reserve(items.size());
      for (const Expr& item : items) out.push_back(item.copy());
      return vector(std::move(out));
    }
  }
  __builtin_unreachable();
}

namespace {

// Moves the children of `e` to `work`, leaving `e` without children.
// Returns false when `e` had none.
bool detach_children(Expr& e, std::vector<Expr>& work) {
  auto take = [&work](ExprPtr& child) {
    if (child) {
      work.push_back(std::move(*child));
      child.reset();
    }
  };
  switch (e.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Ident: return false;
    case Expr::Kind::BinaryOp: {
      auto& n = std::get<Expr::BinaryOp>(e.node);
      take(n.left), take(n.right);
      return true;
    }
    case Expr::Kind::Equals: {
      auto& n = std::get<Expr::Equals>(e.node);
      take(n.left), take(n.right);
      return true;
    }
    case Expr::Kind::Not: take(std::get<Expr::Not>(e.node).operand); return true;
    case Expr::Kind::GreaterThan: {
      auto& n = std::get<Expr::GreaterThan>(e.node);
      take(n.left), take(n.right);
      return true;
    }
    case Expr::Kind::LessThan: {
      auto& n = std::get<Expr::LessThan>(e.node);
      take(n.left), take(n.right);
      return true;
    }
    case Expr::Kind::Call: take(std::get<Expr::Call>(e.node).argument); return true;
    case Expr::Kind::Vector: {
      auto& items = std::get<Expr::Vector>(e.node).items;
      if (items.empty()) return false;
      for (Expr& item : items) work.push_back(std::move(item));
      items.clear();
      return true;
    }
  }
  return false;
}

// True when `e` links to child nodes (a moved-from node links to none).
bool has_children(const Expr& e) noexcept {
  switch (e.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Ident: return false;
    case Expr::Kind::Vector: return !std::get<Expr::Vector>(e.node).items.empty();
    case Expr::Kind::BinaryOp: return std::get<Expr::BinaryOp>(e.node).left != nullptr;
    case Expr::Kind::Equals: return std::get<Expr::Equals>(e.node).left != nullptr;
    case Expr::Kind::Not: return std::get<Expr::Not>(e.node).operand != nullptr;
    case Expr::Kind::GreaterThan: return std::get<Expr::GreaterThan>(e.node).left != nullptr;
    case Expr::Kind::LessThan: return std::get<Expr::LessThan>(e.node).left != nullptr;
    case Expr::Kind::Call: return std::get<Expr::Call>(e.node).argument != nullptr;
  }
  return false;
}

// True when destroying `e` would recurse more than one level.
bool has_grandchildren(const Expr& e) noexcept {
  auto deep = [](const ExprPtr& child) { return child && has_children(*child); };
  switch (e.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Ident: return false;
    case Expr::Kind::BinaryOp: {
      const auto& n = std::get<Expr::BinaryOp>(e.node);
      return deep(n.left) || deep(n.right);
    }
    case Expr::Kind::Equals: {
      const auto& n = std::get<Expr::Equals>(e.node);
      return deep(n.left) || deep(n.right);
    }
    case Expr::Kind::Not: return deep(std::get<Expr::Not>(e.node).operand);
    case Expr::Kind::GreaterThan: {
      const auto& n = std::get<Expr::GreaterThan>(e.node);
      return deep(n.left) || deep(n.right);
    }
    case Expr::Kind::LessThan: {
      const auto& n = std::get<Expr::LessThan>(e.node);
      return deep(n.left) || deep(n.right);
    }
    case Expr::Kind::Call: return deep(std::get<Expr::Call>(e.node).argument);
    case Expr::Kind::Vector:
      for (const Expr& item : std::get<Expr::Vector>(e.node).items) {
        if (has_children(item)) return true;
      }
      return false;
  }
  return false;
}

// Destroys the subtrees of `e` without recursion; on allocation failure the
// rest is left to the ordinary recursive destructors. A node whose children
// are leaves (the common case, and every node evaluation has consumed) is
// left to the ordinary destructors without a work list.
void flatten(Expr& e) noexcept {
  if (!has_grandchildren(e)) return;
  try {
    std::vector<Expr> work;
    detach_children(e, work);
    while (!work.empty()) {
      Expr next = std::move(work.back());
      work.pop_back();
      detach_children(next, work);
    }
  } catch (...) {
  }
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

Expr::~Expr() { flatten(*this); }

// ---- Statements ------------------------------------------------------------

Statement Statement::let(Identifier id, Expr value) {
  return Statement(Node(std::in_place_type<Let>, std::move(id), std::move(value)));
}
Statement Statement::if_(Expr condition, StatementList then, StatementList otherwise) {
  return Statement(
      Node(std::in_place_type<If>, std::move(condition), std::move(then), std::move(otherwise)));
}
Statement Statement::fn(Identifier id, std::unique_ptr<TavFn> item) {
  return Statement(Node(std::in_place_type<Fn>, std::move(id), std::move(item)));
}

Statement Statement::copy() const {
  StackGuard guard;
  switch (kind()) {
    case Kind::Let: {
      const auto& n = std::get<Let>(node);
      return let(n.ident.copy(), n.pxpr.copy());
    }
    case Kind::If: {
      const auto& n = std::get<If>(node);
      Expr condition = n.pxpr.copy();
      StatementList then = copy_statements(n.then);
      return if_(std::move(condition), std::move(then), copy_statements(n.otherwise));
    }
    case Kind::Fn: {
      const auto& n = std::get<Fn>(node);
      return fn(n.ident.copy(), n.item->duplicate());
    }
  }
  __builtin_unreachable();
}

StatementList copy_statements(const StatementList& list) {
  StatementList out;
  out.reserve(list.size());
  for (const Statement& s : list) out.push_back(s.copy());
  return out;
}

namespace {

// Destroys the nested statement lists of `s` without recursion.
void flatten(Statement& s) noexcept {
  auto* top = std::get_if<Statement::If>(&s.node);
  if (top == nullptr) return;
  auto nested_if = [](const StatementList& list) {
    for (const Statement& c : list) {
      if (c.kind() == Statement::Kind::If) return true;
    }
    return false;
  };
  if (!nested_if(top->then) && !nested_if(top->otherwise)) return;
  try {
    std::vector<Statement> work;
    auto detach = [&work](Statement::If& n) {
      for (Statement& c : n.then) work.push_back(std::move(c));
      for (Statement& c : n.otherwise) work.push_back(std::move(c));
      n.then.clear();
      n.otherwise.clear();
    };
    detach(*top);
    while (!work.empty()) {
      Statement next = std::move(work.back());
      work.pop_back();
      if (auto* n = std::get_if<Statement::If>(&next.node)) detach(*n);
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
