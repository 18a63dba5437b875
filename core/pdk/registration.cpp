// Cell registration: register_cells brings the project's cell factories into
// the active PDK and the factory database. The static records of the
// reachmap say which cells exist and where; the modules that define them are
// imported; import failures become error cells and "ERROR" records; the found
// cells go into pdk.cells; the differences with the stored records are
// written in one update.
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "pdk/pdk.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace pdk {

namespace {

using vl::Args;
using vl::FunctionObject;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// ---------------------------------------------------------------------------
// Small helpers

using vl::call_global;
using vl::concat;
using vl::text_of;

bool equal(vl::Borrowed a, vl::Borrowed b) { return vl::check(PyObject_RichCompareBool(a.get(), b.get(), Py_EQ)) == 1; }

bool contains(vl::Borrowed container, vl::Borrowed item) {
  return vl::check(PySequence_Contains(container.get(), item.get())) == 1;
}

Ref absolute_source(vl::Borrowed record) { return vl::call_method(record, VL_ID("absolute_source")); }

// absolute_source() of records, asked once per source text within one call:
// a file defines many cells, and resolving its path is the costly part.
class SourceResolver {
 public:
  SourceResolver() : cache_(vl::check(PyDict_New())) {}
  Ref operator()(vl::Borrowed record) {
    Ref text = vl::getattr(record, VL_ID("source"));
    if (!PyUnicode_CheckExact(text.get())) return absolute_source(record);
    if (Ref known = vl::dict_get(cache_, text)) return known;
    Ref source = absolute_source(record);
    vl::check(PyDict_SetItem(cache_.get(), text.get(), source.get()));
    return source;
  }

