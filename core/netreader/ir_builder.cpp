// The intermediate representation: one Subckt record per subcircuit and one
// Conn record per instance line, keyed by line id, and the comments of the
// lines; controlled-source lines are rewritten into plain instance lines.
// Twice: `_handle_sources` and `_get_ir_ports` on views of a line's words,
// and on a list of any objects, which a replaced helper may hand over and
// which must then be asked as Python asks them.
#include "netreader/netreader.hpp"

#include <algorithm>
#include <deque>
#include <span>
#include <string>

namespace netreader {

namespace {

bool has_equals(Borrowed word) {
  PyObject* text = word.get();
  if (PyUnicode_Check(text)) return PyUnicode_FindChar(text, '=', 0, PyUnicode_GetLength(text), 1) >= 0;
  return vl::check(PySequence_Contains(text, VL_ID("="))) == 1;
}

bool has_equals(string_view word) { return word.find('=') != string_view::npos; }

bool text_starts_with(Borrowed word, const char* prefix) {
  Ref start = vl::str(prefix);
  if (!PyUnicode_Check(word.get())) return vl::truthy(vl::call_method(word, VL_ID("startswith"), {start}));
  return vl::check(static_cast<int>(PyUnicode_Tailmatch(word.get(), start.get(), 0, PY_SSIZE_T_MAX, -1))) == 1;
}

using Views = std::span<const string_view>;

// A tuple of texts; it holds only str objects, so it can never be part of a
// reference cycle and the collector need not look at it (as it would decide
// itself at its first pass).
Ref tuple_of_texts(TextCache& texts, Views words) {
  Ref tuple = vl::check(PyTuple_New(static_cast<Py_ssize_t>(words.size())));
  for (size_t i = 0; i < words.size(); ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), texts.get(words[i]).release());
  }
  PyObject_GC_UnTrack(tuple.get());
  return tuple;
}

// ---------------------------------------------------------------------------
// _get_parent_id, _get_ir_ports

constexpr Param parents_params[] = {{.name = "parents", .type = Type::List, .annotation = "list[Subckt]"}};
constexpr Param ir_ports_params[] = {{.name = "words", .type = Type::List, .annotation = "list[str]"}};

Ref parent_id_of(Borrowed parents) {
  const Py_ssize_t n = PyList_GET_SIZE(parents.get());
  if (n == 0) return vl::check(PyLong_FromLong(0));
  Ref last = Ref::borrow(PyList_GET_ITEM(parents.get(), n - 1));
  return vl::getattr(last, VL_ID("id"));
}

Ref ir_ports_of(Borrowed words) {
  Ref snapshot = vl::check(PySequence_List(words.get()));
  Ref ports = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    Ref word = list_item(snapshot, i);
    if (!has_equals(word)) vl::check(PyList_Append(ports.get(), word.get()));
  }
  return vl::check(PyList_AsTuple(ports.get()));
}

Ref get_parent_id(PyObject*, const Args& args) {
  PyObject* parents = args[0];
  return parent_id_of(parents);
}

Ref get_ir_ports(PyObject*, const Args& args) {
  PyObject* words = args[0];
  return ir_ports_of(words);
}

constexpr vl::ModuleFunction parent_id_def{"_get_parent_id", nullptr, parents_params, get_parent_id, "int"};
constexpr vl::ModuleFunction ir_ports_def{"_get_ir_ports", nullptr, ir_ports_params, get_ir_ports, "tuple[str, ...]"};

// ---------------------------------------------------------------------------
// _handle_sources

constexpr Param sources_params[] = {{.name = "words", .annotation = "Iterable[str]"}};
constexpr string_view kSourceKeywords[] = {"vcvs", "vccs", "ccvs", "cccs"};

