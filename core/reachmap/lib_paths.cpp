// Library paths: which packages the static analyser scans, by module name,
// in priority order -- the active PDK's module, the modules of the base
// PDK's cells, the project's cells package, then the layout library.
#include "reachmap.hpp"

#include <memory>
#include <vector>

namespace reachmap {
namespace {

using vl::call_global;


Ref concat(const char* prefix, PyObject* text) {
  // %S formats the object with str(), so any object may be passed, such as a list or a dict that
  // is logged.
  return vl::check(PyUnicode_FromFormat("%s%S", prefix, text));
}

// ---------------------------------------------------------------------------
// Library roots and names

Ref init_file(PyObject* directory) {
  // Uses the / operator, so the directory must support it, as pathlib paths do.
  return vl::check(PyNumber_TrueDivide(directory, Ref(vl::str("__init__.py")).get()));
}

bool holds_init(PyObject* directory) { return vl::truthy(vl::call_method(init_file(directory), VL_ID("exists"))); }

constexpr Param lib_path_params[] = {{.name = "lib_path", .annotation = "Path"}};

// The top directory of the unbroken chain of packages that holds the path;
// the walk stops at the file-system root.
Ref find_lib_root(PyObject*, const Args& args) {
  PyObject* lib_path = args[0];
  // A file starts the walk from its parent directory.
  Ref current = vl::truthy(vl::call_method(lib_path, VL_ID("is_dir"))) ? Ref::borrow(lib_path)
                                                                          : vl::getattr(lib_path, VL_ID("parent"));
  Ref name = vl::getattr(current, VL_ID("stem"));
  // A start directory without __init__.py is returned unchanged.
  if (!holds_init(current.get())) return current;
  // Walks up while the current directory is a package, recording the stem of the last package
  // seen. Example: /src/pkg/sub/mod.py, with pkg and sub packages and /src not one, ends at /src
  // with name "pkg" and returns /src/pkg.
  while (holds_init(current.get())) {
    name = vl::getattr(current, VL_ID("stem"));
    Ref up = vl::getattr(current, VL_ID("parent"));
    // At the file-system root the parent equals the directory, so the loop stops there.
    if (vl::check(PyObject_RichCompareBool(up.get(), current.get(), Py_EQ))) break;
    current = up;
  }
  return vl::check(PyNumber_TrueDivide(current.get(), name.get()));
}

constexpr vl::ModuleFunction find_lib_root_def{"_find_lib_root", "Find the root of a library given its path.",
                                               lib_path_params, find_lib_root, "Path"};

Ref find_lib_name(PyObject* module, const Args& args) {
  PyObject* lib_path = args[0];
  // Called through the module global, so a replaced _find_lib_root is honoured.
  Ref lib_root = call_global(module, VL_ID("_find_lib_root"), {lib_path});
  Ref root_name = vl::getattr(lib_root, VL_ID("name"));
  Ref resolved = vl::call_method(lib_path, VL_ID("resolve"));
  Ref stem = vl::getattr(lib_path, VL_ID("stem"));
  // The file suffix is dropped by using the stem. Example: /src/pkg/sub/mod.py with root /src/pkg
  // gives base /src/pkg/sub/mod, relative sub/mod, and the name "pkg.sub.mod"; the package
  // directory /src/pkg itself gives "pkg".
  Ref base = vl::check(PyNumber_TrueDivide(Ref(vl::getattr(resolved, VL_ID("parent"))).get(), stem.get()));
  // relative_to raises ValueError when the resolved base does not lie under the root.
  Ref relative = vl::call_method(base, VL_ID("relative_to"), {lib_root});
  Ref parts = vl::getattr(relative, VL_ID("parts"));
  Ref names = vl::check(PyList_New(0));
  vl::check(PyList_Append(names.get(), root_name.get()));
  Ref iterator = vl::check(PyObject_GetIter(parts.get()));
  while (Ref part = Ref::steal(PyIter_Next(iterator.get()))) vl::check(PyList_Append(names.get(), part.get()));
  if (PyErr_Occurred()) vl::throw_error();
  return vl::check(PyUnicode_Join(VL_ID("."), names.get()));
}

constexpr vl::ModuleFunction find_lib_name_def{"_find_lib_name", "Find the name of a library given its path.",
                                               lib_path_params, find_lib_name, "str"};

// ---------------------------------------------------------------------------
// Module names of the base PDK's cells, collapsed: for each top-level
// package, the longest dotted prefix below which the module tree does not
// branch.

struct NameTree {
  // Each key is one dotted part. index points into these unique_ptrs, which is why copying is
  // deleted.
  std::vector<std::pair<Ref, std::unique_ptr<NameTree>>> children;  // insertion order
  vl::TextMap<NameTree*> index;

