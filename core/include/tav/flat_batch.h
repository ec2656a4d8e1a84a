// flat_batch.h: a flat program run over a batch of rows at once, each
// instruction a loop over the rows still running (a selection vector), for a
// host whose records come in columns. A register holds one value a row, as
// columns of their own: the kind, a word (an Int, a Float's bits, a Boolean,
// the address of a String's bytes) and a String's size; so a row costs no
// allocation and no reference count, and a register whose rows are all of
// one kind runs in a loop with no test of kinds at all.
//
// The batch runs only what it can do exactly as FlatProgram::run does, and
// nothing with an effect: a row that would fault, call a function, build a
// vector or a function, join Strings, or read a value the batch cannot hold
// leaves the batch at once, marked for the host to run again, alone, from
// the start, with FlatProgram::run. That run gives its results and its fault
// (message, path, operands, budget) as they always are; the batch leaves no
// trace it could see. So the batch is a fast path, never a second meaning of
// the language.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tav/budget.h"
#include "tav/flat.h"
#include "tav/value.h"

namespace tav {

// The kind of a row's value in a batch.
enum class BatchKind : std::uint8_t {
  Null,
  Boolean,
  Int,
  Float,
  String,  // word: the address of the bytes (memory that outlives the run); size: their count
  Value,   // word: the address of a Value the batch does not run on (a Vector, a Function)
  Outer,   // no value bound in the run: the outer machine's is read
  Unbound  // the outer machine has none either: a read faults
};
constexpr std::uint32_t kind_bit(BatchKind k) noexcept { return 1u << static_cast<unsigned>(k); }

// One register's rows (or one input column's), and the kinds among them.
struct BatchColumn {
  BatchKind* kind = nullptr;
  std::uint64_t* word = nullptr;
  std::uint32_t* size = nullptr;
  // A bit (kind_bit) for each kind some row holds: one bit alone says every
  // row is of that kind. The host sets it for the columns it fills.
  std::uint32_t seen = 0;

  void set_int(std::size_t r, std::int64_t v) noexcept {
    kind[r] = BatchKind::Int;
    word[r] = static_cast<std::uint64_t>(v);
  }
  void set_float(std::size_t r, double v) noexcept;
  void set_bool(std::size_t r, bool v) noexcept {
    kind[r] = BatchKind::Boolean;
    word[r] = v ? 1 : 0;
  }
  void set_null(std::size_t r) noexcept {
    kind[r] = BatchKind::Null;
    word[r] = 0;
  }
  void set_string(std::size_t r, const char* data, std::uint32_t n) noexcept {
    kind[r] = BatchKind::String;
    word[r] = reinterpret_cast<std::uintptr_t>(data);
    size[r] = n;
  }
  // `v` as row r (a Value kept alive by the caller while the run lasts).
  void set_value(std::size_t r, const tav::Value& v) noexcept;
  std::int64_t int_at(std::size_t r) const noexcept { return static_cast<std::int64_t>(word[r]); }
  double float_at(std::size_t r) const noexcept;
  const char* text_at(std::size_t r) const noexcept {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(word[r]));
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
    // The rows of slot `slot` (one of the given ones), for the host to fill
    // with rows [0, n), `seen` included, before a run.
    BatchColumn& column(std::uint32_t slot) noexcept { return registers_[slot]; }
    // Marks row `row` as one the batch must not run (the host runs it).
    void skip(std::size_t row) noexcept { done_[row] = 0; }
    // After a run: whether row `row` ran to its end in the batch; else the
    // host runs it alone.
    bool done(std::size_t row) const noexcept { return done_[row] != 0; }
    // After a run: the rows of result `i` (those done); a String in it views
    // memory that lives until the next run on this work.
    const BatchColumn& result(std::size_t i) const noexcept { return *result_of_[i]; }
    // Readies the work for a run of `n` rows: every row to be run.
    void begin(std::size_t n) noexcept;

   private:
    friend class FlatBatch;
    std::vector<BatchColumn> registers_;  // by slot
    std::vector<BatchColumn> results_;    // by result: rows read through the outer machine
    std::vector<const BatchColumn*> result_of_;  // by result: its register, or its row of results_
    std::unique_ptr<std::uint8_t[]> memory_;
    std::unique_ptr<std::uint8_t[]> done_;
    std::vector<std::uint16_t> selection_;
    std::vector<std::vector<std::uint16_t>> waiting_;  // by instruction: rows that jump to it
    std::size_t rows_ = 0;
  };
  std::unique_ptr<Work> new_work() const;

  // Runs rows [0, n) of `work` (n <= kRows), begun and filled by the host.
  // Never faults, never calls a function.
  void run(Work& work) const;

  ~FlatBatch();
  FlatBatch(const FlatBatch&) = delete;
  FlatBatch& operator=(const FlatBatch&) = delete;

 private:
  FlatBatch() = default;

  const FlatProgram* program_ = nullptr;
  std::size_t registers_ = 0;  // the program's bound slots
  // By constant, then by name slot (its value before any run binds it): a
  // column of one row each, read at row 0 whatever the row.
  std::vector<BatchKind> fixed_kind_;
  std::vector<std::uint64_t> fixed_word_;
  std::vector<std::uint32_t> fixed_size_;
  std::vector<std::uint32_t> given_;
  std::vector<std::uint32_t> result_slots_;
};

}  // namespace tav
