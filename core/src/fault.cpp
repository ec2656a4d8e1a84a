// fault.cpp: raising faults and writing the fault report to standard error.
#include "tav/fault.h"

#include "tav/budget.h"
#include "tav/interpreter.h"
#include "tav/machine.h"
#include "tav/stack_guard.h"

#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tav {

// With no default case, compilers can warn when a new kind is missing here; the final return
// covers values outside the enumeration.
const char* fault_kind_name(FaultKind kind) noexcept {
  switch (kind) {
    case FaultKind::Other: return "other";
    case FaultKind::Unbound: return "unbound";
    case FaultKind::Condition: return "condition";
    case FaultKind::Operand: return "operand";
    case FaultKind::StringOperator: return "string_operator";
    case FaultKind::DivideByZero: return "divide_by_zero";
    case FaultKind::DivideOverflow: return "divide_overflow";
    case FaultKind::NotBoolean: return "not_boolean";
    case FaultKind::CompareNumbers: return "compare_numbers";
    case FaultKind::NotCallable: return "not_callable";
    case FaultKind::EqualityKinds: return "equality_kinds";
    case FaultKind::EqualityFunction: return "equality_function";
    case FaultKind::TooDeep: return "too_deep";
    case FaultKind::MaxSteps: return "max_steps";
    case FaultKind::MaxSize: return "max_size";
    case FaultKind::Timeout: return "timeout";
    case FaultKind::CallFailed: return "call_failed";
    case FaultKind::ResultNotValue: return "result_not_value";
    case FaultKind::FunctionValue: return "function_value";
    case FaultKind::HostFailed: return "host_failed";
  }
  return "other";
}

// Finds the kind from the message text alone, first match first, so rewording a fault means
// keeping this table in step. "Expected other item to be Value::String" matches by prefix and
// gives EqualityKinds; an entry that is not a prefix must equal the whole message, and a text that
// matches nothing gives Other.
FaultKind core_fault_kind(std::string_view message) noexcept {
  // Texts with a variable part are told by their fixed beginning; the
  // equality fault's kind of value is written where it is raised.
  struct Entry {
    std::string_view text;
    bool prefix;
    FaultKind kind;
  };
  static constexpr Entry kTable[] = {
      {kNotFoundPrefix, true, FaultKind::Unbound},
      {kConditionNotBool, false, FaultKind::Condition},
      {kBinaryUnknownType, false, FaultKind::Operand},
      {kStringBinaryOp, false, FaultKind::StringOperator},
      {kDivideByZero, false, FaultKind::DivideByZero},
      {kDivideOverflow, false, FaultKind::DivideOverflow},
      {kNotBoolean, false, FaultKind::NotBoolean},
      {kCompareNotNumber, false, FaultKind::CompareNumbers},
      {kNotCallable, false, FaultKind::NotCallable},
      {"Expected other item to be Value::", true, FaultKind::EqualityKinds},
      {kEqualityFnFault, false, FaultKind::EqualityFunction},
      {kTooDeepMessage, false, FaultKind::TooDeep},
      {kStepBudgetPrefix, true, FaultKind::MaxSteps},
      {kSizeBudgetPrefix, true, FaultKind::MaxSize},
      {kTimeBudgetPrefix, true, FaultKind::Timeout},
  };
  for (const Entry& e : kTable) {
    if (e.prefix ? message.starts_with(e.text) : message == e.text) return e.kind;
  }
  return FaultKind::Other;
}

