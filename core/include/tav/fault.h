// fault.h: the fault, Tav's one way of failing: a C++ exception carrying a message.
// Raising a fault writes the report first (to standard error by default); the Python module turns
// a fault into FaultException at its entry points. Nothing here knows Python.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace tav {

class Fault final : public std::exception {
 public:
  explicit Fault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // Moves the message out, for a handler that outlives the exception.
  std::string take_message() noexcept { return std::move(message_); }

 private:
  std::string message_;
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
