// Module `resultvault`: simulation results stored as one JSON file each,
// under a directory per simulation type, named by component and identifier.
#pragma once

#include "common/errors.hpp"
#include "common/module.hpp"

#include <string>

namespace resultvault {

// Identifiers, file paths and the search by identifier (identity.cpp).
void add_identity_functions(PyObject* module);
// Save, load, find, list, delete and clear (store.cpp).
void add_store_functions(PyObject* module);

// The store's root, asked of the settings anew at each call, as a Path.
vl::Ref simulations_root(PyObject* module);
// ValueError naming `parameter` unless `value` names one entry of a directory.
void check_path_component(const char* parameter, PyObject* value);

// What the store may touch (store_paths.cpp): entries of the type
// directories directly in its root, none reached through a link.
std::string real_root(PyObject* root);
bool is_link(PyObject* path);
// Whether `type_dir` is no link and lies directly in the root.
bool is_type_directory(const std::string& real_root, PyObject* type_dir);
// ValueError naming the link or the stray path unless `file` is an entry of
// a type directory of the store and no link itself.
void require_in_store(PyObject* module, PyObject* file);

// Writes `data` (bytes) to `path` so that readers see the old or the new
// file, never a part (atomic_write.cpp).
void write_atomically(PyObject* path, PyObject* data);
// Removes the temporary files in `type_dir` whose writers are gone.
void remove_abandoned_temporaries(PyObject* type_dir);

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
