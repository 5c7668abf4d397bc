/*
 * Sets an interpreter exception and then throws pybind11's error_already_set, which carries it
 * through C++ frames back to the interpreter. The unpacking helpers only compose messages and go
 * through raise_value_error.
 */
#include "common/errors.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace ondrel {

namespace {
[[noreturn]] void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  // The exception object captures the pending error when constructed, so the error must be set
  // before this throw.
  throw py::error_already_set();
}
}  // namespace

void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_key_error(const std::string& message) {
  // KeyError prints its argument's repr; pass the text as the single argument.
  PyErr_SetObject(PyExc_KeyError, py::str(message).ptr());
  throw py::error_already_set();
}
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void raise_file_not_found(const std::string& message) { raise(PyExc_FileNotFoundError, message); }
void raise_not_implemented(const std::string& message) { raise(PyExc_NotImplementedError, message); }
void raise_runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }

void raise_unpack_short(int64_t expected, int64_t got) {
  raise_value_error("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                    std::to_string(got) + ")");
}
void raise_unpack_long(int64_t expected) {
  raise_value_error("too many values to unpack (expected " + std::to_string(expected) + ")");
}
void check_unpack_count(int64_t got, int64_t expected) {
  // Both helpers throw, so at most one of these calls runs, and equal counts return normally.
  if (got < expected) raise_unpack_short(expected, got);
  if (got > expected) raise_unpack_long(expected);
}

void throw_if_error(bool failed) {
  // An error already pending throws even when failed is false. Passing true requires a pending
  // error, since that is what the exception captures.
  if (failed || PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace ondrel