Ref handle_sources_of(Borrowed given) {
  Ref words = vl::check(PySequence_List(given.get()));
  const Py_ssize_t n = PyList_GET_SIZE(words.get());
  Ref lowered = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref stripped = vl::call_method(list_item(words, i), VL_ID("strip"));
    vl::check(PyList_Append(lowered.get(), vl::call_method(stripped, VL_ID("lower")).get()));
  }
  Py_ssize_t idx = -1;
  for (string_view keyword : kSourceKeywords) {
    Ref key = vl::str(keyword);
    for (Py_ssize_t i = 0; i < n && idx < 0; ++i) {
      if (vl::check(PyObject_RichCompareBool(list_item(lowered, i).get(), key.get(), Py_EQ))) idx = i;
    }
    if (idx >= 0) break;
  }
  if (idx < 0) return words;

  Ref ports = vl::check(PyList_GetSlice(words.get(), 0, idx));
  Ref controls = vl::check(PyList_New(0));
  size_t bare = 0;
  for (Py_ssize_t i = idx + 1; i < n; ++i) {
    Ref word = list_item(words, i);
    if (has_equals(word)) {
      vl::check(PyList_Append(controls.get(), word.get()));
    } else if (PyUnicode_Check(word.get()) && PyUnicode_IsIdentifier(word.get()) == 1) {
      vl::check(PyList_Append(controls.get(), vl::check(PyUnicode_FromFormat("%U=", word.get())).get()));
      vl::check(PyList_Insert(ports.get(), 0, word.get()));
    } else {
      Ref shown = vl::check(PyObject_Str(word.get()));
      Ref rewritten = bare == 0 ? vl::check(PyUnicode_FromFormat("gain=%U", shown.get()))
                                : vl::check(PyUnicode_FromFormat("unknown%zu=%U", bare, shown.get()));
      vl::check(PyList_Append(controls.get(), rewritten.get()));
      ++bare;
    }
  }
  vl::check(PyList_Append(ports.get(), list_item(words, idx).get()));
  return vl::check(PySequence_Concat(ports.get(), controls.get()));
}

// The same on views: `words` itself, or the rewritten words in `out`, with
// the words made for them kept in `made`.
Views handle_sources_of(Views words, std::deque<std::string>& made, std::vector<string_view>& out) {
  // The keyword earliest in the search order wins, at its first position.
  size_t idx = words.size();
  size_t rank = std::size(kSourceKeywords);
  for (size_t i = 0; i < words.size() && rank > 0; ++i) {
    const uint32_t folded = folded_four(words[i]);
    if (folded == 0) continue;  // not four ASCII characters
    for (size_t k = 0; k < rank; ++k) {
      if (folded != four(kSourceKeywords[k])) continue;
      rank = k;
      idx = i;
      break;
    }
  }
  if (idx == words.size()) return words;

  // Identifiers after the keyword go to the front of the ports, last one first.
  std::vector<string_view> controls;
  out.clear();
  size_t bare = 0;
  for (size_t i = idx + 1; i < words.size(); ++i) {
    const string_view word = words[i];
    if (has_equals(word)) {
      controls.push_back(word);
    } else if (is_identifier(word)) {
      controls.push_back(made.emplace_back(std::string(word) + "="));
      out.push_back(word);
    } else {
      std::string name = bare == 0 ? "gain=" : "unknown" + std::to_string(bare) + "=";
      controls.push_back(made.emplace_back(name + std::string(word)));
      ++bare;
    }
  }
  std::reverse(out.begin(), out.end());
  out.insert(out.end(), words.begin(), words.begin() + static_cast<std::ptrdiff_t>(idx));
  out.push_back(words[idx]);
  out.insert(out.end(), controls.begin(), controls.end());
  return out;
}

Ref handle_sources(PyObject*, const Args& args) {
  PyObject* words = args[0];
  return handle_sources_of(words);
}

constexpr vl::ModuleFunction sources_def{"_handle_sources", nullptr, sources_params, handle_sources, "list[str]"};

// ---------------------------------------------------------------------------
// _parse_into_ir

// The words of one line: views over text the builder keeps alive, until a
// helper a caller replaced is handed them as a list. From then on that list
// (or whatever the helper returned) is what the reader works on, since the
// caller's code may have changed it.
class Words {
 public:
  explicit Words(Views views) : views_(views) {}
  explicit Words(Ref object) : object_(std::move(object)) {}

  bool is_object() const { return static_cast<bool>(object_); }
  Views views() const { return views_; }

  // The words as a Python object, made into a list of texts on first use.
  PyObject* object() {
    if (!object_) {
      object_ = vl::check(PyList_New(static_cast<Py_ssize_t>(views_.size())));
      for (size_t i = 0; i < views_.size(); ++i) {
        PyList_SET_ITEM(object_.get(), static_cast<Py_ssize_t>(i), str_of(views_[i]).release());
      }
    }
    return object_.get();
  }

