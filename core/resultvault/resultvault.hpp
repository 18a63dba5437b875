// Module `resultvault`: simulation results stored as one JSON file each,
// under a directory per simulation type, named by component and identifier.
#pragma once

#include "common/errors.hpp"
#include "common/module.hpp"

namespace resultvault {

// Identifiers, file paths and the search by identifier (identity.cpp).
void add_identity_functions(PyObject* module);
// Save, load, find, list, delete and clear (store.cpp).
void add_store_functions(PyObject* module);

// The store's root, asked of the settings anew at each call, as a Path.
vl::Ref simulations_root(PyObject* module);
// ValueError naming `parameter` unless `value` names one entry of a directory.
void check_path_component(const char* parameter, PyObject* value);
// Writes `data` (bytes) to `path` so that readers see the old or the new file, never a part.
void write_atomically(PyObject* path, PyObject* data);

// `iterable`'s items, one call of `visit` per item; stops when it returns false.
template <class Visit>
void for_each(PyObject* iterable, Visit&& visit) {
  vl::Ref iterator = vl::check(PyObject_GetIter(iterable));
  while (true) {
    vl::Ref item = vl::Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) vl::throw_error();
      return;
    }
    if (!visit(item.get())) return;
  }
}


}  // namespace resultvault
