// flat_batch.h: a flat program run over a batch of rows at once, each
// instruction a loop over the rows still running (a selection vector), for a
// host whose records come in columns. A register holds one value a row, as
// columns of their own: the kind, a word (an Int, a Float's bits, a Boolean,
// the address of a String's bytes) and a String's size; so a row costs no
// allocation and no reference count, and a register whose rows are all of
// one kind runs in a loop with no test of kinds at all.
//
// The batch runs only what it can do exactly as FlatProgram::run does. A
// row that would fault, make a function, join Strings, or read a value the
// batch cannot hold leaves the batch at once, marked for the host to run
// again, alone, from the start, with FlatProgram::run: that run gives its
// results and its fault (message, path, operands, budget) as they always
// are, and the batch left no trace it could see. Native functions
// (TavFn::native) are called in the batch, having no effect. A host's
// function is called in the batch only where the host allows it (see
// make()); a row that made such a call never runs again from its start:
// the fault of the call is kept for the row, and a row that leaves after it
// is handed to the host at the instruction where it left, its registers as
// they are, to go on with FlatProgram::run_from. So the batch is a fast
// path, never a second meaning of the language.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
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
  Value,   // word: the address of a SharedValue the batch does not run on (a Vector, a Function)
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
  // `v` as row r (a handle kept alive by the caller while the run lasts).
  void set_value(std::size_t r, const SharedValue& v) noexcept;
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
  // under `limits`: a row in a batch never counts its instructions' steps
  // nor polls, which keeps to what FlatProgram::run does only while a run of
  // every instruction once stays inside max_steps and a poll period; a
  // native call or a vector runs under the budget a row has left at most.
  // `host_calls`: whether rows may call the host's functions in the batch
  // (in an order of their own, instruction by instruction; allowed only
  // without limits, where a row handed over needs no count of its steps).
  static std::unique_ptr<FlatBatch> make(const FlatProgram& program, const SharedValue* pinned,
                                         const std::vector<SharedValue>& outer_results,
                                         const std::vector<std::uint32_t>& given,
                                         const Limits& limits, bool host_calls);

  // What became of a row of a run.
  enum class Row : std::uint8_t {
    Alone,    // not run to its end: the host runs it alone, from its start
    Done,     // run to its end: its results are in result()
    Faulted,  // a call faulted: fault() is the row's fault, located
    Resume,   // handed over: hand_over() gives its frame, resume_at() where to go on
    Failed,   // a call failed with an error that ends the host's call: fault();
              // the run stopped there, its other rows not run
  };

  // The registers of one thread's runs.
  class Work {
   public:
    // The rows of slot `slot` (one of the given ones), for the host to fill
    // with rows [0, n), `seen` included, before a run.
    BatchColumn& column(std::uint32_t slot) noexcept { return registers_[slot]; }
    // Marks row `row` as one the batch must not run (the host runs it).
    void skip(std::size_t row) noexcept { done_[row] = static_cast<std::uint8_t>(Row::Alone); }
    // After a run: what became of row `row`.
    Row row(std::size_t r) const noexcept { return static_cast<Row>(done_[r]); }
    bool done(std::size_t r) const noexcept { return row(r) == Row::Done; }
    // The fault or error of a row Faulted or Failed.
    const std::exception_ptr& fault(std::size_t r) const noexcept { return faults_[r]; }
    // The instruction a row handed over goes on from.
    std::uint32_t resume_at(std::size_t r) const noexcept { return resume_[r]; }
    // The index of the row that Failed in the last run, or SIZE_MAX.
    std::size_t failed() const noexcept { return failed_; }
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
    std::vector<std::exception_ptr> faults_;  // by row
    std::vector<std::uint32_t> resume_;       // by row
    std::vector<std::uint8_t> called_;        // by row: whether it called a host function
    std::deque<SharedValue> made_;  // the values calls and vectors made in the run
    std::unique_ptr<SharedValue[]> scratch_;  // a frame, to locate a call's fault
    std::size_t rows_ = 0;
    std::size_t failed_ = SIZE_MAX;
    bool faulted_ = false;  // whether a row of faults_ holds one
  };
  std::unique_ptr<Work> new_work() const;

  // Runs rows [0, n) of `work` (n <= kRows), begun and filled by the host.
  // Never faults: a fault is kept for its row.
  void run(Work& work) const;
  // Fills the bound slots of `frame` (made by the program's new_frame and
  // pinned as the batch's) with the registers of row `row`, handed over.
  void hand_over(const Work& work, std::size_t row, SharedValue* frame) const;

  ~FlatBatch();
  FlatBatch(const FlatBatch&) = delete;
  FlatBatch& operator=(const FlatBatch&) = delete;

 private:
  FlatBatch() = default;

  const FlatProgram* program_ = nullptr;
  const SharedValue* pinned_ = nullptr;
  bool host_calls_ = false;
  bool budgeted_ = false;  // whether calls and vectors run under `left_`
  Limits left_;            // the budget a row has left at most after its own steps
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
