// Result identity: the 16-hex-digit identifier of six identity fields, the
// file path of a result and the search of a file by identifier.
#include "common/file_names.hpp"
#include "common/hex.hpp"
#include "common/paths.hpp"
#include "resultvault/resultvault.hpp"
#include "resultvault/sha256.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

namespace resultvault {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

Ref simulations_root(PyObject* module) {
  Ref root = vl::call(vl::global(module, VL_ID("get_simulations_dir")));
  return vl::call(vl::global(module, VL_ID("Path")), {root});
}

void check_path_component(const char* parameter, PyObject* value) {
  if (const char* fault = vl::files::file_name_fault(value)) {
    vl::raise(PyExc_ValueError, "%s must name a single directory entry, got %R: %s", parameter, value, fault);
  }
}

Identity identity_fields(const Args& args) {
  return {.component_name = args[0],
          .factory_name = args[1],
          .component_settings = args[2],
          .model_parameters = args[3],
          .hyperparameters = args[4],
          .simulation_type = args[5]};
}

namespace {

// ValueError naming `parameter` when the name it forms, `size` bytes, exceeds
// `limit`, a file name's longest `where` ("" or " on this file system").
void check_name_size(const char* parameter, size_t size, size_t limit, const char* where = "") {
  if (size <= limit) return;
  vl::raise(PyExc_ValueError, "%s is too long: the name it forms takes %zu bytes, a file name%s at most %zu",
            parameter, size, where, limit);
}

}  // namespace

void check_file_name_size(PyObject* component_name, size_t name_size, size_t limit, const char* where) {
  // The store makes identifiers of one length: a name too long with such an
  // identifier is the component name's fault, else the identifier's own.
  constexpr size_t kJoints = sizeof("_.json") - 1;
  const bool component_fits = vl::paths::fs_bytes(component_name).size() + kJoints + kIdentifierLength <= limit;
  check_name_size(component_fits ? "simulation_id" : "component_name", name_size, limit, where);
}

namespace {

// ---------------------------------------------------------------------------
// _compute_simulation_id

constexpr Param compute_id_params[] = {
    {"component_name", Kind::Positional, Type::Str},   {"factory_name", Kind::Positional, Type::Str},
    {"component_settings", Kind::Positional, Type::Dict}, {"model_parameters", Kind::Positional, Type::Dict},
    {"hyperparameters", Kind::Positional},             {"simulation_type", Kind::Positional, Type::Str},
};

// The identifier of `identity` whose hyperparameters model_dump() gave `dumped_hyperparameters`.
Ref identifier(PyObject* module, const Identity& identity, PyObject* dumped_hyperparameters) {
  Ref fields_dict = vl::check(PyDict_New());
  const std::pair<const char*, PyObject*> fields[] = {
      {"component_name", identity.component_name},
      {"factory_name", identity.factory_name},
      {"component_settings", identity.component_settings},
      {"model_parameters", identity.model_parameters},
      {"hyperparameters", dumped_hyperparameters},
      {"simulation_type", identity.simulation_type},
  };
  for (const auto& [key, value] : fields) vl::check(PyDict_SetItemString(fields_dict.get(), key, value));

  // The interpreter's own encoder fixes the text byte for byte (sorted keys,
  // ASCII escapes, its separators and its number forms).
  Ref json = vl::global(module, VL_ID("json"));
  Ref dumps = vl::getattr(json, VL_ID("dumps"));
  Ref text = vl::call_kw(dumps, {fields_dict}, {{"sort_keys", Py_True}});
  if (!PyUnicode_Check(text.get())) vl::raise_result_type("str", text);

  const auto digest = sha256(vl::utf8(text));
  static_assert(kIdentifierLength == 16, "an identifier spells the digest's first eight bytes");
  std::uint64_t leading = 0;
  for (size_t i = 0; i < 8; ++i) leading = leading << 8 | digest[i];
  return vl::str(vl::hex16(leading));
}

Ref compute_simulation_id(PyObject* module, const Args& args) {
  const Identity identity = identity_fields(args);
  Ref dumped = vl::call_method(identity.hyperparameters, VL_ID("model_dump"));
  return identifier(module, identity, dumped.get());
}

constexpr vl::ModuleFunction compute_id_def{"_compute_simulation_id", nullptr, compute_id_params,
                                            compute_simulation_id};

// ---------------------------------------------------------------------------
// get_simulation_file_path

constexpr Param file_path_params[] = {
    {"simulation_type", Kind::Positional, Type::Str},
    {"component_name", Kind::Positional, Type::Str},
    {"simulation_id", Kind::Positional, Type::Str},
};

// The file name "<component_name>_<simulation_id>.json" of a result whose
// type directory `simulation_type` names. ValueError naming the parameter
// that keeps either from being one entry of its directory.
Ref result_file_name(PyObject* simulation_type, PyObject* component_name, PyObject* simulation_id) {
  check_path_component("simulation_type", simulation_type);
  check_path_component("component_name", component_name);
  // With the two names above whole, only the identifier can keep the file
  // name from being one entry (a path separator, NUL, a lone surrogate).
  Ref name = vl::check(PyUnicode_FromFormat("%U_%U.json", component_name, simulation_id));
  if (const char* fault = vl::files::file_name_fault(name)) {
    vl::raise(PyExc_ValueError, "simulation_id must be part of a single directory entry, got %R: %s", simulation_id,
              fault);
  }
  check_name_size("simulation_type", vl::paths::fs_bytes(simulation_type).size(), NAME_MAX);
  check_file_name_size(component_name, vl::paths::fs_bytes(name.get()).size(), NAME_MAX, "");
  return name;
}

// The result file `root / simulation_type / name` (names checked first),
// its type directory opened in `opened` and made first, with the root, where
// it is missing: the root reached from the build directory as the store's
// rules say, the type directory in it.
Ref result_file(PyObject* module, PyObject* simulation_type, PyObject* component_name, PyObject* simulation_id,
                StoreFile& opened) {
  Ref name = result_file_name(simulation_type, component_name, simulation_id);
  Ref root = simulations_root(module);
  Ref type_dir = vl::check(PyNumber_TrueDivide(root.get(), simulation_type));
  vl::files::Fd root_fd;
  open_root(root.get(), true, root_fd);
  if (!open_type_directory(root_fd.get(), vl::paths::fs_bytes(simulation_type), type_dir.get(), true,
                           opened.type_dir)) {
    vl::raise_os_error(ENOENT, type_dir);  // removed as soon as it was made
  }
  opened.path = vl::check(PyNumber_TrueDivide(type_dir.get(), name.get()));
  opened.name = vl::paths::fs_bytes(name.get());
  return opened.path;
}

Ref get_simulation_file_path(PyObject* module, const Args& args) {
  StoreFile opened;
  return result_file(module, args[0], args[1], args[2], opened);
}

constexpr vl::ModuleFunction file_path_def{"get_simulation_file_path", nullptr, file_path_params,
                                           get_simulation_file_path};

// ---------------------------------------------------------------------------
// _find_simulation_file

constexpr Param find_file_params[] = {{"simulation_id", Kind::Positional, Type::Str}};

// A result file the search found: its type directory and itself, as listed.
struct Found {
  Ref type_dir;
  Ref file;  // None when nothing was found
};

// The file of the result `simulation_id` in `root`.
Found find_file(PyObject* root, PyObject* simulation_id) {
  if (!vl::truthy(vl::call_method(root, VL_ID("exists")))) return {Ref(), Ref::none()};

  // A copy reached through a link is what listings and clears skip and what
  // load and delete refuse. A match in the store proper therefore comes
  // first, wherever the listing puts it, so that deleting a listed result by
  // its identifier (as a clear does) reaches the very file that was listed.
  const std::string root_text = real_root(root);
  auto in_store = [&](PyObject* type_dir, PyObject* file) {
    return is_type_directory(root_text, type_dir) && !is_link(file);
  };

  // Names are compared as text: "<anything>_<id>.json", the identifier taken literally.
  Ref suffix = vl::check(PyUnicode_FromFormat("_%U.json", simulation_id));
  Found found{Ref(), Ref::none()};
  Found found_through_link{Ref(), Ref::none()};
  Ref entries = vl::call_method(root, VL_ID("iterdir"));
  for_each(entries.get(), [&](PyObject* type_dir) {
    if (!vl::truthy(vl::call_method(type_dir, VL_ID("is_dir")))) return true;
    Ref files = vl::call_method(type_dir, VL_ID("iterdir"));
    for_each(files.get(), [&](PyObject* file) {
      Ref name = vl::getattr(file, VL_ID("name"));
      if (!PyUnicode_Check(name.get())) return true;
      const Py_ssize_t length = PyUnicode_GET_LENGTH(name.get());
      if (vl::check(static_cast<int>(PyUnicode_Tailmatch(name.get(), suffix.get(), 0, length, 1))) == 0) return true;
      if (in_store(type_dir, file)) {
        found = {Ref::borrow(type_dir), Ref::borrow(file)};
        return false;
      }
      if (found_through_link.file.is_none()) found_through_link = {Ref::borrow(type_dir), Ref::borrow(file)};
      return true;
    });
    return found.file.is_none();
  });
  return found.file.is_none() ? found_through_link : found;
}

Ref find_simulation_file(PyObject* module, const Args& args) {
  Ref root = simulations_root(module);
  return find_file(root.get(), args[0]).file;
}

constexpr vl::ModuleFunction find_file_def{"_find_simulation_file", nullptr, find_file_params, find_simulation_file};

}  // namespace

Ref simulation_id_of(PyObject* module, const Identity& identity, PyObject* dumped_hyperparameters) {
  Ref compute = vl::global(module, VL_ID("_compute_simulation_id"));
  if (vl::is_module_function<compute_id_def>(compute)) {
    if (dumped_hyperparameters != nullptr) return identifier(module, identity, dumped_hyperparameters);
    Ref dumped = vl::call_method(identity.hyperparameters, VL_ID("model_dump"));
    return identifier(module, identity, dumped.get());
  }
  return vl::call_kw(compute, {},
                     {{"component_name", identity.component_name},
                      {"factory_name", identity.factory_name},
                      {"component_settings", identity.component_settings},
                      {"model_parameters", identity.model_parameters},
                      {"hyperparameters", identity.hyperparameters},
                      {"simulation_type", identity.simulation_type}});
}

Ref file_to_save(PyObject* module, const Identity& identity, PyObject* simulation_id, StoreFile& opened) {
  Ref file_path = vl::global(module, VL_ID("get_simulation_file_path"));
  if (vl::is_module_function<file_path_def>(file_path)) {
    result_file(module, identity.simulation_type, identity.component_name, simulation_id, opened);
    refuse_linked_file(opened);
    return opened.path;
  }
  Ref path = vl::call(file_path, {identity.simulation_type, identity.component_name, simulation_id});
  Ref root = simulations_root(module);
  if (!open_store_file(root.get(), path.get(), opened)) {
    Ref type_dir = vl::getattr(path, VL_ID("parent"));
    vl::raise_os_error(ENOENT, type_dir);  // removed since it was made
  }
  return path;
}

bool find_store_file(PyObject* module, PyObject* root, PyObject* simulation_id, StoreFile& opened) {
  Ref find = vl::global(module, VL_ID("_find_simulation_file"));
  if (!vl::is_module_function<find_file_def>(find)) {
    opened.path = vl::call(find, {simulation_id});
    return !opened.path.is_none() && open_store_file(root, opened.path.get(), opened);
  }
  Found found = find_file(root, simulation_id);
  opened.path = found.file;
  return !found.file.is_none() && open_listed_file(root, found.type_dir.get(), found.file.get(), opened);
}

void add_identity_functions(PyObject* module) {
  vl::add_function<compute_id_def>(module);
  vl::add_function<file_path_def>(module);
  vl::add_function<find_file_def>(module);
}

}  // namespace resultvault
