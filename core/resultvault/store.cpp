// Result store operations: save, load, find, list with filters, delete and
// clear. Every call asks the settings for the root anew; nothing is kept.
#include "resultvault/resultvault.hpp"

#include <cmath>

#include <algorithm>
#include <utility>
#include <vector>

namespace resultvault {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

namespace {

using vl::global;

bool exists(vl::Borrowed path) { return vl::truthy(vl::call_method(path, VL_ID("exists"))); }

void log_line(PyObject* module, PyObject* level, const char* format, vl::Borrowed value) {
  Ref text = vl::check(PyUnicode_FromFormat(format, value.get()));
  vl::log(module, level, text);
}

// StoredSimulationResult.model_validate(orjson.loads(path.read_bytes()))
Ref read_record(PyObject* module, vl::Borrowed path) {
  Ref data = vl::call_method(path, VL_ID("read_bytes"));
  Ref orjson = global(module, VL_ID("orjson"));
  Ref decoded = vl::call(vl::getattr(orjson, VL_ID("loads")), {data});
  Ref record_type = global(module, VL_ID("StoredSimulationResult"));
  return vl::call_method(record_type, VL_ID("model_validate"), {decoded});
}

// The six fields a result's identifier is computed from.
struct Identity {
  PyObject* component_name;
  PyObject* factory_name;
  PyObject* component_settings;
  PyObject* model_parameters;
  PyObject* hyperparameters;
  PyObject* simulation_type;
};

// Save and find both declare the identity fields first, in this order.
Identity identity_fields(const Args& args) {
  return {.component_name = args[0],
          .factory_name = args[1],
          .component_settings = args[2],
          .model_parameters = args[3],
          .hyperparameters = args[4],
          .simulation_type = args[5]};
}

Ref compute_id(PyObject* module, const Identity& identity) {
  Ref compute = global(module, VL_ID("_compute_simulation_id"));
  return vl::call_kw(compute, {},
                     {{"component_name", identity.component_name},
                      {"factory_name", identity.factory_name},
                      {"component_settings", identity.component_settings},
                      {"model_parameters", identity.model_parameters},
                      {"hyperparameters", identity.hyperparameters},
                      {"simulation_type", identity.simulation_type}});
}

// ---------------------------------------------------------------------------
// save_simulation_result

constexpr Param save_params[] = {
    {"component_name", Kind::KeywordOnly, Type::Str},
    {"factory_name", Kind::KeywordOnly, Type::Str},
    {"component_settings", Kind::KeywordOnly, Type::Dict},
    {"model_parameters", Kind::KeywordOnly, Type::Dict},
    {"hyperparameters", Kind::KeywordOnly},
    {"simulation_type", Kind::KeywordOnly, Type::Str},
    {"result", Kind::KeywordOnly},
    {"wavelengths", Kind::KeywordOnly, Type::List},
    {"execution_time_seconds", Kind::KeywordOnly},
    {"status", Kind::KeywordOnly, Type::Any, false, "'success'"},
    {"error_message", Kind::KeywordOnly, Type::Str, false, "''"},
    {"pdk_version", Kind::KeywordOnly, Type::Str, false, "''"},
};

// Every wavelength a finite number (the list is exactly a list here).
void require_finite_wavelengths(PyObject* wavelengths) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wavelengths); ++i) {
    PyObject* value = PyList_GET_ITEM(wavelengths, i);
    if (!PyFloat_Check(value)) continue;  // other values are the record's to judge
    if (!std::isfinite(PyFloat_AS_DOUBLE(value))) vl::raise(PyExc_ValueError, "wavelengths must be finite numbers");
  }
}

