// vorlane.core.schema: JSON-Schema documents of valid netlists for the active
// PDK, narrowed to one schematic's links on request, and the port table of a
// component.
//
// Every document starts from the package template assets/json/base_schema.json,
// read anew at each call. The code fills these places in it:
//   definitions.component.anyOf[0].enum       component names
//   definitions.cross_section.anyOf[0].enum   cross-section names
//   definitions.instance.allOf                one settings condition per component (appended)
//   definitions.instanceport.anyOf[0].enum    "instance,port" texts of one netlist
//   definitions.links.properties              one entry per such text
#include "schema.hpp"

namespace schema {

Ref item(PyObject* obj, const char* key) {
  Ref name = vl::str(key);
  return vl::check(PyObject_GetItem(obj, name.get()));
}

Ref element(PyObject* obj, Py_ssize_t index) {
  Ref position = vl::check(PyLong_FromSsize_t(index));
  return vl::check(PyObject_GetItem(obj, position.get()));
}

void set_item(PyObject* obj, const char* key, PyObject* value) {
  Ref name = vl::str(key);
  vl::check(PyObject_SetItem(obj, name.get(), value));
}

Ref natural_order(PyObject* module, PyObject* values) {
  return vl::call(vl::global(module, VL_ID("natsorted")), {values});
}

Ref make_dict(std::initializer_list<std::pair<const char*, PyObject*>> entries) {
  Ref dict = vl::check(PyDict_New());
  for (const auto& [key, value] : entries) vl::check(PyDict_SetItemString(dict.get(), key, value));
  return dict;
}

namespace {

// ---------------------------------------------------------------------------
// The template

// VLN_DIR / "assets" / "json" / "base_schema.json", VLN_DIR read at each call.
Ref template_path(PyObject* module) {
  Ref path = vl::global(module, VL_ID("VLN_DIR"));
  for (const char* part : {"assets", "json", "base_schema.json"}) {
    path = vl::check(PyNumber_TrueDivide(path.get(), vl::str(part).get()));
  }
  return path;
}

Ref load_base_schema(PyObject* module, const Args&) {
  Ref data = vl::call_method(template_path(module), VL_ID("read_bytes"));
  Ref orjson = vl::global(module, VL_ID("orjson"));
  return vl::call_method(orjson, VL_ID("loads"), {data});
}

constexpr vl::ModuleFunction load_base_schema_def{"_load_base_schema", nullptr, {}, load_base_schema, "Schema"};

// ---------------------------------------------------------------------------
// get_base_schema

// The cell names whose value is callable, in natural order.
Ref component_names(PyObject* module, PyObject* pdk) {
  Ref cells = vl::getattr(pdk, VL_ID("cells"));
  Ref items = vl::call_method(cells, VL_ID("items"));
  Ref names = vl::check(PyList_New(0));
  Ref iterator = vl::check(PyObject_GetIter(items.get()));
  while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::check(PySequence_GetItem(pair.get(), 0));
    Ref value = vl::check(PySequence_GetItem(pair.get(), 1));
    if (PyCallable_Check(value.get())) vl::check(PyList_Append(names.get(), name.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return natural_order(module, names.get());
}

// schema["definitions"][definition]["anyOf"][0]["enum"] = values
void set_enum(PyObject* schema, const char* definition, PyObject* values) {
  Ref definitions = item(schema, "definitions");
  Ref any_of = item(item(definitions.get(), definition).get(), "anyOf");
  set_item(element(any_of.get(), 0).get(), "enum", values);
}

Ref get_base_schema(PyObject* module, const Args&) {
  Ref pdk = vl::call(vl::global(module, VL_ID("get_pdk")));
  Ref schema = vl::call(vl::global(module, VL_ID("_load_base_schema")));

  Ref components = component_names(module, pdk.get());
  set_enum(schema.get(), "component", components.get());

  Ref cross_sections = vl::getattr(pdk, VL_ID("cross_sections"));
  set_enum(schema.get(), "cross_section", natural_order(module, cross_sections.get()).get());

  // Every condition is made before the template's array is touched.
  Ref conditions = vl::check(PyList_New(0));
  Ref iterator = vl::check(PyObject_GetIter(components.get()));
  while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref make_condition = vl::global(module, VL_ID("_create_if_condition"));
    vl::check(PyList_Append(conditions.get(), vl::call(make_condition, {name}).get()));
  }
  if (PyErr_Occurred()) vl::throw_error();

  Ref instance = item(item(schema.get(), "definitions").get(), "instance");
  Ref all_of = item(instance.get(), "allOf");
  Ref extended = vl::check(PyNumber_InPlaceAdd(all_of.get(), conditions.get()));
  set_item(instance.get(), "allOf", extended.get());
  return schema;
}

constexpr vl::ModuleFunction get_base_schema_def{"get_base_schema", "Get base netlist schema.", {}, get_base_schema,
                                                 "Schema"};

// ---------------------------------------------------------------------------
// The module body

// Path(__file__).resolve().parent
Ref module_directory(PyObject* module) {
  Ref file = vl::global(module, VL_ID("__file__"));
  Ref path = vl::call(vl::global(module, VL_ID("Path")), {file});
  Ref resolved = vl::call_method(vl::call_method(path, VL_ID("absolute")), VL_ID("resolve"));
  return vl::getattr(resolved, VL_ID("parent"));
}

void exec_schema(PyObject* module) {
  vl::note_refused_subclasses();  // this module's typed arguments say why a subclass is refused
  // Standard modules and names.
  for (const char* name : {"ast", "inspect"}) vl::set_global(module, name, vl::import(name));
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "contextlib", {"suppress"});
  vl::import_from(module, "functools", {"cache"});
  vl::import_from(module, "types", {"NoneType", "UnionType"});
  vl::import_from(module, "typing", {"Any"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});

  // Outside modules, imported at first use.
  vl::bind_lazy(module, "ql", "quillet");
  vl::bind_lazy(module, "orjson", "orjson");
  vl::bind_lazy(module, "sax", "sax");
  vl::bind_lazy(module, "natsorted", "natsort", "natsorted");
  vl::bind_lazy(module, "get_pdk", "vorlane.core.pdk", "get_pdk");

  vl::set_all(module, {"get_base_schema", "linkscan_schema", "get_ports"});
  Ref here = module_directory(module);
  vl::set_global(module, "CWD", here);
  vl::set_global(module, "VLN_DIR", vl::getattr(here, VL_ID("parent")));
  // Schema = dict[str, Any]
  Ref key_value = vl::check(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                         vl::global(module, VL_ID("Any")).get()));
  vl::set_global(module, "Schema",
                 vl::check(PyObject_GetItem(reinterpret_cast<PyObject*>(&PyDict_Type), key_value.get())));

  add_template_functions(module);
  add_settings_functions(module);
  add_links_functions(module);
  add_ports_function(module);
  wrap_cross_section_memo(module);
}

}  // namespace

void add_template_functions(PyObject* module) {
  vl::add_function<get_base_schema_def>(module);
  vl::add_function<load_base_schema_def>(module);
}

}  // namespace schema

VL_MODULE(schema, "Generate netlist schemas.", schema::exec_schema)