 private:
  Views views_;
  Ref object_;
};

// What the builder keeps for a subcircuit record pushed on the open-subcircuit
// stack: found by the record's identity, as a dict keyed by id(record) would.
struct OpenSubckt {
  Ref record;
  Ref name;  // as written
  std::vector<Ref> children;  // ids of its instance lines
  // The evaluation values of its instance lines (the caller's values updated
  // with the record's settings), derived from `settings` at `epoch`.
  Ref settings;
  Ref evaluation;
  uint64_t epoch = 0;
};

constexpr Param parse_into_ir_params[] = {
    {"lines"},
    {"component_map", Kind::Positional, Type::Dict},
    {"kwargs", Kind::VarKeywords},
};

class Builder {
 public:
  Builder(Context& context, Borrowed component_map, Borrowed kwargs, bool keep_fields)
      : context_(context),
        keep_fields_(keep_fields),
        component_map_(component_map.get()),
        kwargs_(kwargs.get() ? Ref::borrow(kwargs.get()) : vl::check(PyDict_New())),
        ir_(vl::check(PyDict_New())),
        parents_(vl::check(PyList_New(0))) {}

  void read(Borrowed lines) {
    Ref keep = Ref::borrow(lines.get());
    if (is_relevant_stage(lines.get())) {
      std::string buffer;
      while (auto next = next_relevant_line(lines.get(), buffer)) {
        if (next->object) item(next->object);
        else line(next_id(), next->text, nullptr);
      }
      return;
    }
    Ref iterator = vl::check(PyObject_GetIter(lines.get()));
    while (Ref next = Ref::steal(PyIter_Next(iterator.get()))) item(next);
    if (PyErr_Occurred()) vl::throw_error();
  }

