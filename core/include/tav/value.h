// value.h: Tav values: the six kinds, numbers, shared handles and function values.
// Values are immutable once built; they are shared through SharedValue handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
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
};

class Value {
 public:
  Value() noexcept = default;  // Null
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;  // copies are explicit: copy()
  Value& operator=(const Value&) = delete;

  static Value null() noexcept { return Value(); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value string(std::string s) { return Value(Storage(std::in_place_index<2>, std::move(s))); }
  static Value number(Number n) { return Value(Storage(std::in_place_index<3>, n)); }
  static Value integer(std::int64_t i) { return number(Number::of_int(i)); }
  static Value floating(double f) { return number(Number::of_float(f)); }
  static Value vector(ValueList items);
  static Value function(std::unique_ptr<TavFn> fn);

  ValueKind kind() const noexcept { return static_cast<ValueKind>(data_.index()); }
  bool as_bool() const { return std::get<1>(data_); }
  const std::string& as_string() const { return std::get<2>(data_); }
  std::string& as_string() { return std::get<2>(data_); }
  const Number& as_number() const { return std::get<3>(data_); }
  const ValueList& as_vector() const { return std::get<4>(data_); }
  ValueList& as_vector() { return std::get<4>(data_); }
  const TavFn& as_function() const { return *std::get<5>(data_); }
  TavFn& as_function() { return *std::get<5>(data_); }

  // Independent copy: texts copied, vector elements shared, functions duplicated.
  Value copy() const;

 private:
  using Storage = std::variant<std::monostate, bool, std::string, Number, ValueList,
                               std::unique_ptr<TavFn>>;
  explicit Value(Storage s) noexcept : data_(std::move(s)) {}
  Storage data_;
};

// The heap cell behind a SharedValue: a 64-bit atomic count and the value.
struct ValueBox {
  std::atomic<std::uint64_t> count{1};
  Value value;
  // Whether this value is a Function or a vector holding one at any depth. Set
  // once, when the box is made, so a search for functions (the host's garbage
  // collector) skips a vector without one without walking it.
  bool holds_function;
  explicit ValueBox(Value v) noexcept;
};

// A counted, thread-safe handle to an immutable value. An empty handle holds
// nothing; every handle made from a value is non-empty.
class SharedValue {
 public:
  SharedValue() noexcept = default;
  explicit SharedValue(Value v) : box_(new ValueBox(std::move(v))) {}
  SharedValue(const SharedValue& o) noexcept : box_(o.box_) { retain(); }
  SharedValue(SharedValue&& o) noexcept : box_(o.box_) { o.box_ = nullptr; }
  SharedValue& operator=(SharedValue o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~SharedValue() { release(box_); }

  explicit operator bool() const noexcept { return box_ != nullptr; }
  const Value& operator*() const noexcept { return box_->value; }
  const Value* operator->() const noexcept { return &box_->value; }
  std::uint64_t use_count() const noexcept {
    return box_ ? box_->count.load(std::memory_order_relaxed) : 0;
  }
  bool same_as(const SharedValue& o) const noexcept { return box_ == o.box_; }
  // The shared cell's address: equal for handles that share one value.
  const void* cell() const noexcept { return box_; }
  // Whether the value is a Function or holds one at any depth (false if empty).
  bool holds_function() const noexcept { return box_ != nullptr && box_->holds_function; }
  void reset() noexcept {
    release(box_);
    box_ = nullptr;
  }

 private:
  void retain() const noexcept {
    if (box_) box_->count.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(ValueBox* box) noexcept {
    if (box && box->count.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(box);
  }
  // Destroys a box whose count reached zero, and every nested vector element
  // that dies with it, without recursion.
  static void destroy(ValueBox* box) noexcept;

  ValueBox* box_ = nullptr;
};

inline Value Value::vector(ValueList items) {
  return Value(Storage(std::in_place_index<4>, std::move(items)));
}
inline Value Value::function(std::unique_ptr<TavFn> fn) {
  return Value(Storage(std::in_place_index<5>, std::move(fn)));
}

inline ValueBox::ValueBox(Value v) noexcept : value(std::move(v)), holds_function(false) {
  if (value.kind() == ValueKind::Function) {
    holds_function = true;
  } else if (value.kind() == ValueKind::Vector) {
    for (const SharedValue& item : value.as_vector()) {
      if (item.holds_function()) {
        holds_function = true;
        break;
      }
    }
  }
}

// Value equality, with the left value deciding; faults on unsuitable kinds.
bool values_equal(const Value& left, const Value& right);

// Appends the debug text of a value, e.g. Vector([Number(Int(5)), String("ab")]).
void debug_text(std::string& out, const Value& value);

// Names used in fault messages, e.g. "Value::Number".
inline constexpr const char* kEqualityFnFault = "Cannot perform PartialEq for Value::Fn";

}  // namespace tav
