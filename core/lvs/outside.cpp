// The outside engine: the cell goes to a temporary GDS file, the reference
// schematic and every schematic it reaches through its instances go into
// one recursive netlist, and `norrik.lvs_rdb` compares them.
#include "lvs/lvs.hpp"

#include "common/temporary_directory.hpp"

#include <deque>

namespace lvs {

namespace {

using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

constexpr const char kPicSuffix[] = ".pic.yml";
constexpr const char kFrozenSuffix[] = "_frozen.pic.yml";

bool ends_with(PyObject* text, const char* suffix) {
  Ref tail = vl::str(suffix);
  return vl::check(static_cast<int>(PyUnicode_Tailmatch(text, tail.get(), 0, PY_SSIZE_T_MAX, 1))) == 1;
}

// `text` without `suffix` when it ends with it, else `text` itself.
Ref remove_suffix(Ref text, const char* suffix) {
  if (!ends_with(text.get(), suffix)) return text;
  Py_ssize_t length = PyUnicode_GetLength(text.get()) - static_cast<Py_ssize_t>(std::char_traits<char>::length(suffix));
  return vl::check(PyUnicode_Substring(text.get(), 0, length));
}

// The parsed YAML of a schematic file; an empty or false document is an empty mapping.
Ref read_schematic(PyObject* module, PyObject* path) {
  Ref text = vl::call_method(path, VL_ID("read_text"));
  Ref document = load_yaml(module, text.get());
  if (!vl::truthy(document)) return vl::check(PyDict_New());
  return document;
}

// pic_index and frozen_index: component name -> first schematic file found
// below the pics directory, plain and frozen files apart.
void index_schematics(PyObject* module, PyObject* get_pics_dir, PyObject* pic_index, PyObject* frozen_index) {
  Ref pics = vl::call(get_pics_dir);
  Ref path_type = vl::global(module, VL_ID("Path"));
  Ref root = vl::call(path_type, {pics});
  Ref pattern = vl::str("*.pic.yml");
  Ref files = vl::call_method(root, VL_ID("rglob"), {pattern});
  Ref iterator = vl::check(PyObject_GetIter(files.get()));
  while (Ref file = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::getattr(file, VL_ID("name"));
    Ref key;
    PyObject* index;
    if (ends_with(name.get(), kFrozenSuffix)) {
      key = remove_suffix(name, kFrozenSuffix);
      index = frozen_index;
    } else {
      key = remove_suffix(name, kPicSuffix);
      index = pic_index;
    }
    PyObject* ignored = nullptr;
    vl::check(PyDict_SetDefaultRef(index, key.get(), file.get(), &ignored));
    Py_XDECREF(ignored);
  }
  if (PyErr_Occurred()) vl::throw_error();
}

// The component an instance entry places. A bare text entry ("split:
// splitter_1x2") is the component's name; a mapping names it under
// "component".
Ref instance_component(PyObject* entry) {
  if (PyUnicode_Check(entry)) return Ref::borrow(entry);
  return vl::call_method(entry, VL_ID("get"), {VL_ID("component")});
}

constexpr Param build_recursive_netlist_params[] = {{"ref", Kind::Positional, Type::Str}};

Ref build_recursive_netlist(PyObject* module, const vl::Args& args) {
  PyObject* ref = args[0];
  Ref get_pics_dir = import_name("vorlane.settings", "get_pics_dir");
  Ref path_type = vl::global(module, VL_ID("Path"));
  Ref path = vl::call_method(vl::call(path_type, {ref}), VL_ID("resolve"));

  Ref top = vl::getattr(path, VL_ID("stem"));
  top = remove_suffix(top, ".pic");
  top = remove_suffix(top, "_frozen");

  Ref pic_index = vl::check(PyDict_New());
  Ref frozen_index = vl::check(PyDict_New());
  index_schematics(module, get_pics_dir.get(), pic_index.get(), frozen_index.get());

  Ref top_netlist = read_schematic(module, path.get());
  Ref result = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(result.get(), top.get(), top_netlist.get()));
  Ref visited = vl::check(PySet_New(nullptr));
  vl::check(PySet_Add(visited.get(), top.get()));
  std::deque<Ref> queue{top_netlist};

