// Result identity: the 16-hex-digit identifier of six identity fields, the
// file path of a result and the search of a file by identifier.
#include "common/paths.hpp"
#include "common/project_files.hpp"
#include "resultvault/resultvault.hpp"
#include "resultvault/sha256.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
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

namespace {

// The bytes a checked name takes in the file system.
size_t file_name_size(PyObject* value) { return vl::paths::fs_bytes(value).size(); }

// ValueError naming `parameter` when the name it forms exceeds the file system's limit.
void check_name_size(const char* parameter, size_t size) {
  if (size <= NAME_MAX) return;
  vl::raise(PyExc_ValueError, "%s is too long: the name it forms takes %zu bytes, a file name at most %d", parameter,
            size, NAME_MAX);
}

// ---------------------------------------------------------------------------
// _compute_simulation_id

constexpr Param compute_id_params[] = {
    {"component_name", Kind::Positional, Type::Str},   {"factory_name", Kind::Positional, Type::Str},
    {"component_settings", Kind::Positional, Type::Dict}, {"model_parameters", Kind::Positional, Type::Dict},
    {"hyperparameters", Kind::Positional},             {"simulation_type", Kind::Positional, Type::Str},
};

Ref compute_simulation_id(PyObject* module, const Args& args) {
  PyObject* component_name = args[0];
  PyObject* factory_name = args[1];
  PyObject* component_settings = args[2];
  PyObject* model_parameters = args[3];
  PyObject* hyperparameters = args[4];
  PyObject* simulation_type = args[5];
  Ref dumped_hyperparameters = vl::call_method(hyperparameters, VL_ID("model_dump"));
  Ref identity = vl::check(PyDict_New());
  const std::pair<const char*, PyObject*> fields[] = {
      {"component_name", component_name},
      {"factory_name", factory_name},
      {"component_settings", component_settings},
      {"model_parameters", model_parameters},
      {"hyperparameters", dumped_hyperparameters.get()},
      {"simulation_type", simulation_type},
  };
  for (const auto& [key, value] : fields) vl::check(PyDict_SetItemString(identity.get(), key, value));

  // The interpreter's own encoder fixes the text byte for byte (sorted keys,
  // ASCII escapes, its separators and its number forms).
  Ref json = vl::global(module, VL_ID("json"));
  Ref dumps = vl::getattr(json, VL_ID("dumps"));
  Ref text = vl::call_kw(dumps, {identity}, {{"sort_keys", Py_True}});
  if (!PyUnicode_Check(text.get())) vl::raise_result_type("str", text);

  const auto digest = sha256(vl::utf8(text));
  static constexpr char kHex[] = "0123456789abcdef";
  char hex[16];
  for (int i = 0; i < 8; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return vl::str(std::string_view(hex, sizeof hex));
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

Ref get_simulation_file_path(PyObject* module, const Args& args) {
  PyObject* simulation_type = args[0];
  PyObject* component_name = args[1];
  PyObject* simulation_id = args[2];
  check_path_component("simulation_type", simulation_type);
  check_path_component("component_name", component_name);
  // The identifier ends the file name: it may not reach into another directory.
  const Py_ssize_t id_length = PyUnicode_GET_LENGTH(simulation_id);
  for (Py_ssize_t i = 0; i < id_length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(simulation_id, i);
    if (c == '/' || c == 0) {
      vl::raise(PyExc_ValueError, "simulation_id may not contain '/' or NUL, got %R", simulation_id);
    }
  }

  // With the two names above whole, only the identifier can keep the file
  // name from being one (a lone surrogate the file system cannot encode).
  Ref name = vl::check(PyUnicode_FromFormat("%U_%U.json", component_name, simulation_id));
  if (const char* fault = vl::files::file_name_fault(name.get())) {
    vl::raise(PyExc_ValueError, "simulation_id cannot be part of a file name, got %R: %s", simulation_id, fault);
  }
  check_name_size("simulation_type", file_name_size(simulation_type));
  check_name_size("component_name", file_name_size(name.get()));

  // The store's own directories are made as the store's rules say: the
  // root reached from the build directory, the type directory in it.
  Ref root = simulations_root(module);
  Ref type_dir = vl::check(PyNumber_TrueDivide(root.get(), simulation_type));
  Ref build_dir = vl::files::build_directory();
  const vl::files::Fd root_fd = vl::files::open_output_directory(build_dir.get(), root.get());
  const std::string type_name = vl::paths::fs_bytes(simulation_type);
  if (::mkdirat(root_fd.get(), type_name.c_str(), 0777) != 0 && errno != EEXIST) {
    vl::files::raise_os_error(errno, type_dir.get());
  }
  return vl::check(PyNumber_TrueDivide(type_dir.get(), name.get()));
}

constexpr vl::ModuleFunction file_path_def{"get_simulation_file_path", nullptr, file_path_params,
                                           get_simulation_file_path};

// ---------------------------------------------------------------------------
// _find_simulation_file

constexpr Param find_file_params[] = {{"simulation_id", Kind::Positional, Type::Str}};

Ref find_simulation_file(PyObject* module, const Args& args) {
  PyObject* simulation_id = args[0];
  Ref root = simulations_root(module);
  if (!vl::truthy(vl::call_method(root, VL_ID("exists")))) return Ref::none();

  // A copy reached through a link is what listings and clears skip and what
  // load and delete refuse. A match in the store proper therefore comes
  // first, wherever the listing puts it, so that deleting a listed result by
  // its identifier (as a clear does) reaches the very file that was listed.
  const std::string root_text = real_root(root.get());
  auto in_store = [&](PyObject* type_dir, PyObject* file) {
    return is_type_directory(root_text, type_dir) && !is_link(file);
  };

  // Names are compared as text: "<anything>_<id>.json", the identifier taken literally.
  Ref suffix = vl::check(PyUnicode_FromFormat("_%U.json", simulation_id));
  Ref found;
  Ref found_through_link;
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
        found = Ref::borrow(file);
        return false;
      }
      if (!found_through_link) found_through_link = Ref::borrow(file);
      return true;
    });
    return !found;
  });
  if (found) return found;
  return found_through_link ? found_through_link : Ref::none();
}

constexpr vl::ModuleFunction find_file_def{"_find_simulation_file", nullptr, find_file_params, find_simulation_file};

}  // namespace

void add_identity_functions(PyObject* module) {
  vl::add_function<compute_id_def>(module);
  vl::add_function<file_path_def>(module);
  vl::add_function<find_file_def>(module);
}

}  // namespace resultvault