Ref save_simulation_result(PyObject* module, const Args& args) {
  const Identity identity = identity_fields(args);
  PyObject* result = args[6];
  PyObject* wavelengths = args[7];
  PyObject* execution_time_seconds = args[8];
  PyObject* status = args[9];
  PyObject* error_message = args[10];
  PyObject* pdk_version = args[11];

  // The time is a C double: any real number, converted before anything else happens.
  const double seconds = PyFloat_AsDouble(execution_time_seconds);
  if (seconds == -1.0 && PyErr_Occurred()) vl::throw_error();
  // The JSON writer turns NaN and infinities into null, which the record
  // cannot be read back from: refuse them before anything is written.
  if (!std::isfinite(seconds)) vl::raise(PyExc_ValueError, "execution_time_seconds must be finite");
  require_finite_wavelengths(wavelengths);
  Ref execution_time = vl::check(PyFloat_FromDouble(seconds));

  Ref simulation_id = compute_id(module, identity);
  Ref path = vl::call(global(module, VL_ID("get_simulation_file_path")),
                      {identity.simulation_type, identity.component_name, simulation_id});
  require_in_store(module, path.get());

  Ref pdk_name = vl::call(global(module, VL_ID("get_pdk_name")));
  Ref datetime = global(module, VL_ID("datetime"));
  Ref utc = global(module, VL_ID("UTC"));
  Ref now = vl::call_method(datetime, VL_ID("now"), {utc});
  Ref date = vl::call_method(now, VL_ID("isoformat"));
  Ref lazy = vl::import("vorlane.core.lazy");
  Ref unlazy = vl::getattr(lazy, VL_ID("unlazy"));
  Ref version = vl::call(unlazy, {global(module, VL_ID("__version__"))});
  Ref version_text = vl::check(PyObject_Str(version.get()));

  Ref record_type = global(module, VL_ID("StoredSimulationResult"));
  Ref record = vl::call_kw(record_type, {},
                           {{"component_name", identity.component_name},
                            {"factory_name", identity.factory_name},
                            {"component_settings", identity.component_settings},
                            {"model_parameters", identity.model_parameters},
                            {"hyperparameters", identity.hyperparameters},
                            {"simulation_type", identity.simulation_type},
                            {"simulation_id", simulation_id},
                            {"pdk_name", pdk_name},
                            {"pdk_version", pdk_version},
                            {"simulation_date", date},
                            {"vorlane_version", version_text},
                            {"result", result},
                            {"wavelengths", wavelengths},
                            {"execution_time_seconds", execution_time},
                            {"status", status},
                            {"error_message", error_message}});

  // No fallback hook: a value orjson cannot write fails the save before the file is touched.
  Ref dumped = vl::call_method(record, VL_ID("model_dump"));
  Ref orjson = global(module, VL_ID("orjson"));
  Ref indent = vl::getattr(orjson, VL_ID("OPT_INDENT_2"));
  Ref data = vl::call_kw(vl::getattr(orjson, VL_ID("dumps")), {dumped}, {{"option", indent}});
  write_atomically(path.get(), data.get());

  log_line(module, VL_ID("debug"), "Saved simulation result: %S", path);
  return record;
}

constexpr vl::ModuleFunction save_def{"save_simulation_result", nullptr, save_params, save_simulation_result};

// ---------------------------------------------------------------------------
// load_simulation_result

constexpr Param id_params[] = {{"simulation_id", Kind::Positional, Type::Str}};

Ref load_simulation_result(PyObject* module, const Args& args) {
  PyObject* simulation_id = args[0];
  Ref path = vl::call(global(module, VL_ID("_find_simulation_file")), {simulation_id});
  if (path.is_none()) return path;
  require_in_store(module, path.get());
  if (!exists(path)) {
    log_line(module, VL_ID("warning"), "Simulation file not found: %S", path);
    return Ref::none();
  }
  return read_record(module, path);
}

constexpr vl::ModuleFunction load_def{"load_simulation_result", nullptr, id_params, load_simulation_result};

// ---------------------------------------------------------------------------
// find_simulation_result

constexpr Param find_params[] = {
    {"component_name", Kind::KeywordOnly, Type::Str},   {"factory_name", Kind::KeywordOnly, Type::Str},
    {"component_settings", Kind::KeywordOnly, Type::Dict}, {"model_parameters", Kind::KeywordOnly, Type::Dict},
    {"hyperparameters", Kind::KeywordOnly},             {"simulation_type", Kind::KeywordOnly, Type::Str},
};

Ref find_simulation_result(PyObject* module, const Args& args) {
  const Identity identity = identity_fields(args);
  Ref simulation_id = compute_id(module, identity);
  return vl::call(global(module, VL_ID("load_simulation_result")), {simulation_id});
}

constexpr vl::ModuleFunction find_def{"find_simulation_result", nullptr, find_params, find_simulation_result};

// ---------------------------------------------------------------------------
// _matches_filters

constexpr Param matches_params[] = {
    {"result", Kind::Positional},
    {"component_name", Kind::Positional, Type::Str, true},
    {"factory_name", Kind::Positional, Type::Str, true},
    {"pdk_name", Kind::Positional, Type::Str, true},
    {"status", Kind::Positional, Type::Str, true},
};

