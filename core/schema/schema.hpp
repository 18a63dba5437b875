// The netlist schema module: what its areas share.
//
//   module.cpp    the module body, the template and get_base_schema
//   settings.cpp  the per-component settings conditions and the cross-section memo
//   links.cpp     linkscan_schema and _get_component_name
//   ports.cpp     get_ports
#pragma once

#include "common/errors.hpp"
#include "common/module.hpp"

namespace schema {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// Each area adds its functions; the exec body calls them in the module's order.
void add_template_functions(PyObject* module);  // _load_base_schema, get_base_schema
void add_settings_functions(PyObject* module);  // _create_if_condition ... _check_cross_section
void add_links_functions(PyObject* module);     // linkscan_schema, _get_component_name
void add_ports_function(PyObject* module);      // get_ports
// Replaces `_check_cross_section` by its process-wide memo.
void wrap_cross_section_memo(PyObject* module);

// obj[key] for a text key, with the host's own KeyError / TypeError.
Ref item(PyObject* obj, const char* key);
// obj[index], with the host's own IndexError / TypeError.
Ref element(PyObject* obj, Py_ssize_t index);
// obj[key] = value for a text key.
void set_item(PyObject* obj, const char* key, PyObject* value);

// natsorted(values) through the module's binding.
Ref natural_order(PyObject* module, PyObject* values);

// A new dict {key: value} built in order from text keys.
Ref make_dict(std::initializer_list<std::pair<const char*, PyObject*>> entries);

}  // namespace schema
