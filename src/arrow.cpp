// arrow.cpp: Prepared.evaluate_arrow: the input read through the Arrow
// PyCapsule interface, each row's columns bound as the program's names and the
// program run as `evaluate` runs it, the results written as Arrow columns; and
// ArrowResult, the object that hands them out as an Arrow stream. A stream
// input is evaluated batch by batch as its result is read.
#include "arrow.h"

#include <datetime.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "arrow_abi.h"
#include "arrow_columns.h"
#include "binder.h"
#include "boundary.h"
#include "convert.h"
#include "gil.h"
#include "interp.h"
#include "messages.h"
#include "prepared.h"
#include "report.h"
#include "tav/budget.h"
#include "tav/fault.h"
#include "tav/flat.h"
#include "tav/flat_batch.h"
#include "tav/interpreter.h"
#include "tav/machine.h"
#include "tav/text.h"

namespace tavexec {
namespace {

using arrow::ArrowArray;
using arrow::ArrowArrayStream;
using arrow::ArrowSchema;
using arrow::ColumnBuilder;
using arrow::OutputBatch;
using arrow::OutputField;
using arrow::OutputType;

// Thrown once a row's failure is the pending Python error, whole (a fault
// converted, its note added): the entry returns it as it is.
struct ErrorSet final : std::exception {};

// ---- the input -------------------------------------------------------------

template <class T>
T take_capsule(PyObject* capsule, const char* name) {
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (p == nullptr) throw_python_error();
  if (p->release == nullptr) {
    PyErr_SetString(PyExc_ValueError, msg::kCapsuleConsumed);
    throw_python_error();
  }
  T out = *p;  // moved: the capsule no longer releases it
  p->release = nullptr;
  return out;
}

// The columns given: a stream of struct arrays, or one struct array.
class Input {
 public:
  explicit Input(PyObject* data) {
    try {
      open(data);
    } catch (...) {
      release_all();
      throw;
    }
  }
  ~Input() { release_all(); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  const ArrowSchema& schema() const noexcept { return schema_; }

  // Moves the next batch into `out` (to be released by the caller); false at
  // the end.
  bool next(ArrowArray& out) {
    if (stream_.release == nullptr) {
      if (single_.release == nullptr) return false;
      out = single_;
      single_.release = nullptr;
      return true;
    }
    ArrowArray batch{};
    if (const int rc = stream_.get_next(&stream_, &batch); rc != 0) raise_stream_error(rc);
    if (batch.release == nullptr) {
      stream_.release(&stream_);  // the end: its producer's resources go now
      return false;
    }
    out = batch;
    return true;
  }

 private:
  void open(PyObject* data) {
    Ref stream_method, array_method;
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(data, "__arrow_c_stream__", &found) < 0) throw_python_error();
    stream_method = Ref::steal(found);
    if (stream_method) {
      Ref capsule = checked(PyObject_CallNoArgs(stream_method.get()));
      stream_ = take_capsule<ArrowArrayStream>(capsule.get(), arrow::kStreamCapsule);
      if (const int rc = stream_.get_schema(&stream_, &schema_); rc != 0) {
        raise_stream_error(rc);
      }
    } else {
      if (PyObject_GetOptionalAttrString(data, "__arrow_c_array__", &found) < 0) {
        throw_python_error();
      }
      array_method = Ref::steal(found);
      if (!array_method) {
        PyErr_Format(PyExc_TypeError, msg::kNotArrow, Py_TYPE(data)->tp_name);
        throw_python_error();
      }
      Ref pair = checked(PyObject_CallNoArgs(array_method.get()));
      if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, msg::kArrowPairExpected);
        throw_python_error();
      }
      schema_ = take_capsule<ArrowSchema>(PyTuple_GET_ITEM(pair.get(), 0), arrow::kSchemaCapsule);
      single_ = take_capsule<ArrowArray>(PyTuple_GET_ITEM(pair.get(), 1), arrow::kArrayCapsule);
    }
    const char* format = schema_.format != nullptr ? schema_.format : "";
    if (std::strcmp(format, "+s") != 0) {
      PyErr_Format(PyExc_TypeError, msg::kNotColumns, format);
      throw_python_error();
    }
  }
  void release_all() noexcept {
    if (schema_.release != nullptr) schema_.release(&schema_);
    if (stream_.release != nullptr) stream_.release(&stream_);
    if (single_.release != nullptr) single_.release(&single_);
  }
  [[noreturn]] void raise_stream_error(int rc) {
    const char* text = stream_.get_last_error != nullptr ? stream_.get_last_error(&stream_) : nullptr;
    std::string detail = text != nullptr ? text : std::strerror(rc);
    PyErr_Format(PyExc_RuntimeError, msg::kInputStreamFailed, detail.c_str());
    throw_python_error();
  }

  ArrowSchema schema_{};
  ArrowArrayStream stream_{};
  ArrowArray single_{};
};

// An input batch, released when done with.
struct HeldBatch {
  ArrowArray array{};
  HeldBatch() = default;
  HeldBatch(const HeldBatch&) = delete;
  HeldBatch& operator=(const HeldBatch&) = delete;
  ~HeldBatch() {
    if (array.release != nullptr) array.release(&array);
  }
};

// ---- texts -------------------------------------------------------------------

std::string name_text(const tav::Identifier& id) {
  return id.form() == tav::Identifier::Form::U ? std::to_string(id.number()) : id.text();
}

// A result's name as messages show it: 'text' or a number.
std::string shown_name(const tav::Identifier& id) {
  if (id.form() == tav::Identifier::Form::U) return std::to_string(id.number());
  std::string out = "'";
  out += id.text();
  out += "'";
  return out;
}

// A value as messages show it: its kind, then the value when it is short.
std::string shown_value(const tav::Value& v) {
  constexpr std::size_t kShownText = 40;
  std::string out;
  switch (v.kind()) {
    case tav::ValueKind::Null: return "Null";
    case tav::ValueKind::Boolean: return v.as_bool() ? "Boolean true" : "Boolean false";
    case tav::ValueKind::Number:
      if (v.is_int()) return "Int " + std::to_string(v.as_int());
      out = "Float ";
      tav::append_float(out, v.as_number().f);
      return out;
    case tav::ValueKind::String:
      if (v.as_string().size() > kShownText) return "a String";
      out = "String ";
      tav::append_quoted(out, v.as_string());
      return out;
    case tav::ValueKind::Vector: return "a Vector";
    case tav::ValueKind::Function: return "a Function";
  }
  return "a value";
}

template <class... A>
std::string format(const char* fmt, A... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// Adds PEP 678's note naming the row to the pending error.
void note_row(std::int64_t row) {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref note = Ref::steal(PyUnicode_FromFormat(msg::kRowNote, static_cast<long long>(row)));
  if (note) {
    Ref done = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()));
    if (!done) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc.release());
}

// ---- the evaluation ------------------------------------------------------------

struct Options {
  bool collect = true;
  std::vector<std::optional<OutputType>> declared;  // by result
  unsigned threads = 1;
};

// A batch's results before their columns' types are fixed: by column, its
// pieces in order (as the threads built them).
struct Pending {
  std::int64_t length = 0;
  std::vector<arrow::ColumnRows> rows;  // by result, then the error column's
  std::vector<std::vector<ColumnBuilder>> results;
  std::vector<ColumnBuilder> errors;
};

