// bridge.h: conversion of values between Python objects and Tav values, and the
// error texts every conversion shares (type mismatch, combined extraction error).
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "pyref.h"
#include "tav/value.h"

namespace tavexec {

// "'T' object cannot be converted to 'N'" as a TypeError object / raised.
Ref mismatch_error(PyObject* obj, const char* kind);
[[noreturn]] void raise_mismatch(PyObject* obj, const char* kind);

// The combined error of a conversion with several alternatives:
// "failed to extract enum E ('A | B')" and one line per failed alternative.
struct Attempt {
  const char* variant;
  Ref error;
};
[[noreturn]] void raise_combined(const char* enum_name, Attempt* attempts, std::size_t count);

// Raises the TypeError that refuses a str where a sequence of items is expected.
[[noreturn]] void raise_str_as_sequence();

// Python object -> Tav value. Throws PyErrorSet with the combined TypeError
// (or a RecursionError or MemoryError, which pass unchanged).
tav::Value value_from_python(PyObject* obj);

// Tav value -> new Python object. A function value raises TypeError; a function
// inside a vector faults.
Ref value_to_python(const tav::Value& value);

// The debug form of a Python error: PythonError { type: ..., value: ..., traceback: ... }.
std::string python_error_debug(PyObject* exc);

// The fault for a conversion error: "<prefix>: " + debug form of the error.
[[noreturn]] void fault_with_error(const char* prefix, PyObject* exc);

}  // namespace tavexec