Ref matches_filters(PyObject*, const Args& args) {
  PyObject* result = args[0];
  PyObject* component_name = args[1];
  PyObject* factory_name = args[2];
  PyObject* pdk_name = args[3];
  PyObject* status = args[4];
  const std::pair<PyObject*, PyObject*> filters[] = {
      {VL_ID("component_name"), component_name},
      {VL_ID("factory_name"), factory_name},
      {VL_ID("pdk_name"), pdk_name},
      {VL_ID("status"), status},
  };
  for (const auto& [field, wanted] : filters) {
    if (wanted == Py_None) continue;
    Ref value = vl::getattr(result, field);
    if (vl::check(PyObject_RichCompareBool(value.get(), wanted, Py_NE)) == 1) return Ref::borrow(Py_False);
  }
  return Ref::borrow(Py_True);
}

constexpr vl::ModuleFunction matches_def{"_matches_filters", nullptr, matches_params, matches_filters};

// ---------------------------------------------------------------------------
// list_simulation_results

constexpr Param list_params[] = {
    {"component_name", Kind::KeywordOnly, Type::Str, true, "None"},
    {"factory_name", Kind::KeywordOnly, Type::Str, true, "None"},
    {"simulation_type", Kind::KeywordOnly, Type::Str, true, "None"},
    {"pdk_name", Kind::KeywordOnly, Type::Str, true, "None"},
    {"status", Kind::KeywordOnly, Type::Str, true, "None"},
};

// A stable merge sort of `items` by `before`, whose indices stay in range
// whatever the comparisons answer: std::stable_sort requires a strict weak
// order, which Python comparisons need not give. A comparison that throws
// leaves every element owned by `items` or the scratch vector.
template <class T, class Before>
void stable_merge_sort(std::vector<T>& items, Before&& before) {
  const size_t n = items.size();
  std::vector<T> scratch(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        scratch[k++] = before(items[j], items[i]) ? std::move(items[j++]) : std::move(items[i++]);
      }
      while (i < mid) scratch[k++] = std::move(items[i++]);
      while (j < hi) scratch[k++] = std::move(items[j++]);
    }
    items.swap(scratch);
  }
}

// The filters of a listing that `_matches_filters` tests.
struct Filters {
  PyObject* component_name;
  PyObject* factory_name;
  PyObject* pdk_name;
  PyObject* status;
};

// Reads, validates and filters one file; an ordinary failure costs a warning.
void collect(PyObject* module, PyObject* path, const Filters& filters, std::vector<Ref>& records) {
  try {
    Ref record = read_record(module, path);
    Ref matches = vl::call(global(module, VL_ID("_matches_filters")),
                           {record, filters.component_name, filters.factory_name, filters.pdk_name, filters.status});
    if (vl::truthy(matches)) records.push_back(std::move(record));
  } catch (const vl::PyErrSet&) {
    Ref error = vl::catch_exception();  // interruptions and exits keep travelling
    log_line(module, VL_ID("warning"), "Failed to parse simulation file: %S", path);
  }
}

// The type directories a listing or a clear reads, in listing order: the one
// that `simulation_type` names, or every directory under the root. Missing
// ones are skipped, and so are links and anything outside the root, so that
// nothing elsewhere is read or deleted.
std::vector<Ref> type_directories(PyObject* module, PyObject* simulation_type) {
  if (simulation_type != Py_None) check_path_component("simulation_type", simulation_type);
  Ref root = simulations_root(module);
  std::vector<Ref> candidates;
  if (!exists(root)) return candidates;
  if (simulation_type != Py_None) {
    candidates.push_back(vl::check(PyNumber_TrueDivide(root.get(), simulation_type)));
  } else {
    Ref entries = vl::call_method(root, VL_ID("iterdir"));
    for_each(entries.get(), [&](PyObject* entry) {
      if (vl::truthy(vl::call_method(entry, VL_ID("is_dir")))) candidates.push_back(Ref::borrow(entry));
      return true;
    });
  }
  const std::string root_text = real_root(root.get());
  std::vector<Ref> chosen;
  for (Ref& type_dir : candidates) {
    if (exists(type_dir) && is_type_directory(root_text, type_dir.get())) chosen.push_back(std::move(type_dir));
  }
  return chosen;
}

