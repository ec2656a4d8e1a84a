// value.cpp: copying, destroying and printing values (equality: equality.cpp).
#include "tav/value.h"

#include "tav/fault.h"
#include "tav/stack_guard.h"
#include "tav/text.h"

namespace tav {

Value Value::copy() const {
  switch (kind()) {
    case ValueKind::Null: return Value();
    case ValueKind::Boolean: return boolean(as_bool());
    case ValueKind::String: return string(as_string());
    case ValueKind::Number: return number(as_number());
    case ValueKind::Vector: return vector(as_vector());  // new handles, shared elements
    case ValueKind::Function: return function(as_function().duplicate());
  }
  __builtin_unreachable();
}

void SharedValue::destroy(ValueBox* box) noexcept {
  if (box->value.kind() != ValueKind::Vector) {
    delete box;
    return;
  }
  // A vector may hold the last handles of vectors nested to any depth: each
  // element handle is released here, and an element vector whose count drops
  // to zero joins the work list instead of being destroyed by recursion.
  std::vector<ValueBox*> work;
  try {
    work.push_back(box);
  } catch (...) {
    delete box;  // out of memory: fall back to recursive destruction
    return;
  }
  while (!work.empty()) {
    ValueBox* b = work.back();
    work.pop_back();
    if (b->value.kind() == ValueKind::Vector) {
      for (SharedValue& element : b->value.as_vector()) {
        ValueBox* child = element.box_;
        if (child == nullptr || child->value.kind() != ValueKind::Vector) continue;
        element.box_ = nullptr;  // this handle is released here
        if (child->count.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
        try {
          work.push_back(child);
        } catch (...) {
          delete child;  // out of memory: this one recursively
        }
      }
    }
    delete b;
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
      const Number& n = value.as_number();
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
