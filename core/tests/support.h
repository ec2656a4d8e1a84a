// support.h: helpers shared by the core tests: a recording function value, short
// builders for values and trees, independent copies of values and nodes, fault
// capture and a small-stack thread runner.
#pragma once

#include <pthread.h>

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/machine.h"
#include "tav/tree.h"
#include "tav/value.h"

namespace tav::test {

// ---- Expected texts -----------------------------------------------------------

// The core's fixed texts as the tests expect them, written out here: a test
// compares what the core says with these, never with the core's own constants
// (a comparison that could not fail). Each is fixed by contract, odd wording
// included.
namespace expected {
inline constexpr const char* kTooDeep = "Tav structure is nested too deeply for the native stack";
inline constexpr const char* kNotFoundPrefix = "Value cannot be found: ";
inline constexpr const char* kEqualityFn = "Cannot perform PartialEq for Value::Fn";
inline constexpr const char* kBinaryUnknownType = "Binary operator for unknown type";
inline constexpr const char* kStringBinaryOp = "Unknown binary operation for Value::String";
inline constexpr const char* kDivideByZero = "attempt to divide by zero";
inline constexpr const char* kDivideOverflow = "attempt to divide with overflow";
inline constexpr const char* kNotBoolean = "The not expression must be used on a boolean value";
inline constexpr const char* kCompareNotNumber =
    "Both left-hand and right-hand side values must be a number";
inline constexpr const char* kNotCallable = "An optional result was empty when its value was taken";
inline constexpr const char* kConditionNotBool =
    "Expected deduced condition to be a bool, got other type";
inline constexpr const char* kBacktraceEnvVar = "TAVEXEC_BACKTRACE";
}  // namespace expected

// ---- Texts ------------------------------------------------------------------

inline std::string debug(const Value& v) {
  std::string out;
  debug_text(out, v);
  return out;
}
inline std::string debug(const SharedValue& v) { return debug(*v); }
inline std::string debug(const Identifier& id) {
  std::string out;
  debug_text(out, id);
  return out;
}
inline std::string debug(const Machine& m) {
  std::string out;
  m.debug_text(out);
  return out;
}

// "Int(5)" or "Float(1.5 = 0x1.8p+0)": exact, for failure output of number checks.
inline std::string number_text(const Number& n) {
  if (n.is_int()) return "Int(" + std::to_string(n.i) + ")";
  char buf[96];
  std::snprintf(buf, sizeof buf, "Float(%.17g = %a, bits %016llx)", n.f, n.f,
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(n.f)));
  return buf;
}

// Same kind and same value; floats compare by their bits, except that any NaN
// matches any NaN.
inline bool same_number(const Number& a, const Number& b) {
  if (a.kind != b.kind) return false;
  if (a.is_int()) return a.i == b.i;
  if (std::isnan(a.f) && std::isnan(b.f)) return true;
  return std::bit_cast<std::uint64_t>(a.f) == std::bit_cast<std::uint64_t>(b.f);
}

// ---- Values -----------------------------------------------------------------

inline SharedValue share(Value v) { return SharedValue(std::move(v)); }
inline SharedValue sint(std::int64_t i) { return share(Value::integer(i)); }
inline SharedValue sfloat(double f) { return share(Value::floating(f)); }
inline SharedValue sstr(std::string s) { return share(Value::string(std::move(s))); }

template <class... Items>
Value vec(Items... items) {
  ValueList list;
  (list.push_back(std::move(items)), ...);
  return Value::vector(std::move(list));
}

// An independent copy of a value: texts copied, vector elements shared,
// functions duplicated. Scalars keep their exact bits.
inline Value copy_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Boolean: return Value::boolean(v.as_bool());
    case ValueKind::Number: return Value::number(v.as_number());
    case ValueKind::String: return Value::string(v.as_string());
    case ValueKind::Vector: return Value::vector(v.as_vector());  // new handles, shared elements
    case ValueKind::Function: return Value::function(v.as_function().duplicate());
  }
  ADD_FAILURE() << "copy_of: a value of no known kind";
  return Value::null();
}

// Shared record of what the probe functions of one test did.
struct FnProbe {
  std::mutex mu;
  std::vector<std::string> calls;  // "label(argument debug text)", in call order
  std::vector<SharedValue> arguments;
  int live = 0;        // probe function objects alive now
  int duplicates = 0;  // calls of duplicate()

  std::vector<std::string> call_log() {
    std::lock_guard lock(mu);
    return calls;
  }
  int live_count() {
    std::lock_guard lock(mu);
    return live;
  }
};

// A TavFn for tests: records each call and answers through `body` (by default
// Null). Its debug text is Probe(label).
class ProbeFn final : public TavFn {
 public:
  using Body = std::function<Value(SharedValue)>;

