// Per-component settings conditions of the base schema.
//
// A cell's settings are the parameters of its function that have a plain
// default: no *args/**kwargs, no callable (or container of callables), not
// "info" or "post_process". Each default is normalised (numbers to float,
// paths to text, a "cross_section" default to the PDK's name for it), a type
// is inferred from the annotation and the default, and the default is cast
// back through that type. A default of None is published as no default at
// all: casting it would turn it into the text "None" or into false.
#include "schema.hpp"

namespace schema {
namespace {


// Comparison errors raised by either operand propagate through check rather than reading as false.
bool equal(PyObject* a, PyObject* b) { return vl::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

bool unequal(PyObject* a, PyObject* b) { return vl::check(PyObject_RichCompareBool(a, b, Py_NE)) != 0; }

PyObject* builtin_type(PyTypeObject& type) { return reinterpret_cast<PyObject*>(&type); }

// A module-level function, called through its current binding.
using vl::call_global;

// f"{value}"
Ref formatted(PyObject* value) { return vl::check(PyObject_Format(value, nullptr)); }

// The value is shown through format(), as an f-string would show it.
[[noreturn]] void raise_invalid(PyObject* type, PyObject* value) {
  Ref text = formatted(value);
  vl::raise(type, "Invalid cross section: %U", text.get());
}

// ---------------------------------------------------------------------------
// _try_float

constexpr Param value_params[] = {{.name = "v", .annotation = "Any"}};

// When float(v) raises, the error is absorbed and v itself is returned. For example, 3 gives 3.0,
// "1.5" gives 1.5, True gives 1.0, and both "abc" and None come back unchanged.
Ref try_float(PyObject*, const Args& args) {
  PyObject* value = args[0];
  Ref number;
  if (vl::capture_exception([&] { number = vl::check(PyNumber_Float(value)); })) return Ref::borrow(value);
  return number;
}

constexpr vl::ModuleFunction try_float_def{"_try_float", nullptr, value_params, try_float, "Any"};

// ---------------------------------------------------------------------------
// _callable_inside

constexpr Param obj_params[] = {{.name = "obj", .annotation = "Any"}};

// Whether any item of `iterable` holds a callable, stopping at the first.
bool any_callable_inside(PyObject* module, PyObject* iterable) {
  // Each level also counts here, not only in the call below: a level costs
  // this code far more stack than one of the interpreter's own, so a
  // container nested (or holding itself) up to the interpreter's limit would
  // exhaust the stack before that limit is reached.
  vl::RecursionGuard guard(" while searching a container for callables");
  // The search stops at the first item holding a callable.
  Ref iterator = vl::check(PyObject_GetIter(iterable));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    // Through the module binding: the interpreter's recursion guard stops a
    // container that holds itself.
    if (vl::truthy(call_global(module, VL_ID("_callable_inside"), {item}))) return true;
  }
  // This separates a failed iteration from reaching the end of the items.
  if (PyErr_Occurred()) vl::throw_error();
  return false;
}

// For a dict only the values are searched, never the keys. Lists and tuples, subclasses included,
// are searched item by item. Any other object, a set among them, is only tested for being callable
// itself. For example, {"a": [1, len]} gives True, and an empty container gives False.
Ref callable_inside(PyObject* module, const Args& args) {
  PyObject* obj = args[0];
  bool found;
  if (PyDict_Check(obj)) {
    found = any_callable_inside(module, vl::call_method(obj, VL_ID("values")).get());
  } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
    found = any_callable_inside(module, obj);
  } else {
    found = PyCallable_Check(obj) != 0;
  }
  return Ref::borrow(found ? Py_True : Py_False);
}

constexpr vl::ModuleFunction callable_inside_def{"_callable_inside", nullptr, obj_params, callable_inside, "bool"};

// ---------------------------------------------------------------------------
// _get_type

constexpr Param get_type_params[] = {{.name = "annot", .annotation = "Any"}, {.name = "default", .annotation = "Any"}};

// Neither type, object, NoneType nor None.
bool is_informative(PyObject* module, PyObject* value) {
  Ref none_type = vl::global(module, VL_ID("NoneType"));
  return unequal(value, builtin_type(PyType_Type)) && unequal(value, builtin_type(PyBaseObject_Type)) &&
         unequal(value, none_type.get()) && unequal(value, Py_None);
}

// The default's type is its own type for a bool or str. Otherwise it is the type of
// _try_float(default), so 3 counts as float, None as NoneType, and a list as list.
Ref get_type(PyObject* module, const Args& args) {
  PyObject* given_annotation = args[0];
  PyObject* default_value = args[1];
  Ref default_type;
  if (PyBool_Check(default_value) || PyUnicode_Check(default_value)) {
    default_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(default_value)));
  } else {
    Ref as_float = call_global(module, VL_ID("_try_float"), {default_value});
    default_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(as_float.get())));
  }

  Ref annot = Ref::borrow(given_annotation);
  if (PyUnicode_Check(annot.get())) {
    // A postponed annotation: only literals survive; a type name does not.
    Ref ast = vl::global(module, VL_ID("ast"));
    // Only ValueError is absorbed, for example from "int", which is a name rather than a literal;
    // that case falls back to NoneType. Other errors, such as a SyntaxError from text that does
    // not parse, propagate.
    Ref refused = vl::capture_exception({PyExc_ValueError}, [&] {
      annot = vl::call_method(ast, VL_ID("literal_eval"), {annot});
    });
    if (refused) annot = vl::global(module, VL_ID("NoneType"));
  }
  // For an X | Y annotation, the first callable member is taken. For example, float | None gives
  // float. When no member is callable, the result is NoneType.
  if (vl::check(PyObject_IsInstance(annot.get(), vl::global(module, VL_ID("UnionType")).get()))) {
    Ref members = vl::getattr(annot, VL_ID("__args__"));
    annot = vl::global(module, VL_ID("NoneType"));
    Ref iterator = vl::check(PyObject_GetIter(members.get()));
    while (Ref member = Ref::steal(PyIter_Next(iterator.get()))) {
      if (PyCallable_Check(member.get())) {
        annot = member;
        break;
      }
    }
    if (PyErr_Occurred()) vl::throw_error();
  }

  // An int, float or bool annotation wins over the default's type. These are matched by equality.
  if (equal(annot.get(), builtin_type(PyLong_Type)) || equal(annot.get(), builtin_type(PyFloat_Type)) ||
      equal(annot.get(), builtin_type(PyBool_Type))) {
    return annot;
  }
  // Otherwise the default's type comes first. For example, annotation str with default None gives
  // str, because NoneType is not informative. When neither is informative, the result is None.
  if (is_informative(module, default_type.get())) return default_type;
  if (is_informative(module, annot.get())) return annot;
  return Ref::none();
}

