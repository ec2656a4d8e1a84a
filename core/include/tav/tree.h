// tree.h: the Tav syntax tree: identifiers, expressions and statements.
// Trees are owned node by node, built by moving, deep-copied on request, and
// destroyed without recursion so that any depth is safe to drop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tav/value.h"

namespace tav {

// A variable name: form U (an unsigned 64-bit number) or form S (a UTF-8 text).
class Identifier {
 public:
  enum class Form : std::uint8_t { U, S };
  static Identifier u(std::uint64_t n) { return Identifier(Storage(std::in_place_index<0>, n)); }
  static Identifier s(std::string text) {
    return Identifier(Storage(std::in_place_index<1>, std::move(text)));
  }
  Form form() const noexcept { return static_cast<Form>(data_.index()); }
  std::uint64_t number() const { return std::get<0>(data_); }
  const std::string& text() const { return std::get<1>(data_); }
  Identifier copy() const { return *this; }
  bool operator==(const Identifier&) const = default;

  Identifier(Identifier&&) noexcept = default;
  Identifier& operator=(Identifier&&) noexcept = default;

 private:
  using Storage = std::variant<std::uint64_t, std::string>;
  explicit Identifier(Storage s) noexcept : data_(std::move(s)) {}
  Identifier(const Identifier&) = default;  // through copy()
  Storage data_;
};

// Appends U(42) or S("x").
void debug_text(std::string& out, const Identifier& ident);

enum class BinaryOperator : std::uint8_t { Add, Sub, Mul, Div };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
using ExprList = std::vector<Expr>;

struct Expr {
  enum class Kind : std::uint8_t {
    Literal, Ident, BinaryOp, Equals, Not, GreaterThan, LessThan, Call, Vector
  };
  struct Literal { Value value; };
  struct Ident { Identifier ident; };
  struct BinaryOp { ExprPtr left; BinaryOperator op; ExprPtr right; };
  struct Equals { ExprPtr left; ExprPtr right; };
  struct Not { ExprPtr operand; };
  struct GreaterThan { ExprPtr left; ExprPtr right; };
  struct LessThan { ExprPtr left; ExprPtr right; };
  struct Call { Identifier ident; ExprPtr argument; };
  struct Vector { ExprList items; };
  using Node = std::variant<Literal, Ident, BinaryOp, Equals, Not, GreaterThan, LessThan, Call,
                            Vector>;

  Node node;

  Kind kind() const noexcept { return static_cast<Kind>(node.index()); }

  // Constructors, one per kind; sub-expressions are moved into new heap cells.
  static Expr literal(Value v);
  static Expr ident(Identifier id);
  static Expr binary_op(Expr left, BinaryOperator op, Expr right);
  static Expr equals(Expr left, Expr right);
  static Expr not_(Expr operand);
  static Expr greater_than(Expr left, Expr right);
  static Expr less_than(Expr left, Expr right);
  static Expr call(Identifier id, Expr argument);
  static Expr vector(ExprList items);

  // Deep copy; faults when the tree is too deep for the native stack.
  Expr copy() const;

  explicit Expr(Node n) noexcept : node(std::move(n)) {}
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept;
  ~Expr();
};

struct Statement;
using StatementList = std::vector<Statement>;

struct Statement {
  enum class Kind : std::uint8_t { Let, If, Fn };
  struct Let { Identifier ident; Expr pxpr; };
  struct If { Expr pxpr; StatementList then; StatementList otherwise; };
  struct Fn { Identifier ident; std::unique_ptr<TavFn> item; };
  using Node = std::variant<Let, If, Fn>;

  Node node;

  Kind kind() const noexcept { return static_cast<Kind>(node.index()); }

  static Statement let(Identifier id, Expr value);
  static Statement if_(Expr condition, StatementList then, StatementList otherwise);
  static Statement fn(Identifier id, std::unique_ptr<TavFn> item);

  // Deep copy (functions duplicated); faults when too deep for the native stack.
  Statement copy() const;

  explicit Statement(Node n) noexcept : node(std::move(n)) {}
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();
};

StatementList copy_statements(const StatementList& list);

}  // namespace tav
