// The pieces of module `pdk`, one adder per module-level name, so that the
// module's exec function (pdk.cpp) lists them in the order they are bound.
//
//   active.cpp        get_pdk, activate_pdk_by_name, the cached builder _get_pdk
//   frozen.cpp        get_base_pdk (cached) and the FrozenPdk class
//   registration.cpp  cell registration: register_cells and its private helpers,
//                     bound at the two places pdk.cpp marks
#pragma once

#include "common/module.hpp"

namespace pdk {

// The active PDK.
void add_get_pdk(PyObject* module);
void add_activate_pdk_by_name(PyObject* module);
void add_cached_builder(PyObject* module);  // _get_pdk

// The frozen base PDK.
void add_get_base_pdk(PyObject* module);
void add_frozen_pdk_class(PyObject* module);

// Cell registration.
void add_register_cells(PyObject* module);
void add_registration_helpers(PyObject* module);  // the private helpers, in binding order

// Replaces the module-level function `name` by `cache(name)`, the module's
// functools.cache: a call-once cache whose __wrapped__ is the C++ function.
void wrap_with_cache(PyObject* module, const char* name);

// "<prefix><value>": a text unchanged, any other value in its format() form,
// as an f-string writes it.
vl::Ref log_text(PyObject* prefix, vl::Borrowed value);

}  // namespace pdk