  ProbeFn(std::shared_ptr<FnProbe> probe, std::string label, Body body)
      : probe_(std::move(probe)), label_(std::move(label)), body_(std::move(body)) {
    std::lock_guard lock(probe_->mu);
    ++probe_->live;
  }
  ~ProbeFn() override {
    std::lock_guard lock(probe_->mu);
    --probe_->live;
  }

  std::unique_ptr<TavFn> duplicate() const override {
    {
      std::lock_guard lock(probe_->mu);
      ++probe_->duplicates;
    }
    return std::make_unique<ProbeFn>(probe_, label_, body_);
  }
  void format_debug(std::string& out) const override { out += "Probe(" + label_ + ")"; }
  Value invoke(SharedValue argument) override {
    {
      std::lock_guard lock(probe_->mu);
      probe_->calls.push_back(label_ + "(" + debug(argument) + ")");
      probe_->arguments.push_back(argument);
    }
    return body_ ? body_(std::move(argument)) : Value::null();
  }

 private:
  std::shared_ptr<FnProbe> probe_;
  std::string label_;
  Body body_;
};

inline std::unique_ptr<TavFn> probe_fn(std::shared_ptr<FnProbe> probe, std::string label,
                                       ProbeFn::Body body = {}) {
  return std::make_unique<ProbeFn>(std::move(probe), std::move(label), std::move(body));
}
inline Value probe_value(std::shared_ptr<FnProbe> probe, std::string label,
                         ProbeFn::Body body = {}) {
  return Value::function(probe_fn(std::move(probe), std::move(label), std::move(body)));
}

// ---- Trees ------------------------------------------------------------------

inline Identifier S(std::string text) { return Identifier::s(std::move(text)); }
inline Identifier U(std::uint64_t n) { return Identifier::u(n); }

inline Expr lit(Value v) { return Expr::literal(std::move(v)); }
inline Expr lit_int(std::int64_t i) { return lit(Value::integer(i)); }
inline Expr lit_float(double f) { return lit(Value::floating(f)); }
inline Expr lit_str(std::string s) { return lit(Value::string(std::move(s))); }
inline Expr lit_bool(bool b) { return lit(Value::boolean(b)); }
inline Expr lit_null() { return lit(Value::null()); }
inline Expr var(std::string name) { return Expr::ident(S(std::move(name))); }

// Nodes as shared links, the form lists and operands hold: a node is moved
// into a new shared cell, a link is kept as it is.
inline ExprPtr link(Expr e) { return std::make_shared<const Expr>(std::move(e)); }
inline ExprPtr link(ExprPtr e) { return e; }
inline StatementPtr link(Statement s) { return std::make_shared<const Statement>(std::move(s)); }
inline StatementPtr link(StatementPtr s) { return s; }

// An operand of the builders below: a node or a link to one.
template <class E>
concept ExprOperand = std::same_as<E, Expr> || std::same_as<E, ExprPtr>;

// The tree builders, taking each operand as a node or a link.
template <ExprOperand L, ExprOperand R>
Expr binary_op(L left, BinaryOperator op, R right) {
  return Expr::binary_op(link(std::move(left)), op, link(std::move(right)));
}
template <ExprOperand L, ExprOperand R>
Expr equals(L left, R right) {
  return Expr::equals(link(std::move(left)), link(std::move(right)));
}
template <ExprOperand E>
Expr not_(E operand) {
  return Expr::not_(link(std::move(operand)));
}
template <ExprOperand L, ExprOperand R>
Expr greater_than(L left, R right) {
  return Expr::greater_than(link(std::move(left)), link(std::move(right)));
}
template <ExprOperand L, ExprOperand R>
Expr less_than(L left, R right) {
  return Expr::less_than(link(std::move(left)), link(std::move(right)));
}
template <ExprOperand E>
Expr call(Identifier id, E argument) {
  return Expr::call(std::move(id), link(std::move(argument)));
}
inline Expr call(std::string name, Expr argument) {
  return call(S(std::move(name)), std::move(argument));
}

template <class... Items>
ExprList exprs(Items... items) {
  ExprList list;
  list.reserve(sizeof...(items));
  (list.push_back(link(std::move(items))), ...);
  return list;
}

template <class... Items>
StatementList stmts(Items... items) {
  StatementList list;
  list.reserve(sizeof...(items));
  (list.push_back(link(std::move(items))), ...);
  return list;
}

template <ExprOperand E>
Statement let(Identifier id, E value) {
  return Statement::let(std::move(id), link(std::move(value)));
}
inline Statement let(std::string name, Expr value) {
  return let(S(std::move(name)), std::move(value));
}
template <ExprOperand E>
Statement if_(E condition, StatementList then, StatementList otherwise) {
  return Statement::if_(link(std::move(condition)), std::move(then), std::move(otherwise));
}