// An input column the program reads.
struct UsedColumn {
  std::size_t child;  // in the input's struct
  arrow::InputType type;
  tav::Identifier id;
  tav::SlotHint hint;
  std::uint32_t slot;  // in the flat program's frame
  std::string name;
};

// A cell a column cannot give (thrown by a row, for the call to end with).
struct BadCell {
  std::size_t column;
  std::string detail;
};

// What ends the call, met at `row` (counted over the whole input).
struct Failure {
  enum class Kind : std::uint8_t { None, Fault, Python, BadCell, Other };
  Kind kind = Kind::None;
  std::int64_t row = INT64_MAX;
  std::exception_ptr error;  // a fault (its report in `report`), or another failure
  PyObject* exc = nullptr;   // a Python error, owned: released with the lock
  KeptReport report;
  std::size_t column = 0;
  std::string detail;
};

// The rows [begin, end) of a batch, and what they gave.
struct Chunk {
  std::int64_t begin = 0, end = 0;
  std::vector<ColumnBuilder> results;
  ColumnBuilder errors;
  Failure failure;
};

// The bindings one thread runs rows in: a frame of the flat program, or a
// scope for the walker.
struct Runner {
  std::unique_ptr<tav::SharedValue[]> frame;
  std::unique_ptr<tav::Machine> scope;
  std::vector<std::unique_ptr<arrow::StringCache>> strings;  // by column read
  std::unique_ptr<tav::FlatBatch::Work> work;  // for the batch form, when there is one
};

// A batch's rows are handed to the threads in pieces of this many: small
// enough that the threads finish together, large enough that handing one
// out costs nothing next to running it.
constexpr std::int64_t kChunkRows = 4096;
// The rows of one run of the program's batch form.
constexpr std::int64_t kBatchRows = static_cast<std::int64_t>(tav::FlatBatch::kRows);
static_assert(kChunkRows % kBatchRows == 0, "a chunk is whole runs of the batch form");
// A batch of at most this many rows runs on the caller's thread, with the
// lock held: starting threads would cost more than the rows.
constexpr std::int64_t kCallerRows = 2048;
// How long the calling thread waits for the workers between two looks at
// pending signals (Ctrl-C ends the call within about this).
constexpr auto kSignalSlice = std::chrono::milliseconds(20);
// The most threads one call starts.
constexpr long long kMaxThreads = 1024;

// A prepared program run over the rows of an input, batch after batch: by
// the calling thread (holding the interpreter lock) for a small batch, else
// by worker threads without the lock, each in bindings of its own, the
// caller waiting. Only a row that calls a Python function takes the lock, for
// the call. The results do not depend on the number of threads: each row is
// run alone, its results go to its place, and of the failures that end the
// call the first row's wins.
class Evaluation {
 public:
  Evaluation(PyObject* prepared, std::unique_ptr<Input> input, Options options)
      : prepared_(Ref::borrow(prepared)),
        parts_(prepared_parts(prepared)),
        input_(std::move(input)),
        options_(std::move(options)),
        check_(options_.declared),
        any_check_(std::any_of(check_.begin(), check_.end(), [](const auto& t) { return t.has_value(); })),
        inferred_(parts_.result_names->size(), false) {
    const ArrowSchema& schema = input_->schema();
    for (std::int64_t c = 0; c < schema.n_children; ++c) {
      const ArrowSchema* field = schema.children[c];
      if (field == nullptr || field->name == nullptr) continue;
      tav::Identifier id = tav::Identifier::s(field->name);
      if (!parts_.used->contains(id)) continue;  // never touched
      std::string unreadable;
      std::optional<arrow::InputType> type = arrow::input_type(*field, unreadable);
      if (!type) {
        Ref column = checked(PyUnicode_DecodeUTF8(
            field->name, static_cast<Py_ssize_t>(std::strlen(field->name)), "replace"));
        PyErr_Format(PyExc_TypeError, msg::kUnreadableColumn, column.get(), unreadable.c_str());
        throw_python_error();
      }
      const std::uint32_t slot =
          parts_.flat != nullptr ? parts_.flat->slot_of(id) : tav::FlatProgram::kNoSlot;
      columns_.push_back({static_cast<std::size_t>(c), std::move(*type), std::move(id), {}, slot,
                          field->name});
    }
    columns_in_schema_ = schema.n_children;
    snapshot_outer();
  }
  ~Evaluation() {
    // The lock is held: a release may run host code.
    if (pinned_) parts_.flat->forget_outer(pinned_.get());
    for (Runner& runner : runners_) {
      if (runner.frame) {
        parts_.flat->empty(runner.frame.get());
        parts_.flat->forget_outer(runner.frame.get());
      } else if (runner.scope) {
        runner.scope->unbind_each();
      }
    }
  }
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;

  std::size_t results() const noexcept { return parts_.result_names->size(); }
  const tav::Identifier& result_name(std::size_t i) const { return (*parts_.result_names)[i]; }

  // From now on, the rows of result `i` whose value `type` cannot hold
  // fault (the type inferred from the first batch).
  void fix_type(std::size_t i, OutputType type) {
    if (check_[i]) return;
    check_[i] = type;
    inferred_[i] = true;
    any_check_ = true;
  }

  // Evaluates the next batch of the input into `out`; false at the end.
  bool next(Pending& out) {
    HeldBatch batch;
    if (!input_->next(batch.array)) return false;
    const ArrowArray& a = batch.array;
    if (a.n_children != columns_in_schema_ || (a.n_children > 0 && a.children == nullptr)) {
      PyErr_Format(PyExc_ValueError, msg::kBatchShape, static_cast<long long>(a.n_children),
                   static_cast<long long>(columns_in_schema_));
      throw_python_error();
    }
    std::vector<arrow::ColumnReader> readers;
    readers.reserve(columns_.size());
    try {
      for (const UsedColumn& c : columns_) {
        const ArrowArray* child = a.children[c.child];
        if (child == nullptr) throw arrow::BadColumn{"its array is missing"};
        readers.emplace_back(c.type, *child, a.offset);
      }
    } catch (const arrow::BadColumn& bad) {
      raise_bad_column(columns_[readers.size()].name, row_, bad.detail);
    }
    Batch view{&readers, nullptr, a.offset, row_};
    // A null row of the struct itself reads as nulls in every column.
    if (a.null_count != 0 && a.n_buffers > 0 && a.buffers != nullptr) {
      view.row_validity = static_cast<const std::uint8_t*>(a.buffers[0]);
    }
    const std::int64_t n = a.length;
    // The rows of every column of the batch, each chunk writing its own.
    out.rows.clear();
    for (std::size_t i = 0; i <= results(); ++i) out.rows.emplace_back(n);
    std::vector<Chunk> chunks;
    for (std::int64_t begin = 0; begin < n || (n == 0 && chunks.empty()); begin += kChunkRows) {
      Chunk& c = chunks.emplace_back();
      c.begin = begin;
      c.end = std::min(n, begin + kChunkRows);
      for (std::size_t i = 0; i < results(); ++i) c.results.emplace_back(out.rows[i], begin);
      c.errors = ColumnBuilder(out.rows[results()], begin);
    }
    const auto wanted = static_cast<unsigned>(std::min<std::int64_t>(
        options_.threads, static_cast<std::int64_t>(chunks.size())));
    while (runners_.size() < std::max(1u, wanted)) runners_.push_back(make_runner());
    // Rows that call functions take the lock for each call: on one thread
    // they run where the lock is held already, without a handover per call.
    const bool on_caller = n <= kCallerRows || (wanted <= 1 && parts_.calls);
    if (on_caller) {
      std::atomic<std::int64_t> stop{INT64_MAX};
      for (Chunk& c : chunks) {
        run_chunk(runners_[0], view, c, nullptr, stop);
        if (c.failure.kind != Failure::Kind::None) break;
      }
    } else {
      run_on_workers(view, chunks, wanted);
    }
    row_ += n;
    raise_first_failure(chunks);
    out.length = n;
    out.results.assign(results(), {});
    out.errors.clear();
    for (Chunk& c : chunks) {
      for (std::size_t i = 0; i < results(); ++i) {
        out.results[i].push_back(std::move(c.results[i]));
      }
      out.errors.push_back(std::move(c.errors));
    }
    return true;
  }

