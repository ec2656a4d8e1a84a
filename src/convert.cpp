// convert.cpp: every conversion between Python objects and the core's data:
// values both ways, identifiers, and the lists of trees a builder or `run`
// takes; with the conversion error texts. Value extraction tries, in order:
// Null, Boolean, String, I64, F64, Vector; common exact types take a fast
// path with the same result.
#include "convert.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "boundary.h"
#include "expr.h"
#include "gil.h"
#include "messages.h"
#include "statement.h"
#include "tav/budget.h"
#include "tav/fault.h"
#include "tav/stack_guard.h"
#include "tav/text.h"

namespace tavexec {

bool is_resource_error(PyObject* exc) {
  return PyErr_GivenExceptionMatches(exc, PyExc_RecursionError) ||
         PyErr_GivenExceptionMatches(exc, PyExc_MemoryError);
}

Ref attempt_error() {
  Ref e = fetch_error_or_system();
  // Out of resources, or an interruption: the whole conversion ends with it.
  if (is_resource_error(e.get()) || ends_as_itself(e.get())) {
    PyErr_SetRaisedException(e.release());
    throw_python_error();
  }
  return e;
}

detail::StrValue detail::g_str_values[detail::kStrValueSlots];

namespace {

std::string type_qualname(PyTypeObject* tp) {
  Ref name = Ref::steal(PyType_GetQualName(tp));
  if (name) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(name.get(), &n)) return std::string(u, n);
  }
  PyErr_Clear();
  return msg::kNoTypeName;
}

Ref new_type_error(const std::string& text) {
  Ref s = checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  return checked(PyObject_CallOneArg(PyExc_TypeError, s.get()));
}

// Characters of one error's text shown in a combined message. The text of a
// failed Vector alternative holds the combined message of the level below, so
// without a cut a value nested n deep would build a message of size n^2.
constexpr Py_ssize_t kMaxShownErrorText = 16 * 1024;

// "TypeError: message", or "TypeError: <exception str() failed>"; a longer
// text is cut, and says how much was left out.
void append_rendering(std::string& out, PyObject* exc) {
  out += type_qualname(Py_TYPE(exc));
  out += ": ";
  Ref s = Ref::steal(PyObject_Str(exc));
  Py_ssize_t left_out = 0;
  if (s && PyUnicode_Check(s.get()) && PyUnicode_GET_LENGTH(s.get()) > kMaxShownErrorText) {
    left_out = PyUnicode_GET_LENGTH(s.get()) - kMaxShownErrorText;
    s = Ref::steal(PyUnicode_Substring(s.get(), 0, kMaxShownErrorText));
  }
  Py_ssize_t n = 0;
  const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  if (u == nullptr) {
    PyErr_Clear();
    out += msg::kStrFailed;
    return;
  }
  out.append(u, static_cast<std::size_t>(n));
  if (left_out > 0) {
    out += msg::kTextCutBefore;
    out += std::to_string(left_out);
    out += msg::kTextCutAfter;
  }
}

// Cause chains are short; a chain that loops is cut after this many links.
constexpr int kMaxCauseChain = 64;

// Lists and tuples met again within one conversion. A value that shares its
// parts (a list holding one list twice, n levels deep) stands for 2**n
// elements: converted part by part it would take as long, so an exact list
// or tuple converted once is given the same shared value where it is met
// again, and the flattened size is known at once. An entry is valid only
// while no Python code has run since it was made (a hook may change a list,
// or free it and let its address be reused): every place a conversion may
// run Python code moves the epoch, which retires all entries. No entry holds
// a Python reference, so the table may be dropped on any unwind.
class SharedParts {
 public:
  const tav::SharedValue* find(PyObject* seq) const {
    const auto at = seen_.find(seq);
    return at != seen_.end() && at->second.epoch == t_epoch ? &at->second.value : nullptr;
  }
  void add(PyObject* seq, const tav::SharedValue& value) {
    seen_.insert_or_assign(seq, Entry{value, t_epoch});
  }
  // Called around anything that may run Python code.
  static void code_may_run() noexcept { ++t_epoch; }

 private:
  struct Entry {
    tav::SharedValue value;
    std::uint64_t epoch;
  };
  std::unordered_map<PyObject*, Entry> seen_;
  [[gnu::tls_model("initial-exec")]] static inline thread_local std::uint64_t t_epoch = 0;
};
// The table of the outermost conversion running on this thread, or null.
[[gnu::tls_model("initial-exec")]] thread_local SharedParts* t_shared_parts = nullptr;

