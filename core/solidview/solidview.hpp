// Module `solidview`: layouts turned into 3D-viewer data.
//
// The pieces, one file each:
//   model.cpp     the records (data classes), the enumeration `Output`
//   ktrans.cpp    placements: dictionary form, 2x3 matrices, composition
//   parsing.cpp   ParseGDS construction, layer getters, hierarchy walk
//   outlines.cpp  polygon hulls read from KLayout and simplified in batches
//   export.cpp    cell and layer exports, reference combining
//   viewer.cpp    the viewer part tree, its mapping form and JSON
//   layers.cpp    the PDK layer table
//   entry.cpp     conversion entry, buffer records, the viewer message
//   module.cpp    module execution
#pragma once

#include "common/classes.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace solidview {

using vl::Args;
using vl::FunctionObject;
using vl::FunctionSpec;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// ---------------------------------------------------------------------------
// Small helpers (module.cpp)

// Whether `assert` statements run (the interpreter was not started with -O).
bool assertions_enabled();
// `assert cond` as the interpreter runs it: AssertionError without a message.
void check_assertion(bool condition);

// float(x): numbers, and texts that spell one.
Ref to_float(PyObject* value);
// None stays None, a float stays itself, any other number becomes a float;
// anything else is refused as an argument of declared type float.
Ref optional_float(const char* name, PyObject* value);

// The small helpers below take what a body holds as it holds it, a `Ref` or
// a borrowed pointer, like the common layer's own.
using vl::Borrowed;

// A Python integer as a C++ one; anything else raises as the interpreter does.
long long integer(Borrowed value);

// Whether `owner.name` is the module's own method `spec`: on a class, the
// function not replaced; on an object, that function bound to it, neither
// replaced on its class nor hidden by an attribute of its own. Where it is,
// the C++ behind it may run directly instead of the call.
bool is_own_method(Borrowed owner, PyObject* name, const FunctionSpec& spec);

inline Ref kw_call(Borrowed callable, std::initializer_list<std::pair<const char*, Borrowed>> kwargs) {
  return vl::call_kw(callable, {}, kwargs);
}
inline bool is_instance(Borrowed value, Borrowed cls) {
  return vl::check(PyObject_IsInstance(value.get(), cls.get())) != 0;
}
inline bool equals(Borrowed a, Borrowed b) { return vl::check(PyObject_RichCompareBool(a.get(), b.get(), Py_EQ)) != 0; }
inline Ref new_list() { return vl::check(PyList_New(0)); }
inline Ref new_dict() { return vl::check(PyDict_New()); }
inline void append(Borrowed list, Borrowed item) { vl::check(PyList_Append(list.get(), item.get())); }
inline Ref concat(Borrowed a, Borrowed b) { return vl::check(PyNumber_Add(a.get(), b.get())); }
// list(value), for walking a sequence by index.
inline Ref list_of(Borrowed value) { return vl::check(PySequence_List(value.get())); }

using vl::RecursionGuard;
using vl::unpack_pair;

// parent + "/" + label, with the declared text types checked.
Ref join_id(Borrowed parent, Borrowed label);
// A declared text value: anything but a text (or None) is refused.
void expect_str(Borrowed value);

// ---------------------------------------------------------------------------
// Module pieces, added in the module's order of definition

void add_data_model(PyObject* module);   // Cell ... ViewerData with their aliases
void add_ktrans(PyObject* module);       // KTrans
void add_output(PyObject* module);       // Output
void add_parse_gds(PyObject* module);    // ParseGDS
void add_layer_properties(PyObject* module);
void add_entry_functions(PyObject* module);  // to_3D_viewer, numpy_to_buffer_json, solidview

// A KLayout transformation as a floating-point complex one, displacement
// scaled by `scale` (used for non-orthogonal placements and other units).
Ref as_complex_trans(Borrowed pya, Borrowed trans, double scale);

// One attribute of the objects of exactly one type, read through the data
// descriptor that type itself holds for it: what attribute access does for
// those objects (a data descriptor comes first), without looking it up for
// each one. Objects of other types, or a type that reads its attributes
// otherwise, go through attribute access.
class AttributeReader {
 public:
  AttributeReader(Borrowed type, PyObject* name);
  Ref read(Borrowed obj) const;

 private:
  Ref type_;
  Ref descriptor_;  // empty: attribute access
  PyObject* name_;  // interned
};

// A plain KLayout Trans as numbers: mirrored at the x axis first if
// `mirror`, then turned by `quarter` quarter turns counter-clockwise, then
// moved by (x, y) database units.
struct Plain {
  long quarter;
  bool mirror;
  long long x, y;
};

// Reads objects of exactly KLayout's plain `Trans` type through their
// documented rotation code (`rot`: 0 to 3 quarter turns, 4 to 7 the same
// after mirroring) and displacement (`disp`, its `x` and `y`); anything
// else, or a code out of range, gives nothing.
class PlainReader {
 public:
  explicit PlainReader(Borrowed pya);
  std::optional<Plain> read(Borrowed trans) const;
  const Ref& trans_type() const { return trans_type_; }

 private:
  Ref trans_type_;
  Ref vector_type_;
  AttributeReader rot_, disp_, x_, y_;
};

// Makes KTrans objects around transformations: straight from the class
// while `KTrans` is the module's own class with its own constructor (the
// object a call would make, without dispatching to `__init__`), else by
// calling whatever `KTrans` is.
class KTransMaker {
 public:
  explicit KTransMaker(Ref ktrans_class);
  Ref make(Borrowed trans) const;

 private:
  Ref class_;
  bool direct_ = false;
};

// Placement matrices of the module's own KTrans objects that hold a plain
// KLayout Trans, computed from the transformation directly instead of
// through `trans_matrix()` and the dictionary form; the numbers are the ones
// `trans_matrix()` gives. Anything else (another class, a method replaced on
// the class or the object, a complex transformation) is left to the caller.
class MatrixReader {
 public:
  explicit MatrixReader(FunctionObject* fn);
  // (a, b, tx, c, d, ty), or false.
  bool read(PyObject* ktrans, double out[6]);

 private:
  Ref ktrans_class_;
  PlainReader plain_;
  bool own_ = false;
};

// ParseGDS methods, by the file that holds them.
extern const FunctionSpec parse_init_spec;
extern const FunctionSpec get_name_spec;
extern const FunctionSpec get_zmin_spec;
extern const FunctionSpec get_height_spec;
extern const FunctionSpec get_color_spec;
extern const FunctionSpec extract_layers_spec;
extern const FunctionSpec extract_dpolygon_spec;
extern const FunctionSpec parse_cells_spec;
extern const FunctionSpec export_cells_spec;
extern const FunctionSpec export_layers_spec;
extern const FunctionSpec combine_references_spec;
extern const FunctionSpec to_viewer_spec;
extern const FunctionSpec asdict_spec;
extern const FunctionSpec create_json_spec;

}  // namespace solidview
