// Parameter values: key=value words into settings, value texts into numbers
// with scale suffixes, texts, literals or referenced values; and the
// placement that a location comment gives.
// Twice: `_get_ir_settings` on views of a line's words and on a list of any
// objects; a location on views, and through the methods of whatever a
// replaced `re.sub` gave.
#include "netreader/netreader.hpp"

namespace netreader {

namespace {

// The factor of a scale suffix, given as its last code point; "meg" is
// tested apart. Any other suffix scales by 1.
double scale_factor(char32_t unit) {
  // Lower-cases ASCII directly and other code points through Python's Unicode table, so "K" and
  // "k" both give 1e3, and "M" gives 1e-3 because "meg" never reaches here.
  const Py_UCS4 lower = unit < 0x80 ? (unit >= 'A' && unit <= 'Z' ? unit - 'A' + 'a' : unit)
                                    : Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(unit));
  switch (lower) {
    case 'f': return 1e-15;
    case 'p': return 1e-12;
    case 'n': return 1e-9;
    case 'u': return 1e-6;
    case 'm': return 1e-3;
    case 'k': return 1e3;
    case 'g': return 1e9;
    case 't': return 1e12;
    default: return 1.0;
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// At least one code point before a final "meg" in any case (only the ASCII
// letters lower-case to m, e and g).
bool ends_with_meg(string_view text) {
  const size_t n = text.size();
  // The n > 3 test needs a code point before "meg", so "meg" alone is false while "2MEG" is true.
  return n > 3 && ascii_lower(text[n - 3]) == 'm' && ascii_lower(text[n - 2]) == 'e' && ascii_lower(text[n - 1]) == 'g';
}

// The number a value text stands for, with its scale suffix applied.
std::optional<double> number_of(string_view text) {
  // A decimal alone, or followed by one visible ASCII character or "meg", is
  // decided here in one pass; the steps below give the same for it.
  double number = 0.0;
  // A nonzero return is the length of the decimal read into number; the rest of the text is then
  // the suffix.
  if (const size_t digits = decimal_prefix(text, number)) {
    const string_view suffix = text.substr(digits);
    if (suffix.empty()) return number * 1.0;
    // One visible ASCII character other than '_' is a scale suffix, e.g. "10k" gives 10 * 1e3 =
    // 10000 and "3x" gives 3; other one-character suffixes go on to the general steps.
    if (suffix.size() == 1 && suffix[0] > ' ' && suffix[0] < 0x7F && suffix[0] != '_') {
      return number * scale_factor(static_cast<char32_t>(suffix[0]));
    }
    // Only an exact three-character "meg" suffix lands here, e.g. "4.7MEG" gives 4.7e6.
    if (suffix.size() == 3 && ends_with_meg(text)) return number * 1e6;
  }
  // The whole text is tried as a float first, so "1e-3" is 0.001 and not "1e-" with a suffix of
  // "3".
  if (auto number = to_float(text)) return *number * 1.0;
  if (ends_with_meg(text)) {
    // "meg" is tried before the one-code-point suffix, so "2meg" is 2e6 and not "2me" scaled by g.
    if (auto number = to_float(text.substr(0, text.size() - 3))) return *number * 1e6;
  }
  if (text.empty()) return std::nullopt;
  const size_t last = last_code_point(text);
  // The last code point, ASCII or not, is the suffix of the float before it, e.g. "5u" gives 5e-6.
  // If that prefix is no float either, the text is no number.
  if (auto number = to_float(text.substr(0, last))) return *number * scale_factor(code_point_at(text, last));
  return std::nullopt;
}

Ref call_eval(Context& context, Borrowed text, Borrowed evaluation);

// ---------------------------------------------------------------------------
// _parse_value, _eval, _get_ir_settings

constexpr Param parse_value_params[] = {{.name = "value", .annotation = "Any"}, {"kwargs", Kind::VarKeywords}};
constexpr Param eval_params[] = {{.name = "key_or_value", .type = Type::Str, .annotation = "str"},
                                 {"kwargs", Kind::VarKeywords}};
constexpr Param ir_settings_params[] = {{.name = "words", .type = Type::List, .annotation = "list[str]"},
                                        {"kwargs", Kind::VarKeywords}};

// The evaluation values a function was called with: its keyword arguments.
Ref evaluation_of(PyObject* kwargs) { return kwargs ? Ref::borrow(kwargs) : vl::check(PyDict_New()); }

// Each call builds a fresh Context from the module and hands the keyword arguments on as
// evaluation values.
Ref parse_value_fn(PyObject* module, const Args& args) {
  PyObject* value = args[0];
  PyObject* kwargs = args.varkw();
  Context context(module);
  return parse_value(context, value, evaluation_of(kwargs));
}

Ref eval_fn(PyObject* module, const Args& args) {
  PyObject* key_or_value = args[0];
  PyObject* kwargs = args.varkw();
  Context context(module);
  return eval_value(context, key_or_value, evaluation_of(kwargs));
}

Ref ir_settings_fn(PyObject* module, const Args& args) {
  PyObject* words = args[0];
  PyObject* kwargs = args.varkw();
  Context context(module);
  return ir_settings(context, words, evaluation_of(kwargs));
}

// These definitions also serve is_module_function, which tells whether a module binding still is
// the function defined here.
constexpr vl::ModuleFunction parse_value_def{"_parse_value", nullptr, parse_value_params, parse_value_fn, "Any"};
constexpr vl::ModuleFunction eval_def{"_eval", nullptr, eval_params, eval_fn, "Any"};
constexpr vl::ModuleFunction ir_settings_def{"_get_ir_settings", nullptr, ir_settings_params, ir_settings_fn,
                                             "dict[str, Any]"};

// While the module's `_eval` is still this function, it runs directly in C++; a replaced binding
// is called with the text and the evaluation values.
Ref call_eval(Context& context, Borrowed text, Borrowed evaluation) {
  Ref function = context.bindings[Name::eval];
  if (vl::is_module_function<eval_def>(function)) return eval_value(context, text, evaluation);
  return call_binding(function, {text}, evaluation);
}

// As call_eval, but for `_parse_value`; a replacement gets the text as a new str.
Ref call_parse_value_text(Context& context, string_view value, Borrowed evaluation) {
  Ref function = context.bindings[Name::parse_value];
  if (vl::is_module_function<parse_value_def>(function)) return parse_value_text(context, value, evaluation);
  return call_binding(function, {str_of(value)}, evaluation);
}

// ---------------------------------------------------------------------------
// _parse_location_comment

constexpr Param location_params[] = {{.name = "comment", .type = Type::Str, .annotation = "str"}};

// Counts occurrences that do not overlap: after a match the search resumes past it, so ")()("
// holds ")(" twice, at 0 and 2.
size_t count(string_view text, string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Drops every whitespace run that space_at reports, keeping all other bytes in order, as
// re.sub(r"\s*", "", text) does.
std::string without_spaces(string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = space_at(text, i)) {
      i += n;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Strips all leading '(' and trailing ')', matched or not: "((1,2))" gives "1,2" and "(a" gives
// "a".
string_view trim_parentheses(string_view text) {
  while (!text.empty() && text.front() == '(') text.remove_prefix(1);
  while (!text.empty() && text.back() == ')') text.remove_suffix(1);
  return text;
}

// {"x", "y", "rotation"} of exactly three values, and "port" when it is truthy.
Ref placement_from(const std::vector<Ref>& values, Borrowed port) {
  // Callers collect at most four values, enough to report "too many" like unpacking a split into
  // three names; fewer report how many were found.
  if (values.size() > 3) raise_too_many(3);
  if (values.size() < 3) raise_need_more(values.size());
  Ref placement = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(placement.get(), VL_ID("x"), values[0].get()));
  vl::check(PyDict_SetItem(placement.get(), VL_ID("y"), values[1].get()));
  vl::check(PyDict_SetItem(placement.get(), VL_ID("rotation"), values[2].get()));
  // The default port "()" trims to "", which is falsy, so a placement without a port has only x, y
  // and rotation.
  if (vl::truthy(port)) vl::check(PyDict_SetItem(placement.get(), VL_ID("port"), port.get()));
  return placement;
}

// The placement of a location text the module's `re.sub` replacement gave as
// something other than an exact str: the same steps, through its methods.
Ref placement_of_object(Context& context, Ref location) {
  Ref port = Ref::borrow(VL_ID("()"));
  // More than one ")(" makes the split yield three or more parts, which unpack into two rejects.
  if (vl::check(PySequence_Contains(location.get(), VL_ID(")(")))) {
    auto parts = unpack(vl::call_method(location, VL_ID("split"), {VL_ID(")(")}), 2);
    port = parts[0];
    location = parts[1];
  }
  // lstrip("(") and rstrip(")") strip the same characters that trim_parentheses does on the str
  // path.
  port = vl::call_method(vl::call_method(port, VL_ID("lstrip"), {VL_ID("(")}), VL_ID("rstrip"), {VL_ID(")")});
  location = vl::call_method(vl::call_method(location, VL_ID("lstrip"), {VL_ID("(")}), VL_ID("rstrip"), {VL_ID(")")});
  Ref pieces = vl::check(PyObject_GetIter(vl::call_method(location, VL_ID("split"), {VL_ID(",")}).get()));
  Ref no_values = vl::check(PyDict_New());
  std::vector<Ref> values;
  // A fourth piece is read only to trigger the too-many error in placement_from.
  while (values.size() < 4) {
    Ref piece = Ref::steal(PyIter_Next(pieces.get()));
    if (!piece) break;
    // Each coordinate goes through the module's `_parse_value`, replaced or not, with no
    // evaluation values.
    values.push_back(call_parse_value(context, piece, no_values));
  }
  // PyIter_Next returns null both at the end and on failure; only a pending exception tells them
  // apart.
  if (PyErr_Occurred()) vl::throw_error();
  return placement_from(values, port);
}

Ref parse_location_comment(PyObject* module, const Args& args) {
  PyObject* comment = args[0];
  Context context(module);
  return location_placement(context, comment);
}

constexpr vl::ModuleFunction location_def{"_parse_location_comment", nullptr, location_params,
                                          parse_location_comment, "dict[str, Any]"};

}  // namespace

// Needs exactly one "location=": none gives an empty dict, two or more raise. Only text up to the
// first ' ' after it counts, so "location=(p)(1,2,90) x" yields "(p)(1,2,90)", while "(1, 2, 90)"
// would be cut to "(1,".
Ref location_placement(Context& context, Borrowed comment_text) {
  Utf8 utf8(comment_text);
  const string_view comment = utf8.view();
  constexpr string_view marker = "location=";
  const size_t markers = count(comment, marker);
  if (markers == 0) return vl::check(PyDict_New());
  if (markers > 1) raise_too_many(2);
  string_view rest = comment.substr(comment.find(marker) + marker.size());
  string_view first_piece = rest.substr(0, rest.find(' '));

  // re.sub(r"\s*", "", location), through the module's `re`.
  std::string location_text;
  Ref substituted;
  // When own_re_sub holds, the removal is done here; otherwise the module's `re.sub` is called,
  // and a result that is not an exact str goes through its own methods.
  if (context.bindings.own_re_sub()) {
    location_text = without_spaces(first_piece);
  } else {
    substituted = vl::call_method(context.bindings[Name::re], VL_ID("sub"),
                                  {VL_ID(R"(\s*)"), VL_ID(""), str_of(first_piece)});
    if (!PyUnicode_CheckExact(substituted.get())) return placement_of_object(context, substituted);
    location_text = Utf8(substituted).view();
  }
  string_view location = location_text;

  string_view port = "()";
  // Two or more ")(" raise like unpacking a split into two; one splits "p1)(0,0,90" into port "p1"
  // and location "0,0,90".
  const size_t joins = count(location, ")(");
  if (joins > 1) raise_too_many(2);
  if (joins == 1) {
    const size_t at = location.find(")(");
    port = location.substr(0, at);
    location = location.substr(at + 2);
  }
  port = trim_parentheses(port);
  location = trim_parentheses(location);

  Ref no_values = vl::check(PyDict_New());
  std::vector<Ref> values;
  // Splits on commas into at most four pieces. An empty piece, as after "1,2,", parses to None, so
  // it still counts as a value.
  for (size_t begin = 0; values.size() < 4;) {
    const size_t end = std::min(location.find(',', begin), location.size());
    values.push_back(call_parse_value_text(context, location.substr(begin, end - begin), no_values));
    if (end == location.size()) break;
    begin = end + 1;
  }
  return placement_from(values, str_of(port));
}

Ref parse_value(Context& context, Borrowed value, Borrowed evaluation) {
  // Falsy values such as None, "" or 0 parse to None.
  if (!vl::truthy(value)) return Ref::none();
  if (!PyUnicode_Check(value.get())) {
    // Only texts carry values; anything else fails like a text method would.
    vl::call_method(value, VL_ID("startswith"), {VL_ID("{")});
    // A non-text that does have startswith is returned unchanged.
    return Ref::borrow(value.get());
  }
  return parse_value_text(context, Utf8(value).view(), evaluation);
}

Ref parse_value_text(Context& context, string_view text, Borrowed evaluation) {
  if (text.empty()) return Ref::none();
  bool evaluate = false;
  // Matched double quotes are stripped repeatedly; a lone '"' counts as both ends and leaves an
  // empty text.
  while (!text.empty() && text.front() == '"' && text.back() == '"') {
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : string_view();
  }
  // Single quotes inside double quotes mark the text for evaluation; "'a'" becomes "a" to be
  // evaluated.
  while (!text.empty() && text.front() == '\'' && text.back() == '\'') {
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : string_view();
    evaluate = true;
  }
  std::string bracketed;
  // Braces become brackets so an evaluated "{1,2}" reads as the list [1,2].
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    bracketed.reserve(text.size());
    bracketed += '[';
    bracketed += text.substr(1, text.size() - 2);
    bracketed += ']';
    text = bracketed;
  }
  // A quoted number is that number; there is nothing left to evaluate.
  if (auto number = number_of(text)) return vl::check(PyFloat_FromDouble(*number));
  // A text that is no number is returned as a str, or evaluated if it was single-quoted.
  Ref result = context.texts.get(text);
  if (evaluate) return call_eval(context, result, evaluation);
  return result;
}

Ref eval_value(Context& context, Borrowed text, Borrowed evaluation) {
  // A key given among the evaluation values wins: _parse_value("'R1'", R1=5) gives 5 without
  // literal_eval.
  if (Ref known = vl::dict_get(evaluation, text)) return known;
  Ref ast = context.bindings[Name::ast];
  Ref result;
  // Only a ValueError from literal_eval becomes a warning and None; any other exception, such as a
  // SyntaxError, is raised again.
  Ref failure = vl::capture_exception([&] { result = vl::call_method(ast, VL_ID("literal_eval"), {text}); });
  if (failure) {
    if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_ValueError)) vl::reraise(failure);
    Ref message = vl::check(PyUnicode_FromFormat(
        "Could not parse '%U'. Setting it to None (to be specified during the circuit call). You can also set the "
        "value of '%U' as a keyword argument of vln.parse_oc_spice",
        text.get(), text.get()));
    warn(context.bindings, message);
    return Ref::none();
  }
  // A set, or a subclass of one, from a direct `_eval("{1, 2}")` comes back as a list.
  if (PyObject_TypeCheck(result.get(), &PySet_Type)) return vl::check(PySequence_List(result.get()));
  return result;
}

