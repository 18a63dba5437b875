// The intermediate representation: one Subckt record per subcircuit and one
// Conn record per instance line, keyed by line id, and the comments of the
// lines; controlled-source lines are rewritten into plain instance lines.
#include "netreader/netreader.hpp"

#include <string>

namespace netreader {

namespace {

bool has_equals(PyObject* word) {
  if (PyUnicode_Check(word)) return PyUnicode_FindChar(word, '=', 0, PyUnicode_GetLength(word), 1) >= 0;
  return vl::check(PySequence_Contains(word, VL_ID("="))) == 1;
}

bool text_starts_with(PyObject* word, const char* prefix) {
  if (!PyUnicode_Check(word)) {
    return vl::check(PyObject_IsTrue(vl::call_method(word, VL_ID("startswith"), {vl::str(prefix).get()}).get()));
  }
  return vl::check(static_cast<int>(PyUnicode_Tailmatch(word, vl::str(prefix).get(), 0, PY_SSIZE_T_MAX, -1))) == 1;
}

[[noreturn]] void raise_parse_error(PyObject* module, PyObject* message) {
  Ref error = vl::call(vl::global(module, VL_ID("ParseError")).get(), {message});
  vl::reraise(error.get());
}

Ref make_record(PyObject* module, PyObject* type_name, std::initializer_list<std::pair<const char*, PyObject*>> fields) {
  Ref cls = vl::global(module, type_name);
  Ref kwargs = vl::check(PyDict_New());
  for (const auto& [name, value] : fields) vl::check(PyDict_SetItemString(kwargs.get(), name, value));
  Ref empty = vl::check(PyTuple_New(0));
  return call_with(cls.get(), empty.get(), kwargs.get());
}

// ---------------------------------------------------------------------------
// _get_parent_id, _get_ir_ports

constexpr Param parents_params[] = {{"parents", Kind::Positional, Type::List}};
constexpr Param words_list_params[] = {{"words", Kind::Positional, Type::List}};

Ref get_parent_id(PyObject*, const Args& args) {
  PyObject* parents = args[0];
  const Py_ssize_t n = PyList_GET_SIZE(parents);
  if (n == 0) return vl::check(PyLong_FromLong(0));
  Ref last = Ref::borrow(PyList_GET_ITEM(parents, n - 1));
  return vl::getattr(last.get(), VL_ID("id"));
}

Ref get_ir_ports(PyObject*, const Args& args) {
  Ref words = vl::check(PySequence_List(args[0]));
  Ref ports = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(words.get()); ++i) {
    PyObject* word = PyList_GET_ITEM(words.get(), i);
    if (!has_equals(word)) vl::check(PyList_Append(ports.get(), word));
  }
  return vl::check(PyList_AsTuple(ports.get()));
}

constexpr vl::ModuleFunction parent_id_def{"_get_parent_id", nullptr, parents_params, get_parent_id};
constexpr vl::ModuleFunction ir_ports_def{"_get_ir_ports", nullptr, words_list_params, get_ir_ports};

// ---------------------------------------------------------------------------
// _handle_sources

constexpr Param sources_params[] = {{"words"}};

Ref handle_sources(PyObject*, const Args& args) {
  Ref words = vl::check(PySequence_List(args[0]));
  const Py_ssize_t n = PyList_GET_SIZE(words.get());
  Ref lowered = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref stripped = vl::call_method(PyList_GET_ITEM(words.get(), i), VL_ID("strip"));
    vl::check(PyList_Append(lowered.get(), vl::call_method(stripped.get(), VL_ID("lower")).get()));
  }
  Py_ssize_t idx = -1;
  for (const char* keyword : {"vcvs", "vccs", "ccvs", "cccs"}) {
    Ref key = vl::str(keyword);
    for (Py_ssize_t i = 0; i < n && idx < 0; ++i) {
      if (vl::check(PyObject_RichCompareBool(PyList_GET_ITEM(lowered.get(), i), key.get(), Py_EQ))) idx = i;
    }
    if (idx >= 0) break;
  }
  if (idx < 0) return words;