  NameTree() = default;
  NameTree(const NameTree&) = delete;
  NameTree& operator=(const NameTree&) = delete;
  // A module name may have any number of parts: the levels are taken apart
  // one after another, not by nested destructors.
  ~NameTree() {
    // Grandchildren are moved out before a node dies, so each node's own destructor finds only
    // empty pointers, and the recursion never goes deeper than one level.
    std::vector<std::unique_ptr<NameTree>> pending;
    for (auto& entry : children) pending.push_back(std::move(entry.second));
    while (!pending.empty()) {
      std::unique_ptr<NameTree> node = std::move(pending.back());
      pending.pop_back();
      if (!node) continue;
      for (auto& entry : node->children) pending.push_back(std::move(entry.second));
    }
  }

  // Returns the existing child for this text, or appends a new empty one and indexes it.
  NameTree& child(const Ref& key) {
    auto found = index.find(key);
    if (found != index.end()) return *found->second;
    children.emplace_back(key, std::make_unique<NameTree>());
    index[key] = children.back().second.get();
    return *children.back().second;
  }
};

// A chain of single children is followed in a loop: its length is that of
// a module name, which is caller data.
void extract(const NameTree& tree, PyObject* modules) {
  for (const auto& [key, child] : tree.children) {
    Ref parts = vl::check(PyList_New(0));
    vl::check(PyList_Append(parts.get(), key.get()));
    const NameTree* node = child.get();
    // Stops at a leaf or a branch. Example: "a.b.c.x" and "a.b.c.y" give "a.b.c". Modules "a.b"
    // and "a.b.c" give "a.b.c", since b has only one child.
    while (node->children.size() == 1) {
      vl::check(PyList_Append(parts.get(), node->children.front().first.get()));
      node = node->children.front().second.get();
    }
    Ref name = vl::check(PyUnicode_Join(VL_ID("."), parts.get()));
    vl::check(PyList_Append(modules, name.get()));
  }
}

constexpr Param pdk_params[] = {{"pdk"}};

Ref extract_module_names(PyObject*, const Args& args) {
  PyObject* pdk = args[0];
  Ref cells = vl::getattr(pdk, VL_ID("cells"));
  Ref functions = vl::call_method(cells, VL_ID("values"));
  NameTree tree;
  Ref iterator = vl::check(PyObject_GetIter(functions.get()));
  while (Ref function = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref module_name = vl::getattr_optional(function, VL_ID("__module__"));
    // Functions without __module__, or with a falsy one, are skipped.
    if (!module_name || !vl::truthy(module_name)) continue;
    Ref parts = vl::call_method(module_name, VL_ID("split"), {VL_ID(".")});
    // split must return a list of str, or a result-type error is raised.
    if (!PyList_Check(parts.get())) vl::raise_result_type("list", parts);
    NameTree* node = &tree;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
      Ref part = Ref::borrow(PyList_GET_ITEM(parts.get(), i));
      if (!PyUnicode_Check(part.get())) vl::raise_result_type("str", part);
      node = &node->child(part);
    }
  }
  if (PyErr_Occurred()) vl::throw_error();
  // Functions made with functools.partial report that module.
  std::erase_if(tree.children, [](const auto& entry) {
    // Only top-level parts are tested, by substring, so any first part containing "functools" is
    // removed with its whole subtree.
    return vl::check(PyUnicode_Contains(entry.first.get(), VL_ID("functools"))) == 1;
  });
  Ref modules = vl::check(PyList_New(0));
  extract(tree, modules.get());
  return modules;
}

constexpr vl::ModuleFunction extract_module_names_def{"_extract_module_names", nullptr, pdk_params,
                                                      extract_module_names, "list[str]"};

constexpr Param is_submodule_of_params[] = {
    {.name = "module_name", .type = Type::Str, .annotation = "str"},
    {.name = "parent_name", .type = Type::Str, .annotation = "str"},
};

// module_name == parent_name or module_name.startswith(parent_name + ".")
bool is_submodule(PyObject* module_name, PyObject* parent_name) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(module_name);
  const Py_ssize_t parent_length = PyUnicode_GET_LENGTH(parent_name);
  // Equal lengths mean a match only on identical text. Otherwise the name must be longer, have a
  // '.' right after the parent's length, and start with the parent. Example: "pkg.sub" is under
  // "pkg", but "pkgx" is not.
  if (length == parent_length) return vl::text_equal(module_name, parent_name);
  return length > parent_length && PyUnicode_READ_CHAR(module_name, parent_length) == '.' &&
         vl::text_starts_with(module_name, parent_name);
}

