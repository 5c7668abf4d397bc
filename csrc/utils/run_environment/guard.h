#pragma once
// Runs a body under an `except Exception` guard.

#include <pybind11/pybind11.h>

#include <exception>

namespace ondrel::run_environment {

namespace py = pybind11;

// Calls `body`; when it raises an exception of the interpreter's `Exception`
// class (C++ exceptions translate to subclasses of it), calls `on_error` with
// the exception object instead. Exceptions outside that class propagate.
template <typename Body, typename OnError>
void guard_exception(Body&& body, OnError&& on_error) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    on_error(e.value());
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set err;
    on_error(err.value());
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    py::error_already_set err;
    on_error(err.value());
  }
}

}  // namespace ondrel::run_environment