 private:
  Ref cache_;
};

// A given path in the form of the record sources, `Path(p).resolve()`: a
// text, a relative path and a path through a link then name one file alike.
Ref resolved(PyObject* module, PyObject* path) {
  Ref path_type = vl::global(module, VL_ID("Path"));
  return vl::paths::resolve(path_type.get(), path);
}

// A new list of the given paths, each resolved.
Ref resolved_list(PyObject* module, PyObject* paths) {
  Ref iterator = vl::check(PyObject_GetIter(paths));
  Ref list = vl::check(PyList_New(0));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    vl::check(PyList_Append(list.get(), resolved(module, item.get()).get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return list;
}

// Membership in a list of given paths, each resolved first.
class PathSet {
 public:
  PathSet(PyObject* module, PyObject* paths) : set_(vl::check(PySet_New(resolved_list(module, paths).get()))) {}
  bool contains(PyObject* path) const { return vl::check(PySet_Contains(set_.get(), path)) == 1; }

 private:
  Ref set_;
};

// imports.import_modules of the files `paths` (a list), wherever they lie,
// as registration imports its sources: the pair (modules, errors).
Ref import_files(PyObject* module, vl::Borrowed paths, bool reload) {
  Ref imports = vl::global(module, VL_ID("imports"));
  return vl::call_kw(vl::getattr(imports, VL_ID("import_modules")), {},
                     {{"paths", paths}, {"reload", reload ? Py_True : Py_False}, {"from_project", Py_False}});
}

// A new list of the keys of a dict, in order.
Ref keys_of(PyObject* dict) { return vl::check(PyDict_Keys(dict)); }

// str(sorted(names)) of an iterable of texts.
Ref sorted_list_text(vl::Borrowed names) {
  Ref sorted = vl::check(PySequence_List(names.get()));
  vl::check(PyList_Sort(sorted.get()));
  return text_of(sorted);
}

// ---------------------------------------------------------------------------
// Error cells

// The body of an error cell: every call raises the stored error itself,
// with its traceback cleared so that repeated calls do not grow it.
Ref error_cell_body(FunctionObject* fn, const Args&) {
  PyObject* error = fn->data;
  if (PyExceptionInstance_Check(error)) {
    vl::check(PyException_SetTraceback(error, Py_None));
    vl::reraise(error);
  }
  if (PyExceptionClass_Check(error)) {
    PyErr_SetNone(error);
    vl::throw_error();
  }
  vl::raise(PyExc_TypeError, "exceptions must derive from BaseException");
}

constexpr Param error_cell_body_params[] = {
    {.name = "args", .kind = Kind::VarArgs, .annotation = "Any"},
    {.name = "kwargs", .kind = Kind::VarKeywords, .annotation = "Any"},
};
constexpr vl::FunctionSpec error_cell_spec{"func", "_error_cell.<locals>.func", nullptr, error_cell_body_params,
                                           error_cell_body, nullptr, "ql.Component"};

constexpr Param error_cell_params[] = {
    {.name = "funcname", .type = Type::Str, .annotation = "str"},
    {.name = "modname", .type = Type::Str, .annotation = "str"},
    {.name = "error", .annotation = "str | Exception"},
};

Ref error_cell(PyObject* module, const Args& args) {
  PyObject* funcname = args[0];
  PyObject* modname = args[1];
  PyObject* given_error = args[2];
  // A text stands for the RuntimeError that carries it, made once here.
  Ref error = PyUnicode_Check(given_error) ? vl::call(PyExc_RuntimeError, {given_error}) : Ref::borrow(given_error);
  Ref cell = vl::make_function(error_cell_spec, module, error);
  vl::setattr(cell, VL_ID("__name__"), funcname);
  vl::setattr(cell, VL_ID("__qualname__"), funcname);
  vl::setattr(cell, VL_ID("__module__"), modname);
  return cell;
}

constexpr vl::ModuleFunction error_cell_def{"_error_cell", nullptr, error_cell_params, error_cell, "Callable"};

// ---------------------------------------------------------------------------
// _handle_import_errors

constexpr Param handle_import_errors_params[] = {
    {.name = "static_records", .type = Type::Dict, .annotation = "dict[str, m.FactoryRecord]"},
    {.name = "errors", .type = Type::Dict, .annotation = "dict[Path, tuple[str, Exception]]"},
};

// The cell names a failed file defines, as its text shows them; none when
// the file cannot be searched (a schematic, an unreadable file).
Ref cell_names_by_text(PyObject* module, PyObject* path) {
  Ref names;
  Ref unsearchable = vl::capture_exception([&] {
    Ref imports = vl::global(module, VL_ID("imports"));
    names = vl::check(PySequence_List(vl::call_method(imports, VL_ID("get_cells_from_regex"), {path}).get()));
  });
  return unsearchable ? vl::check(PyList_New(0)) : names;
}

Ref handle_import_errors(PyObject* module, const Args& args) {
  PyObject* static_records = args[0];
  PyObject* errors = args[1];
  Ref error_cells = vl::check(PyDict_New());
  Ref error_records = vl::check(PyDict_New());

  // Static records by their source file, in record order.
  SourceResolver source_of;
  Ref by_path = vl::check(PyDict_New());
  Py_ssize_t pos = 0;
  PyObject *name = nullptr, *record = nullptr;
  while (PyDict_Next(static_records, &pos, &name, &record)) {
    Ref keep_record = Ref::borrow(record);
    Ref source = source_of(record);
    Ref group = vl::dict_get(by_path, source);
    if (!group) {
      group = vl::check(PyList_New(0));
      vl::check(PyDict_SetItem(by_path.get(), source.get(), group.get()));
    }
    vl::check(PyList_Append(group.get(), record));
  }

  Ref failures = vl::check(PyDict_Items(errors));
  Ref make_record = vl::getattr(vl::global(module, VL_ID("m")), VL_ID("FactoryRecord"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(failures.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(failures.get(), i);
    PyObject* path = PyTuple_GET_ITEM(item, 0);
    auto [modname, error] = vl::unpack_pair(PyTuple_GET_ITEM(item, 1));
    Ref error_text = text_of(error);
    vl::log(module, VL_ID("warning"),
             concat({vl::getattr(path, VL_ID("name")), VL_ID(": "), error_text}));

    // The union of the names found by text and the static records of the
    // file, each once, in the order first seen.
    Ref names = cell_names_by_text(module, path);
    if (Ref group = vl::dict_get(by_path, path)) {
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(group.get()); ++j) {
        vl::check(PyList_Append(names.get(), vl::getattr(PyList_GET_ITEM(group.get(), j), VL_ID("name")).get()));
      }
    }
    Ref seen = vl::check(PySet_New(nullptr));
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(names.get()); ++j) {
      Ref cell_name = Ref::borrow(PyList_GET_ITEM(names.get(), j));
      if (vl::check(PySet_Contains(seen.get(), cell_name.get()))) continue;
      vl::check(PySet_Add(seen.get(), cell_name.get()));
      // A decorator line with no name after it gives "": no cell to stand in for.
      if (PyUnicode_Check(cell_name.get()) && PyUnicode_GET_LENGTH(cell_name.get()) == 0) continue;

      Ref cell = call_global(module, VL_ID("_error_cell"), {cell_name, modname, error});
      vl::check(PyObject_SetItem(error_cells.get(), cell_name.get(), cell.get()));
      Ref stored = vl::dict_get(static_records, cell_name);
      Ref error_record;
      if (!stored) {
        Ref source_text = text_of(path);
        error_record = vl::call_kw(make_record, {},
                                   {{"name", cell_name},
                                    {"source", source_text},
                                    {"status", VL_ID("ERROR")},
                                    {"message", error_text}});
      } else {
        error_record = call_global(module, VL_ID("deepcopy"), {stored});
        vl::setattr(error_record, VL_ID("status"), VL_ID("ERROR"));
        vl::setattr(error_record, VL_ID("message"), error_text);
      }
      vl::check(PyObject_SetItem(error_records.get(), cell_name.get(), error_record.get()));
    }
  }
  return vl::check(PyTuple_Pack(2, error_cells.get(), error_records.get()));
}

constexpr vl::ModuleFunction handle_import_errors_def{
    "_handle_import_errors", nullptr, handle_import_errors_params, handle_import_errors,
    "tuple[dict[str, Callable], dict[str, m.FactoryRecord]]"};

// ---------------------------------------------------------------------------
// _find_cells

constexpr Param find_cells_params[] = {
    {.name = "static_records", .type = Type::Dict, .annotation = "dict[str, m.FactoryRecord]"},
    {.name = "modules", .type = Type::Dict, .annotation = "dict[Path, ModuleType]"},
};

// The module of `path`, imported once more when the registration's import
// did not yield it; what the retry yields joins `modules`.
Ref module_of(PyObject* module, PyObject* modules, vl::Borrowed path) {
  if (Ref found = vl::dict_get(modules, path); found && !found.is_none()) return found;
  Ref one = vl::check(PyList_New(0));
  vl::check(PyList_Append(one.get(), path.get()));
  auto [extra_modules, retry_errors] = vl::unpack_pair(import_files(module, one, false));
  vl::call_method(modules, VL_ID("update"), {extra_modules});
  Ref found = vl::check(PyObject_CallMethodOneArg(extra_modules.get(), VL_ID("get"), path.get()));
  return found.is_none() ? Ref() : found;
}

// Marks the record "ERROR" with `message`, logs it and returns an error cell
// that raises `error_type(message)`.
Ref fail_record(PyObject* module, PyObject* name, PyObject* record, vl::Borrowed path, PyObject* error_type,
                vl::Borrowed message) {
  vl::setattr(record, VL_ID("status"), VL_ID("ERROR"));
  vl::setattr(record, VL_ID("message"), message);
  vl::log(module, VL_ID("warning"), vl::getattr(record, VL_ID("message")));
  Ref error = vl::call(error_type, {message});
  return call_global(module, VL_ID("_error_cell"), {name, vl::getattr(path, VL_ID("name")), error});
}

Ref find_cells(PyObject* module, const Args& args) {
  PyObject* static_records = args[0];
  PyObject* modules = args[1];
  Ref new_cells = vl::check(PyDict_New());
  SourceResolver source_of;
  Ref items = vl::check(PyDict_Items(static_records));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* record = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    Ref status = vl::getattr(record, VL_ID("status"));
    if (vl::check(PyObject_RichCompareBool(status.get(), VL_ID("UNKNOWN"), Py_NE))) continue;
    Ref path = source_of(record);
    Ref mod = module_of(module, modules, path);
    Ref record_name = vl::getattr(record, VL_ID("name"));
    if (!mod) {
      Ref message = concat({VL_ID("Module for cell '"), record_name, VL_ID("' with path "),
                            text_of(path), VL_ID(" not found.")});
      Ref cell = fail_record(module, name, record, path, PyExc_ModuleNotFoundError, message);
      vl::check(PyDict_SetItem(new_cells.get(), name, cell.get()));
      continue;
    }
    Ref cell = vl::getattr_optional(mod, name);
    if (!cell || cell.is_none()) {
      Ref message = concat({VL_ID("Cell '"), record_name, VL_ID("' not found in '"), text_of(path),
                            VL_ID("'.")});
      cell = fail_record(module, name, record, path, PyExc_ImportError, message);
    }
    vl::check(PyDict_SetItem(new_cells.get(), name, cell.get()));
  }
  return new_cells;
}

constexpr vl::ModuleFunction find_cells_def{"_find_cells", nullptr, find_cells_params, find_cells,
                                            "dict[str, Callable]"};

// ---------------------------------------------------------------------------
// _get_database_updates

constexpr Param database_updates_params[] = {
    {.name = "static_records", .type = Type::Dict, .annotation = "dict[str, m.FactoryRecord]"},
    {.name = "present_records", .type = Type::Dict, .annotation = "dict[str, m.FactoryRecord]"},
    {.name = "paths", .type = Type::List, .annotation = "list[Path]"},
};

Ref get_database_updates(PyObject* module, const Args& args) {
  PyObject* static_records = args[0];
  PyObject* present_records = args[1];
  PyObject* paths = args[2];
  Ref static_names = vl::check(PySet_New(keys_of(static_records).get()));
  Ref present_names = vl::check(PySet_New(keys_of(present_records).get()));

  Ref new_names = vl::check(PyNumber_Subtract(static_names.get(), present_names.get()));
  vl::log(module, VL_ID("info"), concat({VL_ID("new factories: "), sorted_list_text(new_names)}));
  Ref add = vl::check(PyList_New(0));
  Ref sorted_new = vl::check(PySequence_List(new_names.get()));
  vl::check(PyList_Sort(sorted_new.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted_new.get()); ++i) {
    vl::check(PyList_Append(add.get(), vl::check(PyObject_GetItem(static_records, PyList_GET_ITEM(sorted_new.get(), i))).get()));
  }

  // Records in both: written when moved, when their file is being
  // registered, or when anything but a stored build status differs. Only a
  // record still "UNKNOWN" takes the stored status and message; one that
  // failed during this registration is compared and written as it is. A
  // stored "ERROR" is never taken over: whether a cell fails to import is
  // this registration's finding, so a fixed file's cells go back to "UNKNOWN".
  Ref shared_names = vl::check(PySequence_List(vl::check(PyNumber_And(static_names.get(), present_names.get())).get()));
  vl::check(PyList_Sort(shared_names.get()));
  Ref updated_names = vl::check(PyList_New(0));
  SourceResolver source_of;
  const PathSet registered_files(module, paths);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(shared_names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(shared_names.get(), i);
    Ref record = vl::check(PyObject_GetItem(static_records, name));
    Ref stored = vl::check(PyObject_GetItem(present_records, name));
    bool write = !equal(vl::getattr(record, VL_ID("source")), vl::getattr(stored, VL_ID("source")));
    if (!write) write = registered_files.contains(source_of(record).get());
    if (!write) {
      Ref stored_status = vl::getattr(stored, VL_ID("status"));
      if (equal(vl::getattr(record, VL_ID("status")), VL_ID("UNKNOWN")) &&
          !equal(stored_status, VL_ID("ERROR"))) {
        vl::setattr(record, VL_ID("status"), stored_status);
        vl::setattr(record, VL_ID("message"), vl::getattr(stored, VL_ID("message")));
      }
      write = !equal(record, stored);
    }
    if (!write) continue;
    vl::check(PyList_Append(add.get(), record.get()));
    vl::check(PyList_Append(updated_names.get(), vl::getattr(record, VL_ID("name")).get()));
  }
  Ref distinct_updated = vl::check(PySet_New(updated_names.get()));
  vl::log(module, VL_ID("info"),
           concat({VL_ID("updated factories: "), sorted_list_text(distinct_updated)}));

  Ref deleted = vl::check(PyNumber_Subtract(present_names.get(), static_names.get()));
  Ref remove = vl::check(PySequence_List(deleted.get()));
  vl::check(PyList_Sort(remove.get()));
  vl::log(module, VL_ID("info"), concat({VL_ID("removed factories: "), text_of(remove)}));

  // New and updated together, by name; a stable sort keeps equal names in order.
  // The names compare through Python, whose answers need not be consistent:
  // the list's own sort stays within bounds whatever they are.
  Ref by_name = vl::call(vl::getattr(vl::import("operator"), VL_ID("attrgetter")), {VL_ID("name")});
  vl::call_kw(vl::getattr(add, VL_ID("sort")), {}, {{"key", by_name}});
  return vl::check(PyTuple_Pack(2, add.get(), remove.get()));
}

constexpr vl::ModuleFunction database_updates_def{"_get_database_updates", nullptr, database_updates_params,
                                                  get_database_updates, "tuple[list[m.FactoryRecord], list[str]]"};

// ---------------------------------------------------------------------------
// _clean_containers_also_in_cells

constexpr Param clean_containers_params[] = {{.name = "pdk", .annotation = "ql.Pdk"}};

Ref module_text(PyObject* obj) {
  Ref text = vl::getattr_optional(obj, VL_ID("__module__"));
  return text ? text : vl::str("");
}

bool starts_with(vl::Borrowed text, vl::Borrowed prefix) {
  return vl::truthy(vl::call_method(text, VL_ID("startswith"), {prefix}));
}

Ref clean_containers_also_in_cells(PyObject* module, const Args& args) {
  PyObject* pdk = args[0];
  Ref project_name = vl::call_method(vl::global(module, VL_ID("settings")), VL_ID("get_project_name"));
  Ref prefix = concat({text_of(project_name), VL_ID(".")});
  Ref containers = vl::getattr(pdk, VL_ID("containers"));
  Ref names = vl::check(PySequence_List(containers.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    Ref cells = vl::getattr(pdk, VL_ID("cells"));
    if (!contains(cells, name)) continue;
    Ref container = vl::check(PyObject_GetItem(containers.get(), name));
    Ref cell = vl::check(PyObject_GetItem(cells.get(), name));
    // Each `__module__` is read only when a row asks for it, in row order.
    Ref container_module;
    Ref cell_module;
    bool drop_cell = false;
    if (container.is(cell.get())) {
      drop_cell = true;
    } else if (container_module = module_text(container.get()); !vl::check(PyObject_IsTrue(container_module.get()))) {
      drop_cell = false;
    } else if (cell_module = module_text(cell.get()); !vl::check(PyObject_IsTrue(cell_module.get()))) {
      drop_cell = true;
    } else if (starts_with(container_module, prefix)) {
      drop_cell = true;
    } else if (starts_with(cell_module, prefix)) {
      drop_cell = false;
    } else if (!(contains(containers, name) && contains(cells, name))) {
      continue;
    }
    vl::check(PyObject_DelItem(drop_cell ? cells.get() : containers.get(), name));
  }
  return Ref::none();
}

constexpr vl::ModuleFunction clean_containers_def{"_clean_containers_also_in_cells", nullptr,
                                                  clean_containers_params, clean_containers_also_in_cells, "None"};

// ---------------------------------------------------------------------------
// _sort_paths and _import_modules

constexpr Param sort_paths_params[] = {{.name = "paths", .annotation = "Iterable[Path]"}};

// Fewer path components first, then the shorter path text, then the text in
// code-point order (compared as str: a path may hold lone surrogates, which
// have no UTF-8 form).
struct PathKey {
  Py_ssize_t parts;
  Py_ssize_t length;
  Ref text;
  Ref path;
};

Ref sort_paths(PyObject* module, const Args& args) {
  PyObject* paths = args[0];
  Ref iterator = vl::check(PyObject_GetIter(paths));
  std::vector<PathKey> keys;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref path = resolved(module, item.get());
    Ref text = text_of(path);
    Py_ssize_t parts = PyObject_Length(vl::getattr(path, VL_ID("parts")).get());
    if (parts < 0) vl::throw_error();
    keys.push_back({parts, PyUnicode_GET_LENGTH(text.get()), text, path});
  }
  if (PyErr_Occurred()) vl::throw_error();
  std::stable_sort(keys.begin(), keys.end(), [](const PathKey& a, const PathKey& b) {
    if (a.parts != b.parts) return a.parts < b.parts;
    if (a.length != b.length) return a.length < b.length;
    return PyUnicode_Compare(a.text.get(), b.text.get()) < 0;  // two str: cannot fail
  });
  Ref sorted = vl::check(PyList_New(0));
  for (const PathKey& key : keys) vl::check(PyList_Append(sorted.get(), key.path.get()));
  return sorted;
}

constexpr vl::ModuleFunction sort_paths_def{"_sort_paths", nullptr, sort_paths_params, sort_paths, "list[Path]"};

constexpr Param import_modules_params[] = {
    {.name = "static_records", .type = Type::Dict, .annotation = "dict[str, m.FactoryRecord]"},
    {.name = "paths", .type = Type::List, .annotation = "list[Path]"},
    {.name = "reload", .kind = Kind::KeywordOnly, .default_text = "True", .annotation = "bool"},
};

// Keeps, in `sources` order, the entries of `found` that are truthy.
// `sources` may be a replaced `_sort_paths`'s answer, or a list that one
// kept: it is read as a `for` loop reads it, any iterable, and each source is
// held while `found.get` runs the key's `__hash__` and `__eq__`, which may
// change the list.
Ref restricted_to(PyObject* found, PyObject* sources) {
  Ref kept = vl::check(PyDict_New());
  Ref iterator = vl::check(PyObject_GetIter(sources));
  while (Ref source = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref value = vl::check(PyObject_CallMethodOneArg(found, VL_ID("get"), source.get()));
    if (vl::check(PyObject_IsTrue(value.get()))) vl::check(PyDict_SetItem(kept.get(), source.get(), value.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return kept;
}

Ref import_record_modules(PyObject* module, const Args& args) {
  PyObject* static_records = args[0];
  PyObject* paths = args[1];
  const bool reload = vl::truthy(args[2]);

  // The distinct record sources, in order, narrowed to the given paths.
  SourceResolver source_of;
  const PathSet given(module, paths);
  Ref seen = vl::check(PyDict_New());
  Ref sources = vl::check(PyList_New(0));
  Py_ssize_t pos = 0;
  PyObject *name = nullptr, *record = nullptr;
  while (PyDict_Next(static_records, &pos, &name, &record)) {
    Ref keep_record = Ref::borrow(record);
    Ref source = source_of(record);
    if (vl::check(PyDict_Contains(seen.get(), source.get()))) continue;
    vl::check(PyDict_SetItem(seen.get(), source.get(), Py_None));
    if (PyList_GET_SIZE(paths) > 0 && !given.contains(source.get())) continue;
    vl::check(PyList_Append(sources.get(), source.get()));
  }
  // Given files that no record comes from: nothing of theirs to import, and
  // an empty list would import the whole cells directory. Without records
  // and without paths the cells directory is exactly what is asked for.
  if (PyList_GET_SIZE(paths) > 0 && PyList_GET_SIZE(sources.get()) == 0) {
    return vl::check(PyTuple_Pack(2, vl::check(PyDict_New()).get(), vl::check(PyDict_New()).get()));
  }

  Ref ordered = call_global(module, VL_ID("_sort_paths"), {sources});
  auto [modules, errors] = vl::unpack_pair(import_files(module, ordered, reload));
  return vl::check(PyTuple_Pack(2, restricted_to(modules.get(), sources.get()).get(),
                                restricted_to(errors.get(), sources.get()).get()));
}

constexpr vl::ModuleFunction import_modules_def{
    "_import_modules", nullptr, import_modules_params, import_record_modules,
    "tuple[dict[Path, ModuleType], dict[Path, tuple[str, Exception]]]"};

// ---------------------------------------------------------------------------
// _filter_records_for_non_pdk_project

constexpr Param filter_params[] = {
    {.name = "static_records", .type = Type::Dict, .annotation = "dict[str, m.FactoryRecord]"},
    {.name = "base_pdk", .annotation = "ql.Pdk | FrozenPdk"},
};

bool is_project_source(vl::Borrowed path, vl::Borrowed project_path) {
  Ref outside = vl::capture_exception({PyExc_ValueError},
                                      [&] { vl::call_method(path, VL_ID("relative_to"), {project_path}); });
  return !outside;
}

// The record re-pointed to its first alternative source inside the project,
// or an empty Ref when it has none.
Ref repointed(PyObject* module, PyObject* record, PyObject* project_dir, PyObject* project_path) {
  Ref alternatives = vl::check(PySequence_List(vl::call_method(record, VL_ID("absolute_ignored_sources_list")).get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(alternatives.get()); ++i) {
    PyObject* alternative = PyList_GET_ITEM(alternatives.get(), i);
    if (!is_project_source(alternative, project_path)) continue;
    Ref relative = vl::call_kw(vl::getattr(alternative, VL_ID("relative_to")), {project_dir},
                               {{"walk_up", Py_True}});
    Ref new_source = text_of(relative);
    // The other definitions, less the one that is now the source. Stored
    // texts may be absolute while the new source is project-relative, so an
    // entry is matched by its absolute form as well as by its text.
    Ref remaining = vl::check(PyList_New(0));
    Ref stored = vl::check(PySequence_List(vl::call_method(record, VL_ID("ignored_sources_list")).get()));
    const Py_ssize_t n = PyList_GET_SIZE(stored.get());
    if (PyList_GET_SIZE(alternatives.get()) != n) {
      vl::raise(PyExc_ValueError, "the ignored sources of a record do not match their absolute forms");
    }
    for (Py_ssize_t j = 0; j < n; ++j) {
      PyObject* text = PyList_GET_ITEM(stored.get(), j);
      if (equal(text, new_source) || equal(PyList_GET_ITEM(alternatives.get(), j), alternative)) continue;
      vl::check(PyList_Append(remaining.get(), text));
    }
    Ref json = vl::global(module, VL_ID("json"));
    Ref update = vl::check(PyDict_New());
    vl::check(PyDict_SetItem(update.get(), VL_ID("source"), new_source.get()));
    vl::check(PyDict_SetItem(update.get(), VL_ID("ignored_sources"), vl::call_method(json, VL_ID("dumps"), {remaining}).get()));
    vl::check(PyDict_SetItem(update.get(), VL_ID("pdk_type"), VL_ID("pdk")));
    return vl::call_kw(vl::getattr(record, VL_ID("model_copy")), {}, {{"update", update}});
  }
  return Ref();
}

Ref filter_records_for_non_pdk_project(PyObject* module, const Args& args) {
  PyObject* static_records = args[0];
  PyObject* base_pdk = args[1];
  Ref settings = vl::global(module, VL_ID("settings"));
  Ref project_dir = vl::call_method(settings, VL_ID("get_project_dir"));
  Ref project_name = vl::call_method(settings, VL_ID("get_project_name"));
  Ref project_path = vl::check(PyNumber_TrueDivide(project_dir.get(), project_name.get()));
  Ref base_cells = vl::getattr(base_pdk, VL_ID("cells"));

  Ref filtered = vl::check(PyDict_New());
  SourceResolver source_of;
  Ref in_project = vl::check(PyDict_New());  // per source file: inside the project package?
  Ref items = vl::check(PyDict_Items(static_records));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* record = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    Ref source = source_of(record);
    Ref known = vl::dict_get(in_project, source);
    if (!known) {
      known = Ref::borrow(is_project_source(source, project_path) ? Py_True : Py_False);
      vl::check(PyDict_SetItem(in_project.get(), source.get(), known.get()));
    }
    const bool is_project_cell = known.is(Py_True);
    if (is_project_cell || contains(base_cells, name)) {
      vl::check(PyDict_SetItem(filtered.get(), name, record));
      continue;
    }
    if (Ref moved = repointed(module, record, project_dir.get(), project_path.get())) {
      vl::check(PyDict_SetItem(filtered.get(), name, moved.get()));
    }
  }
  return filtered;
}

constexpr vl::ModuleFunction filter_def{
    "_filter_records_for_non_pdk_project",
    "Filter records for non-PDK projects.\n"
    "\n"
    "For a project that is not a PDK, keep only the cells whose source is part of\n"
    "the current project (project directory / project name) or that the base PDK\n"
    "registers. A cell whose primary source lies in the base PDK but which the base\n"
    "PDK does not register is re-pointed to an alternative source inside the\n"
    "project, when it has one, so that it is not silently dropped.\n",
    filter_params, filter_records_for_non_pdk_project, "dict[str, m.FactoryRecord]"};

// ---------------------------------------------------------------------------
// register_cells

constexpr Param register_cells_params[] = {
    {.name = "paths", .kind = Kind::KeywordOnly, .default_text = "()", .annotation = "Iterable[Path]"},
    {.name = "reload", .kind = Kind::KeywordOnly, .default_text = "True", .annotation = "bool"},
};

// The stored records of the files `sources` whose names `known` lacks, or an
// empty Ref when there are none. A name may repeat in the request: the
// database answers each once.
Ref stored_records_missing_from(vl::Borrowed db, PyObject* sources, vl::Borrowed known) {
  Ref by_source = vl::check(PyObject_Call(vl::getattr(db, VL_ID("get_factories_by_source")).get(),
                                          vl::check(PySequence_Tuple(sources)).get(), nullptr));
  Ref extra_names = vl::check(PyList_New(0));
  Ref values = vl::check(PySequence_List(vl::call_method(by_source, VL_ID("values")).get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    Ref names = vl::check(PyObject_GetIter(PyList_GET_ITEM(values.get(), i)));
    while (Ref name = Ref::steal(PyIter_Next(names.get()))) {
      if (!contains(known, name)) vl::check(PyList_Append(extra_names.get(), name.get()));
    }
    if (PyErr_Occurred()) vl::throw_error();
  }
  if (PyList_GET_SIZE(extra_names.get()) == 0) return Ref();
  return vl::check(PyObject_Call(vl::getattr(db, VL_ID("get_factories_by_name")).get(),
                                 vl::check(PySequence_Tuple(extra_names.get())).get(), nullptr));
}

// The static records, joined by the stored records of the files that failed
// to import which no static record names, so that a failed file keeps every
// cell it had. A syntax error stops the static analysis of the file too: it
// then knows only the decorated cells, not those defined by assignment.
Ref with_stored_records_of_failed_files(PyObject* module, PyObject* static_records, PyObject* errors) {
  // Records or errors that are no dicts are refused by the error handling.
  if (!PyDict_CheckExact(static_records) || !PyDict_CheckExact(errors) || PyDict_GET_SIZE(errors) == 0) {
    return Ref::borrow(static_records);
  }
  Ref db = vl::global(module, VL_ID("db"));
  Ref stored = stored_records_missing_from(db, keys_of(errors).get(), static_records);
  if (!stored) return Ref::borrow(static_records);
  Ref known = vl::check(PyDict_Copy(static_records));
  vl::call_method(known, VL_ID("update"), {stored});
  return known;
}

// Files whose stored cells no static record covers.
//
// The static analysis cannot read a file with a syntax error; it still finds
// the decorated cells in its text, but not the cells defined by assignment.
// A file holding only those yields no record at all, so it would not be
// imported and its stored cells would leave with no error. Such a file is
// imported beside the record sources: if it fails, its stored records go the
// way of every failed file's; if it imports, the diff removes them as before.

// Whether the database holds a cell for `path`. The answer's keys are not
// part of the database's contract, so each file is asked alone; its values
// are iterables of names.
bool has_stored_cells(vl::Borrowed db, PyObject* path) {
  Ref by_source = vl::call_method(db, VL_ID("get_factories_by_source"), {path});
  Ref values = vl::check(PySequence_List(vl::call_method(by_source, VL_ID("values")).get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    Ref names = vl::check(PyObject_GetIter(PyList_GET_ITEM(values.get(), i)));
    if (Ref name = Ref::steal(PyIter_Next(names.get()))) return true;
    if (PyErr_Occurred()) vl::throw_error();
  }
  return false;
}

// The files of `candidates` (resolved paths) that a registration may run:
// inside the project package, still on disk and not left out by the
// project's ignore setting. A stale record may name a file of an installed
// library, or one deleted since: neither is run for it.
Ref runnable_project_files(PyObject* module, PyObject* candidates) {
  Ref kept = vl::check(PyList_New(0));
  if (PyList_GET_SIZE(candidates) == 0) return kept;
  Ref settings = vl::global(module, VL_ID("settings"));
  Ref project_dir = vl::call_method(settings, VL_ID("get_project_dir"));
  Ref project_name = vl::call_method(settings, VL_ID("get_project_name"));
  Ref project_path = vl::check(PyNumber_TrueDivide(project_dir.get(), project_name.get()));
  Ref ignored = vl::call_method(settings, VL_ID("ignored_paths"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates); ++i) {
    Ref path = Ref::borrow(PyList_GET_ITEM(candidates, i));
    if (!is_project_source(path, project_path) || !vl::paths::exists(vl::paths::fs_path(path.get())) ||
        contains(ignored, path)) {
      continue;
    }
    vl::check(PyList_Append(kept.get(), path.get()));
  }
  return kept;
}

// The absolute sources of the records of a dict, as a set.
Ref sources_of(PyObject* records, SourceResolver& source_of) {
  Ref sources = vl::check(PySet_New(nullptr));
  Py_ssize_t pos = 0;
  PyObject *name = nullptr, *record = nullptr;
  while (PyDict_Next(records, &pos, &name, &record)) {
    Ref keep_record = Ref::borrow(record);
    vl::check(PySet_Add(sources.get(), source_of(record).get()));
  }
  return sources;
}

// The distinct paths of the list `candidates` that are not in the set
// `recorded`, in order; None (a record without a source) is no path.
Ref sources_missing_from(PyObject* recorded, PyObject* candidates) {
  Ref missing = vl::check(PyList_New(0));
  Ref seen = vl::check(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates); ++i) {
    Ref path = Ref::borrow(PyList_GET_ITEM(candidates, i));
    if (path.is_none() || vl::check(PySet_Contains(recorded, path.get())) ||
        vl::check(PySet_Contains(seen.get(), path.get()))) {
      continue;
    }
    vl::check(PySet_Add(seen.get(), path.get()));
    vl::check(PyList_Append(missing.get(), path.get()));
  }
  return missing;
}

// The sources of stored records that no static record comes from. A source
// text that a static record holds too names that record's file, so only the
// other texts are resolved (none when nothing moved), and the static sources
// with them.
Ref stored_sources_without_records(PyObject* static_records, PyObject* stored) {
  Ref static_texts = vl::check(PySet_New(nullptr));
  Py_ssize_t pos = 0;
  PyObject *name = nullptr, *record = nullptr;
  while (PyDict_Next(static_records, &pos, &name, &record)) {
    Ref keep_record = Ref::borrow(record);
    Ref text = vl::getattr(record, VL_ID("source"));
    if (PyUnicode_CheckExact(text.get())) vl::check(PySet_Add(static_texts.get(), text.get()));
  }
  SourceResolver source_of;
  Ref others = vl::check(PyList_New(0));
  pos = 0;
  while (PyDict_Next(stored, &pos, &name, &record)) {
    Ref keep_record = Ref::borrow(record);
    Ref text = vl::getattr(record, VL_ID("source"));
    if (PyUnicode_CheckExact(text.get()) && vl::check(PySet_Contains(static_texts.get(), text.get()))) continue;
    vl::check(PyList_Append(others.get(), source_of(record).get()));
  }
  if (PyList_GET_SIZE(others.get()) == 0) return others;
  return sources_missing_from(sources_of(static_records, source_of).get(), others.get());
}

// The project files that hold stored cells but that no static record comes
// from, in the registration's scope: the files of every stored record
// (`stored`) for a full registration, the given files otherwise (`stored`
// null).
Ref unrecorded_files(PyObject* module, PyObject* static_records, PyObject* paths, PyObject* stored) {
  // Records that are no dicts are refused by the steps that read them.
  if (!PyDict_CheckExact(static_records) || (stored && !PyDict_CheckExact(stored))) return vl::check(PyList_New(0));
  if (stored) return runnable_project_files(module, stored_sources_without_records(static_records, stored).get());

  SourceResolver source_of;
  Ref given = sources_missing_from(sources_of(static_records, source_of).get(), paths);
  Ref files = runnable_project_files(module, given.get());
  Ref db = vl::global(module, VL_ID("db"));
  Ref with_cells = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
    Ref path = Ref::borrow(PyList_GET_ITEM(files.get(), i));
    if (has_stored_cells(db, path.get())) vl::check(PyList_Append(with_cells.get(), path.get()));
  }
  return with_cells;
}

// `errors` joined by the import errors of `files`, which are imported after
// the record sources and sorted as they are.
Ref with_import_errors_of(PyObject* module, PyObject* errors, PyObject* files, bool reload) {
  // Errors that are no dict are refused by the error handling.
  if (PyList_GET_SIZE(files) == 0 || !PyDict_CheckExact(errors)) return Ref::borrow(errors);
  Ref ordered = call_global(module, VL_ID("_sort_paths"), {files});
  auto [modules, found] = vl::unpack_pair(import_files(module, ordered, reload));
  Ref joined = vl::check(PyDict_Copy(errors));
  vl::call_method(joined, VL_ID("update"), {restricted_to(found.get(), ordered.get())});
  return joined;
}

// The stored records that take part in the diff of a registration limited to
// `paths`: those of the registered names and of the given files.
Ref present_records_for(PyObject* module, PyObject* static_records, PyObject* paths) {
  Ref db = vl::global(module, VL_ID("db"));
  // The records come from replaceable helpers: only a dict has the size read below.
  if (!PyDict_Check(static_records)) vl::raise_result_type("dict", static_records);
  Ref present = PyDict_GET_SIZE(static_records) > 0
                    ? vl::check(PyObject_Call(vl::getattr(db, VL_ID("get_factories_by_name")).get(),
                                              vl::check(PySequence_Tuple(keys_of(static_records).get())).get(), nullptr))
                    : vl::check(PyDict_New());
  if (Ref extra = stored_records_missing_from(db, paths, present)) vl::call_method(present, VL_ID("update"), {extra});
  return present;
}

Ref register_cells(PyObject* module, const Args& args) {
  PyObject* given_paths = args[0];
  PyObject* given_reload = args[1];
  Ref paths = resolved_list(module, given_paths);
  PyObject* reload = vl::truthy(given_reload) ? Py_True : Py_False;

  Ref pdk = call_global(module, VL_ID("get_pdk"));
  Ref base_pdk = call_global(module, VL_ID("get_base_pdk"));
  Ref rmap = vl::global(module, VL_ID("rmap"));
  Ref graph = vl::call_method(rmap, VL_ID("create_reachmap"));
  Ref static_records = vl::call_kw(vl::getattr(rmap, VL_ID("get_static_records")), {graph},
                                   {{"paths", paths}});
  Ref is_a_pdk = vl::call_method(vl::global(module, VL_ID("settings")), VL_ID("is_a_pdk"));
  if (!vl::check(PyObject_IsTrue(is_a_pdk.get()))) {
    static_records = call_global(module, VL_ID("_filter_records_for_non_pdk_project"), {static_records, base_pdk});
  }

  Ref imported = vl::call_kw(vl::global(module, VL_ID("_import_modules")), {static_records, paths},
                             {{"reload", reload}});
  auto [modules, record_errors] = vl::unpack_pair(imported);
  // A full registration compares with every stored record: read once, it
  // also names the files that no static record covers.
  Ref stored = PyList_GET_SIZE(paths.get()) == 0
                   ? vl::call_method(vl::global(module, VL_ID("db")), VL_ID("get_all_factories"))
                   : Ref();
  Ref unrecorded = unrecorded_files(module, static_records.get(), paths.get(), stored.get());
  Ref errors = with_import_errors_of(module, record_errors.get(), unrecorded.get(), reload == Py_True);
  Ref known_records = with_stored_records_of_failed_files(module, static_records.get(), errors.get());
  Ref handled = call_global(module, VL_ID("_handle_import_errors"), {known_records, errors});
  auto [error_cells, error_records] = vl::unpack_pair(handled);
  vl::call_method(static_records, VL_ID("update"), {error_records});

  Ref found = call_global(module, VL_ID("_find_cells"), {static_records, modules});
  vl::call_method(found, VL_ID("update"), {error_cells});
  Ref new_cells = vl::check(PyDict_New());
  Ref found_items = vl::check(PySequence_List(vl::call_method(found, VL_ID("items")).get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found_items.get()); ++i) {
    auto [name, cell] = vl::unpack_pair(PyList_GET_ITEM(found_items.get(), i));
    if (contains(static_records, name)) vl::check(PyObject_SetItem(new_cells.get(), name.get(), cell.get()));
  }
  Ref cells = vl::getattr(pdk, VL_ID("cells"));
  vl::call_method(cells, VL_ID("update"), {new_cells});

  Ref present = stored ? stored : present_records_for(module, static_records.get(), paths.get());
  Ref updates = call_global(module, VL_ID("_get_database_updates"), {static_records, present, paths});
  auto [add, remove] = vl::unpack_pair(updates);
  vl::call_kw(vl::getattr(vl::global(module, VL_ID("db")), VL_ID("update_factories")), {},
              {{"add", add}, {"remove", remove}});

  Ref removed = vl::check(PySequence_List(remove.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(removed.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(removed.get(), i);
    if (contains(cells, name)) vl::check(PyObject_DelItem(cells.get(), name));
  }
  Ref added = vl::check(PyList_New(0));
  Ref added_records = vl::check(PySequence_List(add.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added_records.get()); ++i) {
    vl::check(PyList_Append(added.get(), vl::getattr(PyList_GET_ITEM(added_records.get(), i), VL_ID("name")).get()));
  }
  if (reload == Py_True) {
    vl::call_kw(vl::global(module, VL_ID("register_models")), {graph}, {{"reload", Py_True}});
  }
  call_global(module, VL_ID("_clean_containers_also_in_cells"), {pdk});
  return vl::check(PyTuple_Pack(2, added.get(), remove.get()));
}

constexpr vl::ModuleFunction register_cells_def{
    "register_cells",
    "Register PDK cells.\n"
    "\n"
    "Args:\n"
    "    paths: Paths to Python modules containing PDK cells.\n"
    "        If empty, it will import all modules.\n"
    "    reload: Whether to reload the modules we're importing from.\n"
    "\n"
    "Returns:\n"
    "    tuple[list[str], list[str]]:\n"
    "        - List of names of newly registered cells.\n"
    "        - List of names of deleted cells.\n",
    register_cells_params, register_cells, "tuple[list[str], list[str]]"};

}  // namespace

void add_register_cells(PyObject* module) { vl::add_function<register_cells_def>(module); }

void add_registration_helpers(PyObject* module) {
  vl::add_function<sort_paths_def>(module);
  vl::add_function<import_modules_def>(module);
  vl::add_function<error_cell_def>(module);
  vl::add_function<handle_import_errors_def>(module);
  vl::add_function<find_cells_def>(module);
  vl::add_function<database_updates_def>(module);
  vl::add_function<clean_containers_def>(module);
  vl::add_function<filter_def>(module);
}

}  // namespace pdk
