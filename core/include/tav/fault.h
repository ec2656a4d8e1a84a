// fault.h: the fault, Tav's one way of failing: a C++ exception carrying a message.
// Raising a fault writes the report first (to standard error by default); the Python module turns
// a fault into FaultException at its entry points. Nothing here knows Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <exception>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "tav/value.h"

namespace tav {

// One step of the path from a statement list to the node that faulted: an
// index into a list (of statements, or of a vector's items), or the field of
// a node that holds the next node or list.
struct PathStep {
  enum class Field : std::uint8_t {
    Index, Condition, Then, Otherwise, Value, Left, Right, Operand, Argument, Items
  };
  Field field;
  std::uint32_t index = 0;  // for Field::Index
  static PathStep at(std::uint32_t i) noexcept { return {Field::Index, i}; }
  static PathStep of(Field f) noexcept { return {f, 0}; }
  bool operator==(const PathStep&) const = default;
};
using Path = std::vector<PathStep>;

// The name of a field, as hosts show it ("condition", "then", ...).
const char* field_name(PathStep::Field field) noexcept;

// What went wrong, as a stable kind a host can branch on instead of the
// message's text. The last four are faults a host raises on the road of its
// own functions (kinds the core names but never raises itself).
enum class FaultKind : std::uint8_t {
  Other,             // any other text (a host's generic failure, say)
  Unbound,           // reading a name that is not bound
  Condition,         // an `if` condition that is not a Boolean
  Operand,           // arithmetic on values of unsuitable kinds
  StringOperator,    // an arithmetic operator other than + on Strings
  DivideByZero,      // Int division by zero
  DivideOverflow,    // Int division that overflows
  NotBoolean,        // `not` of a value that is not a Boolean
  CompareNumbers,    // < or > of values that are not both numbers
  NotCallable,       // calling a value that is not a function
  EqualityKinds,     // == of values of different kinds
  EqualityFunction,  // == of function values
  TooDeep,           // nested too deeply for the native stack
  MaxSteps,          // the step budget of a call
  MaxSize,           // the size budget of a call
  Timeout,           // the time budget of a call
  CallFailed,        // a host function raised
  ResultNotValue,    // a host function's result is not a value
  FunctionValue,     // a function value where the host needs a value
  HostFailed,        // the host could not create an object
};
inline constexpr std::size_t kFaultKindCount = static_cast<std::size_t>(FaultKind::HostFailed) + 1;

// The kind's name as hosts show it: "unbound", "divide_by_zero", ...
const char* fault_kind_name(FaultKind kind) noexcept;
// The kind of a fault the core raises, told by its message (the texts are the
// core's constants; FaultKind::Other for any other text).
FaultKind core_fault_kind(std::string_view message) noexcept;

class Fault final : public std::exception {
 public:
  explicit Fault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // Moves the message out, for a handler that outlives the exception.
  std::string take_message() noexcept { return std::move(message_); }

  // Where the fault happened: the path from the statement list that was run
  // down to the node that faulted, filled in as the fault unwinds (empty
  // when no frame gave one).
  Path path() const {
    Path p(reversed_path_.rbegin(), reversed_path_.rend());
    return p;
  }
  // Sets the whole path, by the frame that knows it.
  void locate(Path path) noexcept {
    reversed_path_ = std::move(path);
    std::reverse(reversed_path_.begin(), reversed_path_.end());
  }
  // Adds the steps of an outer frame in front of the path (best effort: the
  // path is left as it is when memory runs out). Kept innermost first, so
  // that each frame of a deep walk adds its steps in constant time.
  void prepend(std::initializer_list<PathStep> steps) noexcept {
    try {
      reversed_path_.insert(reversed_path_.end(), std::rbegin(steps), std::rend(steps));
    } catch (...) {
    }
  }
  // The values the faulting operation was given (its operands, an `if`'s
  // condition, the value called), for a host that describes the fault;
  // set once, by the frame of that operation.
  const ValueList& operands() const noexcept { return operands_; }
  void set_operands(std::initializer_list<SharedValue> values) noexcept {
    if (!operands_.empty()) return;
    try {
      operands_.assign(values);
    } catch (...) {
    }
  }
  ValueList take_operands() noexcept { return std::move(operands_); }
  // Moves the path out, for a handler that outlives the exception.
  Path take_path() noexcept {
    std::reverse(reversed_path_.begin(), reversed_path_.end());
    return std::move(reversed_path_);
  }

 private:
  std::string message_;
  Path reversed_path_;  // innermost step first
  ValueList operands_;
};

// Environment variable that turns on a native backtrace in fault reports.
inline constexpr const char* kBacktraceEnvVar = "TAVEXEC_BACKTRACE";

// Where fault reports go. A report is handed over whole, in three parts: the
// location line, the message and what follows it (hint or backtrace). The
// default writes to the C standard error stream; a host may install its own
// (must not throw) or none, which writes no report at all.
using ReportSink = void (*)(std::string_view head, std::string_view message,
                            std::string_view tail) noexcept;
void write_report_to_stderr(std::string_view head, std::string_view message,
                            std::string_view tail) noexcept;
void set_report_sink(ReportSink sink) noexcept;

// Writes the fault report to standard error, then throws Fault. Never returns.
[[noreturn]] void raise_fault(std::string message,
                              std::source_location where = std::source_location::current());

// Throws Fault without writing a report: for a fault already reported once and
// now travelling further (a fault resumed after crossing Python code).
[[noreturn]] void resume_fault(std::string message);

}  // namespace tav