// A copy of a node that shares the nodes below it (they are immutable); names
// are copied, and the function object of a Fn statement is duplicated.
inline Expr copy_of(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Literal:
      return Expr(std::in_place_type<Expr::Literal>, std::get<Expr::Literal>(e.node).value);
    case Expr::Kind::Ident: return Expr::ident(std::get<Expr::Ident>(e.node).ident.copy());
    case Expr::Kind::BinaryOp: {
      const auto& n = std::get<Expr::BinaryOp>(e.node);
      return Expr::binary_op(n.left, n.op, n.right);
    }
    case Expr::Kind::Equals: {
      const auto& n = std::get<Expr::Equals>(e.node);
      return Expr::equals(n.left, n.right);
    }
    case Expr::Kind::Not: return Expr::not_(std::get<Expr::Not>(e.node).operand);
    case Expr::Kind::GreaterThan: {
      const auto& n = std::get<Expr::GreaterThan>(e.node);
      return Expr::greater_than(n.left, n.right);
    }
    case Expr::Kind::LessThan: {
      const auto& n = std::get<Expr::LessThan>(e.node);
      return Expr::less_than(n.left, n.right);
    }
    case Expr::Kind::Call: {
      const auto& n = std::get<Expr::Call>(e.node);
      return Expr::call(n.ident.copy(), n.argument);
    }
    case Expr::Kind::Vector: return Expr::vector(std::get<Expr::Vector>(e.node).items);
  }
  ADD_FAILURE() << "copy_of: an expression of no known kind";
  return lit_null();
}
inline Statement copy_of(const Statement& s) {
  switch (s.kind()) {
    case Statement::Kind::Let: {
      const auto& n = std::get<Statement::Let>(s.node);
      return Statement::let(n.ident.copy(), n.value);
    }
    case Statement::Kind::If: {
      const auto& n = std::get<Statement::If>(s.node);
      return Statement::if_(n.condition, n.then, n.otherwise);
    }
    case Statement::Kind::Fn: {
      const auto& n = std::get<Statement::Fn>(s.node);
      return Statement::fn(n.ident.copy(), n.function->duplicate());
    }
  }
  ADD_FAILURE() << "copy_of: a statement of no known kind";
  return let("copy_of", lit_null());
}

// ---- Faults -----------------------------------------------------------------

struct FaultOutcome {
  bool faulted = false;
  std::string message;  // the fault's message, or a note on what happened instead
  std::string report;   // everything written to standard error meanwhile
};

// Runs `body` with standard error captured and reports whether it faulted.
template <class F>
FaultOutcome run_capturing(F&& body) {
  FaultOutcome out;
  testing::internal::CaptureStderr();
  try {
    body();
    out.message = "<no fault>";
  } catch (const Fault& f) {
    out.faulted = true;
    out.message = f.message();
  } catch (const std::exception& e) {
    out.message = std::string("<other exception: ") + e.what() + ">";
  } catch (...) {
    out.message = "<unknown exception>";
  }
  out.report = testing::internal::GetCapturedStderr();
  return out;
}

// Runs `body`, which is expected to fault; returns the fault's message (or a note
// in angle brackets when it did not fault). Also checks that the fault wrote its
// message to standard error on a line of its own.
template <class F>
std::string fault_message(F&& body) {
  FaultOutcome out = run_capturing(std::forward<F>(body));
  if (out.faulted && out.report.find("\n" + out.message + "\n") == std::string::npos) {
    ADD_FAILURE() << "the fault \"" << out.message
                  << "\" wrote no report line with its message; standard error was:\n"
                  << out.report;
  }
  return out.message;
}

// For a case that may crash: run as the statement of EXPECT_EXIT(..., ExitedWithCode(0), ""),
// so that it runs in a child process. `body` returns a description of what went
// wrong, empty when all is well; the child writes it to standard error and exits 1.
[[noreturn]] inline void exit_with_problems(const std::function<std::string()>& body) {
  std::string problems = body();
  if (!problems.empty()) {
    std::fputs(problems.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::_Exit(0);
}

// Names a parameterised test after the `name` field of its case.
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& p) const {
    return p.param.name;
  }
};

// ---- Threads ----------------------------------------------------------------

// Runs `body` on a new thread whose stack is `stack_bytes` large and waits for it.
inline void run_on_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    try {
      (*static_cast<std::function<void()>*>(arg))();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "uncaught exception on the thread: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "uncaught exception on the thread";
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, start, &body);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Sanitizers make every frame several times larger, so a moderate tree needs
// a proportionally larger "small" stack there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSmallStack = 2 * 1024 * 1024;
#else
inline constexpr std::size_t kSmallStack = 256 * 1024;
#endif

}  // namespace tav::test
