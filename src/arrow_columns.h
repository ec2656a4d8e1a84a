// arrow_columns.h: Arrow columns read as Tav values and Tav values written as
// Arrow columns, natively: the type of an input column (checked once, from its
// schema), a reader of one column of a batch, the builder of one result
// column, and the export of finished batches and their schema through the C
// data interface. No Python object is made per value. A reader reads one row
// or a run of rows, and a builder takes one row or a run, so that a loop over
// a whole batch of rows can use them as a loop over one row does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow_abi.h"
#include "tav/flat_batch.h"
#include "tav/value.h"

namespace tavexec::arrow {

// ---- input ---------------------------------------------------------------

// The type of an input column, as far as reading it goes.
struct InputType {
  enum class Kind : std::uint8_t {
    Null, Bool, I8, U8, I16, U16, I32, U32, I64, U64, F16, F32, F64,
    Utf8, LargeUtf8, Utf8View, List, LargeList, FixedList, Dictionary,
    Date32,     // int32 days since 1970-01-01, read as they are
    Date64,     // int64 milliseconds of whole days, read as days
    Timestamp,  // int64 in `unit` since 1970-01-01T00:00:00 UTC, read as microseconds
  };
  // The unit of a timestamp's values.
  enum class TimeUnit : std::uint8_t { Second, Milli, Micro, Nano };
  Kind kind = Kind::Null;
  TimeUnit unit = TimeUnit::Micro;       // of a timestamp
  std::int64_t fixed_size = 0;           // of a fixed-size list
  std::unique_ptr<InputType> child;      // a list's items, a dictionary's values
  std::unique_ptr<InputType> index;      // a dictionary's indices (an integer kind)
};

// The readable type of `schema`, or nothing with `unreadable` set to a plain
// description of the type that is not (for the error naming the column).
std::optional<InputType> input_type(const ArrowSchema& schema, std::string& unreadable);

// Thrown by a reader for a column whose data is not what its type promises
// (invalid UTF-8, a buffer missing, an index outside its dictionary), or a
// cell whose value cannot be read exactly (a timestamp whose microseconds
// overflow an Int, a nanosecond timestamp that is not a whole microsecond).
struct BadColumn {
  std::string detail;
};

// The String values of the short texts a column gave last, by a hash of their
// bytes: a text met again (a category, a code) shares the value made for it
// instead of being checked and copied again. One per column and thread.
struct StringCache {
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kLongest = 32;  // longer texts are not kept
  struct Entry {
    std::uint64_t hash = 0;
    tav::SharedValue value;
  };
  Entry entries[kSlots];
};

// One column of one batch: reads the value at a row (counted from the batch's
// start) as a Tav value. `array` must outlive the reader.
class ColumnReader {
 public:
  // `base` is the parent's offset added to the array's own (a batch's columns
  // are offset by the batch's own offset).
  ColumnReader(const InputType& type, const ArrowArray& array, std::int64_t base);
  ColumnReader(ColumnReader&&) noexcept = default;
  ~ColumnReader();

  bool valid(std::int64_t row) const noexcept {
    const std::int64_t i = row + offset_;
    return validity_ == nullptr || ((validity_[i >> 3] >> (i & 7)) & 1) != 0;
  }
  // `cache` (may be null) is the calling thread's for this column.
  tav::Value read(std::int64_t row, StringCache* cache = nullptr) const;
  // Reads rows [begin, end) into `out` (a run of rows, for a batch loop).
  void read_run(std::int64_t begin, std::int64_t end, tav::Value* out,
                StringCache* cache = nullptr) const;
  // Fills `out` with the cells of rows [begin, begin + n), for a batch run:
  // numbers and Booleans as they are, texts as views into the column's
  // buffers (checked as read() checks them). A row whose value no cell holds
  // (a list, a text read() refuses) is added to `unheld`, for the caller to
  // run alone.
  void fill(std::int64_t begin, std::int64_t n, tav::BatchColumn& out,
            std::vector<std::int64_t>& unheld) const;

 private:
  tav::Value read_valid(std::int64_t i, StringCache* cache) const;  // `i` includes the offset
  tav::Value string_at(const char* data, std::int64_t size, StringCache* cache) const;
  // Row `row` as row `r` of `out`; false when no cell holds it.
  bool cell(std::int64_t row, tav::BatchColumn& out, std::size_t r) const;
  // For a text column, where row `i`'s text lies (`i` includes the offset);
  // for a dictionary, the index of row `i`. Both throw BadColumn where the
  // column's buffers do not hold what they point to.
  std::pair<const char*, std::int64_t> text_span(std::int64_t i) const;
  std::int64_t dictionary_index(std::int64_t i) const;