 private:
  // What the rows of a batch read.
  struct Batch {
    const std::vector<arrow::ColumnReader>* readers;
    const std::uint8_t* row_validity;
    std::int64_t offset;  // the struct's own, for its validity
    std::int64_t first_row;  // over the whole input
  };

  Runner make_runner() const {
    Runner r;
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      r.strings.push_back(std::make_unique<arrow::StringCache>());
    }
    if (parts_.flat != nullptr) {
      r.frame = parts_.flat->new_frame();
      parts_.flat->pin_outer(r.frame.get(), pinned_.get(), given_slots_);
      if (batch_) r.work = batch_->new_work();
    } else {
      r.scope = std::make_unique<tav::Machine>(tav::Machine::Access::Serialised, *snapshot_);
    }
    return r;
  }

  // Reads, once, every value of the interpreter's bindings the rows may
  // read: the workers run without the interpreter lock, while a callback or
  // another Python thread may bind names of the same interpreter, so they
  // read only these. A name unbound now reads as unbound for the whole call.
  void snapshot_outer() {
    const tav::Machine& outer = tav_machine(parts_.tav);
    QuietFaults quiet;  // an unbound name is no fault of the call's
    tav::NameSet seen;  // the names done, the columns' first: every row binds those
    for (const UsedColumn& c : columns_) {
      seen.insert(c.id.copy());
      if (c.slot != tav::FlatProgram::kNoSlot) given_slots_.push_back(c.slot);
    }
    auto read = [&](const tav::Identifier& name) -> tav::SharedValue {
      try {
        return outer.lookup(name);
      } catch (tav::Fault&) {
        return {};
      }
    };
    if (parts_.flat != nullptr) {
      pinned_ = parts_.flat->new_frame();
      parts_.flat->pin_outer(pinned_.get(), nullptr, given_slots_);
      for (std::size_t i = 0; i < results(); ++i) {
        outer_results_.push_back(seen.contains(result_name(i)) ? tav::SharedValue()
                                                               : read(result_name(i)));
      }
      // Python functions are called in the batch only where a fault is
      // collected, never raised: the batch calls them row after row for
      // each instruction, not row by row, and a raised fault must be the
      // first row's.
      batch_ = tav::FlatBatch::make(*parts_.flat, pinned_.get(), outer_results_, given_slots_,
                                    parts_.limits, options_.collect);
      return;
    }
    // The walker's scopes read a private machine holding the values of every
    // name the program or its results name. The tree may share its parts:
    // each node is visited once.
    snapshot_ = std::make_unique<tav::Machine>(tav::Machine::Access::Serialised);
    auto keep = [&](const tav::Identifier& name) {
      if (seen.contains(name)) return;
      seen.insert(name.copy());
      if (tav::SharedValue v = read(name)) {
        tav::SharedValue old = snapshot_->bind(name, std::move(v));
      }
    };
    for (const tav::Identifier& name : *parts_.result_names) keep(name);
    std::vector<const tav::StatementList*> lists{parts_.program};
    std::vector<const tav::Expr*> exprs;
    std::unordered_set<const void*> visited;
    while (!lists.empty() || !exprs.empty()) {
      if (!lists.empty()) {
        const tav::StatementList* list = lists.back();
        lists.pop_back();
        for (const tav::StatementPtr& st : *list) {
          if (!visited.insert(st.get()).second) continue;
          if (const auto* let = std::get_if<tav::Statement::Let>(&st->node)) {
            exprs.push_back(let->value.get());
          } else if (const auto* branch = std::get_if<tav::Statement::If>(&st->node)) {
            exprs.push_back(branch->condition.get());
            lists.push_back(&branch->then);
            lists.push_back(&branch->otherwise);
          }
        }
        continue;
      }
      const tav::Expr* e = exprs.back();
      exprs.pop_back();
      if (e == nullptr || !visited.insert(e).second) continue;
      std::visit(
          [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, tav::Expr::Ident>) {
              keep(n.ident);
            } else if constexpr (std::is_same_v<N, tav::Expr::Call>) {
              keep(n.ident);
              exprs.push_back(n.argument.get());
            } else if constexpr (std::is_same_v<N, tav::Expr::BinaryOp> ||
                                 std::is_same_v<N, tav::Expr::Equals> ||
                                 std::is_same_v<N, tav::Expr::GreaterThan> ||
                                 std::is_same_v<N, tav::Expr::LessThan>) {
              exprs.push_back(n.left.get());
              exprs.push_back(n.right.get());
            } else if constexpr (std::is_same_v<N, tav::Expr::Not>) {
              exprs.push_back(n.operand.get());
            } else if constexpr (std::is_same_v<N, tav::Expr::Vector>) {
              for (const tav::ExprPtr& item : n.items) exprs.push_back(item.get());
            }
          },
          e->node);
    }
  }

  // The interpreter's value of result `i` as the call started, for a row
  // that did not bind it; faults as an unbound name when there was none.
  const tav::SharedValue& outer_result(std::size_t i) const {
    if (!outer_results_[i]) {
      const tav::Machine none(tav::Machine::Access::Serialised);
      static_cast<void>(none.lookup(result_name(i)));  // the fault of an unbound name
    }
    return outer_results_[i];
  }

  [[noreturn]] static void raise_bad_column(const std::string& name, std::int64_t row,
                                            const std::string& detail) {
    Ref column = checked(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                              "replace"));
    PyErr_Format(PyExc_ValueError, msg::kBadColumnData, column.get(), static_cast<long long>(row),
                 detail.c_str());
    throw_python_error();
  }

  void run_program(Runner& runner) {
    if (runner.frame) {
      parts_.flat->run(runner.frame.get());
    } else {
      tav::execute(*runner.scope, *parts_.program);
    }
  }

  void reset(Runner& runner) {
    if (runner.frame) {
      parts_.flat->reset(runner.frame.get());
    } else {
      runner.scope->unbind_each();
    }
  }

  // Binds row `r`'s columns, runs the program and reads its results into
  // `values`, each checked against its column's type; faults as `evaluate`
  // does.
  void evaluate_row(Runner& runner, const Batch& batch, std::int64_t r, bool row_valid,
                    std::vector<tav::SharedValue>& values) {
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      tav::Value v;
      if (row_valid) {
        try {
          v = (*batch.readers)[k].read(r, runner.strings[k].get());
        } catch (const arrow::BadColumn& bad) {
          throw BadCell{k, bad.detail};
        }
      }
      const UsedColumn& c = columns_[k];
      if (runner.frame) {
        if (c.slot != tav::FlatProgram::kNoSlot) runner.frame[c.slot].assign(std::move(v));
      } else {
        tav::SharedValue old = runner.scope->bind(c.id, c.hint, tav::SharedValue(std::move(v)));
      }
    }
    if (parts_.limits.any()) {
      tav::BudgetScope budget(parts_.limits);
      run_program(runner);
    } else {
      run_program(runner);
    }
    read_results(runner, values);
  }

  // Goes on with row `row` of the work's last run, handed over by the batch
  // (a row that called a host function there), as evaluate_row does.
  void resume_row(Runner& runner, const tav::FlatBatch::Work& work, std::size_t row,
                  std::vector<tav::SharedValue>& values) {
    batch_->hand_over(work, row, runner.frame.get());
    // Handed over only without limits (see FlatBatch::make).
    parts_.flat->run_from(runner.frame.get(), work.resume_at(row));
    read_results(runner, values);
  }

  // The results of the row just run, into `values`, each checked against
  // its column's type.
  void read_results(Runner& runner, std::vector<tav::SharedValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (runner.frame) {
        const tav::SharedValue& held = parts_.flat->bound_result(runner.frame.get(), i);
        values[i] = held ? held : outer_result(i);
      } else {
        values[i] = runner.scope->lookup(result_name(i), (*parts_.result_hints)[i]);
      }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!check_[i] || arrow::holds(*check_[i], *values[i])) continue;
      const std::string name = shown_name(result_name(i));
      const std::string value = shown_value(*values[i]);
      tav::raise_fault(format(inferred_[i] ? msg::kInferredNotHeld : msg::kValueNotHeld,
                              name.c_str(), value.c_str(), arrow::output_type_name(*check_[i])));
    }
  }

  // Runs rows [begin, begin + n) of a batch in the program's batch form on
  // `runner`'s work: the rows it runs to their end are done there; the
  // others (a value no cell holds, a fault, a call into Python, ...) are run
  // alone by the row loop, from their start.
  void run_batch(Runner& runner, const Batch& batch, std::int64_t begin, std::int64_t n,
                 std::vector<std::int64_t>& unheld) {
    tav::FlatBatch::Work& work = *runner.work;
    work.begin(static_cast<std::size_t>(n));
    unheld.clear();
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const std::uint32_t slot = columns_[k].slot;
      if (slot == tav::FlatProgram::kNoSlot) continue;
      tav::BatchColumn& cells = work.column(slot);
      (*batch.readers)[k].fill(begin, n, cells, unheld);
      if (batch.row_validity != nullptr) {
        // A null row of the struct reads as nulls in every column.
        for (std::int64_t r = 0; r < n; ++r) {
          const std::int64_t at = begin + r + batch.offset;
          if (((batch.row_validity[at >> 3] >> (at & 7)) & 1) == 0) {
            cells.set_null(static_cast<std::size_t>(r));
            cells.seen |= tav::kind_bit(tav::BatchKind::Null);
          }
        }
      }
    }
    for (const std::int64_t r : unheld) work.skip(static_cast<std::size_t>(r - begin));
    batch_->run(work);
  }

  // Whether row `row` of the work's last run was done in the batch with
  // results their columns can hold (else the row loop runs it and gives
  // its results, or the fault of a value a column cannot hold).
  bool held(const tav::FlatBatch::Work& work, std::size_t row) const {
    if (!work.done(row)) return false;
    if (!any_check_) return true;
    for (std::size_t i = 0; i < check_.size(); ++i) {
      if (!check_[i]) continue;
      const tav::BatchColumn& c = work.result(i);
      const bool fits = c.kind[row] == tav::BatchKind::String
                            ? *check_[i] == OutputType::String
                            : arrow::holds(*check_[i], cell_value(c, row));
      if (!fits) return false;
    }
    return true;
  }

  // Appends the results of rows [row, row + n) of the work's last run, held.
  void append_done(const tav::FlatBatch::Work& work, std::size_t row, std::size_t n,
                   Chunk& chunk) const {
    for (std::size_t i = 0; i < results(); ++i) chunk.results[i].append(work.result(i), row, n);
    chunk.errors.append_nulls(n);
  }

  // The value of a cell of a result done in the batch, but for a String.
  static tav::Value cell_value(const tav::BatchColumn& c, std::size_t row) noexcept {
    switch (c.kind[row]) {
      case tav::BatchKind::Boolean: return tav::Value::boolean(c.word[row] != 0);
      case tav::BatchKind::Int: return tav::Value::integer(c.int_at(row));
      case tav::BatchKind::Float: return tav::Value::floating(c.float_at(row));
      default: return tav::Value::null();
    }
  }

  // Runs the rows of `chunk`, up to the first failure (or a row at or past
  // `stop`, where another chunk failed). `worker` is the thread state of a
  // worker thread, which holds no lock; null on the calling thread, which
  // holds it.
  // Each run of the batch form first; then, in order, its rows done
  // appended a run at a time, the others run alone.
  void run_chunk(Runner& runner, const Batch& batch, Chunk& chunk, PyThreadState* worker,
                 std::atomic<std::int64_t>& stop) {
    std::vector<tav::SharedValue> values(results());
    KeptReport kept;
    QuietFaults quiet(&kept);
    std::vector<std::int64_t> unheld;
    tav::FlatBatch::Work* const work = runner.work.get();
    for (std::int64_t start = chunk.begin; start < chunk.end; start += kBatchRows) {
      const std::int64_t end = std::min(chunk.end, start + kBatchRows);
      // The calling thread looks at pending signals between runs of rows
      // (long runs of a row poll as they go).
      if (worker == nullptr && PyErr_CheckSignals() < 0) {
        chunk.failure.kind = Failure::Kind::Python;
        chunk.failure.row = batch.first_row + start;
        chunk.failure.exc = PyErr_GetRaisedException();
        return;
      }
      using Row = tav::FlatBatch::Row;
      if (work != nullptr) {
        run_batch(runner, batch, start, end - start, unheld);
        if (const std::size_t failed = work->failed(); failed != SIZE_MAX) {
          // An error that ends the call, met by a call in the batch: the rows
          // before it did not all finish, and none matters now.
          run_alone(runner, batch, chunk, start + static_cast<std::int64_t>(failed), worker, stop,
                    values, kept, [&] { std::rethrow_exception(work->fault(failed)); });
          return;
        }
      }
      for (std::int64_t r = start; r < end;) {
        if (batch.first_row + r >= stop.load(std::memory_order_relaxed)) return;
        const auto at = static_cast<std::size_t>(r - start);
        Row state = Row::Alone;
        if (work != nullptr) {
          // The run of rows from r that the batch did, appended at once.
          std::int64_t e = r;
          while (e < end && held(*work, static_cast<std::size_t>(e - start))) ++e;
          if (e > r) {
            append_done(*work, at, static_cast<std::size_t>(e - r), chunk);
            r = e;
            continue;
          }
          state = work->row(at);
        }
        bool went_on;
        if (state == Row::Faulted) {
          went_on = run_alone(runner, batch, chunk, r, worker, stop, values, kept,
                              [&] { std::rethrow_exception(work->fault(at)); });
        } else if (state == Row::Resume) {
          went_on = run_alone(runner, batch, chunk, r, worker, stop, values, kept,
                              [&] { resume_row(runner, *work, at, values); });
        } else {
          // Not run in the batch, or its results not held by their columns
          // (the row loop gives the fault).
          went_on = run_alone(runner, batch, chunk, r, worker, stop, values, kept, [&] {
            evaluate_row(runner, batch, r, row_valid(batch, r), values);
          });
        }
        if (!went_on) return;
        ++r;
      }
    }
  }

  // Whether row `r` of the struct is valid (a null row reads as nulls).
  static bool row_valid(const Batch& batch, std::int64_t r) noexcept {
    if (batch.row_validity == nullptr) return true;
    const std::int64_t at = r + batch.offset;
    return ((batch.row_validity[at >> 3] >> (at & 7)) & 1) != 0;
  }

  // Runs row `r` alone by `body` (as `evaluate` runs a record, or going on
  // with a row the batch handed over, or giving the fault the batch kept for
  // it), and appends what it gives; false when its failure ends the chunk
  // (kept in chunk.failure).
  template <class Body>
  bool run_alone(Runner& runner, const Batch& batch, Chunk& chunk, std::int64_t r,
                 PyThreadState* worker, std::atomic<std::int64_t>& stop,
                 std::vector<tav::SharedValue>& values, KeptReport& kept, Body&& body) {
    const std::int64_t row = batch.first_row + r;
    Failure failure;
    std::string fault;
    bool faulted = false;
    try {
      body();
    } catch (tav::Fault& f) {
      if (options_.collect) {
        fault = f.take_message();
        faulted = true;
      } else {
        failure.kind = Failure::Kind::Fault;
        failure.error = std::current_exception();
      }
    } catch (BadCell& bad) {
      failure.kind = Failure::Kind::BadCell;
      failure.column = bad.column;
      failure.detail = std::move(bad.detail);
    } catch (const PyErrorSet&) {
      failure.kind = Failure::Kind::Python;
    } catch (const PendingSignal&) {
      failure.kind = Failure::Kind::Python;
    } catch (...) {
      failure.error = std::current_exception();
      if (!failure.error) throw;  // a forced unwind (see unwinding_forced)
      failure.kind = Failure::Kind::Other;
    }
    reset(runner);
    if (failure.kind != Failure::Kind::None) {
      failure.row = row;
      if (failure.kind == Failure::Kind::Fault) failure.report = std::move(kept);
      if (failure.kind == Failure::Kind::Python) {
        // The error is set in this thread's state: taken with the lock.
        if (worker != nullptr) PyEval_RestoreThread(worker);
        failure.exc = PyErr_GetRaisedException();
        if (worker != nullptr) PyEval_SaveThread();
      }
      chunk.failure = std::move(failure);
      std::int64_t seen = stop.load(std::memory_order_relaxed);
      while (row < seen && !stop.compare_exchange_weak(seen, row)) {
      }
      return false;
    }
    if (faulted) {
      for (ColumnBuilder& b : chunk.results) b.append_null();
      chunk.errors.append_text(fault);
    } else {
      for (std::size_t i = 0; i < values.size(); ++i) chunk.results[i].append(*values[i]);
      chunk.errors.append_null();
    }
    for (tav::SharedValue& v : values) v.reset();
    return true;
  }

  // Runs `chunks` on `count` worker threads without the interpreter lock,
  // the calling thread waiting in short slices and looking at pending
  // signals between them (a signal's error stops every worker at its next
  // row and ends the call).
  void run_on_workers(const Batch& batch, std::vector<Chunk>& chunks, unsigned count) {
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<std::int64_t> stop{INT64_MAX};
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = 0;
    bool interrupted = false;
    auto work = [&](unsigned w) {
      // A thread state of its own for the whole batch: the calls into Python
      // of its rows take the lock with it, and an error they leave is kept
      // in it until this thread takes it.
      const PyGILState_STATE gil = PyGILState_Ensure();
      PyThreadState* state = PyEval_SaveThread();
      for (;;) {
        const std::size_t c = next_chunk.fetch_add(1);
        if (c >= chunks.size()) break;
        try {
          run_chunk(runners_[w], batch, chunks[c], state, stop);
        } catch (...) {
          chunks[c].failure.kind = Failure::Kind::Other;
          chunks[c].failure.row = batch.first_row + chunks[c].begin;
          chunks[c].failure.error = std::current_exception();
          stop.store(INT64_MIN);
        }
      }
      PyEval_RestoreThread(state);
      PyGILState_Release(gil);
      std::lock_guard lock(mutex);
      --running;
      finished.notify_one();
    };
    PyThreadState* caller = PyEval_SaveThread();
    std::vector<std::thread> pool;
    std::exception_ptr start_failure;
    try {
      for (unsigned w = 0; w < count; ++w) {
        {
          std::lock_guard lock(mutex);
          ++running;
        }
        try {
          pool.emplace_back(work, w);
        } catch (...) {
          std::lock_guard lock(mutex);
          --running;
          throw;
        }
      }
    } catch (...) {
      start_failure = std::current_exception();
    }
    if (pool.empty()) {
      // No thread could start: the rows run here, with the lock.
      PyEval_RestoreThread(caller);
      if (start_failure) std::rethrow_exception(start_failure);
      return;
    }
    {
      std::unique_lock lock(mutex);
      while (running > 0) {
        if (finished.wait_for(lock, kSignalSlice, [&] { return running == 0; })) break;
        lock.unlock();
        PyEval_RestoreThread(caller);
        if (!interrupted && PyErr_CheckSignals() < 0) {
          interrupted = true;  // its error stays set for the caller
          stop.store(INT64_MIN);
        }
        caller = PyEval_SaveThread();
        lock.lock();
      }
    }
    for (std::thread& t : pool) t.join();
    PyEval_RestoreThread(caller);
    if (interrupted) {
      for (Chunk& c : chunks) Py_CLEAR(c.failure.exc);
      throw ErrorSet();
    }
    // Chunks no worker took (every worker stopped early) stay empty; a
    // failure of an earlier row ends the call before they matter.
  }

  // Raises the failure of the first row among the chunks', if any; releases
  // the others' errors.
  void raise_first_failure(std::vector<Chunk>& chunks) {
    Failure* first = nullptr;
    for (Chunk& c : chunks) {
      if (c.failure.kind != Failure::Kind::None && (first == nullptr || c.failure.row < first->row)) {
        first = &c.failure;
      }
    }
    if (first == nullptr) return;
    Failure f = std::move(*first);
    first->exc = nullptr;
    for (Chunk& c : chunks) Py_CLEAR(c.failure.exc);
    switch (f.kind) {
      case Failure::Kind::BadCell: raise_bad_column(columns_[f.column].name, f.row, f.detail);
      case Failure::Kind::Python:
        if (f.exc == nullptr) PyErr_SetString(PyExc_SystemError, msg::kFailureWithoutError);
        PyErr_SetRaisedException(f.exc);
        if (!ends_as_itself(PyErr_Occurred())) note_row(f.row);
        throw ErrorSet();
      case Failure::Kind::Fault:
        adopt_report(std::move(f.report));
        [[fallthrough]];
      default:
        set_error_for(f.error);
        if (!ends_as_itself(PyErr_Occurred())) note_row(f.row);
        throw ErrorSet();
    }
  }

  Ref prepared_;  // keeps parts_ alive
  PreparedParts parts_;
  std::unique_ptr<Input> input_;
  Options options_;
  std::vector<std::optional<OutputType>> check_;  // by result: its column's type, once fixed
  bool any_check_ = false;                          // whether check_ holds any
  std::vector<bool> inferred_;
  std::vector<UsedColumn> columns_;
  std::int64_t columns_in_schema_ = 0;
  std::vector<Runner> runners_;  // one for each thread that runs rows
  // The interpreter's bindings as the call started (snapshot_outer): a
  // pinned frame the runners' frames copy, and the results' values; or, for
  // the walker, a machine its scopes look names up in.
  std::unique_ptr<tav::SharedValue[]> pinned_;
  std::vector<std::uint32_t> given_slots_;  // the frame slots the columns fill
  std::vector<tav::SharedValue> outer_results_;
  std::unique_ptr<tav::Machine> snapshot_;
  // The program's batch form (null: every row runs alone), reading pinned_.
  std::unique_ptr<tav::FlatBatch> batch_;
  std::int64_t row_ = 0;  // rows before the next batch, over the whole input
};

