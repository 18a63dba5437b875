// Parameter values: key=value words into settings, value texts into numbers
// with scale suffixes, texts, literals or referenced values; and the
// placement that a location comment gives.
#include "netreader/netreader.hpp"

namespace netreader {

namespace {

// float(text), or an empty Ref when the text is no number.
Ref to_float(const Text& text) {
  Ref str = from_text(text);
  Ref number;
  Ref failure = vl::capture_exception([&] { number = vl::check(PyFloat_FromString(str.get())); });
  return number;
}

char32_t lower(char32_t c) { return static_cast<char32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c))); }

// The factor of a scale suffix (lower-cased); any other suffix scales by 1.
double scale_factor(const Text& unit) {
  if (unit == U"meg") return 1e6;
  if (unit.size() != 1) return 1.0;
  switch (unit[0]) {
    case U'f': return 1e-15;
    case U'p': return 1e-12;
    case U'n': return 1e-9;
    case U'u': return 1e-6;
    case U'm': return 1e-3;
    case U'k': return 1e3;
    case U'g': return 1e9;
    case U't': return 1e12;
    default: return 1.0;
  }
}

bool ends_with_meg(const Text& text) {
  if (text.size() <= 3) return false;
  const size_t n = text.size();
  return lower(text[n - 3]) == U'm' && lower(text[n - 2]) == U'e' && lower(text[n - 1]) == U'g';
}

Ref call_eval(PyObject* module, PyObject* text, PyObject* evaluation);

// ---------------------------------------------------------------------------
// _parse_value, _eval, _get_ir_settings

constexpr Param parse_value_params[] = {{"value"}, {"kwargs", Kind::VarKeywords}};
constexpr Param eval_params[] = {{"key_or_value", Kind::Positional, Type::Str}, {"kwargs", Kind::VarKeywords}};
constexpr Param ir_settings_params[] = {{"words", Kind::Positional, Type::List}, {"kwargs", Kind::VarKeywords}};

Ref evaluation_of(const Args& args) {
  return args.varkw() ? Ref::borrow(args.varkw()) : vl::check(PyDict_New());
}

Ref parse_value_fn(PyObject* module, const Args& args) {
  return parse_value(module, args[0], evaluation_of(args).get());
}
Ref eval_fn(PyObject* module, const Args& args) { return eval_value(module, args[0], evaluation_of(args).get()); }
Ref ir_settings_fn(PyObject* module, const Args& args) {
  return ir_settings(module, args[0], evaluation_of(args).get());
}

constexpr vl::ModuleFunction parse_value_def{"_parse_value", nullptr, parse_value_params, parse_value_fn};
constexpr vl::ModuleFunction eval_def{"_eval", nullptr, eval_params, eval_fn};
constexpr vl::ModuleFunction ir_settings_def{"_get_ir_settings", nullptr, ir_settings_params, ir_settings_fn};

Ref call_eval(PyObject* module, PyObject* text, PyObject* evaluation) {
  Ref function = vl::global(module, VL_ID("_eval"));
  if (vl::is_module_function<eval_def>(function.get())) {
    vl::check_argument("key_or_value", text, Type::Str, false);
    return eval_value(module, text, evaluation);
  }
  Ref args = vl::check(PyTuple_Pack(1, text));
  return call_with(function.get(), args.get(), evaluation);
}

// ---------------------------------------------------------------------------
// _parse_location_comment

constexpr Param location_params[] = {{"comment", Kind::Positional, Type::Str}};

size_t count(const Text& text, const Text& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != Text::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

Ref parse_location_comment(PyObject* module, const Args& args) {
  const Text comment = to_text(args[0]);
  const Text marker = U"location=";
  Ref placement = vl::check(PyDict_New());
  const size_t markers = count(comment, marker);
  if (markers == 0) return placement;
  if (markers > 1) raise_too_many(2);
  Text rest = comment.substr(comment.find(marker) + marker.size());
  Text location = rest.substr(0, rest.find(U' '));
  std::erase_if(location, [](char32_t c) { return is_space(c); });

  Text port = U"()";
  const size_t joins = count(location, U")(");
  if (joins > 1) raise_too_many(2);
  if (joins == 1) {
    const size_t at = location.find(U")(");
    port = location.substr(0, at);
    location = location.substr(at + 2);
  }
  auto trim = [](Text& text) {
    size_t begin = 0;
    while (begin < text.size() && text[begin] == U'(') ++begin;
    text.erase(0, begin);
    while (!text.empty() && text.back() == U')') text.pop_back();
  };
  trim(port);
  trim(location);

  std::vector<Text> pieces(1);
  for (char32_t c : location) {
    if (c == U',') pieces.emplace_back();
    else pieces.back().push_back(c);
  }
  Ref no_values = vl::check(PyDict_New());
  std::vector<Ref> values;
  for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
    values.push_back(call_parse_value(module, from_text(pieces[i]).get(), no_values.get()));
  }
  if (values.size() > 3) raise_too_many(3);
  if (values.size() < 3) raise_need_more(values.size());
  vl::check(PyDict_SetItem(placement.get(), VL_ID("x"), values[0].get()));
  vl::check(PyDict_SetItem(placement.get(), VL_ID("y"), values[1].get()));
  vl::check(PyDict_SetItem(placement.get(), VL_ID("rotation"), values[2].get()));
  if (!port.empty()) vl::check(PyDict_SetItem(placement.get(), VL_ID("port"), from_text(port).get()));
  return placement;
}

