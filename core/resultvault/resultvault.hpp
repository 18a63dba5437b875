// Module `resultvault`: simulation results stored as one JSON file each,
// under a directory per simulation type, named by component and identifier.
#pragma once

#include "common/errors.hpp"
#include "common/files.hpp"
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

// The store's root as a Path, asked of the settings anew by each operation,
// and once: what an operation calls gets the root it asked.
vl::Ref simulations_root(PyObject* module);
// ValueError naming `parameter` unless `value` names one entry of a directory.
void check_path_component(const char* parameter, PyObject* value);

// The six fields a result's identifier is computed from.
struct Identity {
  PyObject* component_name;
  PyObject* factory_name;
  PyObject* component_settings;
  PyObject* model_parameters;
  PyObject* hyperparameters;
  PyObject* simulation_type;
};
// Save, find and the identifier's computation declare them first, in this order.
Identity identity_fields(const vl::Args& args);
// The identifier the store gives a result: 16 hexadecimal digits.
constexpr size_t kIdentifierLength = 16;
// ValueError naming the parameter to blame when a result's file name
// "<component_name>_<simulation_id>.json" of `name_size` bytes exceeds
// `limit`, a file name's longest `where` ("" or " on this file system").
void check_file_name_size(PyObject* component_name, size_t name_size, size_t limit, const char* where);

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

// The root opened for one operation (as `mkdir -p` would make it when
// `make`); false when it does not exist.
bool open_root(PyObject* root, bool make, vl::files::Fd& fd);

// A result file of the store: its type directory, opened relative to the
// root without following a link, and its name there.
struct StoreFile {
  vl::Ref path;  // as the store handed it out, for messages
  vl::files::Fd type_dir;
  std::string name;
};
// Opens the type directory `name` of the root open as `root_fd` (`shown` is
// its path), made first when `make` and it is missing. False when it is
// missing; ValueError naming a link there, NotADirectoryError naming another
// entry that is no directory.
bool open_type_directory(int root_fd, const std::string& name, PyObject* shown, bool make, vl::files::Fd& fd);
// ValueError naming the result file of `opened` when a link has its name.
void refuse_linked_file(const StoreFile& opened);
// Opens the type directory of `file`. ValueError naming the link or the
// stray path unless `file` is an entry of a type directory of `root` and no
// link itself; false when the root or the type directory is gone.
bool open_store_file(PyObject* root, PyObject* file, StoreFile& opened);
// The same for a `file` of the type directory `type_dir` that the module's
// own search listed in `root`, which lies there by how it was found.
bool open_listed_file(PyObject* root, PyObject* type_dir, PyObject* file, StoreFile& opened);

// The helpers an operation calls through the module's bindings, which a
// caller may replace (identity.cpp). While a binding is the module's own, the
// operation does its work directly, with what the operation already asked
// and opened; a replacement is called as bound.
//
// The identifier of `identity` (`_compute_simulation_id`);
// `dumped_hyperparameters` is the hyperparameters' model_dump() where the
// caller has it at hand, else null.
vl::Ref simulation_id_of(PyObject* module, const Identity& identity, PyObject* dumped_hyperparameters);
// The file a save writes, its type directory made and opened in `opened`
// (`get_simulation_file_path`, then open_store_file).
vl::Ref file_to_save(PyObject* module, const Identity& identity, PyObject* simulation_id, StoreFile& opened);
// The file of the result `simulation_id` in `root` (`_find_simulation_file`),
// opened as open_store_file opens it: its path, or None when there is none,
// in `opened.path`; false when there is none or it is gone.
bool find_store_file(PyObject* module, PyObject* root, PyObject* simulation_id, StoreFile& opened);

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