Ref ir_settings(Context& context, Borrowed words, Borrowed evaluation) {
  Ref settings = vl::check(PyDict_New());
  // The words are copied to a list first, so the loop walks a fixed snapshot. Non-str words use
  // their own `in` and `split`.
  Ref snapshot = vl::check(PySequence_List(words.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    Ref word = list_item(snapshot, i);
    const bool is_text = PyUnicode_Check(word.get());
    const bool has_equals = is_text ? PyUnicode_FindChar(word.get(), '=', 0, PyUnicode_GetLength(word.get()), 1) >= 0
                                    : vl::check(PySequence_Contains(word.get(), VL_ID("="))) == 1;
    if (!has_equals) continue;
    Ref parts = is_text ? vl::check(PyUnicode_Split(word.get(), VL_ID("="), -1))
                        : vl::call_method(word, VL_ID("split"), {VL_ID("=")});
    // Every '=' splits, so "a=b=c" fails to unpack into two. A repeated key keeps its last value:
    // "r=1 r=2" gives r 2.0.
    auto key_value = unpack(parts, 2);
    Ref value = call_parse_value(context, key_value[1], evaluation);
    vl::check(PyDict_SetItem(settings.get(), key_value[0].get(), value.get()));
  }
  return settings;
}

// Takes the same path as ir_settings on views of a line's words, raising on a second '=' before
// any split.
Ref ir_settings_of(Context& context, std::span<const string_view> words, Borrowed evaluation) {
  Ref settings = vl::check(PyDict_New());
  for (string_view word : words) {
    const size_t equals = word.find('=');
    if (equals == string_view::npos) continue;
    if (word.find('=', equals + 1) != string_view::npos) raise_too_many(2);
    Ref key = context.texts.get(word.substr(0, equals));
    Ref value = call_parse_value_text(context, word.substr(equals + 1), evaluation);
    vl::check(PyDict_SetItem(settings.get(), key.get(), value.get()));
  }
  return settings;
}

// Runs parse_value directly while the module's `_parse_value` is still this function; otherwise
// calls the replacement with the evaluation values.
Ref call_parse_value(Context& context, Borrowed value, Borrowed evaluation) {
  Ref function = context.bindings[Name::parse_value];
  if (vl::is_module_function<parse_value_def>(function)) return parse_value(context, value, evaluation);
  return call_binding(function, {value}, evaluation);
}

bool own_ir_settings(Borrowed function) { return vl::is_module_function<ir_settings_def>(function); }
bool own_location_comment(Borrowed function) { return vl::is_module_function<location_def>(function); }

// Each add_ function registers one definition above on the module under its Python name.
void add_parse_value(PyObject* module) { vl::add_function<parse_value_def>(module); }
void add_eval(PyObject* module) { vl::add_function<eval_def>(module); }
void add_get_ir_settings(PyObject* module) { vl::add_function<ir_settings_def>(module); }
void add_parse_location_comment(PyObject* module) { vl::add_function<location_def>(module); }

}  // namespace netreader
