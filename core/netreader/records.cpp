// The records of the intermediate representation. A record is made by
// calling the class bound in the module with all fields as keywords; while
// that class still constructs the way our own data class does (object's
// __new__, then our generated __init__ assigning the fields in order), the
// same instance is made directly: __new__, then the same assignments.
#include "netreader/netreader.hpp"

#include <algorithm>
#include <array>

namespace netreader {

namespace {

constexpr size_t kFields = 6;

// Weak references to the generated __init__ of Subckt and Conn and to its
// code: they hold nothing alive, and a replaced binding is recognised by
// what calling it would run.
std::array<PyObject*, 2> own_inits = {nullptr, nullptr};
std::array<PyObject*, 2> own_codes = {nullptr, nullptr};

const std::array<PyObject*, kFields>& field_names(Record which) {
  static const std::array<PyObject*, kFields> subckt = {VL_ID("id"),       VL_ID("component"), VL_ID("ports"),
                                                        VL_ID("settings"), VL_ID("parent_id"), VL_ID("children_ids")};
  static const std::array<PyObject*, kFields> conn = {VL_ID("id"),    VL_ID("name"),     VL_ID("component"),
                                                      VL_ID("ports"), VL_ID("settings"), VL_ID("parent_id")};
  return which == Record::Subckt ? subckt : conn;
}

Ref referent(PyObject* weak) {
  PyObject* object = nullptr;
  if (weak != nullptr) vl::check(PyWeakref_GetRef(weak, &object));
  return Ref::steal(object);
}

// The __init__ that calling `cls` would run, if calling it runs object.__new__
// first and sets attributes the usual way; empty otherwise.
Ref plain_init(Borrowed cls) {
  if (!PyType_CheckExact(cls.get())) return Ref();
  auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
  if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) return Ref();
  Ref dict = Ref::steal(PyType_GetDict(type));
  PyObject* init = nullptr;
  vl::check(PyDict_GetItemRef(dict.get(), VL_ID("__init__"), &init));
  return Ref::steal(init);
}

// Whether calling `cls` would make the record as our own data class does:
// object.__new__, then our generated __init__ assigning the fields in order.
// What is found for a class stays valid while the class is unchanged (any
// change to a class's dict gives it a new version tag, never 0 and never
// used before; the parse holds the class, so its address stays its own) and
// its __init__ keeps its code.
bool constructs_as_own(Context& context, Borrowed cls, Record which) {
  if (!PyType_Check(cls.get())) return false;
  KnownClass& known = context.record_classes[static_cast<size_t>(which)];
  const auto tag = reinterpret_cast<PyTypeObject*>(cls.get())->tp_version_tag;
  if (!known.cls.is(cls.get()) || tag == 0 || known.tag != tag) {
    known = KnownClass{Ref::borrow(cls.get()), tag, plain_init(cls), Ref()};
    Ref own = referent(own_inits[static_cast<size_t>(which)]);
    if (!own || !known.init.is(own.get())) known.init = Ref();
    if (known.init) known.code = referent(own_codes[static_cast<size_t>(which)]);
  }
  return known.init && known.code && PyFunction_GET_CODE(known.init.get()) == known.code.get();
}

}  // namespace

void remember_record_class(Record which, Borrowed cls) {
  Ref init = vl::getattr(cls, VL_ID("__init__"));
  own_inits[static_cast<size_t>(which)] = vl::check(PyWeakref_NewRef(init.get(), nullptr)).release();
  Ref code = vl::getattr(init, VL_ID("__code__"));
  own_codes[static_cast<size_t>(which)] = vl::check(PyWeakref_NewRef(code.get(), nullptr)).release();
}

namespace {

// The record the class makes: object.__new__, then what our own __init__
// does, the fields assigned in order through the usual attribute setting.
Ref filled(Borrowed cls, Record which, std::initializer_list<Borrowed> fields) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
  Ref no_arguments = vl::check(PyTuple_New(0));
  Ref record = vl::check(type->tp_new(type, no_arguments.get(), nullptr));
  const auto& names = field_names(which);
  size_t i = 0;
  for (Borrowed value : fields) vl::check(PyObject_GenericSetAttr(record.get(), names[i++], value.get()));
  return record;
}

