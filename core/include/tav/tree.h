// tree.h: the Tav syntax tree: identifiers, expressions and statements.
// Nodes are immutable and shared through counted pointers, so building a node
// costs that node alone; trees of any depth are destroyed with bounded recursion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tav/value.h"

namespace tav {

class Identifier;

// A borrowed identifier: its form and payload, without owning the text. Look-ups
// take one, so reading a variable needs no copy of its name.
struct IdentifierView {
  enum class Form : std::uint8_t { U, S };
  Form form;
  std::uint64_t number = 0;
  std::string_view text;
  static IdentifierView u(std::uint64_t n) noexcept { return {Form::U, n, {}}; }
  static IdentifierView s(std::string_view t) noexcept { return {Form::S, 0, t}; }
  bool matches(const Identifier& id) const noexcept;
  // The name's hash under this process's random seed (so names chosen to
  // collide cannot be precomputed). U(5) and S("5") hash apart.
  std::uint64_t hash() const noexcept;
};

// A variable name: form U (an unsigned 64-bit number) or form S (a UTF-8 text).
// Its hash is computed once, when it is made: every bind and look-up of a name
// in a tree uses the stored hash.
class Identifier {
 public:
  using Form = IdentifierView::Form;
  static Identifier u(std::uint64_t n) {
    return Identifier(Storage(std::in_place_index<0>, n), IdentifierView::u(n).hash());
  }
  static Identifier s(std::string text) {
    const std::uint64_t h = IdentifierView::s(text).hash();
    return Identifier(Storage(std::in_place_index<1>, std::move(text)), h);
  }
  Form form() const noexcept { return static_cast<Form>(data_.index()); }
  std::uint64_t number() const { return std::get<0>(data_); }
  const std::string& text() const { return std::get<1>(data_); }
  // The same, for a caller that has checked the form.
  std::uint64_t number_unchecked() const noexcept { return *std::get_if<0>(&data_); }
  const std::string& text_unchecked() const noexcept { return *std::get_if<1>(&data_); }
  Identifier copy() const { return *this; }
  IdentifierView view() const noexcept {
    return form() == Form::U ? IdentifierView::u(number()) : IdentifierView::s(text());
  }
  std::uint64_t hash() const noexcept { return hash_; }
  bool operator==(const Identifier&) const = default;

  Identifier(Identifier&&) noexcept = default;
  Identifier& operator=(Identifier&&) noexcept = default;

 private:
  using Storage = std::variant<std::uint64_t, std::string>;
  static_assert(std::variant_size_v<Storage> == 2 &&
                std::is_same_v<std::variant_alternative_t<static_cast<int>(Form::U), Storage>,
                               std::uint64_t> &&
                std::is_same_v<std::variant_alternative_t<static_cast<int>(Form::S), Storage>,
                               std::string>,
                "Form is the index of the alternative");
  Identifier(Storage s, std::uint64_t hash) noexcept : data_(std::move(s)), hash_(hash) {}
  Identifier(const Identifier&) = default;  // through copy()
  Storage data_;
  std::uint64_t hash_;
};

inline bool IdentifierView::matches(const Identifier& id) const noexcept {
  if (id.form() != form) return false;
  return form == Form::U ? id.number() == number : std::string_view(id.text()) == text;
}

// Where a node last found its name in a variable table: the table's serial
// number and the entry's index, in one word. It is only a hint: a table checks
// the entry's name before using it, so a stale hint, or one left by another
// table, costs one ordinary look-up and never reads a wrong variable. Nodes are
// shared between threads, so the word is read and written atomically; it
// changes nothing a node means, so it may change in a const node.
class SlotHint {
 public:
  std::uint64_t load() const noexcept { return Word(word_).load(std::memory_order_relaxed); }
  void store(std::uint64_t word) const noexcept {
    Word(word_).store(word, std::memory_order_relaxed);
  }

