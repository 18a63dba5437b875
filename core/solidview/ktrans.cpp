// KTrans: one placement of a child cell. Dictionary form in micrometres and
// degrees, the 2x3 affine matrix the viewer takes, and the composition of
// parent and child placements.
//
// A placement is usually a KLayout `Trans` (quarter turns, optional mirror,
// integer displacement). Placements with an arbitrary angle or a
// magnification are held as a floating-point complex transformation; both
// kinds give the same dictionary keys, the complex one adds its
// magnification.
#include "solidview/solidview.hpp"

#include <cmath>

namespace solidview {

namespace {

constexpr double kUnitsPerMicron = 1000.0;

bool is_complex(PyObject* trans) { return static_cast<bool>(vl::getattr_optional(trans, VL_ID("mag"))); }

double number(PyObject* value) {
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) vl::throw_error();
  return v;
}

Ref to_dict(PyObject* self) {
  Ref trans = vl::getattr(self, VL_ID("trans"));
  Ref mirror = vl::call_method(trans.get(), VL_ID("is_mirror"));
  Ref magnification = vl::getattr_optional(trans.get(), VL_ID("mag"));
  Ref angle = vl::getattr(trans.get(), VL_ID("angle"));
  if (!magnification) {
    // Quarter turns to degrees.
    long quarter = PyLong_AsLong(angle.get());
    if (quarter == -1 && PyErr_Occurred()) vl::throw_error();
    if (quarter < 0 || quarter > 3) vl::raise(PyExc_IndexError, "list index out of range");
    angle = vl::check(PyLong_FromLong(quarter * 90));
  }
  Ref disp = vl::getattr(trans.get(), VL_ID("disp"));
  Ref divisor = vl::check(PyFloat_FromDouble(kUnitsPerMicron));
  Ref x = vl::check(PyNumber_TrueDivide(vl::getattr(disp.get(), VL_ID("x")).get(), divisor.get()));
  Ref y = vl::check(PyNumber_TrueDivide(vl::getattr(disp.get(), VL_ID("y")).get(), divisor.get()));
  Ref displacement = vl::check(PyList_New(2));
  PyList_SET_ITEM(displacement.get(), 0, x.release());
  PyList_SET_ITEM(displacement.get(), 1, y.release());
  Ref result = new_dict();
  vl::check(PyDict_SetItemString(result.get(), "mirror", mirror.get()));
  vl::check(PyDict_SetItemString(result.get(), "angle", angle.get()));
  vl::check(PyDict_SetItemString(result.get(), "displacement", displacement.get()));
  if (magnification) vl::check(PyDict_SetItemString(result.get(), "magnification", magnification.get()));
  return result;
}

// ---------------------------------------------------------------------------

constexpr Param init_params[] = {{"self"}, {"trans"}};

Ref ktrans_init(FunctionObject*, const Args& args) {
  vl::setattr(args[0], VL_ID("trans"), args[1]);
  return Ref::none();
}

constexpr Param self_params[] = {{"self"}};

Ref ktrans_to_dict(FunctionObject*, const Args& args) { return to_dict(args[0]); }

Ref ktrans_trans_matrix(FunctionObject*, const Args& args) {
  Ref d = vl::call_method(args[0], VL_ID("to_dict"));
  Ref angle = vl::check(PyObject_GetItem(d.get(), vl::str("angle").get()));
  const double theta = (number(angle.get()) / 180.0) * M_PI;
  const double s = std::sin(theta);
  const double c = std::cos(theta);

  Ref displacement = vl::check(PyObject_GetItem(d.get(), vl::str("displacement").get()));
  Ref pair = vl::check(PySequence_Tuple(displacement.get()));
  const Py_ssize_t n = PyTuple_GET_SIZE(pair.get());
  if (n > 2) vl::raise(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
  if (n < 2) vl::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
  PyObject* x = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* y = PyTuple_GET_ITEM(pair.get(), 1);

  Ref mirror = vl::check(PyObject_GetItem(d.get(), vl::str("mirror").get()));
  const double r = vl::truthy(mirror.get()) ? -1.0 : 1.0;
  double m = 1.0;
  if (Ref magnification = vl::dict_get(d.get(), VL_ID("magnification"))) m = number(magnification.get());

  // Products in the order the matrix is written: (-r) * s * m.
  return vl::check(Py_BuildValue("((ddO)(ddO))", c * m, -r * s * m, x, s * m, r * c * m, y));
}

// ---------------------------------------------------------------------------
// Composition

// A value handed back as "several placements": an exact list as itself,
// another list or a tuple as a new list of its items, anything else wrapped.
Ref as_list(PyObject* value) {
  if (PyList_CheckExact(value)) return Ref::borrow(value);
  if (PyList_Check(value) || PyTuple_Check(value)) return vl::check(PySequence_List(value));
  Ref list = vl::check(PyList_New(1));
  PyList_SET_ITEM(list.get(), 0, Py_NewRef(value));
  return list;
}

Ref as_items(PyObject* value, PyObject* ktrans_class) {
  if (is_instance(value, ktrans_class)) return as_list(value);
  return vl::check(PySequence_List(value));
}

// parent * child; a simple and a complex transformation are both brought to
// the complex form first, since KLayout multiplies only like with like.
Ref product(PyObject* pya, PyObject* parent, PyObject* child) {
  if (Py_TYPE(parent) != Py_TYPE(child) && (is_complex(parent) || is_complex(child))) {
    Ref p = as_complex_trans(pya, parent, 1.0);
    Ref c = as_complex_trans(pya, child, 1.0);
    return vl::check(PyNumber_Multiply(p.get(), c.get()));
  }
  return vl::check(PyNumber_Multiply(parent, child));
}

constexpr Param multiply_params[] = {{"parent_trans"}, {"trans"}};

Ref ktrans_multiply(FunctionObject* fn, const Args& args) {
  PyObject* parent_trans = args[0];
  PyObject* trans = args[1];
  if (parent_trans == Py_None && trans == Py_None) {
    vl::raise(PyExc_ValueError, "Either parent_trans or trans must be provided");
  }
  if (parent_trans == Py_None) return as_list(trans);
  if (trans == Py_None) return as_list(parent_trans);

  Ref ktrans_class = vl::global(fn, VL_ID("KTrans"));
  Ref pya = vl::global(fn, VL_ID("pya"));
  Ref children = as_items(trans, ktrans_class.get());
  Ref parents = as_items(parent_trans, ktrans_class.get());
  const Py_ssize_t nc = PyList_GET_SIZE(children.get());
  const Py_ssize_t np = PyList_GET_SIZE(parents.get());
  Ref result = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < nc; ++i) {
    Ref child = vl::getattr(PyList_GET_ITEM(children.get(), i), VL_ID("trans"));
    for (Py_ssize_t j = 0; j < np; ++j) {
      Ref parent = vl::getattr(PyList_GET_ITEM(parents.get(), j), VL_ID("trans"));
      Ref composed = product(pya.get(), parent.get(), child.get());
      append(result.get(), vl::call(ktrans_class.get(), {composed.get()}).get());
    }
  }
  return result;
}

const FunctionSpec init_spec{"__init__", "KTrans.__init__", nullptr, init_params, ktrans_init};
const FunctionSpec to_dict_spec{"to_dict", "KTrans.to_dict", nullptr, self_params, ktrans_to_dict};
const FunctionSpec trans_matrix_spec{"trans_matrix", "KTrans.trans_matrix", nullptr, self_params,
                                     ktrans_trans_matrix};
const FunctionSpec multiply_spec{"multiply", "KTrans.multiply", nullptr, multiply_params, ktrans_multiply};

}  // namespace

