// standard_test.cpp: the standard functions and lookup tables run in the core
// alone: the calendar over every day of the years 1 to 9999, the charging of
// large inputs to the budgets, tables and the functions' debug texts.
#include <cstdio>
#include <string>
#include <thread>

#include "support.h"
#include "tav/budget.h"
#include "tav/standard.h"

namespace tav::test {
namespace {

// Calls the standard function `name` with `argument`.
SharedValue call_standard(const char* name, SharedValue argument) {
  const StandardFunction* f = find_standard(name);
  EXPECT_NE(f, nullptr) << name;
  // Each call builds a new function object that lives only until this statement ends, so the
  // result must stand on its own. A function of several arguments gets them packed into one Vector
  // value.
  return SharedValue(make_standard(*f)->invoke(std::move(argument)));
}

// Only a Fault is turned into text; another kind of exception passes through and fails the test. A
// body that returns gives "(no fault)", so a missing fault shows up as a mismatch in the caller's
// comparison.
std::string fault_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Fault& f) {
    return f.message();
  }
  return "(no fault)";
}

TEST(StandardDates, EveryDayOfTheYearsOneToNineThousandNineHundredNinetyNineRoundTrips) {
  // The calendar counted forward day by day, independently of the
  // functions' own arithmetic: 0001-01-01 was a Monday, 719162 days before 1970.
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::int64_t days = -719162;
  std::int64_t weekday = 1;
  const StandardFunction& text_fn = *find_standard("date_text");
  const StandardFunction& date_fn = *find_standard("date");
  char expected_text[16];
  for (unsigned y = 1; y <= 9999; ++y) {
    // 1900 divides by 100 but not by 400 and has 365 days; 2000 divides by 400 and has 366.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    for (unsigned m = 1; m <= 12; ++m) {
      const unsigned last = m == 2 && leap ? 29 : kDays[m - 1];
      // `days` and `weekday` step with every day and are never reset at a month or year, so a
      // single wrong month length would shift all later checks. Weekdays run from 1 for Monday to
      // 7 for Sunday: 7 % 7 + 1 gives 1 again.
      for (unsigned d = 1; d <= last; ++d, ++days, weekday = weekday % 7 + 1) {
        std::snprintf(expected_text, sizeof expected_text, "%04u-%02u-%02u", y, m, d);
        const Civil c = civil_from_days(days);
        // ASSERT rather than EXPECT: the first wrong day ends the test, where a shift would
        // otherwise report a failure for each of millions of days.
        ASSERT_TRUE(c.year == y && c.month == m && c.day == d) << expected_text;
        ASSERT_EQ(days_from_civil(y, m, d), days) << expected_text;
        // Month ends are where carries happen; every 97th year is also checked in full, among them
        // leap years such as 388 and the common century year 9700.
        if (d == 1 || d == last || y % 97 == 0) {  // the functions themselves, often
          const SharedValue day = sint(days);
          ASSERT_EQ(text_fn.impl(day).as_string(), expected_text);
          ASSERT_EQ(date_fn.impl(sstr(expected_text)).as_int(), days);
          ASSERT_EQ(call_standard("weekday", day)->as_int(), weekday) << expected_text;
          ASSERT_EQ(call_standard("days_in_month", day)->as_int(), last) << expected_text;
        }
      }
    }
  }
  EXPECT_EQ(days, 2932897);  // one past 9999-12-31
}

TEST(StandardDates, DaysOutsideTheYearsOneToNineThousandNineHundredNinetyNineFault) {
  // The first day past the upper end, 9999-12-31 being 2932896; the next check takes the last day
  // before 0001-01-01.
  EXPECT_EQ(fault_of([] { call_standard("date_text", sint(2932897)); }),
            "date_text needs a date within the years 1 to 9999");
  EXPECT_EQ(fault_of([] { call_standard("year", sint(-719163)); }),
            "year needs a date within the years 1 to 9999");
  // Well formed, but 2023 is no leap year. The text after it names a real day with a one-digit
  // month, so there it is the form that faults.
  EXPECT_EQ(fault_of([] { call_standard("date", sstr("2023-02-29")); }),
            "date of a day that is not in the calendar");
  EXPECT_EQ(fault_of([] { call_standard("date", sstr("2023-2-28")); }),
            "date needs a text of a date as YYYY-MM-DD");
}