// Moves the epoch on entry and on exit of a stretch that may run Python code.
struct CodeMayRun {
  CodeMayRun() noexcept { SharedParts::code_may_run(); }
  ~CodeMayRun() { SharedParts::code_may_run(); }
  CodeMayRun(const CodeMayRun&) = delete;
  CodeMayRun& operator=(const CodeMayRun&) = delete;
};

// Enters one level deeper into a conversion: a step of a long walk (which may
// run pending signal handlers), the host's recursion guard (which catches
// self-containing sequences) and a native stack check.
class NestingGuard {
 public:
  NestingGuard() {
    if (tav::detail::t_poll_countdown == 1) [[unlikely]] {
      CodeMayRun handlers;  // the poll runs the signal handlers
      tav::poll_step();
    } else {
      tav::poll_step();
    }
    if (Py_EnterRecursiveCall(msg::kValueTooDeep) != 0) throw_python_error();
    if (tav::stack_exhausted()) {
      Py_LeaveRecursiveCall();
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s",
                   msg::kValueTooDeep);
      throw_python_error();
    }
  }
  ~NestingGuard() { Py_LeaveRecursiveCall(); }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// ---- Python -> Tav -----------------------------------------------------------

tav::Value vector_attempt(PyObject* x) {
  if (PyUnicode_Check(x)) raise_str_as_sequence();
  if (!PySequence_Check(x)) raise_mismatch(x, "Sequence");
  NestingGuard nesting;
  Py_ssize_t n = PySequence_Size(x);
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  tav::ValueList items;
  reserve_reported(items, n);
  // The outermost conversion of this thread keeps the table of shared parts.
  std::optional<SharedParts> own;
  if (t_shared_parts == nullptr) t_shared_parts = &own.emplace();
  struct Restore {
    SharedParts* own;
    ~Restore() {
      if (own != nullptr) t_shared_parts = nullptr;
    }
  } restore{own ? &*own : nullptr};
  SharedParts& parts = *t_shared_parts;
  if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) {
    const bool list = PyList_CheckExact(x);
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(x) : PyTuple_GET_SIZE(x)); ++i) {
      Ref item = Ref::borrow(list ? PyList_GET_ITEM(x, i) : PyTuple_GET_ITEM(x, i));
      if (!PyList_CheckExact(item.get()) && !PyTuple_CheckExact(item.get())) {
        items.emplace_back(value_from_python(item.get()));
      } else if (const tav::SharedValue* seen = parts.find(item.get())) {
        items.push_back(*seen);
      } else {
        items.emplace_back(value_from_python(item.get()));
        parts.add(item.get(), items.back());
      }
    }
  } else {
    CodeMayRun iteration;
    Ref it = checked(PyObject_GetIter(x));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      items.emplace_back(value_from_python(item.get()));
    }
    if (PyErr_Occurred()) throw_python_error();
  }
  tav::Value made = tav::Value::vector(std::move(items));
  // As for a result going back to Python: a value whose flattened form could
  // not be built in this machine's memory is refused at once.
  if (tav::cannot_be_built(made.flat_size(), sizeof(PyObject*))) {
    PyErr_NoMemory();
    throw_python_error();
  }
  return made;
}

// numpy's Boolean scalar: 1 true, 0 false, -1 error set, -2 not one.
int numpy_bool(PyObject* x) {
  PyTypeObject* tp = Py_TYPE(x);
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
  if (!module) {
    PyErr_Clear();
    return -2;
  }
  if (!PyUnicode_Check(module.get()) || !PyUnicode_EqualToUTF8(module.get(), "numpy")) return -2;
  Ref name = Ref::steal(PyType_GetName(tp));
  if (!name) {
    PyErr_Clear();
    return -2;
  }
  if (!PyUnicode_EqualToUTF8(name.get(), "bool_") && !PyUnicode_EqualToUTF8(name.get(), "bool")) {
    return -2;
  }
  auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(tp, Py_nb_bool));
  if (nb_bool == nullptr) {
    PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                 reinterpret_cast<PyObject*>(tp));
    return -1;
  }
  return nb_bool(x);
}

