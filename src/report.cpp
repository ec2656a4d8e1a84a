// report.cpp: fault reports, kept for the thread where the fault is raised and
// written by the entry point through Python's sys.stderr, which honours
// redirection, writes nothing when it is None, and releases the interpreter
// lock while it blocks; the C standard error stream only where no Python
// stream can be used.
#include "report.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boundary.h"
#include "gil.h"
#include "messages.h"
#include "tav/fault.h"

namespace tavexec {
namespace {

std::atomic<bool> g_reports_on{true};

// What the faults of this thread left to report. The interpreter lock is held
// from the raise to the entry point that writes it; `shown` is a strong
// reference, dropped (never released without the lock) by the next take.
struct PendingReport {
  std::string head;  // the fault report's location line; empty: no report
  std::string tail;  // the hint or backtrace after the message
  PyObject* shown = nullptr;
  bool resume = false;
};
thread_local PendingReport t_pending;
// Whether a QuietFaults scope is open on this thread, and where it keeps reports.
thread_local bool t_quiet = false;
thread_local KeptReport* t_keep = nullptr;

// The core's sink: keeps the report for the entry point. A thread inside no
// entry (none in the module) has no entry point to write it: it goes to the
// C stream at once.
void keep_report(std::string_view head, std::string_view message,
                 std::string_view tail) noexcept {
  if (t_quiet) {
    if (t_keep != nullptr) {
      try {
        t_keep->head.assign(head);
        t_keep->tail.assign(tail);
      } catch (...) {
        t_keep->head.clear();
      }
    }
    return;
  }
  if (!lock_held_here()) {
    tav::write_report_to_stderr(head, message, tail);
    return;
  }
  try {
    t_pending.head.assign(head);
    t_pending.tail.assign(tail);
  } catch (...) {
    t_pending.head.clear();  // out of memory: the report is dropped, the fault stays
  }
}

Ref decode(std::string_view text) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Takes the error a write raised: true when the report is merely dropped
// (an Exception, or a fault of a nested entry), false when it must end the
// call (KeyboardInterrupt, SystemExit), left set.
bool drop_write_error() {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return true;
  if (!ends_as_itself(exc.get())) return true;
  PyErr_SetRaisedException(exc.release());
  return false;
}

// Hands `text` to sys.stderr.write and flushes it; false as drop_write_error.
bool write_text(PyObject* stream, Ref text) {
  Ref written;
  try {
    written = Ref::steal(PyObject_CallMethod(stream, "write", "O", text.get()));
    if (written) written = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
  } TAV_ON_FORCED_UNWIND(
    // The host ends this thread inside the write (see boundary.h) and no
    // longer holds the interpreter lock for it: nothing is released.
    static_cast<void>(text.release());
    static_cast<void>(written.release());)
  return written || drop_write_error();
}

// `stream` is held by the caller: a write may replace sys.stderr.
bool write_report(PyObject* stream, std::string_view head, std::string_view message,
                  std::string_view tail, PyObject* shown, bool resume) {
  if (resume) {
    Ref text = decode(msg::kResumeReport);
    if (!text) return drop_write_error();
    if (!write_text(stream, std::move(text))) return false;
  }
  // Displayed, not printed as uncaught: no sys.excepthook, no exit.
  if (shown != nullptr) PyErr_DisplayException(shown);
  if (head.empty()) return true;
  Ref text = decode(head);
  if (text && !message.empty()) {
    Ref body = decode(message);
    text = body ? Ref::steal(PyUnicode_Concat(text.get(), body.get())) : Ref();
  }
  if (text && !tail.empty()) {
    Ref end = decode(tail);
    text = end ? Ref::steal(PyUnicode_Concat(text.get(), end.get())) : Ref();
  }
  if (!text) return drop_write_error();
  return write_text(stream, std::move(text));
}

}  // namespace

void install_report_sink() noexcept {
  const char* v = std::getenv(kReportEnvVar);
  const bool on = !(v != nullptr && std::strcmp(v, "0") == 0);
  g_reports_on.store(on, std::memory_order_relaxed);
  tav::set_report_sink(on ? &keep_report : nullptr);
}

bool reports_on() noexcept { return g_reports_on.load(std::memory_order_relaxed); }

QuietFaults::QuietFaults(KeptReport* keep) noexcept
    : outer_(std::exchange(t_quiet, true)), outer_keep_(std::exchange(t_keep, keep)) {}
QuietFaults::~QuietFaults() {
  t_quiet = outer_;
  t_keep = outer_keep_;
}

void adopt_report(KeptReport report) noexcept {
  t_pending.head = std::move(report.head);
  t_pending.tail = std::move(report.tail);
}

void defer_display(Ref exc, bool resume) {
  if (!reports_on() || t_quiet) return;
  Py_XSETREF(t_pending.shown, exc.release());
  t_pending.resume = resume;
}

bool write_pending_report(std::string_view message) {
  PendingReport& p = t_pending;
  std::string head = std::move(p.head);
  std::string tail = std::move(p.tail);
  p.head.clear();
  Ref shown = Ref::steal(std::exchange(p.shown, nullptr));
  const bool resume = std::exchange(p.resume, false);
  if (head.empty() && !shown && !resume) return true;
  ErrorScope scope;
  Ref stream = Ref::borrow(PySys_GetObject("stderr"));
  if (!stream) {
    if (!head.empty()) tav::write_report_to_stderr(head, message, tail);
    return true;
  }
  if (stream.get() == Py_None) return true;
  try {
    if (write_report(stream.get(), head, message, tail, shown.get(), resume)) return true;
  } TAV_ON_FORCED_UNWIND(
    // The host ends this thread and no longer holds the interpreter lock
    // for it: what the report holds is left alive, not released.
    static_cast<void>(shown.release());
    static_cast<void>(stream.release());
    scope.abandon();)
  // The write's KeyboardInterrupt or SystemExit replaces any pending error.
  scope.replace();
  return false;
}

void drop_pending_report() {
  t_pending.head.clear();
  Py_CLEAR(t_pending.shown);
  t_pending.resume = false;
}

}  // namespace tavexec