constexpr vl::ModuleFunction get_type_def{"_get_type", nullptr, get_type_params, get_type, "Any"};

// ---------------------------------------------------------------------------
// _convert_type

constexpr Param convert_type_params[] = {{.name = "t", .annotation = "Any"}};

Ref type_fragment(const char* json_type) { return make_dict({{"type", vl::str(json_type).get()}}); }

// Float and int are matched by equality, bool and str by identity. Any other value, None included,
// accepts either a number or a string.
Ref convert_type(PyObject*, const Args& args) {
  PyObject* t = args[0];
  if (equal(t, builtin_type(PyFloat_Type)) || equal(t, builtin_type(PyLong_Type))) return type_fragment("number");
  if (t == builtin_type(PyBool_Type)) return type_fragment("boolean");
  if (t == builtin_type(PyUnicode_Type)) return type_fragment("string");
  Ref alternatives = vl::check(PyList_New(0));
  vl::check(PyList_Append(alternatives.get(), type_fragment("number").get()));
  vl::check(PyList_Append(alternatives.get(), type_fragment("string").get()));
  return make_dict({{"anyOf", alternatives.get()}});
}

constexpr vl::ModuleFunction convert_type_def{"_convert_type", nullptr, convert_type_params, convert_type,
                                              "dict[str, Any]"};

// ---------------------------------------------------------------------------
// _check_cross_section

constexpr Param cross_section_params[] = {{.name = "cross_section", .annotation = "Any"}};