  Ref ports = vl::check(PyList_GetSlice(words.get(), 0, idx));
  Ref controls = vl::check(PyList_New(0));
  size_t bare = 0;
  for (Py_ssize_t i = idx + 1; i < n; ++i) {
    PyObject* word = PyList_GET_ITEM(words.get(), i);
    if (has_equals(word)) {
      vl::check(PyList_Append(controls.get(), word));
    } else if (PyUnicode_Check(word) && PyUnicode_IsIdentifier(word) == 1) {
      vl::check(PyList_Append(controls.get(), vl::check(PyUnicode_FromFormat("%U=", word)).get()));
      vl::check(PyList_Insert(ports.get(), 0, word));
    } else {
      Ref shown = vl::check(PyObject_Str(word));
      Ref rewritten = bare == 0 ? vl::check(PyUnicode_FromFormat("gain=%U", shown.get()))
                                : vl::check(PyUnicode_FromFormat("unknown%zu=%U", bare, shown.get()));
      vl::check(PyList_Append(controls.get(), rewritten.get()));
      ++bare;
    }
  }
  vl::check(PyList_Append(ports.get(), PyList_GET_ITEM(words.get(), idx)));
  Ref result = vl::check(PySequence_Concat(ports.get(), controls.get()));
  return result;
}

constexpr vl::ModuleFunction sources_def{"_handle_sources", nullptr, sources_params, handle_sources};

// ---------------------------------------------------------------------------
// _parse_into_ir

struct OpenSubckt {
  Ref record;
  Ref name;  // as written
  Ref settings;
  Ref children;  // list of ids
};

constexpr Param parse_into_ir_params[] = {
    {"lines"},
    {"component_map", Kind::Positional, Type::Dict},
    {"kwargs", Kind::VarKeywords},
};

Ref lookup_component(PyObject* component_map, PyObject* name) {
  Ref mapped = vl::dict_get(component_map, name);
  return mapped ? mapped : Ref::borrow(name);
}

