// fault.cpp: raising faults and writing the fault report to standard error.
#include "tav/fault.h"

#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tav {
namespace {

// Set by the first fault of the process; the backtrace hint is written once.
std::atomic<bool> g_faulted_before{false};

// Frames printed in a native backtrace; deeper stacks are cut.
constexpr int kMaxBacktraceFrames = 128;

bool backtrace_enabled() noexcept {
  const char* v = std::getenv(kBacktraceEnvVar);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

void write_report(const std::string& message, const std::source_location& where) noexcept {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    std::strcpy(name, "<unnamed>");
  }
  std::string report = "\nTav fault in thread '";
  report += name;
  report += "' at ";
  report += where.file_name();
  report += ':';
  report += std::to_string(where.line());
  report += ':';
  report += std::to_string(where.column());
  report += ":\n";
  report += message;
  report += '\n';
  const bool first = !g_faulted_before.exchange(true, std::memory_order_relaxed);
  const bool trace = backtrace_enabled();
  if (first && !trace) {
    report += "note: set ";
    report += kBacktraceEnvVar;
    report += "=1 to print a native backtrace of a fault\n";
  }
  std::fputs(report.c_str(), stderr);
  if (trace) {
    void* frames[kMaxBacktraceFrames];
    int n = backtrace(frames, kMaxBacktraceFrames);
    std::fputs("native backtrace:\n", stderr);
    std::fflush(stderr);
    backtrace_symbols_fd(frames, n, 2);
  }
  std::fflush(stderr);
}

}  // namespace

void raise_fault(std::string message, std::source_location where) {
  write_report(message, where);
  throw Fault(std::move(message));
}

void resume_fault(std::string message) { throw Fault(std::move(message)); }

}  // namespace tav
