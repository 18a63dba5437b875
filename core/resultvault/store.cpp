// Result store operations: save, load, find, list with filters, delete and
// clear. Every call asks the settings for the root anew; nothing is kept.
#include "common/file_names.hpp"
#include "common/paths.hpp"
#include "common/project_writer.hpp"
#include "resultvault/resultvault.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace resultvault {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

namespace files = vl::files;

namespace {

using vl::global;

void log_line(PyObject* module, PyObject* level, const char* format, vl::Borrowed value) {
  Ref text = vl::check(PyUnicode_FromFormat(format, value.get()));
  vl::log(module, level, text);
}

// StoredSimulationResult.model_validate(orjson.loads(data))
Ref validate_record(PyObject* module, vl::Borrowed data) {
  Ref orjson = global(module, VL_ID("orjson"));
  Ref decoded = vl::call(vl::getattr(orjson, VL_ID("loads")), {data});
  Ref record_type = global(module, VL_ID("StoredSimulationResult"));
  return vl::call_method(record_type, VL_ID("model_validate"), {decoded});
}

// The bytes of the entry `name` of `dir`, opened without following a link;
// null with `error` set (ELOOP for a link) when it cannot be read.
Ref read_entry(int dir, const std::string& name, int& error) {
  files::Fd fd;
  std::string data;
  {
    vl::WithoutGil reading;
    error = files::open_regular_file(dir, name, fd);
    if (error == 0) error = files::read_all(fd.get(), data);
  }
  if (error != 0) return Ref();
  return vl::check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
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

// The record is stored as UTF-8, which a text with a lone surrogate has no form in.
void require_encodable(const char* parameter, PyObject* text) {
  if (PyUnicode_AsUTF8AndSize(text, nullptr) != nullptr) return;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) vl::throw_error();
  PyErr_Clear();
  vl::raise(PyExc_ValueError, "%s must be text without lone surrogates (the stored record is UTF-8), got %R",
            parameter, text);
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
  require_finite_numbers("result", result);
  require_finite_numbers("component_settings", identity.component_settings);
  require_finite_numbers("model_parameters", identity.model_parameters);
  // The record stores the hyperparameters as their model_dump() gives them,
  // and the identifier is computed from that too.
  Ref dumped_hyperparameters = vl::call_method(identity.hyperparameters, VL_ID("model_dump"));
  require_finite_numbers("hyperparameters", dumped_hyperparameters);
  const std::pair<const char*, PyObject*> texts[] = {
      {"component_name", identity.component_name}, {"factory_name", identity.factory_name},
      {"simulation_type", identity.simulation_type}, {"error_message", error_message},
      {"pdk_version", pdk_version},
  };
  for (const auto& [parameter, text] : texts) require_encodable(parameter, text);
  Ref execution_time = vl::check(PyFloat_FromDouble(seconds));

  Ref simulation_id = simulation_id_of(module, identity, dumped_hyperparameters.get());
  StoreFile file;
  Ref path = file_to_save(module, identity, simulation_id.get(), file);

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
  if (!PyBytes_Check(data.get())) vl::raise_result_type("bytes", data.get());
  // The limit checked with the path is the usual one; this file system's may be lower.
  const long name_max = ::fpathconf(file.type_dir.get(), _PC_NAME_MAX);
  if (name_max > 0) {
    check_file_name_size(identity.component_name, file.name.size(), static_cast<size_t>(name_max),
                         " on this file system");
  }
  // Readers meet the old result or the new one, never a part; what a save
  // that crashed left beside it goes with a later save or clear.
  files::put_bytes(file.type_dir.get(), {path, file.name}, data, files::Flush::kData);

  log_line(module, VL_ID("debug"), "Saved simulation result: %S", path);
  return record;
}

constexpr vl::ModuleFunction save_def{"save_simulation_result", nullptr, save_params, save_simulation_result};

// ---------------------------------------------------------------------------
// load_simulation_result

constexpr Param id_params[] = {{"simulation_id", Kind::Positional, Type::Str}};

Ref load_simulation_result(PyObject* module, const Args& args) {
  PyObject* simulation_id = args[0];
  Ref root = simulations_root(module);
  StoreFile file;
  const bool found = find_store_file(module, root.get(), simulation_id, file);
  const Ref& path = file.path;
  if (path.is_none()) return path;
  int error = ENOENT;
  Ref data;
  if (found) data = read_entry(file.type_dir.get(), file.name, error);
  if (error == ELOOP) vl::raise(PyExc_ValueError, "Simulation file is a symbolic link: %S", path.get());
  if (error == EISDIR || error == EINVAL) {
    files::raise_not_regular_file("The simulation file", path, file.type_dir.get(), file.name);
  }
  if (error == ENOENT) {
    log_line(module, VL_ID("warning"), "Simulation file not found: %S", path);
    return Ref::none();
  }
  if (error != 0) vl::raise_os_error(error, path);
  return validate_record(module, data);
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
  Ref simulation_id = simulation_id_of(module, identity, nullptr);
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

// Reads, validates and filters the file `name` of a type directory; an
// ordinary failure costs a warning, and a link is not the store's to read.
void collect(PyObject* module, const TypeDirectory& directory, const std::string& name, const Filters& filters,
             std::vector<Ref>& records) {
  Ref path = vl::check(PyNumber_TrueDivide(directory.path.get(), vl::paths::fs_text(name).get()));
  int error = 0;
  Ref data = read_entry(directory.fd.get(), name, error);
  if (error == ELOOP) return;
  Ref failure = vl::capture_exception([&] {  // interruptions and exits keep travelling
    if (error != 0) vl::raise_os_error(error, path);
    Ref record = validate_record(module, data);
    Ref matches = vl::call(global(module, VL_ID("_matches_filters")),
                           {record, filters.component_name, filters.factory_name, filters.pdk_name, filters.status});
    if (vl::truthy(matches)) records.push_back(std::move(record));
  });
  if (failure) log_line(module, VL_ID("warning"), "Failed to parse simulation file: %S", path);
}

bool is_json_name(const std::string& name) {
  constexpr std::string_view suffix = ".json";
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The type directories a listing or a clear reads, in listing order: the one
// that `simulation_type` names, or every directory under the root. Missing
// ones are skipped, and so are links, so that nothing elsewhere is read or
// deleted.
std::vector<TypeDirectory> type_directories(PyObject* module, PyObject* simulation_type) {
  if (simulation_type != Py_None) check_path_component("simulation_type", simulation_type);
  Ref root = simulations_root(module);
  files::Fd root_fd;
  if (!open_root(root.get(), false, root_fd)) return {};
  return open_type_directories(root.get(), root_fd, simulation_type);
}

Ref list_simulation_results(PyObject* module, const Args& args) {
  PyObject* component_name = args[0];
  PyObject* factory_name = args[1];
  PyObject* simulation_type = args[2];
  PyObject* pdk_name = args[3];
  PyObject* status = args[4];
  const Filters filters{component_name, factory_name, pdk_name, status};
  Ref result = vl::check(PyList_New(0));
  std::vector<Ref> records;
  for (const TypeDirectory& directory : type_directories(module, simulation_type)) {
    std::vector<std::string> names;
    if (int error = files::list_names(directory.fd.get(), names)) vl::raise_os_error(error, directory.path);
    for (const std::string& name : names) {
      if (is_json_name(name)) collect(module, directory, name, filters, records);
    }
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
  Ref root = simulations_root(module);
  StoreFile file;
  if (!find_store_file(module, root.get(), simulation_id, file)) return Ref::borrow(Py_False);
  const Ref& path = file.path;
  // Checked and removed through one descriptor: whatever now has the name is
  // removed itself, never what a link names.
  if (::unlinkat(file.type_dir.get(), file.name.c_str(), 0) != 0) {
    if (errno == ENOENT) return Ref::borrow(Py_False);  // removed by someone else since the search
    vl::raise_os_error(errno, path);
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
  for (const TypeDirectory& directory : type_directories(module, simulation_type)) {
    vl::WithoutGil cleaning;
    files::remove_abandoned_temporaries(directory.fd.get());
  }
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
