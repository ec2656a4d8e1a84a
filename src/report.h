// report.h: where the module's reports of faults go (Python's sys.stderr), and
// the quiet mode that turns them off.
#pragma once

namespace tavexec {

// Environment variable read once, at import: "0" turns every report off.
inline constexpr const char* kReportEnvVar = "TAVEXEC_REPORT";

// Reads the quiet mode and installs the core's report sink. Called by the
// module's initialisation.
void install_report_sink() noexcept;

// False in quiet mode: the module then writes no report of its own (fault
// report, backtrace hint, resume report, host errors printed beside a fault).
bool reports_on() noexcept;

// Writes a text through the report path (sys.stderr; nothing in quiet mode).
void write_report_text(const char* text) noexcept;

}  // namespace tavexec