Ref list_simulation_results(PyObject* module, const Args& args) {
  PyObject* component_name = args[0];
  PyObject* factory_name = args[1];
  PyObject* simulation_type = args[2];
  PyObject* pdk_name = args[3];
  PyObject* status = args[4];
  const Filters filters{component_name, factory_name, pdk_name, status};
  const std::vector<Ref> type_dirs = type_directories(module, simulation_type);
  Ref result = vl::check(PyList_New(0));
  std::vector<Ref> records;
  Ref json_suffix = vl::str(".json");
  for (const Ref& type_dir : type_dirs) {
    Ref files = vl::call_method(type_dir, VL_ID("iterdir"));
    for_each(files.get(), [&](PyObject* file) {
      Ref name = vl::getattr(file, VL_ID("name"));
      if (PyUnicode_Check(name.get()) &&
          vl::check(static_cast<int>(PyUnicode_Tailmatch(name.get(), json_suffix.get(), 0,
                                                          PyUnicode_GET_LENGTH(name.get()), 1))) == 1 &&
          !is_link(file)) {
        collect(module, file, filters, records);
      }
      return true;
    });
  }

  // Newest first; records with equal dates keep the order of the scan.
  std::vector<std::pair<Ref, Ref>> dated;
  dated.reserve(records.size());
  for (Ref& record : records) {
    Ref date = vl::getattr(record, VL_ID("simulation_date"));
    dated.emplace_back(std::move(date), std::move(record));
  }
  stable_merge_sort(dated, [](const auto& a, const auto& b) {
    return vl::check(PyObject_RichCompareBool(b.first.get(), a.first.get(), Py_LT)) == 1;
  });
  for (const auto& [date, record] : dated) vl::check(PyList_Append(result.get(), record.get()));
  return result;
}

constexpr vl::ModuleFunction list_def{"list_simulation_results", nullptr, list_params, list_simulation_results};

// ---------------------------------------------------------------------------
// delete_simulation_result

Ref delete_simulation_result(PyObject* module, const Args& args) {
  PyObject* simulation_id = args[0];
  Ref path = vl::call(global(module, VL_ID("_find_simulation_file")), {simulation_id});
  if (path.is_none()) return Ref::borrow(Py_False);
  require_in_store(module, path.get());
  if (!exists(path)) return Ref::borrow(Py_False);
  try {
    vl::call_method(path, VL_ID("unlink"));
  } catch (const vl::PyErrSet&) {
    // Removed by someone else since the test: this call deleted nothing.
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
    PyErr_Clear();
    return Ref::borrow(Py_False);
  }
  log_line(module, VL_ID("debug"), "Deleted simulation file: %S", path);
  return Ref::borrow(Py_True);
}

constexpr vl::ModuleFunction delete_def{"delete_simulation_result", nullptr, id_params, delete_simulation_result};

// ---------------------------------------------------------------------------
// clear_simulation_results

constexpr Param clear_params[] = {
    {"component_name", Kind::KeywordOnly, Type::Str, true, "None"},
    {"factory_name", Kind::KeywordOnly, Type::Str, true, "None"},
    {"simulation_type", Kind::KeywordOnly, Type::Str, true, "None"},
    {"pdk_name", Kind::KeywordOnly, Type::Str, true, "None"},
};

Ref clear_simulation_results(PyObject* module, const Args& args) {
  PyObject* component_name = args[0];
  PyObject* factory_name = args[1];
  PyObject* simulation_type = args[2];
  PyObject* pdk_name = args[3];
  // What crashed saves left goes along with the results of their directories.
  for (const Ref& type_dir : type_directories(module, simulation_type)) remove_abandoned_temporaries(type_dir.get());
  Ref listed = vl::call_kw(global(module, VL_ID("list_simulation_results")), {},
                           {{"component_name", component_name},
                            {"factory_name", factory_name},
                            {"simulation_type", simulation_type},
                            {"pdk_name", pdk_name}});
  const Py_ssize_t listed_count = PyObject_Size(listed.get());
  if (listed_count < 0) vl::throw_error();
  if (listed_count == 0) return vl::check(PyLong_FromLong(0));
  Py_ssize_t count = 0;
  for_each(listed.get(), [&](PyObject* record) {
    Ref simulation_id = vl::getattr(record, VL_ID("simulation_id"));
    Ref deleted = vl::call(global(module, VL_ID("delete_simulation_result")), {simulation_id});
    if (vl::truthy(deleted)) ++count;
    return true;
  });
  Ref text = vl::check(PyUnicode_FromFormat("Cleared %zd simulation result(s)", count));
  vl::log(module, VL_ID("debug"), text);
  return vl::check(PyLong_FromSsize_t(count));
}

constexpr vl::ModuleFunction clear_def{"clear_simulation_results", nullptr, clear_params, clear_simulation_results};

}  // namespace

void add_store_functions(PyObject* module) {
  vl::add_function<save_def>(module);
  vl::add_function<load_def>(module);
  vl::add_function<find_def>(module);
  vl::add_function<matches_def>(module);
  vl::add_function<list_def>(module);
  vl::add_function<delete_def>(module);
  vl::add_function<clear_def>(module);
}

}  // namespace resultvault