Ref filled(const ConnFields& f) {
  return filled(f.cls, Record::Conn, {f.id, f.name, f.component, f.ports, f.settings, f.parent_id});
}

}  // namespace

Ref make_record(Context& context, Record which, std::initializer_list<Borrowed> fields) {
  Ref cls = context.bindings[which == Record::Subckt ? Name::Subckt : Name::Conn];
  if (constructs_as_own(context, cls, which)) return filled(cls, which, fields);
  Ref kwargs = vl::check(PyDict_New());
  const auto& names = field_names(which);
  size_t i = 0;
  for (Borrowed value : fields) vl::check(PyDict_SetItem(kwargs.get(), names[i++], value.get()));
  Ref no_arguments = vl::check(PyTuple_New(0));
  ++foreign_calls;
  return call_with(cls, no_arguments, kwargs);
}

Ref own_conn_class(Context& context) {
  Ref cls = context.bindings[Name::Conn];
  if (!constructs_as_own(context, cls, Record::Conn)) return Ref();
  return cls;
}

// ---------------------------------------------------------------------------
// The IR mapping

size_t* Ir::position(PyObject* id) {
  if (made() || !PyLong_CheckExact(id)) return nullptr;
  int overflow = 0;
  const long long key = PyLong_AsLongLongAndOverflow(id, &overflow);
  // An id that is no line id of this IR is keyed the way the mapping keys it.
  if (overflow != 0 || key < 0 || key > static_cast<long long>(2 * positions_.size() + 65536)) return nullptr;
  const auto at = static_cast<size_t>(key);
  if (at >= positions_.size()) positions_.resize(std::max(at + 1, 2 * positions_.size()), 0);
  return &positions_[at];
}

void Ir::add(Borrowed id, Ref record) {
  size_t* at = position(id.get());
  if (at == nullptr) {
    vl::check(PyDict_SetItem(mapping(), id.get(), record.get()));
  } else if (*at == 0) {
    entries_.push_back({Ref::borrow(id.get()), std::move(record), std::nullopt});
    *at = entries_.size();
  } else {
    // Stored under a key already present: the value changes, the position stays.
    entries_[*at - 1].record = std::move(record);
    entries_[*at - 1].fields.reset();
  }
}

void Ir::add(ConnFields fields) {
  Ref id = fields.id;
  size_t* at = position(id.get());
  if (at == nullptr) {
    vl::check(PyDict_SetItem(mapping(), id.get(), filled(fields).get()));
  } else if (*at == 0) {
    entries_.push_back({std::move(id), Ref(), std::move(fields)});
    *at = entries_.size();
  } else {
    entries_[*at - 1].record = Ref();
    entries_[*at - 1].fields = std::move(fields);
  }
}

PyObject* Ir::mapping() {
  if (mapping_) return mapping_.get();
  Ref mapping = vl::check(PyDict_New());
  for (Entry& entry : entries_) {
    if (entry.fields) entry.record = filled(*entry.fields);
    vl::check(PyDict_SetItem(mapping.get(), entry.id.get(), entry.record.get()));
  }
  for (Entry& entry : entries_) entry.fields.reset();
  positions_.clear();
  mapping_ = std::move(mapping);
  return mapping_.get();
}

Ir::Child Ir::at(size_t i) const {
  const Entry& entry = entries_[i];
  if (entry.fields) return {Ref(), &*entry.fields};
  return {entry.record, nullptr};
}

Ir::Child Ir::child(Borrowed id) {
  if (size_t* found = position(id.get())) {
    if (*found != 0) return at(*found - 1);
    PyErr_SetObject(PyExc_KeyError, id.get());
    vl::throw_error();
  }
  return {vl::check(PyObject_GetItem(mapping(), id.get())), nullptr};
}

}  // namespace netreader
