// boundary.cpp: FaultException, the conversion of failures at entry points,
// error fetching and resuming, and the debug form of a Python error.
#include "boundary.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "convert.h"
#include "gil.h"
#include "messages.h"
#include "report.h"
#include "tav/text.h"

namespace tavexec {
namespace {

std::atomic<PyObject*> g_fault_type{nullptr};

std::string str_or(PyObject* o, const char* fallback) {
  Ref s = Ref::steal(PyObject_Str(o));
  if (s) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n)) return std::string(u, n);
  }
  PyErr_Clear();
  return fallback;
}

// Takes the pending error, to be displayed with its traceback before the
// report of the fault that follows it.
void display_error() { defer_display(Ref::steal(PyErr_GetRaisedException()), false); }

[[noreturn]] void resume_from_python(Ref exc) {
  std::string message = str_or(exc.get(), msg::kUnwrappedFault);
  defer_display(std::move(exc), true);
  tav::resume_fault(std::move(message));
}

// A fault reached the entry point: its report, then FaultException.
void set_fault_error(const std::string& message) {
  // A KeyboardInterrupt or SystemExit from the write ends the call instead.
  if (!write_pending_report(message)) return;
  try {
    set_fault_exception(message);
  } catch (...) {
    if (unwinding_forced()) throw;
    abort_escaped_fault();
  }
}

void append_repr(std::string& out, PyObject* obj, PyTypeObject* name_from) {
  Ref r = Ref::steal(PyObject_Repr(obj));
  Py_ssize_t n = 0;
  const char* u = r ? PyUnicode_AsUTF8AndSize(r.get(), &n) : nullptr;
  if (u != nullptr) {
    out.append(u, static_cast<std::size_t>(n));
    return;
  }
  // Reported without the object: the hook would call the failing repr again,
  // and a repr that re-enters the module would double the work at each level.
  PyErr_FormatUnraisable(msg::kReprFailed);
  Ref name = Ref::steal(PyType_GetName(name_from));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    out += "<unprintable object>";
  } else {
    out += "<unprintable ";
    out += text;
    out += " object>";
  }
}

// The traceback text as PyTraceBack_Print writes it; empty Ref on failure.
Ref format_traceback(PyObject* tb) {
  Ref io = Ref::steal(PyImport_ImportModule("io"));
  Ref buffer = io ? Ref::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr)) : Ref();
  if (!buffer || PyTraceBack_Print(tb, buffer.get()) != 0) return Ref();
  return Ref::steal(PyObject_CallMethod(buffer.get(), "getvalue", nullptr));
}

}  // namespace

bool is_fault_exception(PyObject* exc) noexcept {
  // Until the class exists no instance of it can have been raised.
  PyObject* type = g_fault_type.load(std::memory_order_acquire);
  return type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(exc)) == type;
}

bool ends_as_itself(PyObject* exc) noexcept {
  PyObject* type = PyExceptionInstance_Check(exc) ? reinterpret_cast<PyObject*>(Py_TYPE(exc)) : exc;
  return !PyErr_GivenExceptionMatches(type, PyExc_Exception) &&
         type != g_fault_type.load(std::memory_order_acquire);
}

PyObject* ensure_fault_exception_type() noexcept {
  if (PyObject* t = g_fault_type.load(std::memory_order_acquire)) return t;
  PyObject* made = PyErr_NewExceptionWithDoc(msg::kFaultQualifiedName, msg::kFaultDoc,
                                             PyExc_BaseException, nullptr);
  if (made == nullptr) return nullptr;
  // What and where, when known: set on the instance (see set_fault_place).
  Ref other = Ref::steal(PyUnicode_FromString(tav::fault_kind_name(tav::FaultKind::Other)));
  if (!other || PyObject_SetAttrString(made, "kind", other.get()) < 0 ||
      PyObject_SetAttrString(made, "path", Py_None) < 0 ||
      PyObject_SetAttrString(made, "operands", Py_None) < 0) {
    Py_DECREF(made);
    return nullptr;
  }
  return store_once(g_fault_type, made);
}

PyObject* fault_exception_type() {
  if (PyObject* t = ensure_fault_exception_type()) return t;
  display_error();
  tav::raise_fault(msg::kFaultTypeFailed);
}