// Every attempt in order, collecting the error of each failed one. For exact
// lists and tuples the Vector attempt has already run: `vector_error` holds
// its error, and the other attempts have no side effects on such objects.
tav::Value extract_slow(PyObject* x, Ref vector_error) {
  CodeMayRun hooks;  // a subclass's methods, __index__, __float__, iteration
  Attempt attempts[6] = {{"Null", {}},  {"Boolean", {}}, {"String", {}},
                         {"I64", {}},   {"F64", {}},     {"Vector", {}}};
  if (x == Py_None) return tav::Value::null();
  attempts[0].error = mismatch_error(x, "NoneType");

  if (Py_IS_TYPE(x, &PyBool_Type)) return tav::Value::boolean(x == Py_True);
  switch (const int b = numpy_bool(x)) {
    case 0:
    case 1: return tav::Value::boolean(b == 1);
    case -1: attempts[1].error = attempt_error(); break;
    default: attempts[1].error = mismatch_error(x, "PyBool"); break;
  }

  if (PyUnicode_Check(x)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(x, &n)) {
      return tav::Value::string(std::string(u, static_cast<std::size_t>(n)));
    }
    attempts[2].error = attempt_error();
  } else {
    attempts[2].error = mismatch_error(x, "PyString");
  }

  const long long i = PyLong_AsLongLong(x);
  if (!(i == -1 && PyErr_Occurred())) return tav::Value::integer(i);
  attempts[3].error = attempt_error();

  const double d = PyFloat_CheckExact(x) ? PyFloat_AS_DOUBLE(x) : PyFloat_AsDouble(x);
  if (!(d == -1.0 && PyErr_Occurred())) return tav::Value::floating(d);
  attempts[4].error = attempt_error();

  if (vector_error) {
    attempts[5].error = std::move(vector_error);
  } else {
    // The error is taken after the handler: taking it may run Python code.
    try {
      return vector_attempt(x);
    } catch (const PyErrorSet&) {
    }
    attempts[5].error = attempt_error();
  }
  raise_combined("PyValue", attempts, 6);
}

// ---- Python -> trees and identifiers -------------------------------------------

template <class List, class Convert>
List list_from_python(PyObject* obj, Convert convert) {
  if (PyUnicode_Check(obj)) raise_str_as_sequence();
  if (!PySequence_Check(obj)) raise_mismatch(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  List out;
  reserve_reported(out, n);
  Ref it = checked(PyObject_GetIter(obj));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(convert(item.get()));
  if (PyErr_Occurred()) throw_python_error();
  return out;
}

// Identifier form U: an int (or an object with __index__) from 0 to 2**64-1.
// Returns false with the error in `error`.
bool identifier_u(PyObject* obj, std::uint64_t& out, Ref& error) {
  Ref index;
  PyObject* number = obj;
  if (!PyLong_Check(obj)) {
    index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
      error = attempt_error();
      return false;
    }
    number = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(number);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    error = attempt_error();
    return false;
  }
  out = v;
  return true;
}

// Programs name the same variables again and again, mostly through the same
// str objects (a program's constants, a tuple of field names). The identifiers
// of the short names seen last are kept, keyed by the str object (held, so
// its address names it while it is kept): a name seen again is copied, with
// its hash, instead of read as UTF-8 and hashed. Its users hold the
// interpreter lock.
struct StrToIdentifier {
  PyObject* str = nullptr;
  std::optional<tav::Identifier> id;
};
constexpr std::size_t kStrToIdentifierSlots = 256;
constexpr std::size_t kStrToIdentifierText = std::string().capacity();  // no allocation to copy
StrToIdentifier g_str_to_identifier[kStrToIdentifierSlots];

// The slot of an exact str, by its hash (computed once and kept in the str).
StrToIdentifier& str_to_identifier_slot(PyObject* str) noexcept {
  return g_str_to_identifier[static_cast<std::size_t>(PyObject_Hash(str)) % kStrToIdentifierSlots];
}

const tav::Identifier* known_name(PyObject* str) noexcept {
  const StrToIdentifier& m = str_to_identifier_slot(str);
  return m.str == str ? &*m.id : nullptr;
}

// Keeps `id`, the identifier of `str`, when its text is short.
void keep_name(PyObject* str, const tav::Identifier& id) {
  if (id.text_unchecked().size() > kStrToIdentifierText) return;
  StrToIdentifier& m = str_to_identifier_slot(str);
  Py_CLEAR(m.str);  // a dropped exact str runs no Python code
  m.id.emplace(id.copy());
  m.str = Py_NewRef(str);
}

