// The search for the file that defines a partial cell by a module-level
// assignment: first in the active PDK's package, then in the project's
// cells directory. Files are parsed with the interpreter's `ast` module and
// never imported; the tree is walked through its Python API.
//
// Module level: an assignment directly in the module's body, or directly in
// the else branch of a statement that stands directly in the module's body.
#include "imports.hpp"

namespace imports {
namespace {

bool is_instance(PyObject* obj, PyObject* ast, PyObject* class_name) {
  Ref cls = vl::getattr(ast, class_name);
  return vl::check(PyObject_IsInstance(obj, cls.get())) != 0;
}

// The list held in `field` of `node`, or an empty Ref when it holds no list.
Ref list_field(PyObject* node, PyObject* field) {
  Ref value = vl::getattr_optional(node, field);
  if (value && PyList_Check(value.get())) return value;
  return Ref();
}

bool list_holds(PyObject* list, PyObject* item) { return vl::check(PySequence_Contains(list, item)) != 0; }

// ---------------------------------------------------------------------------
// _contains_partial_call: `name = partial(...)` or `name = <module>.partial(...)`,
// also as one element of a tuple or list assignment of the same length.

bool is_partial_call(PyObject* ast, PyObject* value) {
  if (!is_instance(value, ast, VL_ID("Call"))) return false;
  Ref func = vl::getattr(value, VL_ID("func"));
  Ref name;
  if (is_instance(func.get(), ast, VL_ID("Name"))) {
    name = vl::getattr(func, VL_ID("id"));
  } else if (is_instance(func.get(), ast, VL_ID("Attribute"))) {
    name = vl::getattr(func, VL_ID("attr"));
  } else {
    return false;
  }
  return PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "partial") == 0;
}

// len(obj), without narrowing.
Py_ssize_t length_of(PyObject* obj) {
  const Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) vl::throw_error();
  return n;
}

bool binds_partial(PyObject* ast, PyObject* target, PyObject* value, PyObject* partial_name) {
  // Nested targets follow the caller's nodes, which may contain themselves.
  const vl::RecursionGuard guard(" while searching an assignment target");
  if (is_instance(target, ast, VL_ID("Name"))) {
    Ref id = vl::getattr(target, VL_ID("id"));
    return vl::check(PyObject_RichCompareBool(id.get(), partial_name, Py_EQ)) && is_partial_call(ast, value);
  }
  const bool target_is_sequence = is_instance(target, ast, VL_ID("Tuple")) || is_instance(target, ast, VL_ID("List"));
  const bool value_is_sequence = is_instance(value, ast, VL_ID("Tuple")) || is_instance(value, ast, VL_ID("List"));
  if (!target_is_sequence || !value_is_sequence) return false;
  Ref targets = vl::getattr(target, VL_ID("elts"));
  Ref values = vl::getattr(value, VL_ID("elts"));
  const Py_ssize_t n = length_of(targets.get());
  if (n != length_of(values.get())) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref t = vl::check(PySequence_GetItem(targets.get(), i));
    Ref v = vl::check(PySequence_GetItem(values.get(), i));
    if (binds_partial(ast, t.get(), v.get(), partial_name)) return true;
  }
  return false;
}

bool contains_partial_call_impl(PyObject* module, PyObject* node, PyObject* partial_name) {
  Ref ast = vl::global(module, VL_ID("ast"));
  Ref value = vl::getattr(node, VL_ID("value"));
  Ref targets = vl::getattr(node, VL_ID("targets"));
  Ref iterator = vl::check(PyObject_GetIter(targets.get()));
  while (Ref target = Ref::steal(PyIter_Next(iterator.get()))) {
    if (binds_partial(ast.get(), target.get(), value.get(), partial_name)) return true;
  }
  if (PyErr_Occurred()) vl::throw_error();
  return false;
}

constexpr Param contains_partial_call_params[] = {
    {.name = "node", .annotation = "ast.Assign"},
    {.name = "partial_name", .type = Type::Str, .annotation = "str"},
};

Ref contains_partial_call(PyObject* module, const Args& args) {
  PyObject* node = args[0];
  PyObject* partial_name = args[1];
  return Ref::borrow(contains_partial_call_impl(module, node, partial_name) ? Py_True : Py_False);
}

constexpr vl::ModuleFunction contains_partial_call_def{"_contains_partial_call", nullptr,
                                                       contains_partial_call_params, contains_partial_call, "bool"};

// ---------------------------------------------------------------------------
// _is_global_assignment, as the tree walk decides it: the first node whose
// body (a list) holds the assignment decides; one whose else branch (a list)
// holds it passes the decision to the node whose body holds that one.

Ref walk(PyObject* ast, PyObject* tree) { return vl::call_method(ast, VL_ID("walk"), {tree}); }

