// interp.h: the Python class Tav: its instance layout, for the prepared
// programs made from it (prepared.cpp). Its methods are in interp.cpp.
#pragma once

#include <Python.h>

#include "tav/machine.h"

namespace tavexec {

struct NameToEntry;  // interp.cpp: where `get` last found its names

struct TavObject {
  PyObject_HEAD
  tav::Machine machine;
  NameToEntry* names;  // made on the first `get`
};

// The machine of a Tav, or the TypeError "'T' object cannot be converted to
// 'Tav'" (raised as PyErrorSet).
tav::Machine& tav_machine(PyObject* self);

}  // namespace tavexec