// The type of result `name` from the kinds its values had; a TypeError when
// no one type holds them all.
OutputType infer_type(const tav::Identifier& name, unsigned seen, bool inexact) {
  switch (seen) {
    case 0: return OutputType::Null;
    case ColumnBuilder::kBool: return OutputType::Bool;
    case ColumnBuilder::kInt: return OutputType::Int64;
    case ColumnBuilder::kFloat: return OutputType::Float64;
    case ColumnBuilder::kString: return OutputType::String;
    case ColumnBuilder::kInt | ColumnBuilder::kFloat:
      if (!inexact) return OutputType::Float64;
      break;
    default: break;
  }
  const bool numbers = seen == (ColumnBuilder::kInt | ColumnBuilder::kFloat);
  const std::string shown = shown_name(name);
  const std::string kinds = arrow::kinds_text(seen);
  PyErr_Format(PyExc_TypeError, msg::kCannotInfer, shown.c_str(), kinds.c_str(),
               numbers ? msg::kInexactInt : "");
  throw_python_error();
}

// The finished columns of `p` as `types` says. With `threads` above one (a
// table, evaluated at the call, the interpreter lock held), the columns are
// finished on that many threads at once, the lock released: no Python object
// is touched.
std::shared_ptr<const OutputBatch> finish(Pending& p, const std::vector<OutputType>& types,
                                          unsigned threads = 1) {
  auto batch = std::make_shared<OutputBatch>();
  batch->length = p.length;
  const std::size_t count = p.results.size() + 1;  // the results, then the error column
  std::vector<arrow::OutputColumn> columns(count);
  std::vector<std::exception_ptr> failures(count);
  auto one = [&](std::size_t i) {
    try {
      columns[i] = i < p.results.size()
                       ? ColumnBuilder::finish(p.rows[i], p.results[i], types[i])
                       : ColumnBuilder::finish(p.rows.back(), p.errors, OutputType::String);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  const std::size_t helpers =
      threads > 1 && p.length > kCallerRows ? std::min<std::size_t>(threads, count) - 1 : 0;
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) one(i);
  } else {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) one(i);
    };
    PyThreadState* caller = PyEval_SaveThread();
    std::vector<std::thread> pool;
    try {
      for (std::size_t k = 0; k < helpers; ++k) pool.emplace_back(work);
    } catch (...) {  // no thread to be had: the rest is finished here
    }
    work();
    for (std::thread& t : pool) t.join();
    PyEval_RestoreThread(caller);
  }
  for (const std::exception_ptr& failure : failures) {
    if (!failure) continue;
    try {
      std::rethrow_exception(failure);
    } catch (const std::length_error&) {
      PyErr_SetString(PyExc_OverflowError, msg::kTextTooLong);
      throw_python_error();
    }
  }
  batch->columns = std::move(columns);
  return batch;
}