constexpr Py_ssize_t kStrValueText = 64;  // the longest text kept, in UTF-8 bytes
using detail::address_hash;
using detail::address_slot;
using detail::g_str_values;
using detail::StrValue;
// Of each pair of slots, the one filled last (0 or 1).
std::uint8_t g_str_value_filled_last[detail::kStrValueSlots / 2];
// By the address of a kept value's text, the slot that may keep it (checked):
// a table larger than the slots', so that texts seldom meet in it.
constexpr int kTextBits = 12;
std::uint8_t g_str_value_of_text[std::size_t{1} << kTextBits];
static_assert(detail::kStrValueSlots - 1 <= UINT8_MAX);
std::size_t text_slot(const std::string& text) noexcept {
  return static_cast<std::size_t>(address_hash(&text) >> (64 - kTextBits));
}

// The slot to keep a new str's value in: an empty one of its pair, else the
// one filled before the other.
StrValue& slot_to_fill(PyObject* str) noexcept {
  const std::size_t pair = address_slot(str) >> 1;
  StrValue* const ways = &g_str_values[2 * pair];
  const int way = ways[0].str == nullptr   ? 0
                  : ways[1].str == nullptr ? 1
                                           : 1 - g_str_value_filled_last[pair];
  g_str_value_filled_last[pair] = static_cast<std::uint8_t>(way);
  return ways[way];
}

// The String value of an exact str; sets `failed` (and a Python error) when
// its text cannot be read as UTF-8.
tav::Value string_value(PyObject* str, bool& failed) {
  if (const StrValue* kept = detail::kept_value(str)) return kept->value.value();
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(str, &n);
  if (u == nullptr) {
    failed = true;
    return tav::Value::null();
  }
  tav::Value made = tav::Value::string(std::string(u, static_cast<std::size_t>(n)));
  if (n > kStrValueText) return made;
  tav::SharedValue shared(std::move(made));
  StrValue& kept = slot_to_fill(str);
  g_str_value_of_text[text_slot(shared->as_string())] =
      static_cast<std::uint8_t>(&kept - g_str_values);
  Py_XSETREF(kept.str, Py_NewRef(str));  // a dropped exact str runs no Python code
  kept.value = shared;
  return shared.value();
}

// The str a kept String value was made from, or null.
PyObject* kept_str(const std::string& text) noexcept {
  const StrValue& kept = g_str_values[g_str_value_of_text[text_slot(text)]];
  return kept.str != nullptr && &kept.value->as_string() == &text ? kept.str : nullptr;
}

// ---- Tav -> Python -----------------------------------------------------------

Ref to_python(const tav::Value& v, bool nested);

Ref vector_to_python(const tav::ValueList& items) {
  tav::StackGuard guard;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) api_call_failed();
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(*items[i], true).release());
  }
  return list;
}

Ref to_python(const tav::Value& v, bool nested) {
  PyObject* o = nullptr;
  // A vector whose lists cannot all be built (a value that shares its parts
  // may stand for more elements than memory holds) fails at once.
  if (!nested && v.kind() == tav::ValueKind::Vector &&
      tav::cannot_be_built(v.flat_size(), sizeof(PyObject*))) {
    PyErr_NoMemory();
    throw_python_error();
  }
  switch (v.kind()) {
    case tav::ValueKind::Null: return Ref::borrow(Py_None);
    case tav::ValueKind::Boolean: return Ref::borrow(v.as_bool() ? Py_True : Py_False);
    case tav::ValueKind::String: {
      const std::string& s = v.as_string();
      if (PyObject* kept = kept_str(s)) return Ref::borrow(kept);
      o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
      break;
    }
    case tav::ValueKind::Number: {
      const tav::Number n = v.as_number();
      o = n.is_int() ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.f);
      break;
    }
    case tav::ValueKind::Vector: return vector_to_python(v.as_vector());
    case tav::ValueKind::Function: {
      Ref error = new_type_error(msg::kFunctionToPython);
      if (nested) fault_with_error(msg::kUnwrappedFailure, error.get());
      PyErr_SetRaisedException(error.release());
      throw_python_error();
    }
  }
  if (o == nullptr) api_call_failed();
  return Ref::steal(o);
}

}  // namespace

Ref mismatch_error(PyObject* obj, const char* kind) {
  const std::string name = type_qualname(Py_TYPE(obj));
  std::string text(std::strlen(msg::kMismatch) + name.size() + std::strlen(kind), '\0');
  text.resize(static_cast<std::size_t>(
      std::snprintf(text.data(), text.size() + 1, msg::kMismatch, name.c_str(), kind)));
  return new_type_error(text);
}

void raise_mismatch(PyObject* obj, const char* kind) {
  PyErr_SetRaisedException(mismatch_error(obj, kind).release());
  throw_python_error();
}

