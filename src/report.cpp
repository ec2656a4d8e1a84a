// report.cpp: fault reports written through Python's sys.stderr, which honours
// redirection, writes nothing when it is None, and releases the interpreter
// lock while it blocks; the C standard error stream only where no Python
// stream can be used.
#include "report.h"

#include <Python.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pyref.h"
#include "tav/fault.h"

namespace tavexec {
namespace {

std::atomic<bool> g_reports_on{true};

Ref decode(std::string_view text) noexcept {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Hands one text to sys.stderr.write and flushes it. Any error (a closed
// stream, no memory for the text) drops the report: the fault itself still
// reaches the program. Returns false when there is no Python stream at all.
bool write_to_python(std::string_view head, std::string_view message,
                     std::string_view tail) noexcept {
  if (!Py_IsInitialized() || !PyGILState_Check()) return false;
  Ref saved = Ref::steal(PyErr_GetRaisedException());  // a pending error stays pending
  PyObject* stream = PySys_GetObject("stderr");        // borrowed
  if (stream == nullptr) {
    PyErr_SetRaisedException(saved.release());
    return false;
  }
  if (stream != Py_None) {
    Ref text = decode(head);
    if (text && !message.empty()) {
      Ref body = decode(message);
      text = body ? Ref::steal(PyUnicode_Concat(text.get(), body.get())) : Ref();
    }
    if (text && !tail.empty()) {
      Ref end = decode(tail);
      text = end ? Ref::steal(PyUnicode_Concat(text.get(), end.get())) : Ref();
    }
    if (text) {
      Ref written = Ref::steal(PyObject_CallMethod(stream, "write", "O", text.get()));
      if (written) Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
    }
    PyErr_Clear();
  }
  PyErr_SetRaisedException(saved.release());
  return true;
}

void report_sink(std::string_view head, std::string_view message, std::string_view tail) noexcept {
  if (!write_to_python(head, message, tail)) tav::write_report_to_stderr(head, message, tail);
}

}  // namespace

void install_report_sink() noexcept {
  const char* v = std::getenv(kReportEnvVar);
  const bool on = !(v != nullptr && std::strcmp(v, "0") == 0);
  g_reports_on.store(on, std::memory_order_relaxed);
  tav::set_report_sink(on ? &report_sink : nullptr);
}

bool reports_on() noexcept { return g_reports_on.load(std::memory_order_relaxed); }

void write_report_text(const char* text) noexcept {
  if (reports_on()) report_sink(text, std::string_view(), std::string_view());
}

}  // namespace tavexec