  while (!queue.empty()) {
    Ref netlist = std::move(queue.front());
    queue.pop_front();
    Ref instances = vl::call_method(netlist, VL_ID("get"), {VL_ID("instances")});
    if (!vl::truthy(instances)) continue;
    Ref entries = vl::call_method(instances, VL_ID("values"));
    Ref iterator = vl::check(PyObject_GetIter(entries.get()));
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
      Ref component = instance_component(entry.get());
      if (!vl::truthy(component)) continue;
      if (vl::check(PySet_Contains(visited.get(), component.get()))) continue;
      vl::check(PySet_Add(visited.get(), component.get()));
      Ref file = vl::dict_get(pic_index, component);
      if (!file) file = vl::dict_get(frozen_index, component);
      if (!file) continue;
      Ref child = read_schematic(module, file.get());
      vl::check(PyDict_SetItem(result.get(), component.get(), child.get()));
      queue.push_back(child);
    }
    if (PyErr_Occurred()) vl::throw_error();
  }
  return result;
}

constexpr vl::ModuleFunction build_recursive_netlist_def{"_build_recursive_netlist", nullptr,
                                                         build_recursive_netlist_params, build_recursive_netlist};

// ---------------------------------------------------------------------------
// _run_norrik_lvs

Ref import_engine() {
  PyObject* engine = PyImport_ImportModule("norrik");
  if (engine != nullptr) return Ref::steal(engine);
  Ref failure = vl::catch_exception();
  if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_ImportError)) vl::reraise(failure);
  Ref error = vl::new_exception(PyExc_ImportError,
                                "The 'norrik' LVS engine is selected but the 'norrik' package is not installed. "
                                "Install it with: pip install norrik");
  vl::raise_chained(error, failure, true);
}

void remove_directory(PyObject* directory) {
  Ref shutil = vl::import("shutil");
  Ref rmtree = vl::getattr(shutil, VL_ID("rmtree"));
  vl::call_kw(rmtree, {directory}, {{"ignore_errors", Py_True}});
}

// Removes the GDS file (absent is fine) and then its private directory with
// whatever else may have been left in it. A GDS file that cannot be deleted
// is an error, raised after the directory has been removed all the same.
void remove_run_files(PyObject* gds, PyObject* directory) {
  vl::run_finally(
      [&] {
        vl::Ref unlink = vl::getattr(gds, VL_ID("unlink"));
        vl::call_kw(unlink, {}, {{"missing_ok", Py_True}});
      },
      [&] { remove_directory(directory); });
}

constexpr Param run_norrik_lvs_params[] = {{"cell"}, {"ref", Kind::Positional, Type::Str}};

Ref run_norrik_lvs(PyObject* module, const vl::Args& args) {
  PyObject* cell = args[0];
  PyObject* ref = args[1];
  Ref engine = import_engine();

  Ref build = module_callable(module, "_build_recursive_netlist");
  Ref netlist = vl::call(build, {ref});

  Ref tempfile = vl::import("tempfile");
  // The cell and the engine write and read its files by their names.
  vl::files::trusted_temporary_directory_of(tempfile, vl::files::TemporaryWrite::kInOwnDirectory);
  Ref directory = vl::call_method(tempfile, VL_ID("mkdtemp"));
  Ref path_type = vl::global(module, VL_ID("Path"));
  Ref gds = vl::call(path_type, {directory, vl::str("lvs.gds")});

  Ref result;
  // A failing cleanup replaces the run's failure, with it as its context.
  vl::run_finally(
      [&] {
        Ref gds_text = vl::check(PyObject_Str(gds.get()));
        vl::call_method(cell, VL_ID("write"), {gds_text});
        Ref lvs_rdb = vl::getattr(engine, VL_ID("lvs_rdb"));
        Ref top_cell = vl::getattr(cell, VL_ID("name"));
        result = vl::call_kw(lvs_rdb, {gds_text, netlist}, {{"top_cell", top_cell}});
      },
      [&] { remove_run_files(gds.get(), directory.get()); });
  return result;
}

constexpr vl::ModuleFunction run_norrik_lvs_def{"_run_norrik_lvs", nullptr, run_norrik_lvs_params, run_norrik_lvs};

}  // namespace

void add_run_norrik_lvs(PyObject* module) { vl::add_function<run_norrik_lvs_def>(module); }
void add_build_recursive_netlist(PyObject* module) { vl::add_function<build_recursive_netlist_def>(module); }

}  // namespace lvs
