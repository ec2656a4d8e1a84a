// value.h: Tav values: the six kinds, numbers, shared handles and function values.
// A value is a small tagged word pair: Null, Boolean and Number live in it inline;
// String, Vector and Function live in an immutable counted heap cell that every
// copy of the value shares. Values are immutable once built.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tav {

enum class ValueKind : std::uint8_t { Null, Boolean, String, Number, Vector, Function };

struct Number {
  enum class Kind : std::uint8_t { Float, Int };
  Kind kind;
  union {
    double f;
    std::int64_t i;
  };
  static constexpr Number of_int(std::int64_t v) noexcept {
    Number n{Kind::Int, {}};
    n.i = v;
    return n;
  }
  static constexpr Number of_float(double v) noexcept {
    Number n{Kind::Float, {}};
    n.f = v;
    return n;
  }
  bool is_int() const noexcept { return kind == Kind::Int; }
};

class Value;
class SharedValue;
using ValueList = std::vector<SharedValue>;

// The interface of callable function values. The only implementation in the
// system wraps a Python function; tests implement their own.
class TavFn {
 public:
  virtual ~TavFn() = default;
  virtual std::unique_ptr<TavFn> duplicate() const = 0;
  virtual void format_debug(std::string& out) const = 0;
  // Takes over the argument handle. May fault.
  virtual Value invoke(SharedValue argument) = 0;
  // Whether a call has no effect but its result and needs nothing of the
  // host (no lock): any thread may make it, and make it again.
  virtual bool native() const noexcept { return false; }
};

namespace detail {
// The heap cell of a String, Vector or Function value: a count of the values
// that share it, then the payload.
struct Cell {
  std::atomic<std::uint64_t> count{1};
};
struct StringCell : Cell {
  std::string text;
};
struct VectorCell : Cell {
  ValueList items;
  // Whether an item is a Function or a vector holding one at any depth. Set
  // once, when the cell is made, so a search for functions (the host's garbage
  // collector) skips a vector without one without walking it.
  bool holds_function = false;
  // The number of elements the vector holds counted as if flattened (its
  // scalars, strings and functions at any depth; saturating). Set once, when
  // the cell is made, so a size check is O(1).
  std::uint64_t flat_size = 0;
};
struct FunctionCell : Cell {
  std::unique_ptr<TavFn> fn;
};
}  // namespace detail

class Value {
 public:
  Value() noexcept = default;  // Null
  Value(Value&& o) noexcept : tag_(o.tag_), word_(o.word_) { o.tag_ = kNull; }
  Value& operator=(Value&& o) noexcept {
    Value taken(std::move(o));  // `o` may be owned by this value
    swap(taken);
    return *this;
  }
  ~Value() {
    if (holds_cell()) release(word_.cell, tag_);
  }
  Value(const Value&) = delete;  // values are shared through SharedValue handles
  Value& operator=(const Value&) = delete;

  static Value null() noexcept { return Value(); }
  static Value boolean(bool b) noexcept {
    Value v(kBoolean);
    v.word_.b = b;
    return v;
  }
  static Value string(std::string s);
  static Value number(Number n) noexcept {
    return n.is_int() ? integer(n.i) : floating(n.f);
  }
  static Value integer(std::int64_t i) noexcept {
    Value v(kInt);
    v.word_.i = i;
    return v;
  }
  static Value floating(double f) noexcept {
    Value v(kFloat);
    v.word_.f = f;
    return v;
  }
  static Value vector(ValueList items);
  static Value function(std::unique_ptr<TavFn> fn);

  ValueKind kind() const noexcept { return kKindOfTag[tag_ & kTagMask]; }
  // Whether the value is a Number of the Int variant: one compare, for the
  // fast paths of arithmetic.
  bool is_int() const noexcept { return tag_ == kInt; }
  std::int64_t as_int() const noexcept { return word_.i; }  // for an Int
  bool as_bool() const noexcept { return word_.b; }
  const std::string& as_string() const noexcept {
    return static_cast<const detail::StringCell*>(word_.cell)->text;
  }
  Number as_number() const noexcept {
    return tag_ == kInt ? Number::of_int(word_.i) : Number::of_float(word_.f);
  }
  const ValueList& as_vector() const noexcept {
    return static_cast<const detail::VectorCell*>(word_.cell)->items;
  }
  // The elements of the value counted as if flattened: 1 for a value that is
  // not a vector.
  std::uint64_t flat_size() const noexcept {
    return tag_ == kVector ? static_cast<const detail::VectorCell*>(word_.cell)->flat_size : 1;
  }
  // A function value is invoked through a shared handle: the function object
  // guards its own state.
  TavFn& as_function() const noexcept {
    return *static_cast<const detail::FunctionCell*>(word_.cell)->fn;
  }