// Work proportional to the input is charged before it is done: a large text
// under a small step budget faults without being walked.
TEST(StandardBudget, LargeInputsAreChargedToTheSteps) {
  const SharedValue big = sstr(std::string(10'000'000, 'a'));
  {
    // The limits are steps first, then size; a zero leaves that limit off. The braces end this
    // budget before the next one starts.
    BudgetScope budget(Limits{1000, 0, 0.0});
    EXPECT_EQ(fault_of([&] { call_standard("upper", big); }),
              "the call took more than max_steps=1000 evaluation steps");
  }
  {
    // That is 64 bytes to a step, so the 1000 steps above would cover only 64,000 bytes.
    BudgetScope budget(Limits{1'000'000, 0, 0.0});  // 10 MB is 156,250 steps
    EXPECT_EQ(call_standard("len", big)->as_int(), 10'000'000);
  }
}

TEST(StandardBudget, SplitStopsAtMaxSizeAtOnce) {
  std::string text;
  for (int i = 0; i < 1'000'000; ++i) text += "ab,";
  // The text holds a million commas, so a full split would give 1,000,001 parts; the size limit
  // has to stop it while the result is still growing.
  BudgetScope budget(Limits{0, 1000, 0.0});
  EXPECT_EQ(fault_of([&] { call_standard("split", share(vec(sstr(text), sstr(",")))); }),
            "a value grew past max_size=1000 elements");
}

TEST(StandardTables, KeysAreFoundAsEqualityFindsThem) {
  TableEntries entries;
  entries.entries.emplace_back(sint(1), sstr("int one"));
  entries.entries.emplace_back(sfloat(2.0), sstr("float two"));
  entries.entries.emplace_back(sstr("FR"), sfloat(0.2));
  entries.entries.emplace_back(share(Value::null()), sstr("null"));
  entries.entries.emplace_back(share(Value::boolean(true)), sstr("true"));
  std::unique_ptr<TavFn> table = make_table("rates", std::move(entries));
  EXPECT_EQ(table->invoke(sint(1)).as_string(), "int one");
  EXPECT_EQ(table->invoke(sfloat(-0.0 + 2.0)).as_string(), "float two");
  EXPECT_EQ(table->invoke(share(Value::null())).as_string(), "null");
  EXPECT_EQ(table->invoke(share(Value::boolean(true))).as_string(), "true");
  EXPECT_EQ(debug(table->invoke(sstr("FR"))), "Number(Float(0.2))");
  // An Int key never finds a Float entry, nor the reverse.
  EXPECT_EQ(fault_of([&] { table->invoke(sfloat(1.0)); }), "no entry for 1.0 in table rates");
  // The table does hold 2.0, but as a Float, so the Int 2 misses it.
  EXPECT_EQ(fault_of([&] { table->invoke(sint(2)); }), "no entry for 2 in table rates");
  // A text key appears in the message quoted and escaped, while a Vector key is named by its kind
  // alone.
  EXPECT_EQ(fault_of([&] { table->invoke(sstr("D\"E")); }),
            "no entry for \"D\\\"E\" in table rates");
  EXPECT_EQ(fault_of([&] { table->invoke(share(vec(sint(1)))); }), "no entry for a Vector in table rates");
  std::string text;
  table->format_debug(text);
  EXPECT_EQ(text, "TableFn { name: \"rates\", entries: 5 }");
}

TEST(StandardTables, ADefaultAnswersEveryMissingKeyAndCopiesShareTheTable) {
  TableEntries entries;
  entries.entries.emplace_back(sstr("gold"), sfloat(0.1));
  entries.fallback = sint(0);
  std::unique_ptr<TavFn> table = make_table("tier", std::move(entries));
  std::unique_ptr<TavFn> copy = table->duplicate();
  // The original goes before the copy is used, so the copy must keep the entries and the fallback
  // alive by itself.
  table.reset();
  EXPECT_EQ(debug(copy->invoke(sstr("gold"))), "Number(Float(0.1))");
  EXPECT_EQ(debug(copy->invoke(sstr("tin"))), "Number(Int(0))");
}

TEST(StandardFunctions, DebugTextNamesTheFunctionAndFaultsCarryTheArgument) {
  std::unique_ptr<TavFn> f = make_standard(*find_standard("round"));
  std::string text;
  f->format_debug(text);
  EXPECT_EQ(text, "StandardFn { name: \"round\" }");
  try {
    f->invoke(sstr("x"));
    ADD_FAILURE() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.message(), "round takes 1 or 2 arguments");
    // Must hold before operands()[0] is read, so it ends the test when it fails.
    ASSERT_EQ(fault.operands().size(), 1u);
    EXPECT_EQ(debug(fault.operands()[0]), "String(\"x\")");
  }
  EXPECT_EQ(find_standard("no_such"), nullptr);
}

