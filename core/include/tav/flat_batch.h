// flat_batch.h: a flat program run over a batch of rows at once, each
// instruction a loop over the rows still running (a selection vector), for a
// host whose records come in columns. Values live in cells: a Null, Boolean,
// Int, Float or a String viewed in memory the host or the program holds, so
// a row costs no allocation and no reference count.
//
// The batch runs only what it can do exactly as FlatProgram::run does, and
// nothing with an effect: a row that would fault, call a function that is
// not native, build a vector or a function, join Strings, or read a value a
// cell cannot hold leaves the batch at once, marked for the host to run
// again, alone, from the start, with FlatProgram::run. That run gives its
// results and its fault (message, path, operands, budget) as they always
// are; the batch leaves no trace it could see. So the batch is a fast path
// and never a second meaning of the language.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "tav/budget.h"
#include "tav/flat.h"
#include "tav/value.h"

namespace tav {

// A value of one row in a batch.
struct BatchCell {
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Int,
    Float,
    String,  // `s`, `n` bytes: memory that outlives the batch's run
    Value,   // `v`: a value the batch cannot run on (a Vector, a Function)
    Outer,   // no value bound in the run: the outer machine's is read
    Unbound  // the outer machine has none either: a read of it faults
  };
  union {
    std::int64_t i;
    double f;
    bool b;
    const char* s;
    const tav::Value* v;
  };
  std::uint32_t n;
  Kind kind;

  static BatchCell null() noexcept { return make(Kind::Null); }
  static BatchCell boolean(bool x) noexcept {
    BatchCell c = make(Kind::Boolean);
    c.b = x;
    return c;
  }
  static BatchCell integer(std::int64_t x) noexcept {
    BatchCell c = make(Kind::Int);
    c.i = x;
    return c;
  }
  static BatchCell floating(double x) noexcept {
    BatchCell c = make(Kind::Float);
    c.f = x;
    return c;
  }
  static BatchCell string(const char* data, std::uint32_t size) noexcept {
    BatchCell c = make(Kind::String);
    c.s = data;
    c.n = size;
    return c;
  }
  // The cell of `value`, which must outlive it; a String longer than a cell
  // can say, a Vector or a Function is held as a Value.
  static BatchCell of(const tav::Value& value) noexcept;

 private:
  static BatchCell make(Kind k) noexcept {
    BatchCell c;
    c.i = 0;
    c.n = 0;
    c.kind = k;
    return c;
  }
};

class FlatBatch {
 public:
  // The most rows one run takes.
  static constexpr std::size_t kRows = 256;

  // The batch form of `program`, whose frames are pinned (pin_outer) to the
  // values of `pinned`, a frame that outlives the batch; `outer_results` are
  // the values of the results as the outer machine had them (empty: none),
  // for a row that binds a result nowhere. The slots of `given` are filled
  // by the host for each run. Null when the program cannot run in batches
  // under `limits`: a row in a batch never counts steps nor polls, which
  // keeps to what FlatProgram::run does only while a run of every
  // instruction once stays inside max_steps and a poll period.
  static std::unique_ptr<FlatBatch> make(const FlatProgram& program, const SharedValue* pinned,
                                         const std::vector<SharedValue>& outer_results,
                                         const std::vector<std::uint32_t>& given,
                                         const Limits& limits);

  // The registers of one thread's runs.
  class Work {
   public:
    // The cells of slot `slot` (one of the given ones), for the host to fill
    // with rows [0, n) before a run.
    BatchCell* cells(std::uint32_t slot) noexcept { return registers_.get() + slot * kRows; }
    // Marks row `row` as one the batch must not run (the host runs it).
    void skip(std::size_t row) noexcept { done_[row] = 0; }
    // After a run: whether row `row` ran to its end in the batch; else the
    // host runs it alone.
    bool done(std::size_t row) const noexcept { return done_[row] != 0; }
    // After a run: the cell of result `i` of a row done; a String in it
    // views memory that lives until the next run on this work.
    const BatchCell& result(std::size_t i, std::size_t row) const noexcept {
      return results_[i * kRows + row];
    }
    // Readies the work for a run of `n` rows: every row to be run.
    void begin(std::size_t n) noexcept;

   private:
    friend class FlatBatch;
    std::unique_ptr<BatchCell[]> registers_;  // kRows cells a slot, slot by slot
    std::unique_ptr<BatchCell[]> results_;    // kRows cells a result
    std::unique_ptr<std::uint8_t[]> done_;
    std::vector<std::uint16_t> selection_;
    std::vector<std::vector<std::uint16_t>> waiting_;  // by instruction: rows that jump to it
    std::deque<SharedValue> made_;  // values made in the run (a native function's results)
    std::size_t rows_ = 0;
  };
  std::unique_ptr<Work> new_work() const;

  // Runs rows [0, n) of `work` (n <= kRows), begun and filled by the host.
  // Calls only native functions (TavFn::native()); never faults.
  void run(Work& work) const;

  ~FlatBatch();
  FlatBatch(const FlatBatch&) = delete;
  FlatBatch& operator=(const FlatBatch&) = delete;

 private:
  struct Operand;
  struct Step;
  FlatBatch() = default;

  const FlatProgram* program_ = nullptr;
  std::size_t registers_ = 0;           // the program's bound slots
  std::vector<BatchCell> constants_;         // by constant
  std::vector<BatchCell> outer_;             // by name slot: its value before any run binds it
  std::vector<std::uint32_t> given_;
  std::vector<std::uint32_t> result_slots_;
};

}  // namespace tav
