// fault_test.cpp: raising and resuming faults, and the report a fault writes to
// standard error (blank line, location line, message, first-fault hint).

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace tav::test {
namespace {

// Checks faults from the outside: tests raise or resume one inside run_capturing and examine the
// message and the captured report. lines_of splits that report so tests can index its blank,
// location, message and hint lines; a final newline adds no empty line, so a report has three or
// four. The hint depends on whether the process has faulted before, so the in-process tests accept
// it or ignore it, and only the death test pins it down. The FaultKind tests raise nothing: they
// map message texts to kinds, and kinds to names.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then moves past the end and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "file.cpp:12:5" for a location, with the directories dropped.
std::string place(const std::source_location& where) {
  std::string file = where.file_name();
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  file = file.substr(file.find_last_of('/') + 1);
  return file + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

// Recognises the hint by the environment variable it mentions, so its wording can change without
// breaking the tests.
bool is_hint(const std::string& line) { return line.find(expected::kBacktraceEnvVar) != std::string::npos; }

TEST(RaiseFault, ThrowsAndReportsMessageAndLocation) {
  // Taken beforehand and passed in explicitly, so the test knows exactly which file, line and
  // column the report has to show.
  const std::source_location where = std::source_location::current();
  FaultOutcome out = run_capturing([&] { raise_fault("boom: S(\"x\")", where); });
  ASSERT_TRUE(out.faulted) << out.message;
  EXPECT_EQ(out.message, "boom: S(\"x\")");

  std::vector<std::string> lines = lines_of(out.report);
  // An ASSERT, not an EXPECT: the lines below index up to 2 and would read out of bounds in a
  // shorter report.
  ASSERT_GE(lines.size(), 3u) << out.report;
  EXPECT_EQ(lines[0], "");
  EXPECT_NE(lines[1].find(place(where)), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(":")) << lines[1];
  EXPECT_EQ(lines[2], "boom: S(\"x\")");
  // At most the first-fault hint follows (when this is the process's first fault).
  ASSERT_LE(lines.size(), 4u) << out.report;
  if (lines.size() == 4) {
    EXPECT_TRUE(is_hint(lines[3])) << lines[3];
  }
}

TEST(RaiseFault, ReportNamesTheThread) {
  FaultOutcome out;
  // The fault is captured inside the worker, because an exception leaving a thread's function
  // would terminate the process. out is read only after join(), so the two threads never touch it
  // at once.
  std::thread worker([&] {
    // The thread names itself before it faults. Linux allows 15 characters plus the terminator,
    // and this name has 12, so it is not refused.
    pthread_setname_np(pthread_self(), "tav-worker-7");
    out = run_capturing([] { raise_fault("from a worker"); });
  });
  worker.join();
  ASSERT_TRUE(out.faulted);
  std::vector<std::string> lines = lines_of(out.report);
  ASSERT_GE(lines.size(), 3u) << out.report;
  EXPECT_NE(lines[1].find("tav-worker-7"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "from a worker");
}

TEST(ResumeFault, ThrowsWithoutAReport) {
  // A resumed fault still throws with its message, but writes nothing to standard error.
  FaultOutcome out = run_capturing([] { resume_fault("resumed message"); });
  EXPECT_TRUE(out.faulted);
  EXPECT_EQ(out.message, "resumed message");
  EXPECT_EQ(out.report, "");
}

// Raises two faults; describes what is wrong with their reports: only the
// first report of the process carries the hint about backtraces.
std::string two_fault_reports() {
  FaultOutcome first = run_capturing([] { raise_fault("first fault"); });
  FaultOutcome second = run_capturing([] { raise_fault("second fault"); });
  std::vector<std::string> a = lines_of(first.report);
  std::vector<std::string> b = lines_of(second.report);
  std::string problems;
  // The size is tested before the lines are indexed, so a short report is described and not read
  // past its end. The location line is left unchecked here.
  if (!first.faulted || a.size() != 4 || a[0] != "" || a[2] != "first fault" || !is_hint(a[3])) {
    problems += "first report, expected blank, location, message and hint lines:\n[" +
                first.report + "]\n";
  }
  // Exactly three lines: a fourth would mean that the hint was repeated.
  if (!second.faulted || b.size() != 3 || b[0] != "" || b[2] != "second fault") {
    problems += "second report, expected blank, location and message lines only:\n[" +
                second.report + "]\n";
  }
  return problems;
}

TEST(FaultReportDeathTest, HintComesWithTheFirstFaultOnly) {
  // In this style GoogleTest starts the test program again for the child and runs just this test
  // there, so faults raised by earlier tests do not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no fault yet
  // Keeps a setting inherited from the surrounding environment from affecting the reports. The
  // child runs this line too, before it reaches EXPECT_EXIT.
  unsetenv(expected::kBacktraceEnvVar);
  EXPECT_EXIT(exit_with_problems(two_fault_reports), testing::ExitedWithCode(0), "");
}

struct KindCase {
  std::string message;
  FaultKind kind;
};

TEST(FaultKind, EachTextOfTheCoreHasItsKind) {
  // The first text ends in a name and the three limit texts contain numbers, so a whole-text
  // comparison with one constant cannot recognise them. The fixed texts must match completely: the
  // divide-by-zero text with "!" added is Other.
  const KindCase cases[] = {
      {std::string(expected::kNotFoundPrefix) + "S(\"x\")", FaultKind::Unbound},
      {expected::kConditionNotBool, FaultKind::Condition},
      {expected::kBinaryUnknownType, FaultKind::Operand},
      {expected::kStringBinaryOp, FaultKind::StringOperator},
      {expected::kDivideByZero, FaultKind::DivideByZero},
      {expected::kDivideOverflow, FaultKind::DivideOverflow},
      {expected::kNotBoolean, FaultKind::NotBoolean},
      {expected::kCompareNotNumber, FaultKind::CompareNumbers},
      {expected::kNotCallable, FaultKind::NotCallable},
      {"Expected other item to be Value::String", FaultKind::EqualityKinds},
      {expected::kEqualityFn, FaultKind::EqualityFunction},
      {expected::kTooDeep, FaultKind::TooDeep},
      {"the call took more than max_steps=5 evaluation steps", FaultKind::MaxSteps},
      {"a value grew past max_size=5 elements", FaultKind::MaxSize},
      {"the call ran longer than timeout=0.5 seconds", FaultKind::Timeout},
      {"anything else", FaultKind::Other},
      {"", FaultKind::Other},
      // a fixed text with more after it is not that text
      {std::string(expected::kDivideByZero) + "!", FaultKind::Other},
  };
  for (const KindCase& c : cases) {
    EXPECT_EQ(core_fault_kind(c.message), c.kind) << c.message;
  }
}

TEST(FaultKind, NamesAreDistinctLowerCaseWords) {
  std::vector<std::string> names;
  // Casting each index assumes that the kinds are numbered from 0 without gaps, up to
  // kFaultKindCount - 1.
  for (std::size_t i = 0; i < kFaultKindCount; ++i) {
    const std::string name = fault_kind_name(static_cast<FaultKind>(i));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << name;
    // Each name is compared with all earlier ones, so two kinds sharing a name fail here.
    for (const std::string& seen : names) EXPECT_NE(seen, name);
    names.push_back(name);
  }
  EXPECT_STREQ(fault_kind_name(FaultKind::Unbound), "unbound");
  EXPECT_STREQ(fault_kind_name(FaultKind::HostFailed), "host_failed");
}

}  // namespace
}  // namespace tav::test
