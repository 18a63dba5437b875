// Importing project files under the dotted names of their package chains,
// one file at a time (import_path) or the whole project at once
// (import_modules), with each failure collected per file.
//
// Package chain of a path: the path itself, then each parent directory for
// as long as that directory's parent holds "__init__.py"; the walk stops at
// the file-system root. The chain is built from the bottom and imported from
// the top, so every enclosing package is loaded before the file.
#include "imports.hpp"

#include "common/statements.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace imports {
namespace {

namespace paths = vl::paths;

// ---------------------------------------------------------------------------
// Module names

// The stem of one path component, as pathlib computes it. Remembered per
// component text: the memo holds plain bytes, no Python objects.
const std::string& stem(PyObject* module, const std::string& component) {
  static std::unordered_map<std::string, std::string> memo;
  auto found = memo.find(component);
  if (found != memo.end()) return found->second;
  Ref path_type = vl::global(module, VL_ID("Path"));
  Ref path = vl::call(path_type, {paths::fs_text(component)});
  Ref text = vl::getattr(path, VL_ID("stem"));
  return memo.emplace(component, paths::fs_bytes(text.get())).first->second;
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr std::string_view kSchematicSuffix = ".pic.yml";

// The dotted name of a chain entry from its path relative to the chain's root.
std::string module_name_of(PyObject* module, const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    parts.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  std::string last = parts.back();
  parts.pop_back();
  if (ends_with(relative, kSchematicSuffix)) {
    last = stem(module, stem(module, last)) + "_picyml";
  } else {
    last = stem(module, last);
  }
  if (last != "__init__" && last != "__main__") parts.push_back(last);
  std::string name;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) name += '.';
    name += parts[i];
  }
  return name;
}

struct ChainEntry {
  std::string path;  // absolute, resolved
  std::string name;  // dotted module name
};

// The package chain of a resolved path, top package first, with each entry's name.
std::vector<ChainEntry> package_chain(PyObject* module, const std::string& start) {
  std::vector<std::string> bottom_up;
  std::string current = start;
  for (;;) {
    const std::string up = paths::parent(current);
    if (up == current || !paths::exists(up + "/__init__.py")) break;
    bottom_up.push_back(current);
    current = up;
  }
  bottom_up.push_back(current);
  const std::string root = paths::parent(bottom_up.back());
  std::vector<ChainEntry> chain;
  chain.reserve(bottom_up.size());
  for (auto it = bottom_up.rbegin(); it != bottom_up.rend(); ++it) {
    std::string relative;
    if (!paths::relative_to(*it, root, &relative)) relative = *it;
    chain.push_back({*it, relative == "." ? std::string() : module_name_of(module, relative)});
  }
  return chain;
}

// ---------------------------------------------------------------------------
// Refusals: a project file never takes the place of a module that is not
// the project's own.

[[noreturn]] void refuse(PyObject* name, PyObject* path, PyObject* message) {
  Ref path_text = vl::check(PyObject_Str(path));
  Ref error = vl::call_kw(PyExc_ImportError, {message}, {{"name", name}, {"path", path_text}});
  vl::raise_new(error);
}

// An empty name, or one whose top-level package is a built-in or
// standard-library module.
void refuse_reserved_name(PyObject* module, PyObject* name, PyObject* path) {
  if (PyUnicode_GET_LENGTH(name) == 0) {
    refuse(name, path, vl::check(PyUnicode_FromFormat("Cannot import %S: its module name is empty.", path)).get());
  }
  Ref parts = vl::check(PyUnicode_Split(name, VL_ID("."), 1));
  PyObject* top = PyList_GET_ITEM(parts.get(), 0);
  Ref sys = vl::global(module, VL_ID("sys"));
  const std::pair<const char*, const char*> reserved[] = {
      {"builtin_module_names", "built-in"},
      {"stdlib_module_names", "standard-library"},
  };
  for (const auto& [attribute, kind] : reserved) {
    Ref names = vl::getattr(sys, attribute);
    if (vl::check(PySequence_Contains(names.get(), top))) {
      refuse(name, path,
             vl::check(PyUnicode_FromFormat("Cannot import %S as %R: the name clashes with the %s module %R.", path,
                                            name, kind, top))
                 .get());
    }
  }
}

