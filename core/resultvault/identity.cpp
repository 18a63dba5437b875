// Result identity: the 16-hex-digit identifier of six identity fields, the
// file path of a result and the search of a file by identifier.
#include "resultvault/resultvault.hpp"
#include "resultvault/sha256.hpp"

#include <string>

namespace resultvault {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

Ref simulations_root(PyObject* module) {
  Ref root = vl::call(vl::global(module, VL_ID("get_simulations_dir")).get());
  return vl::call(vl::global(module, VL_ID("Path")).get(), {root.get()});
}

void check_path_component(const char* parameter, PyObject* value) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  bool refused = length == 0 || PyUnicode_CompareWithASCIIString(value, ".") == 0 ||
                 PyUnicode_CompareWithASCIIString(value, "..") == 0;
  for (Py_ssize_t i = 0; !refused && i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(value, i);
    refused = c == '/' || c == 0;
  }
  if (refused) {
    vl::raise(PyExc_ValueError, "%s must name a single directory entry (not empty, '.', '..', or with '/' or NUL), got %R",
              parameter, value);
  }
}

namespace {

// ---------------------------------------------------------------------------
// _compute_simulation_id

constexpr Param compute_id_params[] = {
    {"component_name", Kind::Positional, Type::Str},   {"factory_name", Kind::Positional, Type::Str},
    {"component_settings", Kind::Positional, Type::Dict}, {"model_parameters", Kind::Positional, Type::Dict},
    {"hyperparameters", Kind::Positional},             {"simulation_type", Kind::Positional, Type::Str},
};

Ref compute_simulation_id(PyObject* module, const Args& args) {
  Ref hyperparameters = vl::call_method(args[4], VL_ID("model_dump"));
  Ref identity = vl::check(PyDict_New());
  const char* keys[] = {"component_name", "factory_name", "component_settings", "model_parameters"};
  for (size_t i = 0; i < 4; ++i) vl::check(PyDict_SetItemString(identity.get(), keys[i], args[i]));
  vl::check(PyDict_SetItemString(identity.get(), "hyperparameters", hyperparameters.get()));
  vl::check(PyDict_SetItemString(identity.get(), "simulation_type", args[5]));

  // The interpreter's own encoder fixes the text byte for byte (sorted keys,
  // ASCII escapes, its separators and its number forms).
  Ref json = vl::global(module, VL_ID("json"));
  Ref dumps = vl::getattr(json.get(), VL_ID("dumps"));
  Ref text = vl::call_kw(dumps.get(), {identity.get()}, {{"sort_keys", Py_True}});
  if (!PyUnicode_Check(text.get())) vl::raise_result_type("str", text.get());

  const auto digest = sha256(vl::utf8(text.get()));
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

  Ref root = simulations_root(module);
  Ref type_dir = vl::check(PyNumber_TrueDivide(root.get(), simulation_type));
  Ref mkdir = vl::getattr(type_dir.get(), VL_ID("mkdir"));
  vl::call_kw(mkdir.get(), {}, {{"parents", Py_True}, {"exist_ok", Py_True}});
  Ref name = vl::check(PyUnicode_FromFormat("%U_%U.json", component_name, simulation_id));
  return vl::check(PyNumber_TrueDivide(type_dir.get(), name.get()));
}

constexpr vl::ModuleFunction file_path_def{"get_simulation_file_path", nullptr, file_path_params,
                                           get_simulation_file_path};

// ---------------------------------------------------------------------------
// _find_simulation_file

constexpr Param find_file_params[] = {{"simulation_id", Kind::Positional, Type::Str}};

Ref find_simulation_file(PyObject* module, const Args& args) {
  Ref root = simulations_root(module);
  if (!vl::truthy(vl::call_method(root.get(), VL_ID("exists")).get())) return Ref::none();

  // Names are compared as text: "<anything>_<id>.json", the identifier taken literally.
  Ref suffix = vl::check(PyUnicode_FromFormat("_%U.json", args[0]));
  Ref found;
  Ref entries = vl::call_method(root.get(), VL_ID("iterdir"));
  for_each(entries.get(), [&](PyObject* type_dir) {
    if (!vl::truthy(vl::call_method(type_dir, VL_ID("is_dir")).get())) return true;
    Ref files = vl::call_method(type_dir, VL_ID("iterdir"));
    for_each(files.get(), [&](PyObject* file) {
      Ref name = vl::getattr(file, VL_ID("name"));
      if (!PyUnicode_Check(name.get())) return true;
      const Py_ssize_t length = PyUnicode_GET_LENGTH(name.get());
      if (vl::check(static_cast<int>(PyUnicode_Tailmatch(name.get(), suffix.get(), 0, length, 1))) == 1) {
        found = Ref::borrow(file);
        return false;
      }
      return true;
    });
    return !found;
  });
  return found ? found : Ref::none();
}

constexpr vl::ModuleFunction find_file_def{"_find_simulation_file", nullptr, find_file_params, find_simulation_file};

}  // namespace

void add_identity_functions(PyObject* module) {
  vl::add_function<compute_id_def>(module);
  vl::add_function<file_path_def>(module);
  vl::add_function<find_file_def>(module);
}

}  // namespace resultvault
