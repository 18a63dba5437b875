/*
 * Sets Python errors and throws them as C++ exceptions, and turns a stray C++ exception back into
 * a Python error.
 */
#include "common/refs.hpp"

#include <cstdarg>
#include <stdexcept>

namespace vl {

void raise(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw_error();
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so this must only be called from inside a catch
    // handler.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace vl
