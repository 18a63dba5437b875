// Module `resultvault`: simulation results stored as one JSON file each,
// under a directory per simulation type, named by component and identifier.
#pragma once

#include "common/errors.hpp"
#include "common/project_files.hpp"
#include "common/module.hpp"

#include <string>
#include <vector>

namespace resultvault {

// Identifiers, file paths and the search by identifier (identity.cpp).
void add_identity_functions(PyObject* module);
// Save, load, find, list, delete and clear (store.cpp).
void add_store_functions(PyObject* module);

// Finite numbers, judged on float(x) of any real number (finite.cpp):
// ValueError naming the parameter; for a value of any depth of dicts, lists,
// tuples and arrays, the place of the number in it (e.g. "result['s21'][3]").
void require_finite_wavelengths(PyObject* wavelengths);
void require_finite_numbers(const char* parameter, vl::Borrowed value);

// The store's root, asked of the settings anew at each call, as a Path.
vl::Ref simulations_root(PyObject* module);
// ValueError naming `parameter` unless `value` names one entry of a directory.
void check_path_component(const char* parameter, PyObject* value);

// What the store may touch (store_paths.cpp): entries of the type
// directories directly in its root, none reached through a link. The root is
// the user's configuration, followed once when an operation opens it; every
// entry below it is then reached relative to that descriptor.
//
// For the search by identifier, which reads names only and goes by paths:
std::string real_root(PyObject* root);
bool is_link(PyObject* path);
// Whether `type_dir` is no link and lies directly in the root.
bool is_type_directory(const std::string& real_root, PyObject* type_dir);

// The root opened for one operation; false when it does not exist.
bool open_root(PyObject* root, vl::files::Fd& fd);

// A result file of the store: its type directory, opened relative to the
// root without following a link, and its name there.
struct StoreFile {
  vl::Ref path;  // as the store handed it out, for messages
  vl::files::Fd type_dir;
  std::string name;
};
// Opens the type directory of `file`. ValueError naming the link or the
// stray path unless `file` is an entry of a type directory of the store and
// no link itself; false when the root or the type directory is gone.
bool open_store_file(PyObject* module, PyObject* file, StoreFile& opened);

// A type directory of a listing or a clear.
struct TypeDirectory {
  vl::Ref path;
  vl::files::Fd fd;
};
// The type directory `simulation_type` names, or every directory directly
// in the root, in listing order; links and missing ones are left out.
std::vector<TypeDirectory> open_type_directories(PyObject* root, const vl::files::Fd& root_fd,
                                                 PyObject* simulation_type);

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