Ref parse_into_ir(PyObject* module, const Args& args) {
  PyObject* component_map = args[1];
  Ref kwargs = args.varkw() ? Ref::borrow(args.varkw()) : vl::check(PyDict_New());
  Ref ir = vl::check(PyDict_New());
  Ref comments = vl::check(PyDict_New());
  Ref parents = vl::check(PyList_New(0));  // the open records, innermost last
  std::vector<OpenSubckt> open;

  Ref iterator = vl::check(PyObject_GetIter(args[0]));
  long line_id = 0;
  while (Ref line = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref id = vl::check(PyLong_FromLong(++line_id));
    auto [code, comment] = comments_of(module, line.get());
    if (vl::check(PyObject_IsTrue(comment.get()))) vl::check(PyDict_SetItem(comments.get(), id.get(), comment.get()));
    if (!vl::check(PyObject_IsTrue(code.get()))) continue;
    Ref words = words_of(module, code.get());
    const Py_ssize_t n = PyList_GET_SIZE(words.get());
    if (n == 0) continue;
    PyObject* first = PyList_GET_ITEM(words.get(), 0);

    if (text_starts_with(first, ".")) {
      if (vl::check(PyObject_RichCompareBool(first, VL_ID(".subckt"), Py_EQ))) {
        if (n < 2) vl::raise(PyExc_IndexError, "list index out of range");
        PyObject* name = PyList_GET_ITEM(words.get(), 1);
        Ref rest = vl::check(PyList_GetSlice(words.get(), 2, n));
        Ref component = lookup_component(component_map, name);
        Ref ports = call_global(module, "_get_ir_ports", {rest.get()});
        Ref settings = call_ir_settings(module, rest.get(), kwargs.get());
        Ref parent_id = call_global(module, "_get_parent_id", {parents.get()});
        Ref no_children = vl::check(PyTuple_New(0));
        Ref record = make_record(module, VL_ID("Subckt"),
                                 {{"id", id.get()},
                                  {"component", component.get()},
                                  {"ports", ports.get()},
                                  {"settings", settings.get()},
                                  {"parent_id", parent_id.get()},
                                  {"children_ids", no_children.get()}});
        vl::check(PyList_Append(parents.get(), record.get()));
        open.push_back({record, Ref::borrow(name), settings, vl::check(PyList_New(0))});
      } else if (vl::check(PyObject_RichCompareBool(first, VL_ID(".ends"), Py_EQ))) {
        if (open.empty()) raise_parse_error(module, VL_ID(".ends before begin."));
        OpenSubckt closing = std::move(open.back());
        open.pop_back();
        vl::check(PySequence_DelItem(parents.get(), PyList_GET_SIZE(parents.get()) - 1));
        Ref record_id = vl::getattr(closing.record.get(), VL_ID("id"));
        vl::check(PyDict_SetItem(ir.get(), record_id.get(), closing.record.get()));
        Ref children = vl::check(PyList_AsTuple(closing.children.get()));
        vl::setattr(closing.record.get(), VL_ID("children_ids"), children.get());
      } else if (vl::check(PyObject_RichCompareBool(first, VL_ID(".global"), Py_EQ))) {
        continue;
      } else {
        raise_parse_error(module, vl::check(PyUnicode_FromFormat("Unsupported command: %S.", first)).get());
      }
      continue;
    }

    if (open.empty()) continue;  // instance lines outside every subcircuit
    OpenSubckt& parent = open.back();
    Ref after_name = vl::check(PyList_GetSlice(words.get(), 1, n));
    Ref instance_words = call_global(module, "_handle_sources", {after_name.get()});
    Ref ports = vl::check(PySequence_List(call_global(module, "_get_ir_ports", {instance_words.get()}).get()));
    Ref component;
    if (text_starts_with(first, "R")) {
      component = vl::str("resistor");
    } else if (text_starts_with(first, "C")) {
      component = vl::str("capacitor");
    } else {
      const Py_ssize_t count = PyList_GET_SIZE(ports.get());
      if (count == 0) vl::raise(PyExc_IndexError, "pop from empty list");
      component = Ref::borrow(PyList_GET_ITEM(ports.get(), count - 1));
      vl::check(PySequence_DelItem(ports.get(), count - 1));
    }
    Ref evaluation = vl::check(PyDict_Copy(kwargs.get()));
    vl::check(PyDict_Update(evaluation.get(), parent.settings.get()));
    Ref mapped = lookup_component(component_map, component.get());
    Ref port_tuple = vl::check(PyList_AsTuple(ports.get()));
    Ref settings = call_ir_settings(module, instance_words.get(), evaluation.get());
    Ref parent_id = vl::getattr(parent.record.get(), VL_ID("id"));
    Ref record = make_record(module, VL_ID("Conn"),
                             {{"id", id.get()},
                              {"name", first},
                              {"component", mapped.get()},
                              {"ports", port_tuple.get()},
                              {"settings", settings.get()},
                              {"parent_id", parent_id.get()}});
    vl::check(PyList_Append(parent.children.get(), id.get()));
    vl::check(PyDict_SetItem(ir.get(), id.get(), record.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();

  // A subcircuit that is never closed leaves no record behind: say so.
  for (const OpenSubckt& unclosed : open) {
    Ref message = vl::check(PyUnicode_FromFormat(
        "Subcircuit '%S' is not closed by '.ends'; it is left out of the netlists.", unclosed.name.get()));
    vl::warn(vl::global(module, VL_ID("ParseWarning")).get(), message.get());
  }
  return vl::check(PyTuple_Pack(2, ir.get(), comments.get()));
}

constexpr vl::ModuleFunction parse_into_ir_def{"_parse_into_ir", nullptr, parse_into_ir_params, parse_into_ir};

}  // namespace

void add_get_parent_id(PyObject* module) { vl::add_function<parent_id_def>(module); }
void add_get_ir_ports(PyObject* module) { vl::add_function<ir_ports_def>(module); }
void add_handle_sources(PyObject* module) { vl::add_function<sources_def>(module); }
void add_parse_into_ir(PyObject* module) { vl::add_function<parse_into_ir_def>(module); }

}  // namespace netreader
