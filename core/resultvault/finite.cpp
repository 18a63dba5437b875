// Finite numbers in a result record before it is stored. JSON has no NaN or
// infinity: the writer would store null, and the record read back would
// differ from the one saved (or not validate at all).
#include "resultvault/resultvault.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace resultvault {

using vl::Ref;

namespace {

// Whether a real number is finite, judged on float(value) as the record
// judges it: numpy scalars and arrays, float subclasses and Decimal alike.
// A value without a float conversion, or whose conversion fails, is the
// record's to judge.
bool is_finite_number(PyObject* value) {
  if (PyFloat_Check(value)) return std::isfinite(PyFloat_AS_DOUBLE(value));
  PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  if (number == nullptr || number->nb_float == nullptr) return true;
  Ref converted = Ref::steal(PyNumber_Float(value));
  if (!converted) {
    Ref error = vl::catch_exception();  // interruptions and exits keep travelling
    return true;
  }
  return std::isfinite(PyFloat_AS_DOUBLE(converted.get()));
}

// Where a value lies inside the field of the record it is checked in: a key
// or an index per level, kept as the walk descends and put into words only
// for the message.
class Place {
 public:
  explicit Place(const char* parameter) : parameter_(parameter) {}
  void enter_key(PyObject* key) { steps_.push_back({Ref::borrow(key), 0}); }
  void enter_index(Py_ssize_t index) { steps_.push_back({Ref(), index}); }
  void leave() { steps_.pop_back(); }

  // "result['s21'][3]"
  Ref text() const {
    Ref text = vl::str(parameter_);
    for (const Step& step : steps_) {
      Ref part = step.key ? vl::check(PyUnicode_FromFormat("[%R]", step.key.get()))
                          : vl::check(PyUnicode_FromFormat("[%zd]", step.index));
      text = vl::check(PyUnicode_Concat(text.get(), part.get()));
    }
    return text;
  }

