// names.cpp: the inputs and the called names of a program, from its trees.
#include "tav/names.h"

#include "tav/stack_guard.h"

namespace tav {
namespace {

// The names in the order first seen, each once.
class OrderedNames {
 public:
  // The set's insert tells whether the name is new, so adding x, y, x leaves the list x, y. Set
  // and list each own a copy.
  void add(const Identifier& id) {
    if (seen_.insert(id.copy()).second) list_.push_back(id.copy());
  }
  // Empties the list but not `seen_`, so a name added before would not be listed again: take once,
  // at the end.
  std::vector<Identifier> take() { return std::move(list_); }

 private:
  NameSet seen_;
  std::vector<Identifier> list_;
};

class Walk {
 public:
  ProgramNames result() { return {inputs_.take(), functions_.take()}; }

  // Walks `stmts` with `bound` surely bound before them; adds to `bound` what
  // they surely bind.
  void statements(const StatementList& stmts, NameSet& bound) {
    StackGuard guard;
    for (const StatementPtr& s : stmts) statement(*s, bound);
  }

 private:
  void statement(const Statement& s, NameSet& bound) {
    visited_.clear();  // the bound names change only between statements
    switch (s.kind()) {
      case Statement::Kind::Let: {
        const auto& n = *std::get_if<Statement::Let>(&s.node);
        // The value is walked before the name is bound: in `let x = x + 1` with x not yet bound, x
        // is an input.
        expression(*n.value, bound);
        bound.insert(n.ident.copy());
        return;
      }
      case Statement::Kind::Fn:
        bound.insert(std::get_if<Statement::Fn>(&s.node)->ident.copy());
        return;
      case Statement::Kind::If: {
        const auto& n = *std::get_if<Statement::If>(&s.node);
        expression(*n.condition, bound);
        // Each branch gets its own set, so that a name bound in one does not count as bound in the
        // other.
        NameSet then = copy(bound);
        NameSet otherwise = copy(bound);
        statements(n.then, then);
        statements(n.otherwise, otherwise);
        // Only a name bound on both paths is surely bound afterwards: from {a, b} and {a, c}, just
        // a is kept.
        for (const Identifier& id : then) {
          if (otherwise.contains(id)) bound.insert(id.copy());
        }
        return;
      }
    }
  }

  void expression(const Expr& e, const NameSet& bound) {
    StackGuard guard;
    // A node reached again within one statement has nothing new to give, as `bound` is the same.
    // Across statements it may: a node shared by both branches of an If can read a name that only
    // the first one binds.
    if (!visited_.insert(&e).second) return;
    switch (e.kind()) {
      case Expr::Kind::Literal: return;
      case Expr::Kind::Ident: {
        const Identifier& id = std::get_if<Expr::Ident>(&e.node)->ident;
        if (!bound.contains(id)) inputs_.add(id);
        return;
      }
      case Expr::Kind::BinaryOp: operands(*std::get_if<Expr::BinaryOp>(&e.node), bound); return;
      case Expr::Kind::Equals: operands(*std::get_if<Expr::Equals>(&e.node), bound); return;
      case Expr::Kind::GreaterThan:
        operands(*std::get_if<Expr::GreaterThan>(&e.node), bound);
        return;
      case Expr::Kind::LessThan: operands(*std::get_if<Expr::LessThan>(&e.node), bound); return;
      case Expr::Kind::Not: expression(*std::get_if<Expr::Not>(&e.node)->operand, bound); return;
      case Expr::Kind::Call: {
        const auto& n = *std::get_if<Expr::Call>(&e.node);
        // Listed whether or not the name is bound, and never as an input on that account.
        functions_.add(n.ident);
        expression(*n.argument, bound);
        return;
      }
      case Expr::Kind::Vector:
        for (const ExprPtr& item : std::get_if<Expr::Vector>(&e.node)->items) {
          expression(*item, bound);
        }
        return;
    }
  }

  // A node with a left and a right operand.
  template <class Node>
  void operands(const Node& n, const NameSet& bound) {
    // Left before right, so the inputs of `b + a` are listed as b, a.
    expression(*n.left, bound);
    expression(*n.right, bound);
  }

  static NameSet copy(const NameSet& names) {
    NameSet out;
    for (const Identifier& id : names) out.insert(id.copy());
    return out;
  }

  OrderedNames inputs_;
  OrderedNames functions_;
  std::unordered_set<const Expr*> visited_;
};

}  // namespace

ProgramNames program_names(const StatementList& program) {
  Walk walk;
  NameSet bound;
  walk.statements(program, bound);
  return walk.result();
}

}  // namespace tav
