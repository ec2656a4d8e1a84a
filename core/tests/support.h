// support.h: helpers shared by the core tests: a recording function value, short
// builders for values and trees, fault capture and a small-stack thread runner.
#pragma once

#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/machine.h"
#include "tav/tree.h"
#include "tav/value.h"

namespace tav::test {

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
inline Expr call(std::string name, Expr argument) {
  return Expr::call(S(std::move(name)), std::move(argument));
}

// Nodes as shared links, the form lists and operands hold.
inline ExprPtr link(Expr e) { return tav::share(std::move(e)); }
inline ExprPtr link(ExprPtr e) { return e; }
inline StatementPtr link(Statement s) { return tav::share(std::move(s)); }
inline StatementPtr link(StatementPtr s) { return s; }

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

inline Statement let(std::string name, Expr value) {
  return Statement::let(S(std::move(name)), std::move(value));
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
