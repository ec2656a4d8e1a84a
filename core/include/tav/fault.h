// fault.h: the fault, Tav's one way of failing: a C++ exception carrying a message.
// Raising a fault writes the standard-error report first; the Python module turns
// a fault into FaultException at its entry points. Nothing here knows Python.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace tav {

class Fault final : public std::exception {
 public:
  explicit Fault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Environment variable that turns on a native backtrace in fault reports.
inline constexpr const char* kBacktraceEnvVar = "TAVEXEC_BACKTRACE";

// Writes the fault report to standard error, then throws Fault. Never returns.
[[noreturn]] void raise_fault(std::string message,
                              std::source_location where = std::source_location::current());

// Throws Fault without writing a report: for a fault already reported once and
// now travelling further (a fault resumed after crossing Python code).
[[noreturn]] void resume_fault(std::string message);

}  // namespace tav