  Ir finish() {
    // A subcircuit that is never closed leaves no record behind: say so.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parents_.get()); ++i) {
      const OpenSubckt* unclosed = open_of(PyList_GET_ITEM(parents_.get(), i));
      if (unclosed == nullptr) continue;
      Ref message = vl::check(PyUnicode_FromFormat(
          "Subcircuit '%S' is not closed by '.ends'; it is left out of the netlists.", unclosed->name.get()));
      warn(context_.bindings, message);
    }
    return std::move(ir_);
  }

 private:
  Ref next_id() { return vl::check(PyLong_FromLong(++line_count_)); }

  void item(Borrowed object) {
    if (!PyUnicode_CheckExact(object.get())) return line(next_id(), {}, object);
    Utf8 text(object);
    line(next_id(), text.view(), object);
  }

  // Whether a line or code part is read from its view: it has no object of
  // its own (null), or that object is an exact str.
  static bool read_as_view(Borrowed object) { return object.get() == nullptr || PyUnicode_CheckExact(object.get()); }

  // One relevant line: `text` is its text when `object` is null or an exact str.
  void line(const Ref& id, string_view text, Borrowed object) {
    Ref function = context_.bindings[Name::split_comments];
    if (own_split_comments(function) && read_as_view(object)) {
      auto parts = split_comments(text);
      if (!parts) return code_part(id, text, object);
      if (!parts->second.empty()) store_comment(id, str_of(parts->second));
      if (!parts->first.empty()) code_part(id, parts->first, nullptr);
      return;
    }
    Ref line_object = object.get() ? Ref::borrow(object.get()) : str_of(text);
    auto parts = unpack(vl::call(function, {line_object}), 2);
    const Ref& code = parts[0];
    const Ref& comment = parts[1];
    if (vl::truthy(comment)) store_comment(id, comment);
    if (!vl::truthy(code)) return;
    if (PyUnicode_CheckExact(code.get())) {
      Utf8 code_text(code);
      return code_part(id, code_text.view(), code);
    }
    code_part(id, {}, code);
  }

  void store_comment(const Ref& id, Borrowed comment) {
    vl::check(PyDict_SetItem(ir_.comments(), id.get(), comment.get()));
  }

  // The words of a non-empty code part: `code` is its text when `object` is
  // null or an exact str.
  void code_part(const Ref& id, string_view code, Borrowed object) {
    Ref chain_fn = context_.bindings[Name::chain];
    Ref words_fn = context_.bindings[Name::split_words];
    Ref filter_fn = context_.bindings[Name::filter_empty];
    if (own_word_split(chain_fn, words_fn, filter_fn) && read_as_view(object)) {
      nonempty_words(code, words_);
      if (words_.empty()) return;
      Words words{Views(words_)};
      return command_or_instance(id, words);
    }
    Ref code_object = object.get() ? Ref::borrow(object.get()) : str_of(code);
    Ref f = vl::call(chain_fn, {words_fn, filter_fn});
    Words words(vl::check(PySequence_List(vl::call(f, {code_object}).get())));
    if (PyList_GET_SIZE(words.object()) == 0) return;
    command_or_instance(id, words);
  }

  static bool is_command(Words& words) {
    if (!words.is_object()) return words.views()[0][0] == '.';
    return text_starts_with(list_item(words.object(), 0), ".");
  }

  static bool first_is(Words& words, const char* command) {
    if (!words.is_object()) return words.views()[0] == command;
    Ref text = vl::str(command);
    return vl::check(PyObject_RichCompareBool(list_item(words.object(), 0).get(), text.get(), Py_EQ)) == 1;
  }

  static size_t size_of(Words& words) {
    return words.is_object() ? static_cast<size_t>(PyList_GET_SIZE(words.object())) : words.views().size();
  }

  // Word `i` of a line's words (a list when they are an object).
  static Ref word(Words& words, size_t i) {
    if (words.is_object()) return list_item(words.object(), static_cast<Py_ssize_t>(i));
    return str_of(words.views()[i]);
  }

  static Words tail(Words& words, size_t from) {
    if (words.is_object()) {
      const Py_ssize_t n = PyList_GET_SIZE(words.object());
      return Words(vl::check(PyList_GetSlice(words.object(), static_cast<Py_ssize_t>(from), n)));
    }
    return Words(words.views().subspan(from));
  }

  void command_or_instance(const Ref& id, Words& words) {
    if (!is_command(words)) return instance(id, words);
    if (first_is(words, ".subckt")) return subckt(id, words);
    if (first_is(words, ".ends")) return ends();
    if (first_is(words, ".global")) return;
    Ref first = word(words, 0);
    Ref message = vl::check(PyUnicode_FromFormat("Unsupported command: %S.", first.get()));
    raise_parse_error(context_.module(), message);
  }

  Ref lookup_component(Borrowed name) {
    Ref mapped = vl::dict_get(component_map_, name);
    return mapped ? mapped : Ref::borrow(name.get());
  }

  // The words without "=", in `ports_`.
  Views positional(Views words) {
    ports_.clear();
    for (string_view w : words) {
      if (!has_equals(w)) ports_.push_back(w);
    }
    return ports_;
  }

  Ref ir_ports(Words& words) {
    Ref function = context_.bindings[Name::get_ir_ports];
    if (!vl::is_module_function<ir_ports_def>(function)) return vl::call(function, {words.object()});
    if (!words.is_object()) return tuple_of_texts(context_.texts, positional(words.views()));
    check_argument("words", words.object(), Type::List);
    return ir_ports_of(words.object());
  }

  Ref settings(Words& words, Borrowed evaluation) {
    Ref function = context_.bindings[Name::get_ir_settings];
    if (!own_ir_settings(function)) return call_binding(function, {words.object()}, evaluation);
    if (!words.is_object()) return ir_settings_of(context_, words.views(), evaluation);
    check_argument("words", words.object(), Type::List);
    return ir_settings(context_, words.object(), evaluation);
  }

  // The open subcircuit pushed as `record`, or null.
  OpenSubckt* open_of(PyObject* record) {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (it->record.is(record)) return &*it;
    }
    return nullptr;
  }

  // The same, made with no name and no children if there is none.
  OpenSubckt& open_for(Borrowed record) {
    if (OpenSubckt* known = open_of(record.get())) return *known;
    open_.push_back({Ref::borrow(record.get()), Ref::borrow(VL_ID("")), {}, {}, {}, 0});
    return open_.back();
  }

  void subckt(const Ref& id, Words& words) {
    if (size_of(words) < 2) vl::raise(PyExc_IndexError, "list index out of range");
    // The class is read before the fields are made, as a call reads its callee first.
    Ref cls = context_.bindings[Name::Subckt];
    Ref name = word(words, 1);
    Words rest = tail(words, 2);
    Ref component = lookup_component(name);
    Ref ports = ir_ports(rest);
    Ref own_settings = settings(rest, kwargs_);
    Ref function = context_.bindings[Name::get_parent_id];
    Ref parent_id =
        vl::is_module_function<parent_id_def>(function) ? parent_id_of(parents_) : vl::call(function, {parents_});
    Ref no_children = vl::check(PyTuple_New(0));
    Ref record = make_record(Record::Subckt, cls, {id, component, ports, own_settings, parent_id, no_children});
    vl::check(PyList_Append(parents_.get(), record.get()));
    OpenSubckt& pushed = open_for(record);
    pushed = {record, name, {}, {}, {}, 0};
  }

  void ends() {
    const Py_ssize_t depth = PyList_GET_SIZE(parents_.get());
    if (depth == 0) raise_parse_error(context_.module(), VL_ID(".ends before begin."));
    Ref record = Ref::borrow(PyList_GET_ITEM(parents_.get(), depth - 1));
    vl::check(PyList_SetSlice(parents_.get(), depth - 1, depth, nullptr));
    Ref record_id = vl::getattr(record, VL_ID("id"));
    ir_.add(record_id, record);
    std::vector<Ref> children;
    if (OpenSubckt* closing = open_of(record.get())) {
      children = std::move(closing->children);
      open_.erase(open_.begin() + (closing - open_.data()));
    }
    Ref ids = vl::check(PyTuple_New(static_cast<Py_ssize_t>(children.size())));
    for (size_t i = 0; i < children.size(); ++i) {
      PyTuple_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i), children[i].release());
    }
    vl::setattr(record, VL_ID("children_ids"), ids);
  }

  // `record.<name>` of an open subcircuit record. Reading an attribute of an
  // instance of our own, unchanged class reads its instance dict (the class
  // has no attribute of that name), so that dict is read directly.
  static Ref attribute(Borrowed record, PyObject* name) {
    if (Py_IS_TYPE(record.get(), reinterpret_cast<PyTypeObject*>(own_class(Record::Subckt))) &&
        record_class_unchanged(Record::Subckt)) {
      Ref dict = vl::check(PyObject_GenericGetDict(record.get(), nullptr));
      if (Ref value = vl::dict_get(dict, name)) return value;
    }
    return vl::getattr(record, name);
  }

  // The evaluation values of an instance line: the caller's values updated
  // with the open record's settings as read now; made again only when the
  // settings read are another object or a watched change came since.
  Ref evaluation_of(Borrowed parent) {
    Ref settings = attribute(parent, VL_ID("settings"));
    OpenSubckt* open = open_of(parent.get());
    if (open != nullptr && open->evaluation && open->settings.is(settings.get()) && still_valid(open->epoch)) {
      return open->evaluation;
    }
    const uint64_t epoch = watch_epoch;
    const bool plain = PyDict_CheckExact(settings.get());
    if (plain) watch_dict(settings.get());
    Ref evaluation = vl::check(PyDict_Copy(kwargs_.get()));
    if (plain) vl::check(PyDict_Update(evaluation.get(), settings.get()));
    else vl::call_method(evaluation, VL_ID("update"), {settings});
    if (open != nullptr && plain) {
      open->settings = settings;
      open->evaluation = evaluation;
      open->epoch = epoch;
    }
    return evaluation;
  }

  Words sources(Words& after_name) {
    Ref function = context_.bindings[Name::handle_sources];
    if (!vl::is_module_function<sources_def>(function)) return Words(vl::call(function, {after_name.object()}));
    if (after_name.is_object()) return Words(handle_sources_of(after_name.object()));
    return Words(handle_sources_of(after_name.views(), made_, rewritten_));
  }

  void instance(const Ref& id, Words& words) {
    const Py_ssize_t depth = PyList_GET_SIZE(parents_.get());
    if (depth == 0) return;  // instance lines outside every subcircuit
    Ref parent = Ref::borrow(PyList_GET_ITEM(parents_.get(), depth - 1));
    Words after_name = tail(words, 1);
    made_.clear();
    Words instance_words = sources(after_name);

    Ref function = context_.bindings[Name::get_ir_ports];
    const bool port_views = vl::is_module_function<ir_ports_def>(function) && !instance_words.is_object();
    Ref port_list;
    if (port_views) {
      positional(instance_words.views());
    } else {
      port_list = vl::check(PySequence_List(ir_ports(instance_words).get()));
    }

    Ref name = word(words, 0);
    Ref component;
    if (words.is_object() ? text_starts_with(name, "R") : words.views()[0][0] == 'R') {
      component = vl::str("resistor");
    } else if (words.is_object() ? text_starts_with(name, "C") : words.views()[0][0] == 'C') {
      component = vl::str("capacitor");
    } else if (port_views) {
      if (ports_.empty()) vl::raise(PyExc_IndexError, "pop from empty list");
      component = context_.texts.get(ports_.back());
      ports_.pop_back();
    } else {
      const Py_ssize_t count = PyList_GET_SIZE(port_list.get());
      if (count == 0) vl::raise(PyExc_IndexError, "pop from empty list");
      component = Ref::borrow(PyList_GET_ITEM(port_list.get(), count - 1));
      vl::check(PySequence_DelItem(port_list.get(), count - 1));
    }
    Ref evaluation = evaluation_of(parent);
    Ref cls = context_.bindings[Name::Conn];
    Ref mapped = lookup_component(component);
    Ref port_tuple = port_views ? tuple_of_texts(context_.texts, ports_) : vl::check(PyList_AsTuple(port_list.get()));
    Ref instance_settings = settings(instance_words, evaluation);
    Ref parent_id = attribute(parent, VL_ID("id"));
    if (keep_fields_ && own_record_class(Record::Conn, cls.get())) {
      open_for(parent).children.push_back(id);
      ir_.add(ConnFields{id, name, mapped, port_tuple, instance_settings, parent_id});
      return;
    }
    Ref record = make_record(Record::Conn, cls, {id, name, mapped, port_tuple, instance_settings, parent_id});
    open_for(parent).children.push_back(id);
    ir_.add(id, record);
  }

  Context& context_;
  bool keep_fields_;  // Conn records of our own class stay fields until asked for
  PyObject* component_map_;
  Ref kwargs_;
  Ir ir_;
  Ref parents_;  // the open records, innermost last: the list `_get_parent_id` is handed
  std::vector<OpenSubckt> open_;
  // Buffers of one line, kept for their capacity.
  std::vector<string_view> words_;
  std::vector<string_view> rewritten_;  // words of a controlled-source line
  std::deque<std::string> made_;        // words that the rewriting made
  std::vector<string_view> ports_;
  long line_count_ = 0;
};