// ---- the result ------------------------------------------------------------------

struct ResultCore {
  std::vector<OutputField> fields;
  std::vector<OutputType> types;
  // The batches held: all of them for a table (or a stream read whole); for
  // a stream, those evaluated and not yet read.
  std::vector<std::shared_ptr<const OutputBatch>> batches;
  std::unique_ptr<Evaluation> lazy;  // the rest of a stream, evaluated as read
  bool streamed = false;             // its stream was handed out

  // Evaluates the next batch of the rest of the stream; false at its end.
  bool pull(std::shared_ptr<const OutputBatch>& out) {
    Pending p;
    if (!lazy || !lazy->next(p)) {
      lazy.reset();
      return false;
    }
    out = finish(p, types);
    return true;
  }
  // Evaluates the rest of the stream, its batches held.
  void materialise() {
    if (!lazy) return;
    if (streamed) {
      PyErr_SetString(PyExc_ValueError, msg::kRowsNotHeld);
      throw_python_error();
    }
    std::shared_ptr<const OutputBatch> b;
    while (pull(b)) batches.push_back(std::move(b));
  }
  ~ResultCore() {
    if (lazy) {
      // The frame's release may run host code: with the interpreter lock.
      if (!Py_IsInitialized()) {
        static_cast<void>(lazy.release());
        return;
      }
      GilAcquire lock;
      lazy.reset();
    }
  }
};