// A registered module of this name that was not loaded from a file under
// the project (and not from this very file) is never replaced.
void refuse_foreign_module(PyObject* module, PyObject* name, PyObject* path, PyObject* registered) {
  Ref file = vl::getattr_optional(registered, VL_ID("__file__"));
  if (file && !file.is_none()) {
    Ref file_path = resolve(module, Ref(vl::check(PyObject_Str(file.get()))).get());
    if (vl::check(PyObject_RichCompareBool(file_path.get(), path, Py_EQ))) return;
    Ref settings = vl::global(module, VL_ID("settings"));
    Ref project_dir = vl::call_method(settings, VL_ID("get_project_dir"));
    Ref project = resolve(module, project_dir.get());
    if (paths::relative_to(paths::fs_path(file_path.get()), paths::fs_path(project.get()))) return;
    refuse(name, path,
           vl::check(PyUnicode_FromFormat("Cannot import %S as %R: the name clashes with the module loaded from "
                                          "%R, which is not part of the project.",
                                          path, name, file.get()))
               .get());
  }
  refuse(name, path,
         vl::check(PyUnicode_FromFormat("Cannot import %S as %R: the name clashes with a module that was not "
                                        "loaded from a file.",
                                        path, name))
             .get());
}

// ---------------------------------------------------------------------------
// One file under a given name

Ref call_import_picyml(PyObject* module, PyObject* path, PyObject* name, bool reload) {
  Ref import_picyml = vl::global(module, VL_ID("import_picyml"));
  return vl::call_kw(import_picyml, {path}, {{"module_name", name}, {"reload", reload ? Py_True : Py_False}});
}

// `_import_path_with_name` for a path that is already resolved (the entries
// of a package chain are); `path` may be empty, then it is made from `text`.
Ref import_resolved(PyObject* module, PyObject* name, std::string text, Ref path, bool reload, bool known_dir) {
  if (known_dir || paths::is_dir(text)) {
    text += "/__init__.py";
    path = Ref();
  }
  auto path_object = [&]() -> PyObject* {
    if (!path) path = vl::call(vl::global(module, VL_ID("Path")), {paths::fs_text(text)});
    return path.get();
  };
  if (ends_with(text, kSchematicSuffix)) {
    refuse_reserved_name(module, name, path_object());
    return call_import_picyml(module, path_object(), name, reload);
  }

  Ref modules = sys_modules(module);
  PyObject* found = nullptr;
  vl::check(PyMapping_GetOptionalItem(modules.get(), name, &found));
  Ref registered = Ref::steal(found);
  if (!reload && registered) {
    Ref file = vl::getattr_optional(registered, VL_ID("__file__"));
    if (!file) {
      refuse_reserved_name(module, name, path_object());
      file = vl::getattr(registered, VL_ID("__file__"));  // AttributeError
    }
    Ref file_text = vl::check(PyObject_Str(file.get()));
    // `text` is resolved, so a registered file of the same text resolves to it.
    if (paths::same_text(file_text.get(), text)) return registered;
    Ref file_path = resolve(module, file_text.get());
    if (vl::check(PyObject_RichCompareBool(file_path.get(), path_object(), Py_EQ))) return registered;
  }
  // Only an import that would register something can clash.
  refuse_reserved_name(module, name, path_object());
  if (registered) refuse_foreign_module(module, name, path_object(), registered.get());

  Ref importlib = vl::global(module, VL_ID("importlib"));
  Ref util = vl::getattr(importlib, VL_ID("util"));
  Ref spec_from_file_location = vl::getattr(util, VL_ID("spec_from_file_location"));
  Ref spec = vl::call(spec_from_file_location, {name, path_object()});
  if (spec.is_none()) {
    vl::raise(PyExc_ImportError, "Could not find a module specification for %R at %R", name, path_object());
  }
  Ref loader = vl::getattr(spec, VL_ID("loader"));
  if (loader.is_none()) {
    vl::raise(PyExc_ModuleNotFoundError, "Could not find a loader specification for %R at %R", name, path_object());
  }
  Ref module_from_spec = vl::getattr(util, VL_ID("module_from_spec"));
  Ref new_module = vl::call(module_from_spec, {spec});

  // The module is registered while its code runs (so that the project's own
  // imports of it find it); a failure puts back what was there before.
  vl::check(PyObject_SetItem(modules.get(), name, new_module.get()));
  Ref raised = vl::capture_raised([&] { vl::call_method(loader, VL_ID("exec_module"), {new_module}); });
  if (raised) {
    // Put back while the failure is handled, as an except clause would.
    Ref restoring = vl::capture_raised(raised, [&] {
      vl::check(registered ? PyObject_SetItem(modules.get(), name, registered.get())
                           : PyMapping_DelItem(modules.get(), name));
    });
    // The module's own failure is the one to report, unless Ctrl-C or an
    // exit came meanwhile: that goes on, the failure as its context.
    if (restoring && !PyErr_GivenExceptionMatches(restoring.get(), PyExc_Exception)) vl::reraise(restoring);
    vl::reraise(raised);
  }
  vl::setattr(new_module, VL_ID("__spec__"), spec);
  vl::setattr(new_module, VL_ID("__loader__"), loader);
  vl::setattr(new_module, VL_ID("__file__"), paths::fs_text(text));
  vl::setattr(new_module, VL_ID("__package__"), vl::getattr(spec, VL_ID("parent")));
  vl::check(PyObject_SetItem(modules.get(), name, new_module.get()));
  return new_module;
}