// The cross-section that a non-text default stands for.
Ref chosen_cross_section(PyObject* module, PyObject* value) {
  // A CrossSection instance is used as it is. A dict, subclasses included, is copied into fresh
  // keywords and becomes CrossSection(**value). Any other value raises TypeError.
  Ref cross_section_type = vl::getattr(vl::global(module, VL_ID("ql")), VL_ID("CrossSection"));
  if (vl::check(PyObject_IsInstance(value, cross_section_type.get()))) return Ref::borrow(value);
  if (PyDict_Check(value)) {
    Ref keywords = vl::check(PyDict_New());
    vl::check(PyDict_Merge(keywords.get(), value, 1));
    Ref no_args = vl::check(PyTuple_New(0));
    return vl::check(PyObject_Call(cross_section_type.get(), no_args.get(), keywords.get()));
  }
  raise_invalid(PyExc_TypeError, value);
}

// The sections are made a tuple so that a list and a tuple with equal items compare equal.
Ref sections_of(PyObject* cross_section) {
  Ref sections = vl::getattr(cross_section, VL_ID("sections"));
  return vl::check(PySequence_Tuple(sections.get()));
}

// A text value must be one of the PDK's cross-section names, or it raises ValueError. Any other
// value is matched by its sections against each PDK entry in order, and the first equal one wins.
// Callable entries are called with no arguments before comparing. When nothing matches, ValueError
// names the built cross-section.
Ref find_cross_section_name(PyObject* module, PyObject* pdk, PyObject* value) {
  if (PyUnicode_Check(value)) {
    Ref cross_sections = vl::getattr(pdk, VL_ID("cross_sections"));
    if (vl::check(PySequence_Contains(cross_sections.get(), value))) return Ref::borrow(value);
    raise_invalid(PyExc_ValueError, value);
  }
  // The kind of the value is decided before the PDK's cross-sections are read.
  Ref chosen = chosen_cross_section(module, value);
  Ref wanted = sections_of(chosen.get());
  Ref cross_sections = vl::getattr(pdk, VL_ID("cross_sections"));
  Ref items = vl::call_method(cross_sections, VL_ID("items"));
  Ref iterator = vl::check(PyObject_GetIter(items.get()));
  while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::check(PySequence_GetItem(pair.get(), 0));
    Ref candidate = vl::check(PySequence_GetItem(pair.get(), 1));
    if (PyCallable_Check(candidate.get())) candidate = vl::call(candidate);
    if (equal(wanted.get(), sections_of(candidate.get()).get())) return name;
  }
  if (PyErr_Occurred()) vl::throw_error();
  raise_invalid(PyExc_ValueError, chosen.get());
}

// A name that is not an exact str, which a PDK's non-text key could produce, raises a result-type
// error.
Ref check_cross_section(PyObject* module, const Args& args) {
  PyObject* cross_section = args[0];
  Ref pdk = call_global(module, VL_ID("get_pdk"), {});
  Ref name = find_cross_section_name(module, pdk.get(), cross_section);
  if (!PyUnicode_CheckExact(name.get())) vl::raise_result_type("str", name);
  return name;
}

constexpr vl::ModuleFunction check_cross_section_def{"_check_cross_section", nullptr, cross_section_params,
                                                     check_cross_section, "str"};

// The module binding `_check_cross_section`: the functools.cache memo of the
// check above, except that an argument that cannot be a memo key (a mapping)
// runs the check itself every time.
Ref cross_section_memo(vl::FunctionObject* fn, const Args& args) {
  // The hash test decides the route. A TypeError, which a dict raises, means the value cannot be a
  // cache key, so the memo's __wrapped__ (the uncached check) runs. Any other failure of __hash__
  // propagates.
  PyObject* value = args[0];
  PyObject* memo = fn->data;
  if (PyObject_Hash(value) == -1) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) vl::throw_error();
    PyErr_Clear();
    Ref check = vl::getattr(memo, VL_ID("__wrapped__"));
    return vl::call(check, {value});
  }
  return vl::call(memo, {value});
}

constexpr vl::FunctionSpec cross_section_memo_spec{"_check_cross_section", "_check_cross_section", nullptr,
                                                   cross_section_params, cross_section_memo, nullptr, "str"};

// ---------------------------------------------------------------------------
// _get_component_settings

constexpr Param component_params[] = {{.name = "component", .type = Type::Str, .annotation = "str"}};

