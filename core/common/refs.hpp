// References and errors: the rules every module follows.
//
// Rules of use
// 1. A `Ref` owns one strong reference. It is the only way a module holds a
//    PyObject* beyond one statement. Borrowed pointers (`PyObject*`) are only
//    for arguments and for values whose owner outlives the statement.
// 2. A C-API call that can fail is wrapped at once: `check(PyFoo(...))` turns a
//    NULL (or -1) result into a `PyErrSet` C++ exception, with the Python error
//    still set. Nothing between the failure and the boundary touches Python
//    state except destructors, which only decref.
// 3. Every function the interpreter calls goes through `boundary`, which turns
//    `PyErrSet` back into a NULL return, and any other C++ exception into a
//    Python error. No C++ exception ever crosses the C API; only the unwind
//    with which the exiting interpreter ends a thread passes, on its way to
//    the interpreter's own frames (gil.hpp).
// 4. `raise(type, fmt, ...)` sets a Python error and throws in one step.
// 5. Module-level bindings are never cached in C++ statics (see module.hpp);
//    only interned attribute names and immortal singletons are, and an
//    object held only as the key of a verdict the process keeps about it (a
//    strong reference, so that no other object takes its identity, never
//    released: statics are destroyed after the interpreter).
// 6. The helpers of this layer take a `Ref` wherever they take a borrowed
//    object (through `Borrowed`), so a body hands over what it holds as it
//    holds it; `.get()` is only for calls straight into the C API.
#pragma once

#include "common/gil.hpp"

#include <Python.h>

#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace vl {

// Thrown when a Python error is set and must travel up to the boundary.
struct PyErrSet {};

[[noreturn]] inline void throw_error() { throw PyErrSet{}; }

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  static Ref none() noexcept { return borrow(Py_None); }

  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  // Releases nothing on a thread that the exit is ending; a finaliser the
  // release runs may give up the lock and lose it to the exit, and the unwind
  // that then ends the thread stops here (gil.hpp, rules 3 and 5).
  ~Ref() {
    if (p_ != nullptr) release_reference(p_);
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (a C-API "new reference" result).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool is(PyObject* other) const noexcept { return p_ == other; }
  bool is_none() const noexcept { return p_ == Py_None; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// An object lent to a helper for the length of one call: a borrowed pointer
// or the object of a Ref, so that a body passes either as it holds it
// (`vl::getattr(module, name)` with `module` a Ref), never writing `.get()`.
// It holds no reference: never keep one past the call it was made for.
class Borrowed {
 public:
  Borrowed(PyObject* p) noexcept : p_(p) {}
  Borrowed(const Ref& r) noexcept : p_(r.get()) {}
  PyObject* get() const noexcept { return p_; }

 private:
  PyObject* p_;
};

// The cycle collector's visit of the objects a C++ object holds, for the
// traverse of a GC type: `visit(a, b, ...)` visits each Ref (an empty one is
// skipped) or range of Refs and stops at the first non-zero answer.
class Visit {
 public:
  Visit(visitproc visit, void* arg) noexcept : visit_(visit), arg_(arg) {}
  template <class... Held>
  int operator()(const Held&... held) const {
    int answer = 0;
    static_cast<void>((((answer = one(held)) == 0) && ...));
    return answer;
  }

 private:
  int one(const Ref& ref) const { return ref ? visit_(ref.get(), arg_) : 0; }
  template <class Range>
  int one(const Range& refs) const {
    for (const Ref& ref : refs) {
      if (const int answer = one(ref)) return answer;
    }
    return 0;
  }
  visitproc visit_;
  void* arg_;
};

// A new reference from the C API, or PyErrSet.
inline Ref check(PyObject* result) {
  if (result == nullptr) throw_error();
  return Ref::steal(result);
}

// A status result (-1 on error) from the C API, or PyErrSet.
inline int check(int status) {
  if (status < 0) throw_error();
  return status;
}

// A borrowed result that is NULL only on error.
inline PyObject* check_borrowed(PyObject* result) {
  if (result == nullptr) throw_error();
  return result;
}

[[noreturn]] void raise(PyObject* type, const char* format, ...);

// Sets the Python error for a C++ exception that is not PyErrSet.
void set_error_from_current_exception() noexcept;

// The interpreter-facing edge of every entry point. Not noexcept: the
// unwind by which the exit ends a thread (gil.hpp, rule 2) goes on from
// here, told by its type.
template <class Body>
VL_PASSES_EXIT_UNWIND PyObject* boundary(Body&& body) {
  try {
    return body().release();
  } catch (const PyErrSet&) {
    return nullptr;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class Body>
VL_PASSES_EXIT_UNWIND int boundary_status(Body&& body) {
  try {
    body();
    return 0;
  } catch (const PyErrSet&) {
    return -1;
  } catch (const abi::__forced_unwind&) {
    throw;  // as in `boundary`
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

}  // namespace vl