void set_fault_exception(const std::string& message) {
  PyObject* type = fault_exception_type();
  // No copy of the message: it may be as large as the memory left.
  const std::string_view text =
      message.empty() ? std::string_view(msg::kGenericFault) : std::string_view(message);
  Ref arg = Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!arg) return;  // the host's error (a MemoryError) stays set
  Ref exc = Ref::steal(PyObject_CallOneArg(type, arg.get()));
  if (!exc) return;
  PyErr_SetRaisedException(exc.release());
}

namespace {

// A failure as told apart by its handler.
struct Failure {
  enum class Kind { PythonError, Fault, NoMemory, Unexpected };
  Kind kind = Kind::Unexpected;
  std::string fault_message;  // Kind::Fault
  tav::Path path;             // Kind::Fault, when known
  tav::ValueList operands;    // Kind::Fault, when known
};

// Values small enough to show in full: longer texts and larger vectors are
// given by their kind alone.
constexpr std::size_t kShownText = 256;
constexpr std::uint64_t kShownElements = 64;

// Whether `v` has at most `budget` parts (vectors and what they hold, at any
// depth) and no function; takes what it visits from `budget`.
bool small(const tav::Value& v, std::uint64_t& budget) {
  if (budget == 0) return false;
  --budget;
  if (v.kind() == tav::ValueKind::Function) return false;
  if (v.kind() != tav::ValueKind::Vector) return true;
  for (const tav::SharedValue& item : v.as_vector()) {
    if (!small(*item, budget)) return false;
  }
  return true;
}

// An operand as Python shows it: (kind, value), the value None when it is
// not shown (a function, a vector holding one, a large value).
Ref operand_pair(const tav::Value& v) {
  const char* kind = "Null";
  bool shown = true;
  switch (v.kind()) {
    case tav::ValueKind::Null: break;
    case tav::ValueKind::Boolean: kind = "Boolean"; break;
    case tav::ValueKind::Number: kind = v.is_int() ? "Int" : "Float"; break;
    case tav::ValueKind::String:
      kind = "String";
      shown = v.as_string().size() <= kShownText;
      break;
    case tav::ValueKind::Vector: {
      kind = "Vector";
      std::uint64_t budget = kShownElements;
      shown = small(v, budget);
      break;
    }
    case tav::ValueKind::Function: kind = "Function"; shown = false; break;
  }
  Ref value = shown ? value_to_python(v) : Ref::borrow(Py_None);
  return checked(Py_BuildValue("(sO)", kind, value.get()));
}

// A fault's path as Python shows it: a tuple of list indices (ints) and
// field names (strs), from the statement list that was run to the node that
// faulted, e.g. (2, 'then', 0, 'value', 'left').
Ref path_tuple(const tav::Path& path) {
  Ref out = checked(PyTuple_New(static_cast<Py_ssize_t>(path.size())));
  for (std::size_t i = 0; i < path.size(); ++i) {
    const tav::PathStep& step = path[i];
    Ref item = checked(step.field == tav::PathStep::Field::Index
                           ? PyLong_FromUnsignedLong(step.index)
                           : PyUnicode_FromString(tav::field_name(step.field)));
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return out;
}

// The kind of a fault, told by its message: the module's own faults on the
// road of a Python function by their fixed beginnings, the core's by the core.
tav::FaultKind fault_kind(std::string_view message) noexcept {
  struct Entry {
    const char* text;
    tav::FaultKind kind;
  };
  static constexpr Entry kTable[] = {
      {msg::kCallFailed, tav::FaultKind::CallFailed},
      {msg::kLockedCallFailed, tav::FaultKind::ResultNotValue},
      {msg::kUnwrappedFailure, tav::FaultKind::FunctionValue},
      {msg::kApiCallFailed, tav::FaultKind::HostFailed},
  };
  for (const Entry& e : kTable) {
    if (message.starts_with(e.text)) return e.kind;
  }
  return tav::core_fault_kind(message);
}

// Sets the kind, the path and the operands of the pending FaultException
// (best effort: a failure to make one leaves the exception without it).
void set_fault_place(std::string_view message, const tav::Path& path,
                     const tav::ValueList& operands) noexcept {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc || !is_fault_exception(exc.get())) {
    PyErr_SetRaisedException(exc.release());
    return;
  }
  auto set = [&](const char* name, auto make) {
    try {
      Ref value = make();
      if (PyObject_SetAttrString(exc.get(), name, value.get()) < 0) PyErr_Clear();
    } catch (...) {  // a conversion's failure: the attribute is left out
      PyErr_Clear();
    }
  };
  set("kind", [&] { return checked(PyUnicode_FromString(tav::fault_kind_name(fault_kind(message)))); });
  if (!path.empty()) set("path", [&] { return path_tuple(path); });
  if (!operands.empty()) {
    set("operands", [&] {
      Ref tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(operands.size())));
      for (std::size_t i = 0; i < operands.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i),
                         operand_pair(*operands[i]).release());
      }
      return tuple;
    });
  }
  PyErr_SetRaisedException(exc.release());
}