bool is_named(PyObject* name, const char* text) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// For "cross_section", the PDK name is used when the check succeeds. If the check raises anything,
// the value falls back to _try_float instead. A Path becomes its text, and anything else goes
// through _try_float.
Ref normalised_default(PyObject* module, PyObject* name, PyObject* value) {
  if (is_named(name, "cross_section")) {
    Ref checked;
    Ref refused =
        vl::capture_exception([&] { checked = call_global(module, VL_ID("_check_cross_section"), {value}); });
    return refused ? call_global(module, VL_ID("_try_float"), {value}) : checked;
  }
  if (vl::check(PyObject_IsInstance(value, vl::global(module, VL_ID("Path")).get()))) {
    return vl::check(PyObject_Str(value));
  }
  return call_global(module, VL_ID("_try_float"), {value});
}

// A component the PDK does not list yields an empty table. Otherwise the table maps each setting
// name, in natural order, to a (default, type) pair.
Ref get_component_settings(PyObject* module, const Args& args) {
  PyObject* component = args[0];
  Ref pdk = call_global(module, VL_ID("get_pdk"), {});
  Ref cells = vl::getattr(pdk, VL_ID("cells"));
  Ref function = vl::call_method(cells, VL_ID("get"), {component, Py_None});
  if (function.is_none()) return vl::check(PyDict_New());

  Ref inspect = vl::global(module, VL_ID("inspect"));
  Ref signature = vl::call_method(inspect, VL_ID("signature"), {function});
  Ref no_default = vl::getattr(vl::getattr(inspect, VL_ID("Parameter")), VL_ID("empty"));
  Ref parameters = vl::call_method(vl::getattr(signature, VL_ID("parameters")), VL_ID("values"));

  Ref defaults = vl::check(PyDict_New());
  Ref annots = vl::check(PyDict_New());
  Ref iterator = vl::check(PyObject_GetIter(parameters.get()));
  while (Ref parameter = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::getattr(parameter, VL_ID("name"));
    Ref value = vl::getattr(parameter, VL_ID("default"));
    // *args and **kwargs never have a default, so this test drops them along with the required
    // parameters.
    if (equal(value.get(), no_default.get())) continue;
    // This test runs before the name test, so an "info" default that holds a callable is also
    // dropped here.
    if (vl::truthy(call_global(module, VL_ID("_callable_inside"), {value}))) continue;
    if (is_named(name.get(), "info") || is_named(name.get(), "post_process")) continue;

    Ref normalised = normalised_default(module, name.get(), value.get());
    vl::check(PyDict_SetItem(defaults.get(), name.get(), normalised.get()));
    Ref annotation = vl::getattr(parameter, VL_ID("annotation"));
    // The type is inferred from the normalised default, not the raw one. For example, a default
    // "5" annotated str normalises to 5.0, which has the informative type float, so float is
    // chosen over str.
    Ref type = call_global(module, VL_ID("_get_type"), {annotation, normalised});
    vl::check(PyDict_SetItem(annots.get(), name.get(), type.get()));

    // Cast the default through its type; None stays "no default".
    if (!normalised.is_none() && PyCallable_Check(type.get())) {
      // A failed cast is absorbed and the normalised default stays. For example, default True
      // becomes 1.0, the bool annotation gives the type bool, and the cast restores True. Default
      // 3 annotated int becomes 3.0 and is cast back to 3.
      vl::capture_exception([&] {
        Ref cast = vl::call(type, {normalised});
        vl::check(PyDict_SetItem(defaults.get(), name.get(), cast.get()));
      });
    }
  }
  if (PyErr_Occurred()) vl::throw_error();

  // Both dicts are filled under the same names, so every key looked up below exists in both.
  Ref names = natural_order(module, vl::check(PyDict_Keys(defaults.get())).get());
  Ref table = vl::check(PyDict_New());
  Ref name_iterator = vl::check(PyObject_GetIter(names.get()));
  while (Ref name = Ref::steal(PyIter_Next(name_iterator.get()))) {
    Ref value = vl::check(PyObject_GetItem(defaults.get(), name.get()));
    Ref type = vl::check(PyObject_GetItem(annots.get(), name.get()));
    Ref pair = vl::check(PyTuple_Pack(2, value.get(), type.get()));
    vl::check(PyDict_SetItem(table.get(), name.get(), pair.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return table;
}

constexpr vl::ModuleFunction get_component_settings_def{"_get_component_settings", nullptr, component_params,
                                                        get_component_settings, "dict[str, Any]"};

// ---------------------------------------------------------------------------
// _create_if_condition

// One "default, type" entry of a settings table, unpacked as a pair.
std::pair<Ref, Ref> unpack_pair(PyObject* entry) {
  // The errors match those of Python's own two-name unpacking of an entry that is too long or too
  // short.
  Ref items = vl::check(PySequence_Tuple(entry));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  if (n > 2) vl::raise(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
  if (n < 2) vl::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
  return {Ref::borrow(PyTuple_GET_ITEM(items.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(items.get(), 1))};
}

// The result is {"if": component equals this name, "then": settings is an object with exactly
// these properties}. Each property holds the name as its description, the default when there is
// one, and the JSON type fragment.
Ref create_if_condition(PyObject* module, const Args& args) {
  PyObject* component = args[0];
  Ref condition_if = make_dict({{"properties", make_dict({{"component", make_dict({{"const", component}}).get()}}).get()}});

  Ref table = call_global(module, VL_ID("_get_component_settings"), {component});
  Ref properties = vl::check(PyDict_New());
  Ref items = vl::call_method(table, VL_ID("items"));
  Ref iterator = vl::check(PyObject_GetIter(items.get()));
  while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::check(PySequence_GetItem(pair.get(), 0));
    Ref entry = vl::check(PySequence_GetItem(pair.get(), 1));
    auto [value, type] = unpack_pair(entry.get());
    Ref setting = make_dict({{"description", name.get()}});
    // A None default leaves the "default" key out entirely.
    if (!value.is_none()) vl::check(PyDict_SetItemString(setting.get(), "default", value.get()));
    Ref fragment = call_global(module, VL_ID("_convert_type"), {type});
    // Update runs after the description is set, so the fragment's keys follow it in each setting.
    vl::check(PyDict_Update(setting.get(), fragment.get()));
    vl::check(PyDict_SetItem(properties.get(), name.get(), setting.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();

  // With additionalProperties false, a setting name missing from the table fails validation for
  // this component.
  Ref settings = make_dict({{"type", vl::str("object").get()},
                            {"additionalProperties", Py_False},
                            {"properties", properties.get()}});
  Ref condition_then = make_dict({{"properties", make_dict({{"settings", settings.get()}}).get()}});
  return make_dict({{"if", condition_if.get()}, {"then", condition_then.get()}});
}

constexpr vl::ModuleFunction create_if_condition_def{"_create_if_condition", nullptr, component_params,
                                                     create_if_condition, "Schema"};

}  // namespace

// This registers the uncached check; wrap_cross_section_memo, which reads that binding, must run
// afterwards to replace it.
void add_settings_functions(PyObject* module) {
  vl::add_function<create_if_condition_def>(module);
  vl::add_function<get_component_settings_def>(module);
  vl::add_function<get_type_def>(module);
  vl::add_function<convert_type_def>(module);
  vl::add_function<callable_inside_def>(module);
  vl::add_function<try_float_def>(module);
  vl::add_function<check_cross_section_def>(module);
}

void wrap_cross_section_memo(PyObject* module) {
  Ref check = vl::global(module, VL_ID("_check_cross_section"));
  // The cache stores results keyed by argument, and its own __wrapped__ is the uncached check that
  // cross_section_memo falls back to.
  Ref memo = vl::call(vl::global(module, VL_ID("cache")), {check});
  Ref binding = vl::make_function(cross_section_memo_spec, module, memo);
  vl::setattr(binding, VL_ID("__wrapped__"), memo);
  // These attributes are copied from the cache so that cache_clear and cache_info on the binding
  // act on the same store the binding uses.
  for (PyObject* name : {VL_ID("cache_info"), VL_ID("cache_clear"), VL_ID("cache_parameters")}) {
    vl::setattr(binding, name, vl::getattr(memo, name));
  }
  vl::set_global(module, "_check_cross_section", binding);
}

}  // namespace schema
