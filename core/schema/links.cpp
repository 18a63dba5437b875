// The schema of one netlist: the base schema whose "instanceport" enumerates
// every "instance,port" text of the netlist's instances, and whose "links"
// has one property per such text, valued by a reference to "instanceport".
//
// Instance ports are those of each component built with its default
// settings; the instance's own settings are not read.
#include "schema.hpp"

namespace schema {
namespace {

// ---------------------------------------------------------------------------
// _get_component_name

constexpr Param component_name_params[] = {
    {.name = "component_dict", .annotation = "dict | str"},
    {.name = "default", .type = Type::Str, .default_text = "''", .annotation = "str"},
};

// A text argument is returned as the name itself. Anything else is asked for its "component" entry
// through its own get method, with `default` as the fallback, so a dict without that key yields ''
// unless a default is passed. A None result is returned unchecked.
Ref get_component_name(PyObject*, const Args& args) {
  PyObject* instance = args[0];
  PyObject* default_name = args[1];
  Ref name = PyUnicode_Check(instance) ? Ref::borrow(instance)
                                       : vl::call_method(instance, VL_ID("get"), {VL_ID("component"), default_name});
  // Any result other than None or an exact str, including a str subclass, raises a result-type
  // error instead of being passed on.
  if (!name.is_none() && !PyUnicode_CheckExact(name.get())) vl::raise_result_type("str", name);
  return name;
}

constexpr vl::ModuleFunction get_component_name_def{"_get_component_name", nullptr, component_name_params,
                                                    get_component_name, "str"};

// ---------------------------------------------------------------------------
// linkscan_schema

constexpr Param linkscan_schema_params[] = {{.name = "netlist", .type = Type::Dict, .annotation = "dict"}};

// instance name -> get_ports(component name), in the order of "instances".
Ref ports_per_instance(PyObject* module, PyObject* netlist) {
  // A netlist without "instances" raises the host's KeyError here. Each instance's ports come from
  // get_ports called with the component name alone, so they are the ports of that component built
  // with its default settings.
  Ref instances = vl::check(PyObject_GetItem(netlist, VL_ID("instances")));
  Ref items = vl::call_method(instances, VL_ID("items"));
  Ref ports = vl::check(PyDict_New());
  Ref iterator = vl::check(PyObject_GetIter(items.get()));
  while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::check(PySequence_GetItem(pair.get(), 0));
    Ref instance = vl::check(PySequence_GetItem(pair.get(), 1));
    // Both helpers are looked up as module globals on every pass, so a rebinding of
    // _get_component_name or get_ports takes effect here.
    Ref component = vl::call(vl::global(module, VL_ID("_get_component_name")), {instance});
    Ref instance_ports = vl::call(vl::global(module, VL_ID("get_ports")), {component});
    vl::check(PyObject_SetItem(ports.get(), name.get(), instance_ports.get()));
  }
  // PyIter_Next returns null both at the end and on failure; only a pending error tells them
  // apart.
  if (PyErr_Occurred()) vl::throw_error();
  return ports;
}

Ref linkscan_schema(PyObject* module, const Args& args) {
  PyObject* netlist = args[0];
  Ref schema = vl::call(vl::global(module, VL_ID("get_base_schema")));
  Ref ports = ports_per_instance(module, netlist);

  Ref sax = vl::global(module, VL_ID("sax"));
  Ref flatten = vl::getattr(sax, VL_ID("flatten_dict"));
  // The separator joins instance and port names. For example, {"mmi1": {"o1": "e", "o2": "w"}}
  // flattens to the keys "mmi1,o1" and "mmi1,o2".
  Ref flat = vl::call_kw(flatten, {ports}, {{"sep", vl::str(",")}});
  Ref keys = vl::check(PySequence_List(flat.get()));
  // Natural order puts "mmi2,o1" before "mmi10,o1", where plain text order would not.
  Ref texts = natural_order(module, keys.get());

  Ref definitions = item(schema.get(), "definitions");
  Ref any_of = item(item(definitions.get(), "instanceport").get(), "anyOf");
  set_item(element(any_of.get(), 0).get(), "enum", texts.get());

  Ref reference = vl::str("#/definitions/instanceport");
  Ref properties = vl::check(PyDict_New());
  Ref iterator = vl::check(PyObject_GetIter(texts.get()));
  // Each property gets its own dict, but all of them hold the one shared reference text.
  while (Ref text = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref link = make_dict({{"$ref", reference.get()}});
    vl::check(PyObject_SetItem(properties.get(), text.get(), link.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  // This replaces whatever properties the template's "links" definition had; it does not merge
  // with them.
  set_item(item(definitions.get(), "links").get(), "properties", properties.get());
  return schema;
}

constexpr vl::ModuleFunction linkscan_schema_def{"linkscan_schema", "Get the schema for a specific netlist.",
                                                 linkscan_schema_params, linkscan_schema, "Schema"};

}  // namespace

void add_links_functions(PyObject* module) {
  vl::add_function<linkscan_schema_def>(module);
  vl::add_function<get_component_name_def>(module);
}

}  // namespace schema