Failure classify(std::exception_ptr failure) noexcept {
  using Kind = Failure::Kind;
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const PyErrorSet&) {
    return {Kind::PythonError, {}, {}, {}};
  } catch (const PendingSignal&) {
    return {Kind::PythonError, {}, {}, {}};  // the handler's exception is set
  } catch (tav::Fault& f) {
    return {Kind::Fault, f.take_message(), f.take_path(), f.take_operands()};
  } catch (const std::bad_alloc&) {
    return {Kind::NoMemory, {}, {}, {}};
  } catch (...) {
    return {Kind::Unexpected, {}, {}, {}};
  }
}

}  // namespace

void set_error_for(std::exception_ptr exception) {
  using Kind = Failure::Kind;
  Failure failure = classify(std::move(exception));
  if (failure.kind == Kind::PythonError) {
    // A FaultException raised by Python code this entry ran (an iterator, an
    // __index__ method) is resumed like one met by any other fetch.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (exc && is_fault_exception(exc.get())) {
      failure = {Kind::Fault, str_or(exc.get(), msg::kUnwrappedFault), {}, {}};
      defer_display(std::move(exc), true);
    } else {
      PyErr_SetRaisedException(exc.release());
    }
  }
  switch (failure.kind) {
    case Kind::Fault:
      set_fault_error(failure.fault_message);
      set_fault_place(failure.fault_message, failure.path, failure.operands);
      return;
    case Kind::PythonError: break;
    case Kind::NoMemory: PyErr_NoMemory(); break;
    case Kind::Unexpected:
      PyErr_SetString(PyExc_SystemError, msg::kUnexpectedNative);
      break;
  }
  drop_pending_report();
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, msg::kFailureWithoutError);
}

void check_pending_signals() {
  // Walks run with the interpreter lock held; a walk without it (none in the
  // module) must not touch Python.
  if (PyGILState_Check() && PyErr_CheckSignals() < 0) throw PendingSignal();
}

void abort_escaped_fault() noexcept {
  std::fputs(msg::kEscapedGuard, stderr);
  std::fflush(stderr);
  std::abort();
}

Ref fetch_error() {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (exc && is_fault_exception(exc.get())) resume_from_python(std::move(exc));
  return exc;
}

Ref fetch_error_or_system() {
  Ref exc = fetch_error();
  if (exc) return exc;
  PyErr_SetString(PyExc_SystemError, msg::kNoExceptionSet);
  return Ref::steal(PyErr_GetRaisedException());
}

void api_call_failed() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
  display_error();
  tav::raise_fault(msg::kApiCallFailed);
}

std::string python_error_debug(PyObject* exc) {
  GilAcquire lock;
  ErrorScope pending;  // a pending error stays as it is
  std::string out = msg::kErrorRecord;
  PyTypeObject* tp = Py_TYPE(exc);
  out += " { type: ";
  append_repr(out, reinterpret_cast<PyObject*>(tp), tp);
  out += ", value: ";
  append_repr(out, exc, tp);
  out += ", traceback: ";
  Ref tb = Ref::steal(PyException_GetTraceback(exc));
  if (!tb) {
    out += msg::kTracebackAbsent;
  } else {
    out += msg::kTracebackPresent;
    out += '(';
    Ref text = format_traceback(tb.get());
    Py_ssize_t n = 0;
    const char* u = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
    if (u != nullptr) {
      tav::append_quoted(out, std::string_view(u, static_cast<std::size_t>(n)));
    } else {
      PyErr_WriteUnraisable(tb.get());
      std::string fallback = "<unformattable ";
      append_repr(fallback, tb.get(), Py_TYPE(tb.get()));
      fallback += '>';
      tav::append_quoted(out, fallback);
    }
    out += ')';
  }
  out += " }";
  return out;
}

void fault_with_error(const char* prefix, PyObject* exc) {
  std::string message = prefix;
  message += ": ";
  message += python_error_debug(exc);
  tav::raise_fault(std::move(message));
}

}  // namespace tavexec