void raise_str_as_sequence() {
  PyErr_SetString(PyExc_TypeError, msg::kStrAsVector);
  throw_python_error();
}

void raise_combined(const char* enum_name, Attempt* attempts, std::size_t count) {
  std::string text = msg::kCombinedHead;
  text += enum_name;
  text += " ('";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += " | ";
    text += attempts[i].variant;
  }
  text += "')";
  for (std::size_t i = 0; i < count; ++i) {
    const char* v = attempts[i].variant;
    text += msg::kCombinedVariant;
    (text += v) += " (";
    (text += v) += msg::kCombinedField;
    ((text += enum_name) += "::") += v;
    text += ".0";
    PyObject* e = attempts[i].error.get();
    for (int link = 0; e != nullptr && link < kMaxCauseChain; ++link) {
      text += msg::kCombinedCause;
      append_rendering(text, e);
      PyObject* cause = PyException_GetCause(e);  // new reference
      Py_XDECREF(cause);  // the chain stays alive through attempts[i].error
      e = cause;
    }
  }
  PyErr_SetRaisedException(new_type_error(text).release());
  throw_python_error();
}

tav::Value value_from_python_general(PyObject* x) {
  PyTypeObject* tp = Py_TYPE(x);
  if (x == Py_None) return tav::Value::null();
  if (tp == &PyBool_Type) return tav::Value::boolean(x == Py_True);
  if (tp == &PyLong_Type) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (overflow == 0) return tav::Value::integer(v);
    const double d = PyLong_AsDouble(x);
    if (!(d == -1.0 && PyErr_Occurred())) return tav::Value::floating(d);
    PyErr_Clear();
    return extract_slow(x, Ref());
  }
  if (tp == &PyFloat_Type) return tav::Value::floating(PyFloat_AS_DOUBLE(x));
  if (tp == &PyUnicode_Type) {
    bool failed = false;
    tav::Value v = string_value(x, failed);
    if (!failed) return v;
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
    PyErr_Clear();
    return extract_slow(x, Ref());
  }
  if (tp == &PyList_Type || tp == &PyTuple_Type) {
    try {
      return vector_attempt(x);
    } catch (const PyErrorSet&) {
    }
    return extract_slow(x, attempt_error());
  }
  return extract_slow(x, Ref());
}

Ref value_to_python(const tav::Value& value) {
  // The most common values are made at once.
  if (value.is_int()) {
    PyObject* o = PyLong_FromLongLong(value.as_int());
    if (o == nullptr) api_call_failed();
    return Ref::steal(o);
  }
  if (value.kind() == tav::ValueKind::Boolean) {
    return Ref::borrow(value.as_bool() ? Py_True : Py_False);
  }
  return to_python(value, false);
}

tav::ExprList expr_list_from_python(PyObject* obj) {
  return list_from_python<tav::ExprList>(obj, expr_from_python);
}

tav::StatementList statement_list_from_python(PyObject* obj) {
  return list_from_python<tav::StatementList>(obj, statement_from_python);
}

tav::Identifier identifier_from_python(PyObject* obj) {
  if (PyLong_CheckExact(obj)) {  // fast path: no error object on success
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return tav::Identifier::u(v);
    }
    PyErr_Clear();
  } else if (PyUnicode_CheckExact(obj)) {  // a str never has an integer value
    if (const tav::Identifier* known = known_name(obj)) return known->copy();
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(obj, &n)) {
      tav::Identifier id = tav::Identifier::s(std::string(u, static_cast<std::size_t>(n)));
      keep_name(obj, id);
      return id;
    }
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
    PyErr_Clear();
  }
  Attempt attempts[2] = {{"U", {}}, {"S", {}}};
  std::uint64_t number = 0;
  if (identifier_u(obj, number, attempts[0].error)) return tav::Identifier::u(number);
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(obj, &n)) {
      return tav::Identifier::s(std::string(u, static_cast<std::size_t>(n)));
    }
    attempts[1].error = attempt_error();
  } else {
    attempts[1].error = mismatch_error(obj, "PyString");
  }
  raise_combined("PyIdentifier", attempts, 2);
}

std::optional<tav::IdentifierView> identifier_view(PyObject* obj) noexcept {
  if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(obj, &n)) {
      return tav::IdentifierView::s(std::string_view(u, static_cast<std::size_t>(n)));
    }
  } else if (PyLong_CheckExact(obj)) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return tav::IdentifierView::u(v);
    }
  }
  PyErr_Clear();
  return std::nullopt;
}


}  // namespace tavexec