constexpr Param import_path_with_name_params[] = {
    {.name = "module_name", .type = Type::Str, .annotation = "str"},
    {.name = "path", .annotation = "Path"},
    {.name = "reload", .kind = Kind::KeywordOnly, .default_text = "False", .annotation = "bool"},
};

Ref import_path_with_name(PyObject* module, const Args& args) {
  PyObject* module_name = args[0];
  PyObject* path_arg = args[1];
  const bool reload = vl::truthy(args[2]);
  std::string text;
  Ref path = resolve(module, path_arg, &text);
  return import_resolved(module, module_name, text, path, reload, false);
}

constexpr vl::ModuleFunction import_path_with_name_def{"_import_path_with_name", nullptr,
                                                       import_path_with_name_params, import_path_with_name,
                                                       "ModuleType"};

// ---------------------------------------------------------------------------
// import_path, resolve_modname

// import_path for a start path already resolved, with its text.
Ref import_resolved_path(PyObject* module, const Ref& start, const std::string& start_text, bool reload) {
  const std::vector<ChainEntry> chain = package_chain(module, start_text);
  Ref running;
  for (size_t i = 0; i < chain.size(); ++i) {
    const ChainEntry& entry = chain[i];
    const bool is_target = entry.path == start_text;
    const bool flag = reload && is_target;
    Ref name = paths::fs_text(entry.name);
    Ref import_with_name = vl::global(module, VL_ID("_import_path_with_name"));
    if (vl::is_module_function<import_path_with_name_def>(import_with_name.get())) {
      // Every entry above the target is a directory: it is some path's parent.
      running = import_resolved(module, name.get(), entry.path, is_target ? start : Ref(), flag, i + 1 < chain.size());
    } else {
      Ref entry_path = is_target ? start : vl::call(vl::global(module, VL_ID("Path")), {paths::fs_text(entry.path)});
      running = vl::call_kw(import_with_name, {name, entry_path}, {{"reload", flag ? Py_True : Py_False}});
    }
  }
  if (!running || running.is_none()) vl::raise(PyExc_ImportError, "Could not import path %R", start.get());
  return running;
}

Ref import_path_impl(PyObject* module, PyObject* path_arg, bool reload) {
  std::string start_text;
  Ref start = resolve(module, path_arg, &start_text);
  return import_resolved_path(module, start, start_text, reload);
}