namespace {

// Set by the first fault of the process; the backtrace hint is written once.
std::atomic<bool> g_faulted_before{false};

// Frames printed in a native backtrace; deeper stacks are cut.
constexpr int kMaxBacktraceFrames = 128;

// Atomic because one thread may change the sink while another is reporting a fault. A null sink
// turns reports off.
std::atomic<ReportSink> g_sink{&write_report_to_stderr};

// Unset, empty and exactly "0" mean off; other texts, even "false", turn the backtrace on.
bool backtrace_enabled() noexcept {
  const char* v = std::getenv(kBacktraceEnvVar);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// The native backtrace of the calling thread as text; empty when it cannot be
// had (out of memory).
std::string native_backtrace() noexcept {
  void* frames[kMaxBacktraceFrames];
  const int n = backtrace(frames, kMaxBacktraceFrames);
  char** names = backtrace_symbols(frames, n);
  if (names == nullptr) return std::string();
  std::string text;
  try {
    text = "native backtrace:\n";
    for (int i = 0; i < n; ++i) (text += names[i]) += '\n';
  } catch (...) {
    // Running out of memory halfway drops the partial text, so the caller gets a whole backtrace
    // or none.
    text.clear();
  }
  // backtrace_symbols returns the array and its strings in one malloc block, so only the array is
  // freed.
  std::free(names);
  return text;
}

// Writes the report without building it in one piece: the message may be as
// large as the memory left, and the head is formatted into a fixed buffer.
void write_report(const std::string& message, const std::source_location& where) noexcept {
  // Loaded once, so the null test and the call below use the same sink even if it is changed in
  // between. Returning here also leaves g_faulted_before untouched: a muted fault does not use up
  // the hint.
  const ReportSink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    std::strcpy(name, "<unnamed>");
  }
  char head[768];
  int n = std::snprintf(head, sizeof head, "\nTav fault in thread '%s' at %s:%u:%u:\n", name,
                        where.file_name(), static_cast<unsigned>(where.line()),
                        static_cast<unsigned>(where.column()));
  if (n < 0) n = 0;
  // snprintf returns the length it wanted to write, not what fitted: a head of 900 characters is
  // cut to 767, the buffer less its terminator. A formatting error was turned into 0 above and
  // gives an empty head.
  const std::size_t head_size = std::min(static_cast<std::size_t>(n), sizeof head - 1);
  // The exchange lets just one thread see false, even when several fault at once. The flag is set
  // with tracing on too, so the hint can appear only on the process's first reported fault.
  const bool first = !g_faulted_before.exchange(true, std::memory_order_relaxed);
  const bool trace = backtrace_enabled();
  // Without the hint, this newline alone ends the message's line.
  char hint[128] = "\n";
  if (first && !trace) {
    std::snprintf(hint, sizeof hint, "\nnote: set %s=1 to print a native backtrace of a fault\n",
                  kBacktraceEnvVar);
  }
  std::string tail;
  if (trace) {
    tail = native_backtrace();
    try {
      // Puts the backtrace on a line of its own. If there was no backtrace, the tail becomes a
      // bare newline; if the insert fails, the tail stays as it was and the report still goes out.
      tail.insert(0, 1, '\n');
    } catch (...) {
    }
  }
  sink(std::string_view(head, head_size), message, trace && !tail.empty() ? tail : hint);
}

}  // namespace

// Reports before throwing, while the stack of the raising code is still there for the backtrace. A
// fault that a caller later catches has therefore already been reported.
void raise_fault(std::string message, std::source_location where) {
  write_report(message, where);
  throw Fault(std::move(message));
}

// Throws without going through write_report, so the sink is not called for this fault.
void resume_fault(std::string message) { throw Fault(std::move(message)); }

const char* field_name(PathStep::Field field) noexcept {
  switch (field) {
    case PathStep::Field::Index: return "index";
    case PathStep::Field::Condition: return "condition";
    case PathStep::Field::Then: return "then";
    case PathStep::Field::Otherwise: return "otherwise";
    case PathStep::Field::Value: return "value";
    case PathStep::Field::Left: return "left";
    case PathStep::Field::Right: return "right";
    case PathStep::Field::Operand: return "operand";
    case PathStep::Field::Argument: return "argument";
    case PathStep::Field::Items: return "items";
  }
  return "";
}

void write_report_to_stderr(std::string_view head, std::string_view message,
                            std::string_view tail) noexcept {
  // One lock over all three writes keeps reports of different threads from mixing, and it is what
  // permits the unlocked calls. The flush comes before the unlock, so the report leaves the buffer
  // as one piece.
  flockfile(stderr);
  fwrite_unlocked(head.data(), 1, head.size(), stderr);
  fwrite_unlocked(message.data(), 1, message.size(), stderr);
  fwrite_unlocked(tail.data(), 1, tail.size(), stderr);
  fflush_unlocked(stderr);
  funlockfile(stderr);
}

// The release store pairs with the acquire load in write_report: whatever the caller set up before
// this call is visible to a thread that then runs the new sink.
void set_report_sink(ReportSink sink) noexcept { g_sink.store(sink, std::memory_order_release); }

}  // namespace tav