struct ResultObject {
  PyObject_HEAD
  std::shared_ptr<ResultCore>* core;
};

ResultCore& core_of(PyObject* self) { return **reinterpret_cast<ResultObject*>(self)->core; }

// The stream a result hands out.
struct StreamState {
  std::shared_ptr<ResultCore> core;
  std::size_t next = 0;  // of a table's batches
  bool consumes = false;  // a stream's: its batches are taken from the core
  std::string error;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* state = static_cast<StreamState*>(s->private_data);
  try {
    arrow::export_schema(state->core->fields, out);
    return 0;
  } catch (...) {
    state->error = "out of memory";
    return ENOMEM;
  }
}

// The text of the pending Python error, which is cleared: "Type: message",
// with its notes.
std::string take_error_text() {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return "unknown error";
  std::string out = Py_TYPE(exc.get())->tp_name;
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  const char* u = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (u != nullptr && *u != '\0') {
    out += ": ";
    out += u;
  }
  PyErr_Clear();
  Ref notes = Ref::steal(PyObject_GetAttrString(exc.get(), "__notes__"));
  if (notes && PyList_Check(notes.get())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes.get()); ++i) {
      const char* note = PyUnicode_Check(PyList_GET_ITEM(notes.get(), i))
                             ? PyUnicode_AsUTF8(PyList_GET_ITEM(notes.get(), i))
                             : nullptr;
      if (note != nullptr) (out += "\n") += note;
    }
  }
  PyErr_Clear();
  return out;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* state = static_cast<StreamState*>(s->private_data);
  ResultCore& core = *state->core;
  std::shared_ptr<const OutputBatch> batch;
  if (!state->consumes) {
    if (state->next < core.batches.size()) batch = core.batches[state->next++];
  } else if (!core.batches.empty()) {
    batch = std::move(core.batches.front());
    core.batches.erase(core.batches.begin());
  } else if (core.lazy) {
    // The consumer may call from any thread, with or without the lock.
    GilAcquire lock;
    std::exception_ptr failure;
    bool error_set = false;
    try {
      core.pull(batch);
    } catch (const ErrorSet&) {
      error_set = true;
    } catch (...) {
      failure = std::current_exception();
      if (!failure) throw;  // a forced unwind (see unwinding_forced)
    }
    if (failure || error_set) {
      if (failure) set_error_for(std::move(failure));
      state->error = take_error_text();
      return EIO;
    }
  }
  if (!batch) {
    std::memset(out, 0, sizeof *out);  // the end: release is null
    return 0;
  }
  try {
    arrow::export_batch(std::move(batch), out);
    return 0;
  } catch (...) {
    state->error = "out of memory";
    return ENOMEM;
  }
}

