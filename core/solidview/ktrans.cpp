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

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace solidview {

namespace {

constexpr double kUnitsPerMicron = 1000.0;

bool is_complex(Borrowed trans) { return static_cast<bool>(vl::getattr_optional(trans, VL_ID("mag"))); }

double number(Borrowed value) {
  double v = PyFloat_AsDouble(value.get());
  if (v == -1.0 && PyErr_Occurred()) vl::throw_error();
  return v;
}

// The rotation and scaling part (a, b; c, d) of a placement's matrix.
struct Terms {
  double a, b, c, d;
};

Terms matrix_terms(double degrees, bool mirror, double m) {
  const double theta = (degrees / 180.0) * M_PI;
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  const double r = mirror ? -1.0 : 1.0;
  // Products in the order the matrix is written: (-r) * s * m.
  return {c * m, -r * s * m, s * m, r * c * m};
}

// The terms of a plain transformation (`quarter` 0 to 3), worked out once
// by the same arithmetic as any other angle.
const Terms& quarter_turn_terms(long quarter, bool mirror) {
  static const std::array<Terms, 8> terms = [] {
    std::array<Terms, 8> made{};
    for (int code = 0; code < 8; ++code) made[code] = matrix_terms((code % 4) * 90.0, code >= 4, 1.0);
    return made;
  }();
  return terms[quarter + (mirror ? 4 : 0)];
}

Ref to_dict(PyObject* self) {
  Ref trans = vl::getattr(self, VL_ID("trans"));
  Ref mirror = vl::call_method(trans, VL_ID("is_mirror"));
  Ref magnification = vl::getattr_optional(trans, VL_ID("mag"));
  Ref angle = vl::getattr(trans, VL_ID("angle"));
  if (!magnification) {
    // Quarter turns to degrees.
    long quarter = PyLong_AsLong(angle.get());
    if (quarter == -1 && PyErr_Occurred()) vl::throw_error();
    if (quarter < 0 || quarter > 3) vl::raise(PyExc_IndexError, "list index out of range");
    angle = vl::check(PyLong_FromLong(quarter * 90));
  }
  Ref disp = vl::getattr(trans, VL_ID("disp"));
  Ref divisor = vl::check(PyFloat_FromDouble(kUnitsPerMicron));
  Ref x = vl::check(PyNumber_TrueDivide(vl::getattr(disp, VL_ID("x")).get(), divisor.get()));
  Ref y = vl::check(PyNumber_TrueDivide(vl::getattr(disp, VL_ID("y")).get(), divisor.get()));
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
  PyObject* self = args[0];
  PyObject* trans = args[1];
  vl::setattr(self, VL_ID("trans"), trans);
  return Ref::none();
}

constexpr Param self_params[] = {{"self"}};

Ref ktrans_to_dict(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  return to_dict(self);
}

Ref ktrans_trans_matrix(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  Ref d = vl::call_method(self, VL_ID("to_dict"));
  Ref angle = vl::check(PyObject_GetItem(d.get(), vl::str("angle").get()));
  const double degrees = number(angle);

  Ref displacement = vl::check(PyObject_GetItem(d.get(), vl::str("displacement").get()));
  Ref pair = vl::check(PySequence_Tuple(displacement.get()));
  const Py_ssize_t n = PyTuple_GET_SIZE(pair.get());
  if (n > 2) vl::raise(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
  if (n < 2) vl::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
  PyObject* x = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* y = PyTuple_GET_ITEM(pair.get(), 1);

  Ref mirror = vl::check(PyObject_GetItem(d.get(), vl::str("mirror").get()));
  double m = 1.0;
  if (Ref magnification = vl::dict_get(d, VL_ID("magnification"))) m = number(magnification);
  const Terms k = matrix_terms(degrees, vl::truthy(mirror), m);
  return vl::check(Py_BuildValue("((ddO)(ddO))", k.a, k.b, x, k.c, k.d, y));
}

// ---------------------------------------------------------------------------
// Plain transformations as numbers

// (x, y) under the rotation and mirror of `t`.
std::pair<long long, long long> turn(const Plain& t, long long x, long long y) {
  if (t.mirror) y = -y;
  switch (t.quarter) {
    case 1: return {-y, x};
    case 2: return {-x, -y};
    case 3: return {y, -x};
    default: return {x, y};
  }
}

// parent * child: the child's transformation applied first.
Plain compose(const Plain& parent, const Plain& child) {
  const auto [dx, dy] = turn(parent, child.x, child.y);
  // The combined turn is read off the image of the x axis.
  const auto [cx, cy] = turn(child, 1, 0);
  const auto [ex, ey] = turn(parent, cx, cy);
  const long quarter = ex == 1 ? 0 : ey == 1 ? 1 : ex == -1 ? 2 : 3;
  return {quarter, parent.mirror != child.mirror, parent.x + dx, parent.y + dy};
}

bool fits_coordinate(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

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

Ref as_items(PyObject* value, Borrowed ktrans_class) {
  if (is_instance(value, ktrans_class)) return as_list(value);
  return vl::check(PySequence_List(value));
}

// parent * child; a simple and a complex transformation are both brought to
// the complex form first, since KLayout multiplies only like with like.
Ref product(Borrowed pya, Borrowed parent, Borrowed child) {
  if (Py_TYPE(parent.get()) != Py_TYPE(child.get()) && (is_complex(parent) || is_complex(child))) {
    Ref p = as_complex_trans(pya, parent, 1.0);
    Ref c = as_complex_trans(pya, child, 1.0);
    return vl::check(PyNumber_Multiply(p.get(), c.get()));
  }
  return vl::check(PyNumber_Multiply(parent.get(), child.get()));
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
  const KTransMaker maker(ktrans_class);
  Ref pya = vl::global(fn, VL_ID("pya"));
  Ref children = as_items(trans, ktrans_class);
  Ref parents = as_items(parent_trans, ktrans_class);
  const Py_ssize_t nc = PyList_GET_SIZE(children.get());
  const Py_ssize_t np = PyList_GET_SIZE(parents.get());
  std::vector<Ref> parent_trans_objects;
  for (Py_ssize_t j = 0; j < np; ++j) {
    parent_trans_objects.push_back(vl::getattr(PyList_GET_ITEM(parents.get(), j), VL_ID("trans")));
  }
  // Plain transformations are composed here: KLayout's own product costs
  // several times more through its Python binding.
  const PlainReader reader(pya);
  const Ref& plain_type = reader.trans_type();
  std::vector<std::optional<Plain>> parent_plain;
  for (const Ref& parent : parent_trans_objects) parent_plain.push_back(reader.read(parent));
  Ref result = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < nc; ++i) {
    Ref child = vl::getattr(PyList_GET_ITEM(children.get(), i), VL_ID("trans"));
    const std::optional<Plain> child_plain = reader.read(child);
    for (Py_ssize_t j = 0; j < np; ++j) {
      Ref composed;
      if (child_plain && parent_plain[j]) {
        const Plain c = compose(*parent_plain[j], *child_plain);
        if (fits_coordinate(c.x) && fits_coordinate(c.y)) {
          composed = vl::check(PyObject_CallFunction(plain_type.get(), "lOLL", c.quarter, c.mirror ? Py_True : Py_False,
                                                     c.x, c.y));
        }
      }
      if (!composed) composed = product(pya, parent_trans_objects[j], child);
      append(result, maker.make(composed));
    }
  }
  return result;
}

const FunctionSpec init_spec{"__init__", "KTrans.__init__", nullptr, init_params, ktrans_init};
const FunctionSpec to_dict_spec{"to_dict", "KTrans.to_dict", nullptr, self_params, ktrans_to_dict, nullptr,
                                "dict[str, Any]"};
const FunctionSpec trans_matrix_spec{"trans_matrix", "KTrans.trans_matrix", nullptr, self_params,
                                     ktrans_trans_matrix, nullptr, "TransMatrix"};
const FunctionSpec multiply_spec{"multiply", "KTrans.multiply", nullptr, multiply_params, ktrans_multiply, nullptr,
                                 "list[KTrans]"};

// Whether `owner`, the class or one of its objects, has the module's own
// `trans_matrix` and `to_dict`, whose numbers the placement matrices repeat.
bool has_own_matrix_methods(Borrowed owner) {
  return is_own_method(owner, VL_ID("trans_matrix"), trans_matrix_spec) &&
         is_own_method(owner, VL_ID("to_dict"), to_dict_spec);
}

}  // namespace

AttributeReader::AttributeReader(Borrowed type, PyObject* name) : type_(Ref::borrow(type.get())), name_(name) {
  if (!PyType_Check(type.get())) return;
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  if (t->tp_getattro != PyObject_GenericGetAttr) return;
  // The type's own entry comes first in its method resolution order.
  Ref own = vl::dict_get(vl::check(PyType_GetDict(t)), name);
  if (own && Py_TYPE(own.get())->tp_descr_get && Py_TYPE(own.get())->tp_descr_set) descriptor_ = own;
}

Ref AttributeReader::read(Borrowed obj) const {
  if (descriptor_ && Py_TYPE(obj.get()) == reinterpret_cast<PyTypeObject*>(type_.get())) {
    return vl::check(Py_TYPE(descriptor_.get())->tp_descr_get(descriptor_.get(), obj.get(), type_.get()));
  }
  return vl::getattr(obj, name_);
}

PlainReader::PlainReader(Borrowed pya)
    : trans_type_(vl::getattr(pya, VL_ID("Trans"))),
      vector_type_(vl::getattr(pya, VL_ID("Vector"))),
      rot_(trans_type_, VL_ID("rot")),
      disp_(trans_type_, VL_ID("disp")),
      x_(vector_type_, VL_ID("x")),
      y_(vector_type_, VL_ID("y")) {}

std::optional<Plain> PlainReader::read(Borrowed trans) const {
  if (Py_TYPE(trans.get()) != reinterpret_cast<PyTypeObject*>(trans_type_.get())) return std::nullopt;
  const long long code = integer(rot_.read(trans));
  if (code < 0 || code > 7) return std::nullopt;
  Ref disp = disp_.read(trans);
  return Plain{static_cast<long>(code % 4), code >= 4, integer(x_.read(disp)), integer(y_.read(disp))};
}

KTransMaker::KTransMaker(Ref ktrans_class) : class_(std::move(ktrans_class)) {
  if (!PyType_Check(class_.get()) || Py_TYPE(class_.get()) != &PyType_Type) return;
  const auto* type = reinterpret_cast<PyTypeObject*>(class_.get());
  direct_ = type->tp_new == PyBaseObject_Type.tp_new && type->tp_alloc == PyType_GenericAlloc &&
            is_own_method(class_, VL_ID("__init__"), init_spec);
}

Ref KTransMaker::make(Borrowed trans) const {
  if (!direct_) return vl::call(class_, {trans});
  auto* type = reinterpret_cast<PyTypeObject*>(class_.get());
  Ref made = vl::check(type->tp_alloc(type, 0));
  vl::setattr(made, VL_ID("trans"), trans.get());
  return made;
}

MatrixReader::MatrixReader(FunctionObject* fn)
    : ktrans_class_(vl::global(fn, VL_ID("KTrans"))),
      plain_(vl::global(fn, VL_ID("pya"))) {
  own_ = PyType_Check(ktrans_class_.get()) && has_own_matrix_methods(ktrans_class_);
}

bool MatrixReader::read(PyObject* ktrans, double out[6]) {
  if (!own_ || Py_TYPE(ktrans) != reinterpret_cast<PyTypeObject*>(ktrans_class_.get())) return false;
  Ref attributes = vl::check(PyObject_GenericGetDict(ktrans, nullptr));
  if (!PyDict_CheckExact(attributes.get())) return false;
  Ref trans = vl::dict_get(attributes, VL_ID("trans"));
  if (!trans) return false;
  // With `trans` its only attribute the object hides none of the class's
  // methods; otherwise one of its attributes might.
  if (PyDict_GET_SIZE(attributes.get()) != 1 && !has_own_matrix_methods(ktrans)) return false;
  const std::optional<Plain> plain = plain_.read(trans);
  if (!plain) return false;
  const Terms& k = quarter_turn_terms(plain->quarter, plain->mirror);
  out[0] = k.a;
  out[1] = k.b;
  out[2] = static_cast<double>(plain->x) / kUnitsPerMicron;
  out[3] = k.c;
  out[4] = k.d;
  out[5] = static_cast<double>(plain->y) / kUnitsPerMicron;
  return true;
}

Ref as_complex_trans(Borrowed pya, Borrowed trans, double scale) {
  Ref complex_type = vl::getattr(pya, VL_ID("DCplxTrans"));
  if (scale == 1.0 && Py_TYPE(trans.get()) == reinterpret_cast<PyTypeObject*>(complex_type.get())) {
    return Ref::borrow(trans.get());
  }
  double magnification = 1.0;
  double degrees = 0.0;
  Ref angle = vl::getattr(trans, VL_ID("angle"));
  if (Ref mag = vl::getattr_optional(trans, VL_ID("mag"))) {
    magnification = number(mag);
    degrees = number(angle);
  } else {
    degrees = number(angle) * 90.0;
  }
  Ref mirror = vl::call_method(trans, VL_ID("is_mirror"));
  Ref disp = vl::getattr(trans, VL_ID("disp"));
  const double x = number(vl::getattr(disp, VL_ID("x"))) * scale;
  const double y = number(vl::getattr(disp, VL_ID("y"))) * scale;
  Ref args = vl::check(Py_BuildValue("(ddOdd)", magnification, degrees, vl::truthy(mirror) ? Py_True : Py_False, x, y));
  return vl::check(PyObject_Call(complex_type.get(), args.get(), nullptr));
}

void add_ktrans(PyObject* module) {
  Ref multiply = vl::make_function(multiply_spec, module);
  // Made as `staticmethod(multiply)` is in a class body, which also carries
  // the function's name, docstring and annotations over to it.
  Ref static_multiply = vl::call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), {multiply});
  Ref cls = vl::make_plain_class(module, {"KTrans", nullptr, {&init_spec, &to_dict_spec, &trans_matrix_spec}},
                                 {{"multiply", static_multiply.get()}});
  vl::set_global(module, "KTrans", cls);
}

}  // namespace solidview
