// The records of the intermediate representation. A record is made by
// calling the class bound in the module with all fields as keywords; while
// that class is exactly the module's own and unchanged (context.hpp), the
// same instance is made directly: object's __new__, then the assignments its
// generated __init__ makes, in order, through the generic setattr.
#include "netreader/netreader.hpp"

#include <algorithm>
#include <array>

namespace netreader {

namespace {

constexpr size_t kFields = 6;

const std::array<PyObject*, kFields>& field_names(Record which) {
  static const std::array<PyObject*, kFields> subckt = {VL_ID("id"),       VL_ID("component"), VL_ID("ports"),
                                                        VL_ID("settings"), VL_ID("parent_id"), VL_ID("children_ids")};
  static const std::array<PyObject*, kFields> conn = {VL_ID("id"),    VL_ID("name"),     VL_ID("component"),
                                                      VL_ID("ports"), VL_ID("settings"), VL_ID("parent_id")};
  return which == Record::Subckt ? subckt : conn;
}

// What calling our own, unchanged class makes: object.__new__, then the
// fields assigned in order.
Ref filled(Borrowed cls, Record which, std::initializer_list<Borrowed> fields) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
  Ref record = vl::check(type->tp_alloc(type, 0));
  const auto& names = field_names(which);
  size_t i = 0;
  for (Borrowed value : fields) vl::check(PyObject_GenericSetAttr(record.get(), names[i++], value.get()));
  return record;
}

// The record of kept fields, as it was when it was kept: its class may have
// changed since (a new setattr, new descriptors), so the fields go straight
// into the instance's dict.
Ref made_from(const ConnFields& f) {
  auto* type = reinterpret_cast<PyTypeObject*>(own_class(Record::Conn));
  Ref record = vl::check(type->tp_alloc(type, 0));
  Ref dict = vl::check(PyObject_GenericGetDict(record.get(), nullptr));
  const auto& names = field_names(Record::Conn);
  size_t i = 0;
  for (const Ref* value : {&f.id, &f.name, &f.component, &f.ports, &f.settings, &f.parent_id}) {
    vl::check(PyDict_SetItem(dict.get(), names[i++], value->get()));
  }
  return record;
}

}  // namespace

Ref make_record(Record which, Borrowed cls, std::initializer_list<Borrowed> fields) {
  if (own_record_class(which, cls.get())) return filled(cls, which, fields);
  Ref kwargs = vl::check(PyDict_New());
  const auto& names = field_names(which);
  size_t i = 0;
  for (Borrowed value : fields) vl::check(PyDict_SetItem(kwargs.get(), names[i++], value.get()));
  Ref no_arguments = vl::check(PyTuple_New(0));
  return call_with(cls, no_arguments, kwargs);
}

// ---------------------------------------------------------------------------
// The IR mapping

Ir Ir::of_mapping(Borrowed mapping) {
  Ir ir{Ref()};
  ir.mapping_ = Ref::borrow(mapping.get());
  return ir;
}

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

Ir::Entry* Ir::entry_for(Borrowed id) {
  size_t* at = position(id.get());
  if (at == nullptr) return nullptr;
  if (*at == 0) {
    entries_.push_back({Ref::borrow(id.get()), Ref(), std::nullopt});
    *at = entries_.size();
  }
  // Stored under a key already present, the value changes and the position stays.
  return &entries_[*at - 1];
}

void Ir::add(Borrowed id, Ref record) {
  Entry* entry = entry_for(id);
  if (entry == nullptr) {
    vl::check(PyDict_SetItem(mapping(), id.get(), record.get()));
    return;
  }
  entry->record = std::move(record);
  entry->fields.reset();
}

void Ir::add(ConnFields fields) {
  Entry* entry = entry_for(fields.id);
  if (entry == nullptr) {
    vl::check(PyDict_SetItem(mapping(), fields.id.get(), made_from(fields).get()));
    return;
  }
  entry->record = Ref();
  entry->fields = std::move(fields);
}

void Ir::make_kept() {
  for (Entry& entry : entries_) {
    if (!entry.fields) continue;
    entry.record = made_from(*entry.fields);
    entry.fields.reset();
  }
}

PyObject* Ir::mapping() {
  if (mapping_) return mapping_.get();
  make_kept();
  Ref mapping = vl::check(PyDict_New());
  for (const Entry& entry : entries_) vl::check(PyDict_SetItem(mapping.get(), entry.id.get(), entry.record.get()));
  positions_.clear();
  mapping_ = std::move(mapping);
  return mapping_.get();
}

Ir::Item Ir::at(size_t i) const {
  if (entries_[i].fields) return {Ref(), i};
  return {entries_[i].record};
}

Ir::Item Ir::child(Borrowed id) {
  if (size_t* found = position(id.get())) {
    if (*found != 0) return at(*found - 1);
    PyErr_SetObject(PyExc_KeyError, id.get());
    vl::throw_error();
  }
  return {vl::check(PyObject_GetItem(mapping(), id.get()))};
}

Ref Ir::record(Item& item) {
  if (item.kept != Item::kNone) {
    make_kept();
    item.record = entries_[item.kept].record;
    item.kept = Item::kNone;
  }
  return item.record;
}

}  // namespace netreader