Ref parse_into_ir(PyObject* module, const Args& args) {
  PyObject* lines = args[0];
  PyObject* component_map = args[1];
  PyObject* kwargs = args.varkw();
  Context context(module);
  Ir ir = parse_into_ir_direct(context, lines, component_map, kwargs, false);
  return vl::check(PyTuple_Pack(2, ir.mapping(), ir.comments()));
}

constexpr vl::ModuleFunction parse_into_ir_def{"_parse_into_ir", nullptr, parse_into_ir_params, parse_into_ir,
                                               "tuple[dict[int, Any], dict[int, Any]]"};

}  // namespace

Ir parse_into_ir_direct(Context& context, Borrowed lines, Borrowed component_map, Borrowed kwargs, bool keep_fields) {
  Builder builder(context, component_map, kwargs, keep_fields);
  builder.read(lines);
  return builder.finish();
}

bool own_parse_into_ir(Borrowed function) { return vl::is_module_function<parse_into_ir_def>(function); }

void add_get_parent_id(PyObject* module) { vl::add_function<parent_id_def>(module); }
void add_get_ir_ports(PyObject* module) { vl::add_function<ir_ports_def>(module); }
void add_handle_sources(PyObject* module) { vl::add_function<sources_def>(module); }
void add_parse_into_ir(PyObject* module) { vl::add_function<parse_into_ir_def>(module); }

}  // namespace netreader