Ref is_submodule_of(PyObject*, const Args& args) {
  PyObject* module_name = args[0];
  PyObject* parent_name = args[1];
  return Ref::borrow(is_submodule(module_name, parent_name) ? Py_True : Py_False);
}

constexpr vl::ModuleFunction is_submodule_of_def{"_is_submodule_of", nullptr, is_submodule_of_params,
                                                 is_submodule_of, "bool"};

// ---------------------------------------------------------------------------
// default_lib_paths

// The path a module is listed with: its package directory, or its file.
Ref module_path(PyObject* module, PyObject* file) {
  Ref path = resolve(module, file);
  Ref name = vl::getattr(path, VL_ID("name"));
  // A package's __init__.py stands for its directory; every other file is listed as the resolved
  // file itself.
  if (PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "__init__.py") == 0) {
    return vl::getattr(path, VL_ID("parent"));
  }
  return path;
}

Ref default_lib_paths(PyObject* module, const Args&) {
  Ref settings = vl::global(module, VL_ID("settings"));
  Ref lib_paths = vl::check(PyDict_New());
  // The project directory is resolved before its module name is derived, and the resolved path is
  // the one stored later.
  Ref pics_dir = vl::call_method(vl::call_method(settings, VL_ID("get_pics_dir")), VL_ID("resolve"));
  Ref pics_mod_name = call_global(module, VL_ID("_find_lib_name"), {pics_dir});
  vl::log(module, VL_ID("debug"), concat("pics_mod_name: ", pics_mod_name.get()));
  Ref pdk_name = vl::call_method(settings, VL_ID("get_pdk_name"));

  Ref extra_modules = vl::check(PyList_New(0));
  // The active PDK's name comes first, ahead of the base PDK's collapsed module names.
  vl::check(PyList_Append(extra_modules.get(), pdk_name.get()));
  Ref base_pdk = call_global(module, VL_ID("get_base_pdk"), {});
  Ref base_names = call_global(module, VL_ID("_extract_module_names"), {base_pdk});
  Ref names_iterator = vl::check(PyObject_GetIter(base_names.get()));
  while (Ref name = Ref::steal(PyIter_Next(names_iterator.get()))) {
    // The PDK's own name, or any text prefix of it, is left out.
    if (!vl::truthy(vl::call_method(pdk_name, VL_ID("startswith"), {name}))) {
      vl::check(PyList_Append(extra_modules.get(), name.get()));
    }
  }
  if (PyErr_Occurred()) vl::throw_error();
  vl::log(module, VL_ID("debug"), concat("extra_modules: ", extra_modules.get()));

  // The project's own package and its submodules are no outside library:
  // they are all left out before the first import.
  Ref outside = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(extra_modules.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(extra_modules.get(), i);
    // The test runs through the module global _is_submodule_of, so a replacement decides instead.
    if (!vl::truthy(call_global(module, VL_ID("_is_submodule_of"), {name, pics_mod_name}))) {
      vl::check(PyList_Append(outside.get(), name));
    }
  }

  Ref importlib = vl::global(module, VL_ID("importlib"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outside.get()); ++i) {
    Ref name = Ref::borrow(PyList_GET_ITEM(outside.get(), i));
    // The ".cells" suffix is removed after the project filter and before the import. Example:
    // "pdk.cells" imports "pdk".
    if (vl::truthy(vl::call_method(name, VL_ID("endswith"), {vl::str(".cells")}))) {
      if (PyUnicode_Check(name.get())) {
        name = vl::check(PyUnicode_Substring(name.get(), 0, PyUnicode_GET_LENGTH(name.get()) - 6));
      } else {
        // Any object with `endswith`, from a replaced helper or the settings: sliced as Python slices.
        const Py_ssize_t length = PyObject_Length(name.get());
        if (length < 0) vl::throw_error();
        name = vl::check(PySequence_GetSlice(name.get(), 0, length - 6));
      }
    }
    Ref library;
    // Only ImportError and its subclasses are caught; any other exception from the import
    // propagates.
    Ref not_found = vl::capture_exception({PyExc_ImportError}, [&] {
      library = vl::call_method(importlib, VL_ID("import_module"), {name});
    });
    if (not_found) {
      vl::log(module, VL_ID("warning"),
          vl::check(PyUnicode_FromFormat("Could not import module %S. Skipping.", name.get())));
      continue;
    }
    Ref file = vl::getattr_optional(library, VL_ID("__file__"));
    Ref library_name = vl::getattr_optional(library, VL_ID("__name__"));
    // A module without a usable __file__ or __name__ is skipped without a message.
    if (!file || file.is_none() || !library_name || library_name.is_none()) continue;
    // The key is the imported module's __name__, so two names that import the same module share
    // one entry, which keeps its first position.
    vl::check(PyObject_SetItem(lib_paths.get(), library_name.get(), module_path(module, file.get()).get()));
  }

  if (vl::truthy(vl::call_method(settings, VL_ID("is_a_pdk")))) {
    Ref reordered = vl::check(PyDict_New());
    // A PDK project is put first, the top priority. PyDict_Update then adds the other entries
    // after it; if one of them has the same key, its value replaces the project's path but the key
    // stays first.
    vl::check(PyDict_SetItem(reordered.get(), pics_mod_name.get(), pics_dir.get()));
    vl::check(PyDict_Update(reordered.get(), lib_paths.get()));
    lib_paths = reordered;
  } else {
    // Otherwise the project goes after the outside libraries, unless its key is already present,
    // in which case only the value changes.
    vl::check(PyDict_SetItem(lib_paths.get(), pics_mod_name.get(), pics_dir.get()));
  }

  // The layout library's directory is set last; a key already present keeps its position and gets
  // the new value.
  Ref ql = vl::global(module, VL_ID("ql"));
  Ref ql_file = vl::getattr(ql, VL_ID("__file__"));
  Ref ql_name = vl::getattr(ql, VL_ID("__name__"));
  if (!ql_file.is_none() && !ql_name.is_none()) {
    Ref directory = vl::getattr(resolve(module, ql_file.get()), VL_ID("parent"));
    vl::check(PyDict_SetItem(lib_paths.get(), ql_name.get(), directory.get()));
  }
  vl::log(module, VL_ID("debug"), concat("lib_paths: ", lib_paths.get()));
  return lib_paths;
}

constexpr vl::ModuleFunction default_lib_paths_def{"default_lib_paths", "Return default library paths.", {},
                                                   default_lib_paths, "dict[str, Path]"};

}  // namespace

void init_default_lib_paths(PyObject* module) {
  PyObject* function = vl::add_function<default_lib_paths_def>(module);
  Ref cache = vl::global(module, VL_ID("cache"));
  // The global is rebound to the cached wrapper, so every call of default_lib_paths through the
  // module global, as create_reachmap makes, goes through cache.
  vl::set_global(module, "default_lib_paths", vl::call(cache, {function}));
}

void init_lib_helpers(PyObject* module) {
  // default_lib_paths and _find_lib_name reach these helpers through module globals, so they must
  // be registered before either is called.
  vl::add_function<find_lib_root_def>(module);
  vl::add_function<find_lib_name_def>(module);
  vl::add_function<extract_module_names_def>(module);
  vl::add_function<is_submodule_of_def>(module);
}

}  // namespace reachmap