bool is_global_assignment_impl(PyObject* module, PyObject* tree, PyObject* node) {
  Ref ast = vl::global(module, VL_ID("ast"));
  Ref parents = vl::check(PyObject_GetIter(walk(ast.get(), tree).get()));
  while (Ref parent = Ref::steal(PyIter_Next(parents.get()))) {
    if (Ref body = list_field(parent.get(), VL_ID("body")); body && list_holds(body.get(), node)) {
      return is_instance(parent.get(), ast.get(), VL_ID("Module"));
    }
    Ref orelse = list_field(parent.get(), VL_ID("orelse"));
    if (!orelse || !list_holds(orelse.get(), node)) continue;
    Ref grandparents = vl::check(PyObject_GetIter(walk(ast.get(), tree).get()));
    while (Ref grandparent = Ref::steal(PyIter_Next(grandparents.get()))) {
      if (Ref body = list_field(grandparent.get(), VL_ID("body")); body && list_holds(body.get(), parent.get())) {
        return is_instance(grandparent.get(), ast.get(), VL_ID("Module"));
      }
    }
    if (PyErr_Occurred()) vl::throw_error();
  }
  if (PyErr_Occurred()) vl::throw_error();
  return false;
}

constexpr Param is_global_assignment_params[] = {
    {.name = "tree", .annotation = "ast.AST"},
    {.name = "node", .annotation = "ast.Assign"},
};

Ref is_global_assignment(PyObject* module, const Args& args) {
  PyObject* tree = args[0];
  PyObject* node = args[1];
  return Ref::borrow(is_global_assignment_impl(module, tree, node) ? Py_True : Py_False);
}

constexpr vl::ModuleFunction is_global_assignment_def{"_is_global_assignment", nullptr, is_global_assignment_params,
                                                      is_global_assignment, "bool"};

// ---------------------------------------------------------------------------
// _find_partial_definition

// With the module's own tests in place, only the statements that can be at
// module level are visited: one pass over the module's body and the else
// branches of its statements, so the scan is linear in the file's size.
bool defines_partial_fast(PyObject* module, PyObject* ast, PyObject* tree, PyObject* partial_name) {
  Ref body = list_field(tree, VL_ID("body"));
  if (!body || !is_instance(tree, ast, VL_ID("Module"))) return false;
  Ref assign = vl::getattr(ast, VL_ID("Assign"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    Ref statement = Ref::borrow(PyList_GET_ITEM(body.get(), i));
    if (vl::check(PyObject_IsInstance(statement.get(), assign.get()))) {
      if (contains_partial_call_impl(module, statement.get(), partial_name)) return true;
      continue;
    }
    Ref orelse = list_field(statement.get(), VL_ID("orelse"));
    if (!orelse) continue;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(orelse.get()); ++j) {
      Ref branch_statement = Ref::borrow(PyList_GET_ITEM(orelse.get(), j));
      if (vl::check(PyObject_IsInstance(branch_statement.get(), assign.get())) &&
          contains_partial_call_impl(module, branch_statement.get(), partial_name)) {
        return true;
      }
    }
  }
  return false;
}

// Every assignment of the tree, judged by the module's current bindings.
bool defines_partial_walk(PyObject* module, PyObject* ast, PyObject* tree, PyObject* partial_name) {
  Ref assign = vl::getattr(ast, VL_ID("Assign"));
  Ref nodes = vl::check(PyObject_GetIter(walk(ast, tree).get()));
  while (Ref node = Ref::steal(PyIter_Next(nodes.get()))) {
    if (!vl::check(PyObject_IsInstance(node.get(), assign.get()))) continue;
    if (!vl::check(PyObject_HasAttrWithError(node.get(), VL_ID("lineno")))) continue;
    Ref is_global = vl::global(module, VL_ID("_is_global_assignment"));
    Ref global_answer = vl::call(is_global, {tree, node});
    if (!vl::truthy(global_answer)) continue;
    Ref contains = vl::global(module, VL_ID("_contains_partial_call"));
    Ref contains_answer = vl::call(contains, {node, partial_name});
    if (vl::truthy(contains_answer)) return true;
  }
  if (PyErr_Occurred()) vl::throw_error();
  return false;
}

Ref find_partial_definition_impl(PyObject* module, PyObject* partial_name, PyObject* candidates) {
  Ref iterator = vl::check(PyObject_GetIter(candidates));
  while (Ref path = Ref::steal(PyIter_Next(iterator.get()))) {
    bool found = false;
    // An unreadable file, or one that is not valid Python, is skipped.
    vl::capture_exception({PyExc_UnicodeDecodeError, PyExc_OSError, PyExc_SyntaxError}, [&] {
      Ref ast = vl::global(module, VL_ID("ast"));
      Ref text = vl::call_method(path, VL_ID("read_text"));
      Ref tree = vl::call_method(ast, VL_ID("parse"), {text});
      Ref is_global = vl::global(module, VL_ID("_is_global_assignment"));
      Ref contains = vl::global(module, VL_ID("_contains_partial_call"));
      const bool own_tests = vl::is_module_function<is_global_assignment_def>(is_global.get()) &&
                             vl::is_module_function<contains_partial_call_def>(contains.get());
      found = own_tests ? defines_partial_fast(module, ast.get(), tree.get(), partial_name)
                        : defines_partial_walk(module, ast.get(), tree.get(), partial_name);
    });
    if (found) return path;
  }
  if (PyErr_Occurred()) vl::throw_error();
  return Ref::none();
}