 private:
  using Word = std::atomic_ref<std::uint64_t>;
  alignas(Word::required_alignment) mutable std::uint64_t word_ = 0;
};

// Appends U(42) or S("x").
void debug_text(std::string& out, IdentifierView ident);
inline void debug_text(std::string& out, const Identifier& ident) { debug_text(out, ident.view()); }

enum class BinaryOperator : std::uint8_t { Add, Sub, Mul, Div };

// Nodes are immutable once built and shared between trees: a builder links its
// operands instead of copying them, and running a tree only reads it.
struct Expr;
struct Statement;
using ExprPtr = std::shared_ptr<const Expr>;
using StatementPtr = std::shared_ptr<const Statement>;
using ExprList = std::vector<ExprPtr>;
using StatementList = std::vector<StatementPtr>;

struct Expr {
  enum class Kind : std::uint8_t {
    Literal, Ident, BinaryOp, Equals, Not, GreaterThan, LessThan, Call, Vector
  };
  struct Literal { SharedValue value; };
  struct Ident { Identifier ident; SlotHint hint; };
  struct BinaryOp { ExprPtr left; BinaryOperator op; ExprPtr right; };
  struct Equals { ExprPtr left; ExprPtr right; };
  struct Not { ExprPtr operand; };
  struct GreaterThan { ExprPtr left; ExprPtr right; };
  struct LessThan { ExprPtr left; ExprPtr right; };
  struct Call { Identifier ident; ExprPtr argument; SlotHint hint; };
  struct Vector { ExprList items; };
  using Node = std::variant<Literal, Ident, BinaryOp, Equals, Not, GreaterThan, LessThan, Call,
                            Vector>;

  Node node;

  Kind kind() const noexcept { return static_cast<Kind>(node.index()); }

  // Constructors, one per kind. Operands are linked, not copied.
  static Expr literal(Value v);
  static Expr ident(Identifier id);
  static Expr binary_op(ExprPtr left, BinaryOperator op, ExprPtr right);
  static Expr equals(ExprPtr left, ExprPtr right);
  static Expr not_(ExprPtr operand);
  static Expr greater_than(ExprPtr left, ExprPtr right);
  static Expr less_than(ExprPtr left, ExprPtr right);
  static Expr call(Identifier id, ExprPtr argument);
  static Expr vector(ExprList items);

  explicit Expr(Node n) noexcept : node(std::move(n)) {}
  // The node of kind `K` made from `args` in place, with no Node to move.
  template <class K, class... A>
  explicit Expr(std::in_place_type_t<K> kind, A&&... args) : node(kind, std::forward<A>(args)...) {}
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept;
  ~Expr();
};

namespace detail {
// True when alternative `K` of variant `V` is `T`: ties a Kind enum to its variant.
template <class V, auto K, class T>
inline constexpr bool kind_is =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), V>, T>;
}  // namespace detail

static_assert(std::variant_size_v<Expr::Node> == 9 &&
              detail::kind_is<Expr::Node, Expr::Kind::Literal, Expr::Literal> &&
              detail::kind_is<Expr::Node, Expr::Kind::Ident, Expr::Ident> &&
              detail::kind_is<Expr::Node, Expr::Kind::BinaryOp, Expr::BinaryOp> &&
              detail::kind_is<Expr::Node, Expr::Kind::Equals, Expr::Equals> &&
              detail::kind_is<Expr::Node, Expr::Kind::Not, Expr::Not> &&
              detail::kind_is<Expr::Node, Expr::Kind::GreaterThan, Expr::GreaterThan> &&
              detail::kind_is<Expr::Node, Expr::Kind::LessThan, Expr::LessThan> &&
              detail::kind_is<Expr::Node, Expr::Kind::Call, Expr::Call> &&
              detail::kind_is<Expr::Node, Expr::Kind::Vector, Expr::Vector>,
              "Expr::Kind is the index of the node's alternative");

struct Statement {
  enum class Kind : std::uint8_t { Let, If, Fn };
  struct Let { Identifier ident; ExprPtr value; SlotHint hint; };
  struct If { ExprPtr condition; StatementList then; StatementList otherwise; };
  struct Fn { Identifier ident; std::unique_ptr<TavFn> function; SlotHint hint; };
  using Node = std::variant<Let, If, Fn>;

  Node node;

  Kind kind() const noexcept { return static_cast<Kind>(node.index()); }

  static Statement let(Identifier id, ExprPtr value);
  static Statement if_(ExprPtr condition, StatementList then, StatementList otherwise);
  static Statement fn(Identifier id, std::unique_ptr<TavFn> function);

  explicit Statement(Node n) noexcept : node(std::move(n)) {}
  // The node of kind `K` made from `args` in place, with no Node to move.
  template <class K, class... A>
  explicit Statement(std::in_place_type_t<K> kind, A&&... args)
      : node(kind, std::forward<A>(args)...) {}
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();
};

static_assert(std::variant_size_v<Statement::Node> == 3 &&
              detail::kind_is<Statement::Node, Statement::Kind::Let, Statement::Let> &&
              detail::kind_is<Statement::Node, Statement::Kind::If, Statement::If> &&
              detail::kind_is<Statement::Node, Statement::Kind::Fn, Statement::Fn>,
              "Statement::Kind is the index of the node's alternative");

}  // namespace tav
