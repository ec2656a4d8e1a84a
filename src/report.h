// report.h: where the module's reports of faults go (Python's sys.stderr), when
// they are written, and the quiet mode that turns them off.
//
// A report is not written where its fault is raised: there the thread may have
// only the stack guard's reserve left, deep in a walk. The core's report sink
// keeps it for the thread instead, and the entry point writes it once the fault
// has unwound to it, where the stack is its caller's.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "pyref.h"

namespace tavexec {

// Environment variable read once, at import: "0" turns every report off.
inline constexpr const char* kReportEnvVar = "TAVEXEC_REPORT";

// Reads the quiet mode and installs the core's report sink. Called by the
// module's initialisation.
void install_report_sink() noexcept;

// False in quiet mode: the module then writes no report of its own (fault
// report, backtrace hint, resume report, host errors printed beside a fault).
bool reports_on() noexcept;

// Keeps an exception to be displayed, with its traceback, before this thread's
// pending fault report: a host error printed beside a fault, or (with
// `resume`, after the resume text) a FaultException resumed from Python code.
void defer_display(Ref exc, bool resume);

// Writes what this thread's fault left to report, the fault report around
// `message`, to sys.stderr. Returns false, with that error set, when the
// write raised an exception that is not an Exception (KeyboardInterrupt,
// SystemExit): the call ends with it. Any other error of the write drops the
// report. Not noexcept: CPython may end the thread inside the write with a
// forced unwind (see boundary.h).
bool write_pending_report(std::string_view message);

// The report of a fault, kept instead of written (see QuietFaults).
struct KeptReport {
  std::string head;  // empty: none
  std::string tail;
};

// Within its scope this thread's faults write no report (nor the host errors
// displayed beside one): their caller collects each fault as data, and holds
// its message. With `keep`, the report of the last fault is kept there, for
// the thread that raises the fault to write it (adopt_report). Scopes nest.
class QuietFaults {
 public:
  explicit QuietFaults(KeptReport* keep = nullptr) noexcept;
  ~QuietFaults();
  QuietFaults(const QuietFaults&) = delete;
  QuietFaults& operator=(const QuietFaults&) = delete;

 private:
  bool outer_;
  KeptReport* outer_keep_;
};

// Makes `report` this thread's pending report, for the entry point to write.
void adopt_report(KeptReport report) noexcept;

// Forgets this thread's pending report: the failure that reached the entry
// point was not the fault that left it. (Neither this nor defer_display is
// noexcept: dropping an exception object may run Python code.)
void drop_pending_report();

}  // namespace tavexec