const char* stream_last_error(ArrowArrayStream* s) {
  auto* state = static_cast<StreamState*>(s->private_data);
  return state->error.empty() ? nullptr : state->error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  if (s == nullptr || s->release == nullptr) return;
  delete static_cast<StreamState*>(s->private_data);  // the core takes the lock if it must
  s->release = nullptr;
}

void capsule_schema_destructor(PyObject* capsule) {
  auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, arrow::kSchemaCapsule));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}

void capsule_stream_destructor(PyObject* capsule) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, arrow::kStreamCapsule));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}

Signature<1, 1, 0> stream_sig{"ArrowResult.__arrow_c_stream__()", {"requested_schema"}};
PyObject* result_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    bind(stream_sig, args, nargsf, kwnames);  // a hint only: the result has its own types
    ResultCore& core = core_of(self);
    if (core.streamed) {
      PyErr_SetString(PyExc_ValueError, msg::kStreamTaken);
      throw_python_error();
    }
    auto state = std::make_unique<StreamState>();
    state->core = *reinterpret_cast<ResultObject*>(self)->core;
    if (core.lazy) {
      state->consumes = true;
      core.streamed = true;
    }
    auto stream = std::make_unique<ArrowArrayStream>();
    stream->get_schema = stream_get_schema;
    stream->get_next = stream_get_next;
    stream->get_last_error = stream_last_error;
    stream->release = stream_release;
    stream->private_data = state.release();
    PyObject* capsule =
        PyCapsule_New(stream.get(), arrow::kStreamCapsule, capsule_stream_destructor);
    if (capsule == nullptr) {
      stream_release(stream.get());
      throw_python_error();
    }
    static_cast<void>(stream.release());
    return capsule;
  });
}

PyObject* result_c_schema(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto schema = std::make_unique<ArrowSchema>();
    arrow::export_schema(core_of(self).fields, schema.get());
    PyObject* capsule =
        PyCapsule_New(schema.get(), arrow::kSchemaCapsule, capsule_schema_destructor);
    if (capsule == nullptr) {
      schema->release(schema.get());
      throw_python_error();
    }
    static_cast<void>(schema.release());
    return capsule;
  });
}

// A date or a timestamp cell as Python's datetime gives it: a date, or a
// datetime (aware in UTC when its column's zone is UTC). A year outside 1 to
// 9999, which datetime cannot give, raises ValueError.
Ref time_object(OutputType t, std::int64_t v) {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw_python_error();
  }
  const bool date = t == OutputType::Date32;
  const arrow::CivilTime c = date ? arrow::civil_of_days(v) : arrow::civil_of_micros(v);
  if (c.year < 1 || c.year > 9999) {
    PyErr_Format(PyExc_ValueError, date ? msg::kDateBeyondPython : msg::kTimestampBeyondPython,
                 static_cast<long long>(v));
    throw_python_error();
  }
  const int year = static_cast<int>(c.year);
  if (date) return checked(PyDate_FromDate(year, c.month, c.day));
  PyObject* zone = t == OutputType::TimestampUsUtc ? PyDateTime_TimeZone_UTC : Py_None;
  return checked(PyDateTimeAPI->DateTime_FromDateAndTime(year, c.month, c.day, c.hour, c.minute,
                                                         c.second, c.micro, zone,
                                                         PyDateTimeAPI->DateTimeType));
}

Ref cell_object(const arrow::OutputColumn& c, std::int64_t i) {
  if (c.type == OutputType::Null) return Ref::borrow(Py_None);
  if (c.validity != nullptr &&
      ((static_cast<const std::uint8_t*>(c.validity)[i >> 3] >> (i & 7)) & 1) == 0) {
    return Ref::borrow(Py_None);
  }
  switch (c.type) {
    case OutputType::Int64:
      return checked(PyLong_FromLongLong(static_cast<const std::int64_t*>(c.values)[i]));
    case OutputType::Date32:
      return time_object(c.type, static_cast<const std::int32_t*>(c.values)[i]);
    case OutputType::TimestampUs:
    case OutputType::TimestampUsUtc:
      return time_object(c.type, static_cast<const std::int64_t*>(c.values)[i]);
    case OutputType::Float64:
      return checked(PyFloat_FromDouble(static_cast<const double*>(c.values)[i]));
    case OutputType::Bool:
      return Ref::borrow(((static_cast<const std::uint8_t*>(c.values)[i >> 3] >> (i & 7)) & 1) != 0
                             ? Py_True
                             : Py_False);
    case OutputType::String: {
      const auto* offsets = static_cast<const std::int32_t*>(c.values);
      return checked(PyUnicode_DecodeUTF8(static_cast<const char*>(c.data) + offsets[i],
                                          offsets[i + 1] - offsets[i], nullptr));
    }
    case OutputType::Null: break;
  }
  return Ref::borrow(Py_None);
}

PyObject* result_to_pylist(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    ResultCore& core = core_of(self);
    core.materialise();
    std::vector<Ref> names;
    for (const OutputField& f : core.fields) {
      names.push_back(checked(PyUnicode_DecodeUTF8(
          f.name.data(), static_cast<Py_ssize_t>(f.name.size()), "surrogateescape")));
    }
    Ref out = checked(PyList_New(0));
    for (const auto& batch : core.batches) {
      for (std::int64_t i = 0; i < batch->length; ++i) {
        Ref row = checked(PyDict_New());
        for (std::size_t k = 0; k < batch->columns.size(); ++k) {
          Ref v = cell_object(batch->columns[k], i);
          if (PyDict_SetItem(row.get(), names[k].get(), v.get()) < 0) throw_python_error();
        }
        if (PyList_Append(out.get(), row.get()) < 0) throw_python_error();
      }
    }
    return out.release();
  });
}

PyObject* result_num_rows(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    ResultCore& core = core_of(self);
    core.materialise();
    long long n = 0;
    for (const auto& b : core.batches) n += b->length;
    return PyLong_FromLongLong(n);
  });
}

PyObject* result_column_names(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    ResultCore& core = core_of(self);
    Ref out = checked(PyList_New(static_cast<Py_ssize_t>(core.fields.size())));
    for (std::size_t i = 0; i < core.fields.size(); ++i) {
      const std::string& n = core.fields[i].name;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                      checked(PyUnicode_DecodeUTF8(n.data(), static_cast<Py_ssize_t>(n.size()),
                                                   "surrogateescape"))
                          .release());
    }
    return out.release();
  });
}