constexpr Param import_path_params[] = {
    {.name = "path", .annotation = "Path"},
    {.name = "reload", .kind = Kind::KeywordOnly, .default_text = "False", .annotation = "bool"},
};

Ref import_path(PyObject* module, const Args& args) {
  PyObject* path = args[0];
  const bool reload = vl::truthy(args[1]);
  return import_path_impl(module, path, reload);
}

constexpr vl::ModuleFunction import_path_def{"import_path", "Import a module from a given path.", import_path_params,
                                             import_path, "ModuleType"};

Ref resolve_modname_impl(PyObject* module, PyObject* path_arg) {
  std::string start_text;
  Ref start = resolve(module, path_arg, &start_text);
  const std::vector<ChainEntry> chain = package_chain(module, start_text);
  return paths::fs_text(chain.back().name);
}

constexpr Param path_params[] = {{.name = "path", .annotation = "Path"}};

Ref resolve_modname(PyObject* module, const Args& args) {
  PyObject* path = args[0];
  return resolve_modname_impl(module, path);
}

constexpr vl::ModuleFunction resolve_modname_def{"resolve_modname", "Resolve the module name from a given path.",
                                                 path_params, resolve_modname, "str"};

// ---------------------------------------------------------------------------
// import_modules

// import_path of a resolved path; resolving it again would give it back.
Ref call_import_path(PyObject* module, const Ref& path, const std::string& text, bool reload) {
  Ref function = vl::global(module, VL_ID("import_path"));
  if (vl::is_module_function<import_path_def>(function.get())) return import_resolved_path(module, path, text, reload);
  return vl::call_kw(function, {path}, {{"reload", reload ? Py_True : Py_False}});
}

Ref call_resolve_modname(PyObject* module, PyObject* path) {
  Ref function = vl::global(module, VL_ID("resolve_modname"));
  if (vl::is_module_function<resolve_modname_def>(function.get())) return resolve_modname_impl(module, path);
  return vl::call(function, {path});
}

// The sort key of an imported module: the project package first, then by
// top-level name, depth and name length. Equal keys keep import order.
struct Imported {
  Ref module;
  Ref path;  // the resolved path it was imported from
  std::string path_text;
  int outside_project;
  Ref top;
  Py_ssize_t depth;
  Py_ssize_t length;
};

Imported sort_entry(Ref imported, Ref path, std::string path_text, PyObject* pics_stem) {
  Ref name = vl::getattr(imported, VL_ID("__name__"));
  // The imported code may leave any object as its __name__: the split need
  // not give a non-empty list, and the sort compares tops as texts only.
  Ref parts = vl::call_method(name, VL_ID("split"), {VL_ID(".")});
  Ref top = vl::check(PySequence_GetItem(parts.get(), 0));
  if (!PyUnicode_Check(top.get())) vl::raise_result_type("str", top);
  const int outside = vl::check(PyObject_RichCompareBool(top.get(), pics_stem, Py_EQ)) ? 0 : 1;
  const Py_ssize_t depth = PyObject_Length(parts.get());
  if (depth < 0) vl::throw_error();
  const Py_ssize_t length = PyObject_Length(name.get());
  if (length < 0) vl::throw_error();
  return {std::move(imported), std::move(path), std::move(path_text), outside, std::move(top), depth, length};
}

bool sorts_before(const Imported& a, const Imported& b) {
  if (a.outside_project != b.outside_project) return a.outside_project < b.outside_project;
  if (int c = PyUnicode_Compare(a.top.get(), b.top.get()); c != 0) return c < 0;
  if (a.depth != b.depth) return a.depth < b.depth;
  return a.length < b.length;
}

constexpr Param import_modules_params[] = {
    {.name = "reload", .kind = Kind::KeywordOnly, .default_text = "False", .annotation = "bool"},
    {.name = "paths", .kind = Kind::KeywordOnly, .default_text = "()", .annotation = "Iterable[Path]"},
    {.name = "from_project", .kind = Kind::KeywordOnly, .default_text = "True", .annotation = "bool"},
};