Ref as_complex_trans(PyObject* pya, PyObject* trans, double scale) {
  Ref complex_type = vl::getattr(pya, VL_ID("DCplxTrans"));
  if (scale == 1.0 && Py_TYPE(trans) == reinterpret_cast<PyTypeObject*>(complex_type.get())) {
    return Ref::borrow(trans);
  }
  double magnification = 1.0;
  double degrees = 0.0;
  Ref angle = vl::getattr(trans, VL_ID("angle"));
  if (Ref mag = vl::getattr_optional(trans, VL_ID("mag"))) {
    magnification = number(mag.get());
    degrees = number(angle.get());
  } else {
    degrees = number(angle.get()) * 90.0;
  }
  Ref mirror = vl::call_method(trans, VL_ID("is_mirror"));
  Ref disp = vl::getattr(trans, VL_ID("disp"));
  const double x = number(vl::getattr(disp.get(), VL_ID("x")).get()) * scale;
  const double y = number(vl::getattr(disp.get(), VL_ID("y")).get()) * scale;
  Ref args = vl::check(Py_BuildValue("(ddOdd)", magnification, degrees, vl::truthy(mirror.get()) ? Py_True : Py_False, x, y));
  return vl::check(PyObject_Call(complex_type.get(), args.get(), nullptr));
}

void add_ktrans(PyObject* module) {
  Ref multiply = vl::make_function(multiply_spec, module);
  Ref static_multiply = vl::check(PyStaticMethod_New(multiply.get()));
  Ref cls = vl::make_plain_class(module, {"KTrans", nullptr, {&init_spec, &to_dict_spec, &trans_matrix_spec}},
                                 {{"multiply", static_multiply.get()}});
  vl::set_global(module, "KTrans", cls.get());
}

}  // namespace solidview