 private:
  friend class SharedValue;
  // The tag: one per kind, Int and Float as two variants of Number, and a bit
  // that says whether the value holds a heap cell; kEmpty in an empty
  // SharedValue.
  static constexpr std::uint8_t kCellBit = 0x8;
  static constexpr std::uint8_t kTagMask = 0xf;
  static constexpr std::uint8_t kNull = 0;
  static constexpr std::uint8_t kBoolean = 1;
  static constexpr std::uint8_t kInt = 2;
  static constexpr std::uint8_t kFloat = 3;
  static constexpr std::uint8_t kString = kCellBit | 0;
  static constexpr std::uint8_t kVector = kCellBit | 1;
  static constexpr std::uint8_t kFunction = kCellBit | 2;
  static constexpr std::uint8_t kEmpty = 0x10;  // no cell bit
  static constexpr ValueKind kKindOfTag[kTagMask + 1] = {
      ValueKind::Null,   ValueKind::Boolean, ValueKind::Number,   ValueKind::Number,
      ValueKind::Null,   ValueKind::Null,    ValueKind::Null,     ValueKind::Null,
      ValueKind::String, ValueKind::Vector,  ValueKind::Function, ValueKind::Null,
      ValueKind::Null,   ValueKind::Null,    ValueKind::Null,     ValueKind::Null,
  };

  explicit Value(std::uint8_t tag) noexcept : tag_(tag) {}
  bool holds_cell() const noexcept { return (tag_ & kCellBit) != 0; }
  void swap(Value& o) noexcept {
    std::swap(tag_, o.tag_);
    std::swap(word_, o.word_);
  }
  // A second value sharing this one's cell, if any.
  Value share() const noexcept {
    Value v(tag_);
    v.word_ = word_;
    if (holds_cell()) word_.cell->count.fetch_add(1, std::memory_order_relaxed);
    return v;
  }
  static void release(detail::Cell* cell, std::uint8_t tag) noexcept {
    if (cell->count.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(cell, tag);
  }
  // Destroys a cell whose count reached zero, and every nested vector cell
  // that dies with it, without recursion.
  static void destroy(detail::Cell* cell, std::uint8_t tag) noexcept;

  std::uint8_t tag_ = kNull;
  union Word {
    bool b;
    std::int64_t i;
    double f;
    detail::Cell* cell;
  } word_{.i = 0};
};

static_assert(sizeof(Value) == 16, "a value is a tag and one word");

// A handle to an immutable value; copying it shares the value's heap cell, if
// it has one. An empty handle holds nothing; every handle made from a value is
// non-empty.
class SharedValue {
 public:
  SharedValue() noexcept : v_(Value::kEmpty) {}
  explicit SharedValue(Value v) noexcept : v_(std::move(v)) {}
  SharedValue(const SharedValue& o) noexcept : v_(o.v_.share()) {}
  SharedValue(SharedValue&& o) noexcept : v_(std::move(o.v_)) { o.v_.tag_ = Value::kEmpty; }
  SharedValue& operator=(SharedValue o) noexcept {
    v_.swap(o.v_);
    return *this;
  }

  explicit operator bool() const noexcept { return v_.tag_ != Value::kEmpty; }
  const Value& operator*() const noexcept { return v_; }
  const Value* operator->() const noexcept { return &v_; }
  // The number of handles sharing the value's cell; 1 for a value held inline.
  std::uint64_t use_count() const noexcept {
    if (!*this) return 0;
    return v_.holds_cell() ? v_.word_.cell->count.load(std::memory_order_relaxed) : 1;
  }
  // The same value: the same cell, or the same inline kind and bits.
  bool same_as(const SharedValue& o) const noexcept {
    return v_.tag_ == o.v_.tag_ && v_.word_.i == o.v_.word_.i;
  }
  // The heap cell's address: equal for handles that share one value; null for
  // a value held inline.
  const void* cell() const noexcept { return v_.holds_cell() ? v_.word_.cell : nullptr; }
  // Whether the value is a Function or a vector holding one at any depth
  // (false if empty). Known from when the value was made: no walk.
  bool holds_function() const noexcept {
    return v_.tag_ == Value::kFunction ||
           (v_.tag_ == Value::kVector &&
            static_cast<const detail::VectorCell*>(v_.word_.cell)->holds_function);
  }
  // A value sharing this handle's value (and its cell, if any); the handle
  // must not be empty.
  Value value() const noexcept { return v_.share(); }
  void reset() noexcept { SharedValue().v_.swap(v_); }
  // Empties the handle, releasing what it held.
  void clear() noexcept {
    const std::uint8_t tag = v_.tag_;
    v_.tag_ = Value::kEmpty;
    if ((tag & Value::kCellBit) != 0) Value::release(v_.word_.cell, tag);
  }
  // Makes the handle hold `v`, releasing what it held.
  void assign(Value v) noexcept {
    const std::uint8_t tag = v_.tag_;
    const auto word = v_.word_;
    v_.tag_ = v.tag_;
    v_.word_ = v.word_;
    v.tag_ = Value::kNull;
    if ((tag & Value::kCellBit) != 0) Value::release(word.cell, tag);
  }

 private:
  friend class Value;
  Value v_;
};

static_assert(sizeof(SharedValue) == 16);

// Value equality, with the left value deciding; faults on unsuitable kinds.
bool values_equal(const Value& left, const Value& right);

// Appends the debug text of a value, e.g. Vector([Number(Int(5)), String("ab")]).
void debug_text(std::string& out, const Value& value);

// Names used in fault messages, e.g. "Value::Number".
inline constexpr const char* kEqualityFnFault = "Cannot perform PartialEq for Value::Fn";

}  // namespace tav