constexpr vl::ModuleFunction location_def{"_parse_location_comment", nullptr, location_params,
                                          parse_location_comment};

}  // namespace

Ref parse_value(PyObject* module, PyObject* value, PyObject* evaluation) {
  if (!vl::check(PyObject_IsTrue(value))) return Ref::none();
  if (!PyUnicode_Check(value)) {
    // Only texts carry values; anything else fails like a text method would.
    vl::call_method(value, VL_ID("startswith"), {VL_ID("{")});
    return Ref::borrow(value);
  }
  Text text = to_text(value);
  bool evaluate = false;
  while (!text.empty() && text.front() == U'"' && text.back() == U'"') {
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : Text();
  }
  while (!text.empty() && text.front() == U'\'' && text.back() == U'\'') {
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : Text();
    evaluate = true;
  }
  if (text.size() >= 2 && text.front() == U'{' && text.back() == U'}') {
    text.front() = U'[';
    text.back() = U']';
  }

  Text unit;
  Ref number = to_float(text);
  if (!number && ends_with_meg(text)) {
    number = to_float(text.substr(0, text.size() - 3));
    if (number) unit = U"meg";
  }
  if (!number && !text.empty()) {
    number = to_float(text.substr(0, text.size() - 1));
    if (number) unit = Text(1, lower(text.back()));
  }
  if (number) {
    const double factor = scale_factor(unit);
    number = vl::check(PyFloat_FromDouble(PyFloat_AS_DOUBLE(number.get()) * factor));
    // A quoted number is that number; there is nothing left to evaluate.
    return number;
  }
  Ref result = from_text(text);
  if (evaluate) return call_eval(module, result.get(), evaluation);
  return result;
}

Ref eval_value(PyObject* module, PyObject* text, PyObject* evaluation) {
  if (Ref known = vl::dict_get(evaluation, text)) return known;
  Ref ast = vl::global(module, VL_ID("ast"));
  Ref result;
  Ref failure = vl::capture_exception([&] { result = vl::call_method(ast.get(), VL_ID("literal_eval"), {text}); });
  if (failure) {
    if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_ValueError)) vl::reraise(failure.get());
    Ref message = vl::check(PyUnicode_FromFormat(
        "Could not parse '%U'. Setting it to None (to be specified during the circuit call). You can also set the "
        "value of '%U' as a keyword argument of vln.parse_oc_spice",
        text, text));
    vl::warn(vl::global(module, VL_ID("ParseWarning")).get(), message.get());
    return Ref::none();
  }
  if (PySet_CheckExact(result.get()) || PyObject_TypeCheck(result.get(), &PySet_Type)) {
    return vl::check(PySequence_List(result.get()));
  }
  return result;
}

Ref ir_settings(PyObject* module, PyObject* words, PyObject* evaluation) {
  Ref settings = vl::check(PyDict_New());
  Ref snapshot = vl::check(PySequence_List(words));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    PyObject* word = PyList_GET_ITEM(snapshot.get(), i);
    const bool is_text = PyUnicode_Check(word);
    const bool has_equals = is_text ? PyUnicode_FindChar(word, '=', 0, PyUnicode_GetLength(word), 1) >= 0
                                    : vl::check(PySequence_Contains(word, VL_ID("="))) == 1;
    if (!has_equals) continue;
    Ref parts = is_text ? vl::check(PyUnicode_Split(word, VL_ID("="), -1))
                        : vl::call_method(word, VL_ID("split"), {VL_ID("=")});
    auto key_value = unpack(parts.get(), 2);
    Ref value = call_parse_value(module, key_value[1].get(), evaluation);
    vl::check(PyDict_SetItem(settings.get(), key_value[0].get(), value.get()));
  }
  return settings;
}

Ref call_parse_value(PyObject* module, PyObject* value, PyObject* evaluation) {
  Ref function = vl::global(module, VL_ID("_parse_value"));
  if (vl::is_module_function<parse_value_def>(function.get())) return parse_value(module, value, evaluation);
  Ref args = vl::check(PyTuple_Pack(1, value));
  return call_with(function.get(), args.get(), evaluation);
}

Ref call_ir_settings(PyObject* module, PyObject* words, PyObject* evaluation) {
  Ref function = vl::global(module, VL_ID("_get_ir_settings"));
  if (vl::is_module_function<ir_settings_def>(function.get())) {
    vl::check_argument("words", words, Type::List, false);
    return ir_settings(module, words, evaluation);
  }
  Ref args = vl::check(PyTuple_Pack(1, words));
  return call_with(function.get(), args.get(), evaluation);
}

void add_parse_value(PyObject* module) { vl::add_function<parse_value_def>(module); }
void add_eval(PyObject* module) { vl::add_function<eval_def>(module); }
void add_get_ir_settings(PyObject* module) { vl::add_function<ir_settings_def>(module); }
void add_parse_location_comment(PyObject* module) { vl::add_function<location_def>(module); }

}  // namespace netreader
