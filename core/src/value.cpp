// value.cpp: making, destroying and printing values (equality: equality.cpp).
#include "tav/value.h"

#include <new>

#include "tav/budget.h"
#include "tav/fault.h"
#include "tav/stack_guard.h"
#include "tav/text.h"

namespace tav {

Value Value::string(std::string s) {
  auto* cell = new detail::StringCell;
  cell->text = std::move(s);
  Value v(kString);
  v.word_.cell = cell;
  return v;
}

Value Value::vector(ValueList items) {
  std::uint64_t flat = 0;
  bool holds_function = false;
  for (const SharedValue& item : items) {
    const std::uint64_t n = item->flat_size();
    flat = n > UINT64_MAX - flat ? UINT64_MAX : flat + n;
    holds_function = holds_function || item.holds_function();
  }
  check_size(flat);
  auto* cell = new detail::VectorCell;
  cell->items = std::move(items);
  cell->holds_function = holds_function;
  cell->flat_size = flat;
  Value v(kVector);
  v.word_.cell = cell;
  return v;
}

Value Value::function(std::unique_ptr<TavFn> fn) {
  auto* cell = new detail::FunctionCell;
  cell->fn = std::move(fn);
  Value v(kFunction);
  v.word_.cell = cell;
  return v;
}

namespace {

void delete_cell(detail::Cell* cell, ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::String: delete static_cast<detail::StringCell*>(cell); return;
    case ValueKind::Vector: delete static_cast<detail::VectorCell*>(cell); return;
    case ValueKind::Function: delete static_cast<detail::FunctionCell*>(cell); return;
    case ValueKind::Null:
    case ValueKind::Boolean:
    case ValueKind::Number: return;  // no cell
  }
}

}  // namespace

void Value::destroy(detail::Cell* cell, std::uint8_t tag) noexcept {
  if (tag != kVector) {
    delete_cell(cell, kKindOfTag[tag & kTagMask]);
    return;
  }
  // A vector may hold the last handles of vectors nested to any depth: each
  // element vector is released here, and one whose count drops to zero joins
  // the work list instead of being destroyed by recursion.
  std::vector<detail::VectorCell*> work;
  auto* top = static_cast<detail::VectorCell*>(cell);
  try {
    work.push_back(top);
  } catch (...) {
    delete top;  // out of memory: fall back to recursive destruction
    return;
  }
  while (!work.empty()) {
    detail::VectorCell* v = work.back();
    work.pop_back();
    for (SharedValue& element : v->items) {
      Value& e = element.v_;
      if (e.tag_ != kVector) continue;
      auto* child = static_cast<detail::VectorCell*>(e.word_.cell);
      e.tag_ = kEmpty;  // this handle is released here
      if (child->count.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      try {
        work.push_back(child);
      } catch (...) {
        delete child;  // out of memory: this one recursively
      }
    }
    delete v;
  }
}

void debug_text(std::string& out, const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: out += "Null"; return;
    case ValueKind::Boolean: out += value.as_bool() ? "Boolean(true)" : "Boolean(false)"; return;
    case ValueKind::String:
      out += "String(";
      append_quoted(out, value.as_string());
      out += ')';
      return;
    case ValueKind::Number: {
      const Number n = value.as_number();
      if (n.is_int()) {
        out += "Number(Int(";
        out += std::to_string(n.i);
      } else {
        out += "Number(Float(";
        append_float(out, n.f);
      }
      out += "))";
      return;
    }
    case ValueKind::Vector: {
      StackGuard guard;
      // Each element takes at least "Null, ": a text that cannot be held
      // fails at once instead of after filling the memory.
      if (cannot_be_built(value.flat_size(), 6)) throw std::bad_alloc();
      out += "Vector([";
      bool first = true;
      for (const SharedValue& element : value.as_vector()) {
        if (!first) out += ", ";
        first = false;
        debug_text(out, *element);
      }
      out += "])";
      return;
    }
    case ValueKind::Function:
      out += "Function(";
      value.as_function().format_debug(out);
      out += ')';
      return;
  }
}

}  // namespace tav