Ref import_modules(PyObject* module, const Args& args) {
  const bool reload = vl::truthy(args[0]);
  PyObject* given_paths = args[1];
  const bool from_project = vl::truthy(args[2]);

  Ref settings = vl::global(module, VL_ID("settings"));
  Ref pics_dir = vl::call_method(settings, VL_ID("get_pics_dir"));
  if (!vl::truthy(vl::call_method(pics_dir, VL_ID("is_dir")))) {
    vl::raise(PyExc_NotADirectoryError, "Given path should be a directory. Got: '%S'.", pics_dir.get());
  }
  const std::string pics_text = paths::fs_path(pics_dir.get());
  Ref pics_stem = vl::getattr(pics_dir, VL_ID("stem"));

  Ref candidates;
  if (vl::truthy(given_paths)) {
    candidates = Ref::borrow(given_paths);
  } else {
    Ref python_files = vl::call_method(pics_dir, VL_ID("rglob"), {vl::str("*.py")});
    Ref schematics = vl::call_method(pics_dir, VL_ID("rglob"), {vl::str("*.pic.yml")});
    candidates = vl::call(vl::global(module, VL_ID("chain")), {python_files, schematics});
  }

  std::vector<Imported> imported;
  Ref errors = vl::check(PyDict_New());
  Ref iterator = vl::check(PyObject_GetIter(candidates.get()));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    std::string path_text;
    Ref path = resolve(module, item.get(), &path_text);
    if (from_project) {
      std::string relative;
      if (!paths::relative_to(path_text, pics_text, &relative)) continue;
      Ref current_settings = vl::call_method(settings, VL_ID("get_settings"));
      Ref ignore = vl::check(PyObject_GetItem(current_settings.get(), VL_ID("ignore")));
      if (vl::check(PySequence_Contains(ignore.get(), paths::fs_text(relative).get()))) {
        debug(module, vl::check(PyUnicode_FromFormat("Skipping ignored path: %S", path.get())).get());
        continue;
      }
    }
    Ref error = vl::capture_exception([&] {
      Ref loaded = call_import_path(module, path, path_text, reload);
      Ref name = vl::getattr(loaded, VL_ID("__name__"));
      // The resolved text is what the path object prints.
      debug(module, vl::check(PyUnicode_FromFormat("Imported module '%S' from %U", name.get(),
                                                   paths::fs_text(path_text).get()))
                        .get());
      imported.push_back(sort_entry(std::move(loaded), path, path_text, pics_stem.get()));
    });
    if (error) {
      debug(module, vl::check(PyUnicode_FromFormat("Failed to import module from %S", path.get())).get());
      Ref name = call_resolve_modname(module, path.get());
      Ref entry = vl::check(PyTuple_Pack(2, name.get(), error.get()));
      vl::check(PyDict_SetItem(errors.get(), path.get(), entry.get()));
    }
  }
  if (PyErr_Occurred()) vl::throw_error();

  std::stable_sort(imported.begin(), imported.end(), sorts_before);
  Ref modules = vl::check(PyDict_New());
  for (const Imported& entry : imported) {
    Ref file = vl::getattr(entry.module, VL_ID("__file__"));
    Ref file_text = vl::check(PyObject_Str(file.get()));
    // A module whose file is the resolved path it came from keys by that path.
    Ref key = paths::same_text(file_text.get(), entry.path_text) ? entry.path : resolve(module, file_text.get());
    vl::check(PyDict_SetItem(modules.get(), key.get(), entry.module.get()));
  }
  return Ref(vl::check(PyTuple_Pack(2, modules.get(), errors.get())));
}

constexpr vl::ModuleFunction import_modules_def{"import_modules", "Import all modules from a given directory.",
                                                import_modules_params, import_modules,
                                                "tuple[dict[Path, ModuleType], dict[Path, tuple[str, Exception]]]"};

}  // namespace

void init_project_import(PyObject* module) {
  vl::add_function<import_modules_def>(module);
  vl::add_function<import_path_def>(module);
  vl::add_function<resolve_modname_def>(module);
  vl::add_function<import_path_with_name_def>(module);
}

}  // namespace imports