  const InputType* type_;
  const ArrowArray* array_;
  std::int64_t offset_;
  const std::uint8_t* validity_ = nullptr;
  const void* values_ = nullptr;  // values, offsets, views or indices
  const char* data_ = nullptr;    // the characters of utf8 and large utf8
  std::vector<const char*> view_data_;  // the data buffers of a view column
  std::unique_ptr<ColumnReader> child_;  // list items or dictionary values
  std::int64_t child_length_ = 0;        // entries of the dictionary
};

// ---- output --------------------------------------------------------------

// The types a result column may have. Date32 holds Ints of days within int32;
// the timestamps hold Ints of microseconds, with or without the UTC zone.
enum class OutputType : std::uint8_t {
  Int64, Float64, Bool, String, Null, Date32, TimestampUs, TimestampUsUtc,
};
const char* output_type_name(OutputType t) noexcept;
std::optional<OutputType> output_type_named(std::string_view name) noexcept;

// Whether a column of type `t` holds `v` exactly (Null always, as a null).
bool holds(OutputType t, const tav::Value& v) noexcept;

// The calendar date and UTC time of day of a date32 cell (days) or a
// timestamp cell (microseconds), for the Python objects of a result's rows.
struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second, micro;
};
CivilTime civil_of_days(std::int64_t days) noexcept;
CivilTime civil_of_micros(std::int64_t micros) noexcept;

// A finished column's buffers (malloc'd; owned by the batch).
struct OutputColumn {
  OutputType type = OutputType::Null;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  void* validity = nullptr;
  void* values = nullptr;  // values, or the int32 offsets of strings
  void* data = nullptr;    // the characters of strings
  OutputColumn() = default;
  OutputColumn(OutputColumn&& o) noexcept;
  OutputColumn& operator=(OutputColumn&& o) noexcept;
  ~OutputColumn();
};

// A finished batch: one column per result, then the error column.
struct OutputBatch {
  std::int64_t length = 0;
  std::vector<OutputColumn> columns;
};

// The rows of one result column of a whole input batch, as the threads
// write them, each its own rows: a row's kind and its word (a number's bits,
// a Boolean, a String's end in its part's text). The words are the values
// of an int64, float64 or timestamp column as they are: finishing such a
// column hands them over without a copy.
struct ColumnRows {
  std::int64_t length = 0;
  std::uint8_t* kinds = nullptr;   // malloc'd
  std::uint64_t* words = nullptr;  // malloc'd, 64-byte aligned
  explicit ColumnRows(std::int64_t n);
  ColumnRows(ColumnRows&& o) noexcept;
  ColumnRows& operator=(ColumnRows&& o) noexcept;
  ~ColumnRows();
};

// The values of one result column in a run of rows of a batch, as they
// come, written into the batch's ColumnRows from a first row on; the text of
// strings after one another. Records the kinds seen so that a type can be
// inferred when the batch (or the input) ends.
class ColumnBuilder {
 public:
  // Bits of the kinds seen.
  enum : unsigned { kBool = 1, kInt = 2, kFloat = 4, kString = 8, kVector = 16, kFunction = 32 };
  ColumnBuilder() = default;
  // Writes rows from `first` on of `rows` (which outlives it): as many as
  // the rows it is given, which the caller keeps inside `rows`.
  ColumnBuilder(ColumnRows& rows, std::int64_t first) noexcept
      : kinds_(rows.kinds + first), words_(rows.words + first) {}
  void append_null() {
    push(kNullRow, 0);
    ++nulls_;
  }
  void append(const tav::Value& v);
  void append_text(std::string_view text);  // a String row
  // Rows [row, row + n) of a batch run's result: each a Null, Boolean, Int,
  // Float or String.
  void append(const tav::BatchColumn& cells, std::size_t row, std::size_t n);
  void append_nulls(std::size_t n);
  std::int64_t size() const noexcept { return static_cast<std::int64_t>(count_); }
  unsigned seen() const noexcept { return seen_; }
  // Whether an Int seen is not exactly a double (it then cannot go to float64).
  bool int_inexact() const noexcept { return int_inexact_; }
  // The finished column of `rows` as type `t`, whose rows `parts` wrote one
  // part after another (the pieces of a batch that threads built); every
  // non-null row holds a value of `t` (checked by the caller). Takes the
  // rows' memory where it can, and empties the parts.
  static OutputColumn finish(ColumnRows& rows, std::vector<ColumnBuilder>& parts, OutputType t);

 private:
  static constexpr std::uint8_t kNullRow = 0;
  void push(std::uint8_t kind, std::uint64_t word) noexcept {
    kinds_[count_] = kind;
    words_[count_] = word;
    ++count_;
  }
  std::uint8_t* kinds_ = nullptr;
  std::uint64_t* words_ = nullptr;
  std::size_t count_ = 0;
  std::string text_;
  unsigned seen_ = 0;
  std::size_t nulls_ = 0;  // rows that are nulls
  bool int_inexact_ = false;
};

// The description of the kinds in `seen` ("Int and String"), for messages.
std::string kinds_text(unsigned seen);

// ---- export --------------------------------------------------------------

// A field of the exported schema.
struct OutputField {
  std::string name;
  OutputType type;
};

// Fills `out` with the struct schema of `fields` (one child per field).
void export_schema(const std::vector<OutputField>& fields, ArrowSchema* out);
// Fills `out` with a struct array over `batch`'s columns; the array shares the
// batch, which lives until the consumer releases every part of it.
void export_batch(std::shared_ptr<const OutputBatch> batch, ArrowArray* out);

}  // namespace tavexec::arrow