void result_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<ResultObject*>(self);
  {
    EntryScope entry;
    delete r->core;
    r->core = nullptr;
  }
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef result_methods[] = {
    {"__arrow_c_stream__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(result_c_stream)),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "The results as an Arrow stream (a PyCapsule)."},
    {"__arrow_c_schema__", result_c_schema, METH_NOARGS,
     "__arrow_c_schema__($self)\n--\n\nThe results' Arrow schema (a PyCapsule)."},
    {"to_pylist", result_to_pylist, METH_NOARGS,
     "to_pylist($self)\n--\n\nThe rows as a list of dicts of column name to value."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef result_getset[] = {
    {"num_rows", result_num_rows, nullptr, "The number of rows.", nullptr},
    {"column_names", result_column_names, nullptr,
     "The names of the columns: the results', then the error column's.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_methods, result_methods},
    {Py_tp_getset, result_getset},
    {Py_tp_doc, const_cast<char*>(
                    "The results of Prepared.evaluate_arrow, as Arrow columns: one per result, "
                    "then the error column.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {0, nullptr},
};

PyType_Spec result_spec = {
    "tavexec.ArrowResult", sizeof(ResultObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    result_slots};

// The class, made on first use (under the interpreter lock) and kept.
PyTypeObject* result_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = checked(PyType_FromSpec(&result_spec)).release();
  return reinterpret_cast<PyTypeObject*>(type);
}

// ---- the arguments -------------------------------------------------------------

bool collect_mode(PyObject* faults) {
  if (faults == nullptr) return true;
  if (!PyUnicode_Check(faults) ||
      (!PyUnicode_EqualToUTF8(faults, "raise") && !PyUnicode_EqualToUTF8(faults, "collect"))) {
    PyErr_Format(PyExc_ValueError, msg::kFaultsMode, faults);
    throw_python_error();
  }
  return PyUnicode_EqualToUTF8(faults, "collect");
}

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// The number of threads asked for; by default, the CPUs this process may use.
unsigned thread_count(PyObject* threads) {
  if (threads == nullptr || threads == Py_None) return usable_cpus();
  if (!PyLong_Check(threads) || PyBool_Check(threads)) {
    PyErr_Format(PyExc_TypeError, msg::kThreadsType, Py_TYPE(threads)->tp_name);
    throw_python_error();
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(threads, &overflow);
  if (n == -1 && PyErr_Occurred()) throw_python_error();
  if (overflow < 0 || (overflow == 0 && n < 1)) {
    PyErr_Format(PyExc_ValueError, msg::kThreadsValue, threads);
    throw_python_error();
  }
  // More threads than a batch has pieces of rows are never started.
  return overflow > 0 || n > kMaxThreads ? kMaxThreads : static_cast<unsigned>(n);
}

std::vector<std::optional<OutputType>> declared_types(PyObject* types,
                                                      const std::vector<tav::Identifier>& names) {
  std::vector<std::optional<OutputType>> out(names.size());
  if (types == nullptr || types == Py_None) return out;
  if (!PyMapping_Check(types) || PyUnicode_Check(types) || PySequence_Check(types)) {
    PyErr_Format(PyExc_TypeError, msg::kTypesNotMapping, Py_TYPE(types)->tp_name);
    throw_python_error();
  }
  Ref items = checked(PyMapping_Items(types));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      PyErr_Format(PyExc_TypeError, msg::kTypesNotMapping, Py_TYPE(types)->tp_name);
      throw_python_error();
    }
    PyObject* key = PyTuple_GET_ITEM(pair.get(), 0);
    PyObject* value = PyTuple_GET_ITEM(pair.get(), 1);
    std::optional<tav::IdentifierView> view = identifier_view(key);
    std::size_t at = names.size();
    for (std::size_t k = 0; view && k < names.size(); ++k) {
      if (view->matches(names[k])) at = k;
    }
    if (at == names.size()) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, msg::kTypesUnknownResult, key);
      throw_python_error();
    }
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    if (text == nullptr) PyErr_Clear();
    std::optional<OutputType> t = text != nullptr ? arrow::output_type_named(text) : std::nullopt;
    if (!t) {
      PyErr_Format(PyExc_ValueError, msg::kTypesBadType, key, value);
      throw_python_error();
    }
    out[at] = t;
  }
  return out;
}

// Whether `data` is a table (its rows counted: evaluated at once), not a
// stream of unknown length (evaluated as its result is read).
bool is_table(PyObject* data) {
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttrString(data, "__arrow_c_stream__", &found) < 0) throw_python_error();
  Ref stream = Ref::steal(found);
  if (!stream) return true;  // one batch
  const int sized = PyObject_HasAttrStringWithError(data, "__len__");
  if (sized < 0) throw_python_error();
  return sized == 1;
}

Signature<5, 1, 1> arrow_sig{"Prepared.evaluate_arrow()",
                             {"data", "faults", "types", "threads", "error_column"}};

PyObject* evaluate_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  auto [data, faults, types_arg, threads, error_column] = bind(arrow_sig, args, nargsf, kwnames);
  Options options;
  options.collect = collect_mode(faults);
  options.threads = thread_count(threads);
  const PreparedParts parts = prepared_parts(self);
  const std::vector<tav::Identifier>& names = *parts.result_names;
  options.declared = declared_types(types_arg, names);
  std::string error_name = "error";
  if (error_column != nullptr) {
    if (!PyUnicode_Check(error_column)) {
      PyErr_Format(PyExc_TypeError, msg::kErrorColumnType, Py_TYPE(error_column)->tp_name);
      throw_python_error();
    }
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(error_column, &n);
    if (u == nullptr) throw_python_error();
    error_name.assign(u, static_cast<std::size_t>(n));
  }
  auto core = std::make_shared<ResultCore>();
  for (const tav::Identifier& id : names) {
    core->fields.push_back({name_text(id), OutputType::Null});
    if (core->fields.back().name == error_name) {
      Ref shown = checked(PyUnicode_FromString(error_name.c_str()));
      PyErr_Format(PyExc_ValueError, msg::kErrorColumnClash, shown.get());
      throw_python_error();
    }
  }
  core->fields.push_back({error_name, OutputType::String});
  PyTypeObject* tp = result_type();

  const bool table = is_table(data);
  auto evaluation =
      std::make_unique<Evaluation>(self, std::make_unique<Input>(data), options);
  std::vector<Pending> pending;
  // A table is evaluated whole; a stream up to its first batch with rows,
  // whose values give the types of the columns that have none declared.
  for (;;) {
    Pending p;
    if (!evaluation->next(p)) {
      evaluation.reset();
      break;
    }
    const bool rows = p.length > 0;
    pending.push_back(std::move(p));
    if (!table && rows) break;
  }
  core->types.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (options.declared[i]) {
      core->types[i] = *options.declared[i];
      continue;
    }
    unsigned seen = 0;
    bool inexact = false;
    for (const Pending& p : pending) {
      for (const ColumnBuilder& part : p.results[i]) {
        seen |= part.seen();
        inexact = inexact || part.int_inexact();
      }
    }
    core->types[i] = infer_type(names[i], seen, inexact);
    if (evaluation) evaluation->fix_type(i, core->types[i]);
  }
  for (std::size_t i = 0; i < names.size(); ++i) core->fields[i].type = core->types[i];
  for (Pending& p : pending) core->batches.push_back(finish(p, core->types, options.threads));
  core->lazy = std::move(evaluation);

  auto holder = std::make_unique<std::shared_ptr<ResultCore>>(std::move(core));
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (obj == nullptr) throw_python_error();
  reinterpret_cast<ResultObject*>(obj)->core = holder.release();
  return obj;
}

}  // namespace

PyObject* prepared_evaluate_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    try {
      return evaluate_arrow(self, args, nargsf, kwnames);
    } catch (const ErrorSet&) {
      return nullptr;  // the error is set, whole
    }
  });
}

}  // namespace tavexec