 private:
  struct Step {
    Ref key;  // null for an index
    Py_ssize_t index;
  };
  const char* parameter_;
  std::vector<Step> steps_;
};

[[noreturn]] void refuse_non_finite(const Place& place, PyObject* value) {
  Ref where = place.text();
  vl::raise(PyExc_ValueError, "%U must be a finite number, got %R", where.get(), value);
}

// A buffer's floating-point element type ("d", "<f", "=e", ...); `kind` 0
// for any other format, whose elements are integers, bytes or records.
struct FloatFormat {
  char kind = 0;
  bool little = std::endian::native == std::endian::little;
};

FloatFormat float_format(const Py_buffer& view) {
  const char* format = view.format;
  if (format == nullptr) return {};  // unsigned bytes
  FloatFormat found;
  bool native = true;
  if (*format == '@' || *format == '=') {
    native = *format == '@';
    ++format;
  } else if (*format == '<' || *format == '>' || *format == '!') {
    native = false;
    found.little = *format == '<';
    ++format;
  }
  if (format[0] == '\0' || format[1] != '\0') return {};
  const char kind = format[0];
  const bool sized = (kind == 'e' && view.itemsize == 2) || (kind == 'f' && view.itemsize == 4) ||
                     (kind == 'd' && view.itemsize == 8) ||
                     (kind == 'g' && native && view.itemsize == static_cast<Py_ssize_t>(sizeof(long double)));
  if (sized) found.kind = kind;
  return found;
}

// float(x) of one element.
double element_value(const FloatFormat& format, const char* item) {
  switch (format.kind) {
    case 'e': return PyFloat_Unpack2(item, format.little);
    case 'f': return PyFloat_Unpack4(item, format.little);
    case 'd': return PyFloat_Unpack8(item, format.little);
    default: {
      long double value;
      std::memcpy(&value, item, sizeof value);
      return static_cast<double>(value);
    }
  }
}

// Searches the elements from dimension `dim` on; on a non-finite one, true
// with its indices in `at` and its value in `found`.
bool find_non_finite(const Py_buffer& view, const FloatFormat& format, int dim, const char* item,
                     std::vector<Py_ssize_t>& at, double& found) {
  if (dim == view.ndim) {
    found = element_value(format, item);
    return !std::isfinite(found);
  }
  for (Py_ssize_t i = 0; i < view.shape[dim]; ++i) {
    if (find_non_finite(view, format, dim + 1, item + i * view.strides[dim], at, found)) {
      at[dim] = i;
      return true;
    }
  }
  return false;
}

class BufferView {
 public:
  ~BufferView() {
    // The exporter's release may run Python code (gil.hpp, rule 3).
    if (held_ && !vl::lost_to_exit()) vl::stop_unwind_here([this] { PyBuffer_Release(&view_); });
  }
  // False when `value` gives no strided view (an array of objects, a
  // buffer that needs indirection).
  bool take(PyObject* value) {
    if (PyObject_GetBuffer(value, &view_, PyBUF_RECORDS_RO) != 0) {
      Ref refused = vl::catch_exception();  // interruptions and exits keep travelling
      return false;
    }
    held_ = true;
    return true;
  }
  const Py_buffer& get() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// An array's floating-point elements checked where they lie (numpy arrays,
// array.array, memoryviews); false when `value` is no such array.
bool check_float_buffer(PyObject* value, Place& place) {
  if (!PyObject_CheckBuffer(value)) return false;
  BufferView buffer;
  if (!buffer.take(value)) return false;
  const Py_buffer& view = buffer.get();
  const FloatFormat format = float_format(view);
  if (format.kind == 0) return false;
  std::vector<Py_ssize_t> at(static_cast<size_t>(view.ndim));
  double found = 0;
  if (!find_non_finite(view, format, 0, static_cast<const char*>(view.buf), at, found)) return true;
  for (const Py_ssize_t index : at) place.enter_index(index);
  Ref shown = vl::check(PyFloat_FromDouble(found));
  refuse_non_finite(place, shown.get());
}

// Every number in `value`, at any depth of dicts, lists and tuples, finite.
void require_finite_in(PyObject* value, Place& place) {
  if (PyFloat_Check(value)) {
    if (!std::isfinite(PyFloat_AS_DOUBLE(value))) refuse_non_finite(place, value);
    return;
  }
  if (PyLong_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value)) return;
  vl::RecursionGuard guard(" while checking a simulation result");
  if (PyDict_Check(value)) {
    Ref items = vl::check(PyDict_Items(value));  // a snapshot: a conversion below may change the dict
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      place.enter_key(PyTuple_GET_ITEM(item, 0));
      require_finite_in(PyTuple_GET_ITEM(item, 1), place);
      place.leave();
    }
    return;
  }
  if (PyList_Check(value) || PyTuple_Check(value)) {
    const bool is_list = PyList_Check(value);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value)); ++i) {
      PyObject* borrowed = is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i);
      // Finite floats, the bulk of a result, pass where they lie.
      if (PyFloat_CheckExact(borrowed) && std::isfinite(PyFloat_AS_DOUBLE(borrowed))) continue;
      // A conversion below may change the list: each item is held while it is checked.
      Ref item = Ref::borrow(borrowed);
      place.enter_index(i);
      require_finite_in(item.get(), place);
      place.leave();
    }
    return;
  }
  if (check_float_buffer(value, place)) return;
  if (!is_finite_number(value)) refuse_non_finite(place, value);
}

}  // namespace

// Every wavelength a finite number (the list is exactly a list here).
void require_finite_wavelengths(PyObject* wavelengths) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wavelengths); ++i) {
    Ref value = Ref::borrow(PyList_GET_ITEM(wavelengths, i));  // a conversion may change the list
    if (!is_finite_number(value.get())) vl::raise(PyExc_ValueError, "wavelengths must be finite numbers");
  }
}

void require_finite_numbers(const char* parameter, vl::Borrowed value) {
  Place place(parameter);
  require_finite_in(value.get(), place);
}

}  // namespace resultvault
