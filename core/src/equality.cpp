// equality.cpp: equality of values, with the left value deciding. Values that
// share parts are compared in time proportional to their distinct parts.
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "tav/fault.h"
#include "tav/stack_guard.h"
#include "tav/value.h"

namespace tav {
namespace {

[[noreturn]] void expected_other(const char* kind) {
  raise_fault(std::string("Expected other item to be Value::") + kind);
}

bool numbers_equal(const Number& a, const Number& b) noexcept {
  if (a.kind != b.kind) return false;
  return a.is_int() ? a.i == b.i : a.f == b.f;
}

// Pairs of shared vector cells already found equal. Values are immutable, so a
// pair found equal stays equal, and a comparison ends at its first difference
// or fault: a pair met again after it was compared can only have been equal.
// Vectors nested in a value that holds shared cells (`let v = [v, v]`, 64
// times) stand for exponentially many paths; the memo visits each pair once.
// It starts only after kMemoAfter pairs of vectors, so small and flat values
// never allocate it.
class Memo {
 public:
  bool active() noexcept { return ++visits_ > kMemoAfter; }
  bool contains(const void* a, const void* b) const {
    return pairs_ && pairs_->contains(std::pair(a, b));
  }
  void insert(const void* a, const void* b) {
    if (!pairs_) pairs_ = std::make_unique<Pairs>();
    pairs_->emplace(a, b);
  }

 private:
  static constexpr std::uint64_t kMemoAfter = 1024;
  struct PairHash {
    std::size_t operator()(const std::pair<const void*, const void*>& p) const noexcept {
      const auto a = reinterpret_cast<std::uintptr_t>(p.first);
      const auto b = reinterpret_cast<std::uintptr_t>(p.second);
      return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b + (a >> 7)));
    }
  };
  using Pairs = boost::unordered_flat_set<std::pair<const void*, const void*>, PairHash>;
  std::uint64_t visits_ = 0;
  std::unique_ptr<Pairs> pairs_;
};

bool equal(const Value& left, const Value& right, Memo& memo);

bool vectors_equal(const ValueList& a, const ValueList& b, Memo& memo) {
  if (a.size() != b.size()) return false;
  StackGuard guard;
  const bool remember = memo.active();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Value& x = *a[i];
    const Value& y = *b[i];
    // A pair of cells held only here is reached once per visit of this pair
    // of vectors; only pairs with a shared cell can be met again.
    if (remember && x.kind() == ValueKind::Vector && y.kind() == ValueKind::Vector &&
        (a[i].use_count() > 1 || b[i].use_count() > 1)) {
      if (memo.contains(a[i].cell(), b[i].cell())) continue;
      if (!vectors_equal(x.as_vector(), y.as_vector(), memo)) return false;
      memo.insert(a[i].cell(), b[i].cell());
    } else if (!equal(x, y, memo)) {
      return false;
    }
  }
  return true;
}

bool equal(const Value& left, const Value& right, Memo& memo) {
  const ValueKind rk = right.kind();
  switch (left.kind()) {
    case ValueKind::Null: return rk == ValueKind::Null;
    case ValueKind::Boolean:
      if (rk != ValueKind::Boolean) expected_other("Boolean");
      return left.as_bool() == right.as_bool();
    case ValueKind::String:
      if (rk != ValueKind::String) expected_other("String");
      return left.as_string() == right.as_string();
    case ValueKind::Number:
      if (rk != ValueKind::Number) expected_other("Number");
      return numbers_equal(left.as_number(), right.as_number());
    case ValueKind::Vector:
      if (rk != ValueKind::Vector) expected_other("Vector");
      return vectors_equal(left.as_vector(), right.as_vector(), memo);
    case ValueKind::Function: raise_fault(kEqualityFnFault);
  }
  __builtin_unreachable();
}

}  // namespace

bool values_equal(const Value& left, const Value& right) {
  Memo memo;
  return equal(left, right, memo);
}

}  // namespace tav