constexpr Param find_partial_definition_params[] = {
    {.name = "partial_name", .type = Type::Str, .annotation = "str"},
    {.name = "glob", .annotation = "Iterable[Path]"},
};

Ref find_partial_definition_in(PyObject* module, const Args& args) {
  PyObject* partial_name = args[0];
  PyObject* glob = args[1];
  return find_partial_definition_impl(module, partial_name, glob);
}

constexpr vl::ModuleFunction find_partial_definition_in_def{"_find_partial_definition", nullptr,
                                                            find_partial_definition_params,
                                                            find_partial_definition_in, "Path | None"};

Ref scan(PyObject* module, PyObject* partial_name, PyObject* candidates) {
  Ref function = vl::global(module, VL_ID("_find_partial_definition"));
  if (vl::is_module_function<find_partial_definition_in_def>(function.get())) {
    return find_partial_definition_impl(module, partial_name, candidates);
  }
  return vl::call(function, {partial_name, candidates});
}

Ref rglob_python_files(PyObject* directory) {
  return vl::call_method(directory, VL_ID("rglob"), {vl::str("*.py")});
}

// ---------------------------------------------------------------------------
// The two stages

// The loaded module of the active PDK, or an empty Ref when it is not loaded.
Ref loaded_pdk_module(PyObject* module) {
  Ref settings = vl::global(module, VL_ID("settings"));
  Ref pdk_name = vl::call_method(settings, VL_ID("get_pdk_name"));
  Ref modules = sys_modules(module);
  PyObject* found = nullptr;
  vl::check(PyMapping_GetOptionalItem(modules.get(), pdk_name.get(), &found));
  return Ref::steal(found);
}

constexpr Param partial_name_params[] = {{.name = "partial_name", .type = Type::Str, .annotation = "str"}};

Ref find_in_base_pdk(PyObject* module, const Args& args) {
  PyObject* partial_name = args[0];
  Ref pdk_module = loaded_pdk_module(module);
  if (!pdk_module) return Ref::none();
  Ref file = vl::getattr(pdk_module, VL_ID("__file__"));
  if (file.is_none() || !vl::truthy(file)) return Ref::none();
  Ref path = resolve(module, file.get());
  Ref candidates;
  Ref name = vl::getattr(path, VL_ID("name"));  // any object, with a replaced Path
  if (PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "__init__.py") == 0) {
    Ref package_dir = vl::getattr(path, VL_ID("parent"));
    candidates = rglob_python_files(package_dir.get());
  } else {
    // A PDK that is a single module contributes its own file only.
    candidates = vl::check(PyList_New(0));
    vl::check(PyList_Append(candidates.get(), path.get()));
  }
  return scan(module, partial_name, candidates.get());
}

constexpr vl::ModuleFunction find_in_base_pdk_def{"_find_partial_definition_in_base_pdk", nullptr,
                                                  partial_name_params, find_in_base_pdk, "Path | None"};

Ref find_in_project(PyObject* module, const Args& args) {
  PyObject* partial_name = args[0];
  Ref settings = vl::global(module, VL_ID("settings"));
  Ref pics_dir = resolve(module, vl::call_method(settings, VL_ID("get_pics_dir")).get());
  return scan(module, partial_name, rglob_python_files(pics_dir.get()).get());
}

constexpr vl::ModuleFunction find_in_project_def{"_find_partial_definition_in_project", nullptr,
                                                 partial_name_params, find_in_project, "Path | None"};

Ref find_partial_definition(PyObject* module, const Args& args) {
  PyObject* partial_name = args[0];
  // The base-PDK stage is memoised per name; while the PDK module is not
  // loaded it is not consulted, so that answer is never remembered.
  if (loaded_pdk_module(module)) {
    Ref base_stage = vl::global(module, VL_ID("_find_partial_definition_in_base_pdk"));
    Ref found = vl::call(base_stage, {partial_name});
    if (!found.is_none()) return found;
  }
  Ref project_stage = vl::global(module, VL_ID("_find_partial_definition_in_project"));
  return vl::call(project_stage, {partial_name});
}

constexpr vl::ModuleFunction find_partial_definition_def{"find_partial_definition", nullptr, partial_name_params,
                                                         find_partial_definition, "Path | None"};

}  // namespace

void init_partial_search(PyObject* module) {
  vl::add_function<find_partial_definition_def>(module);
  PyObject* base_stage = vl::add_function<find_in_base_pdk_def>(module);
  Ref cache = vl::global(module, VL_ID("cache"));
  vl::set_global(module, "_find_partial_definition_in_base_pdk", vl::call(cache, {base_stage}));
  vl::add_function<find_in_project_def>(module);
  vl::add_function<find_partial_definition_in_def>(module);
  vl::add_function<is_global_assignment_def>(module);
  vl::add_function<contains_partial_call_def>(module);
}

}  // namespace imports
