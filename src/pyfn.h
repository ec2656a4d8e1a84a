// pyfn.h: PyTavFn, a Python function as a Tav function value.
#pragma once

#include <Python.h>

#include <memory>

#include "pyref.h"
#include "tav/value.h"

namespace tavexec {

class PyTavFn final : public tav::TavFn {
 public:
  explicit PyTavFn(Ref f) noexcept : f_(f.release()) {}
  ~PyTavFn() override;
  PyTavFn(const PyTavFn&) = delete;
  PyTavFn& operator=(const PyTavFn&) = delete;

  std::unique_ptr<tav::TavFn> duplicate() const override;
  void format_debug(std::string& out) const override;
  tav::Value invoke(tav::SharedValue argument) override;

  // The Python function, borrowed: for the garbage collector's traversal.
  PyObject* callable() const noexcept { return f_; }

 private:
  PyObject* f_;  // owned; released by the module's release rule
};

// The `item` conversion of Statement.fn: exactly the host's function type.
std::unique_ptr<tav::TavFn> function_from_python(PyObject* obj);

}  // namespace tavexec