// The functions keep no state: many threads may call one value at once.
TEST(StandardFunctions, OneValueRunsOnManyThreadsAtOnce) {
  const SharedValue lower = share(Value::function(make_standard(*find_standard("lower"))));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // A capital sigma at the end of a word becomes ς, not σ, so the mapping depends on the
        // neighbouring letters and not on one character alone.
        if (lower->as_function().invoke(sstr("ÀΣ")).as_string() != "àς") ++wrong;
      }
    });
  }
  // The threads use `lower` and `wrong` by reference, so all must finish before the count is read
  // and these locals go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tav::test

namespace tav::test {
namespace {

// The debug text shows the kind as well as the value, so a Float 0 cannot pass for an Int 0.
std::string shown(const SharedValue& v) { return debug(v); }

// Numbers at the ends of the 64-bit range, where exact arithmetic would
// overflow: each gives Python's answer or faults, never wraps (this file also
// runs under the undefined-behaviour sanitizer).
TEST(StandardNumbers, TheEndsOfTheIntRangeGivePythonsAnswerOrFault) {
  const std::int64_t lo = INT64_MIN, hi = INT64_MAX;
  // The quotient would be 2^63, which overflows, though the remainder is simply 0.
  EXPECT_EQ(shown(call_standard("mod", share(vec(sint(lo), sint(-1))))), "Number(Int(0))");
  // The result takes the divisor's sign: -2^63 + 2 * (2^63 - 1) = 2^63 - 2.
  EXPECT_EQ(shown(call_standard("mod", share(vec(sint(lo), sint(hi))))), "Number(Int(9223372036854775806))");
  EXPECT_EQ(shown(call_standard("round", share(vec(sint(lo), sint(-18))))),
            "Number(Int(-9000000000000000000))");
  EXPECT_EQ(shown(call_standard("round", share(vec(sint(hi), sint(-38))))), "Number(Int(0))");
  // The running total leaves the Int range after two items, but only the final sum has to fit: -2
  // + 1 = -1.
  EXPECT_EQ(shown(call_standard("sum", share(vec(sint(hi), sint(hi), sint(lo), sint(lo), sint(1))))),
            "Number(Int(-1))");
  // The digits alone make 2^63, one more than the largest Int; only with the sign does the value
  // fit.
  EXPECT_EQ(shown(call_standard("int", sstr("-9223372036854775808"))),
            "Number(Int(-9223372036854775808))");
  EXPECT_EQ(shown(call_standard("floor", sfloat(-9223372036854775808.0))),
            "Number(Int(-9223372036854775808))");
  const char* too_large = "gives a number too large for an Int";
  EXPECT_EQ(fault_of([&] { call_standard("abs", sint(lo)); }), std::string("abs ") + too_large);
  // To the nearest 10^19 this is -10^19, below the smallest Int; with -18 above, -9 * 10^18 still
  // fits.
  EXPECT_EQ(fault_of([&] { call_standard("round", share(vec(sint(lo), sint(-19)))); }),
            std::string("round ") + too_large);
  EXPECT_EQ(fault_of([&] { call_standard("int", sstr("99999999999999999999999999999999999999999")); }),
            std::string("int ") + too_large);
  EXPECT_EQ(fault_of([&] { call_standard("ceil", sfloat(9223372036854775808.0)); }),
            std::string("ceil ") + too_large);
  EXPECT_EQ(fault_of([&] { call_standard("sum", share(vec(sint(hi), sint(1)))); }),
            std::string("sum ") + too_large);
  EXPECT_EQ(shown(call_standard("round", share(vec(sfloat(5e-324), sint(324))))),
            "Number(Float(5e-324))");
  // In units of 10^305 the value is about 1797.69, which rounds to 1798 and so passes the largest
  // finite double.
  EXPECT_EQ(fault_of([&] { call_standard("round", share(vec(sfloat(1.7976931348623157e308), sint(-305)))); }),
            "round gives a number too large for a Float");
  EXPECT_EQ(shown(call_standard("string", sfloat(-1.5e-7))), "String(\"-1.5e-07\")");
  // The argument counts microseconds, 86,400,000,000 to a day: the quotient is about -106751991.17
  // and is rounded down, not towards zero.
  EXPECT_EQ(shown(call_standard("date_of", sint(lo))), "Number(Int(-106751992))");
  EXPECT_EQ(fault_of([&] { call_standard("add_months", share(vec(sint(0), sint(lo)))); }),
            "add_months gives a date outside the years 1 to 9999");
}

}  // namespace
}  // namespace tav::test
