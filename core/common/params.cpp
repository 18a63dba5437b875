#include "common/params.hpp"

#include "common/errors.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

namespace vl {

const char* type_label(Type type) {
  switch (type) {
    case Type::Any: return "object";
    case Type::Str: return "str";
    case Type::Dict: return "dict";
    case Type::List: return "list";
    case Type::Tuple: return "tuple";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::Bool: return "bool";
    case Type::Bytes: return "bytes";
  }
  return "object";
}

bool has_type(PyObject* value, Type type) {
  switch (type) {
    case Type::Any: return true;
    case Type::Str: return PyUnicode_CheckExact(value);
    case Type::Dict: return PyDict_CheckExact(value);
    case Type::List: return PyList_CheckExact(value);
    case Type::Tuple: return PyTuple_CheckExact(value);
    case Type::Int: return PyLong_CheckExact(value);
    case Type::Float: return PyFloat_CheckExact(value);
    case Type::Bool: return PyBool_Check(value);
    case Type::Bytes: return PyBytes_CheckExact(value);
  }
  return false;
}

void raise_argument_type(const char* name, const char* expected, PyObject* value) {
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
        type_name(value));
}

void raise_result_type(const char* expected, PyObject* value) {
  raise(PyExc_TypeError, "Expected %.200s, got %.200s", expected, type_name(value));
}

namespace {

// Whether this extension adds the note to refused subclasses. Each module
// links its own copy of this layer, so the choice is per module.
bool note_subclasses = false;

PyTypeObject* builtin_type(Type type) {
  switch (type) {
    case Type::Str: return &PyUnicode_Type;
    case Type::Dict: return &PyDict_Type;
    case Type::List: return &PyList_Type;
    case Type::Tuple: return &PyTuple_Type;
    case Type::Int: return &PyLong_Type;
    case Type::Float: return &PyFloat_Type;
    case Type::Bytes: return &PyBytes_Type;
    case Type::Any:
    case Type::Bool: return nullptr;
  }
  return nullptr;
}

}  // namespace

void check_exact_type(const char* name, PyObject* value, PyTypeObject* type, bool none_ok) {
  if (Py_IS_TYPE(value, type) || (none_ok && value == Py_None)) return;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
               type->tp_name, Py_TYPE(value)->tp_name);
  // A subclass is refused too; the note says why, since its name may not show it.
  if (note_subclasses && PyObject_TypeCheck(value, type)) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref note = str("Subclasses of built-in types are refused; pass an exact " + std::string(type->tp_name) + ".");
    call_method(exc.get(), VL_ID("add_note"), {note.get()});
    reraise(exc.get());
  }
  throw_error();
}

void note_refused_subclasses() { note_subclasses = true; }

void check_argument(const char* name, PyObject* value, Type type, bool none_ok) {
  if (type == Type::Any || has_type(value, type)) return;
  if (none_ok && value == Py_None) return;
  if (PyTypeObject* exact = builtin_type(type)) check_exact_type(name, value, exact, none_ok);
  raise_argument_type(name, type_label(type), value);
}

Ref default_value(const char* text) {
  std::string_view t(text);
  if (t == "None") return Ref::none();
  if (t == "True") return Ref::borrow(Py_True);
  if (t == "False") return Ref::borrow(Py_False);
  if (t == "()") return check(PyTuple_New(0));
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    return str(t.substr(1, t.size() - 2));
  }
  // Numbers are read as the C locale writes them, whatever LC_NUMERIC says:
  // strtod would refuse "0.01" where the decimal separator is a comma.
  const char* first = t.data();
  const char* last = first + t.size();
  long long as_int = 0;
  if (auto [end, error] = std::from_chars(first, last, as_int); end == last && !t.empty()) {
    if (error == std::errc()) return check(PyLong_FromLongLong(as_int));
    raise(PyExc_SystemError, "default literal out of range: %s", text);
  }
  double as_float = 0;
  if (auto [end, error] = std::from_chars(first, last, as_float); error == std::errc() && end == last) {
    return check(PyFloat_FromDouble(as_float));
  }
  raise(PyExc_SystemError, "unsupported default literal: %s", text);
}

Signature::Signature(const char* display_name, std::span<const Param> params)
    : display_name_(display_name), params_(params) {
  names_.reserve(params.size());
  defaults_.reserve(params.size());
  shown_.resize(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    names_.push_back(check(PyUnicode_InternFromString(p.name)));
    defaults_.push_back(p.default_text ? default_value(p.default_text) : Ref());
    switch (p.kind) {
      case Kind::VarArgs: varargs_ = static_cast<int>(i); break;
      case Kind::VarKeywords: varkw_ = static_cast<int>(i); break;
      case Kind::PositionalOnly:
      case Kind::Positional:
        ++positional_;
        if (!p.default_text) required_positional_ = positional_;
        ++slots_;
        break;
      case Kind::KeywordOnly: ++slots_; break;
    }
  }
  if (slots_ > Args::kMaxSlots) raise(PyExc_SystemError, "%s declares too many parameters", display_name);
}

std::string Signature::text(const char* bound_first) const {
  std::string out = "(";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (bound_first) {
    sep();
    out += bound_first;
  }
  bool any_positional_only = false;
  for (const Param& p : params_) any_positional_only |= p.kind == Kind::PositionalOnly;
  bool star_written = false;
  bool slash_pending = any_positional_only || bound_first != nullptr;
  for (const Param& p : params_) {
    if (slash_pending && p.kind != Kind::PositionalOnly) {
      sep();
      out += "/";
      slash_pending = false;
    }
    if (p.kind == Kind::KeywordOnly && !star_written) {
      sep();
      out += "*";
      star_written = true;
    }
    sep();
    if (p.kind == Kind::VarArgs) {
      out += "*";
      star_written = true;
    }
    if (p.kind == Kind::VarKeywords) out += "**";
    out += p.name;
    if (p.default_text) {
      out += "=";
      out += p.default_text;
    }
  }
  if (slash_pending) {
    sep();
    out += "/";
  }
  out += ")";
  return out;
}

void Signature::set_default(const char* name, PyObject* value, PyObject* shown) {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (std::strcmp(params_[i].name, name) != 0) continue;
    if (!defaults_[i]) raise(PyExc_SystemError, "%s: parameter '%s' has no default to replace", display_name_, name);
    defaults_[i] = Ref::borrow(value);
    shown_[i] = Ref::borrow(shown);
    return;
  }
  raise(PyExc_SystemError, "%s has no parameter '%s'", display_name_, name);
}

bool declares_annotations(std::span<const Param> params, const char* returns) {
  if (returns != nullptr) return true;
  for (const Param& p : params) {
    if (p.annotation != nullptr) return true;
  }
  return false;
}

Ref declared_annotations(std::span<const Param> params, const char* returns) {
  Ref annotations = check(PyDict_New());
  for (const Param& p : params) {
    if (p.annotation != nullptr) check(PyDict_SetItemString(annotations.get(), p.name, str(p.annotation).get()));
  }
  if (returns != nullptr) check(PyDict_SetItem(annotations.get(), VL_ID("return"), str(returns).get()));
  return annotations;
}

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter words it.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

int find_param(const Signature& sig, const std::vector<Ref>& names, PyObject* key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].get() == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    int eq = PyUnicode_Compare(names[i].get(), key);
    if (eq == -1 && PyErr_Occurred()) throw_error();
    if (eq == 0) return static_cast<int>(i);
  }
  (void)sig;
  return -1;
}

}  // namespace

Args::Args(const Signature& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  const auto params = sig.params_;
  if (nargs > sig.positional_ && sig.varargs_ < 0) raise_too_many(sig, nargs);

  // Slots follow the parameter order, skipping *args and **kwargs.
  const size_t given_positional = nargs < sig.positional_ ? nargs : sig.positional_;
  for (size_t i = 0; i < given_positional; ++i) {
    values_[i] = args[i];
    given_[i] = true;
  }
  if (sig.varargs_ >= 0) {
    varargs_ = nargs > sig.positional_
                   ? tuple_of(args + sig.positional_, nargs - sig.positional_)
                   : check(PyTuple_New(0));
  }
  if (sig.varkw_ >= 0) varkw_ = check(PyDict_New());

  // Slot index of each parameter (-1 for the var ones).
  int slot_of[kMaxSlots * 2 + 2];
  {
    int slot = 0;
    for (size_t i = 0; i < params.size(); ++i) {
      bool var = params[i].kind == Kind::VarArgs || params[i].kind == Kind::VarKeywords;
      slot_of[i] = var ? -1 : slot++;
    }
  }

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<const char*> positional_only_as_keyword;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + static_cast<size_t>(k)];
    int index = find_param(sig, sig.names_, key);
    bool var = index >= 0 && (params[index].kind == Kind::VarArgs || params[index].kind == Kind::VarKeywords);
    bool positional_only = index >= 0 && params[index].kind == Kind::PositionalOnly;
    if (index >= 0 && !var && !positional_only) {
      int slot = slot_of[index];
      if (given_[slot]) {
        raise(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.display_name_, params[index].name);
      }
      values_[slot] = value;
      given_[slot] = true;
      continue;
    }
    if (varkw_) {
      check(PyDict_SetItem(varkw_.get(), key, value));
      continue;
    }
    if (positional_only) {
      positional_only_as_keyword.push_back(params[index].name);
      continue;
    }
    raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.display_name_, key);
  }
  if (!positional_only_as_keyword.empty()) {
    raise(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: %s",
          sig.display_name_, quoted_list(positional_only_as_keyword).c_str());
  }

  bool missing_positional = false;
  bool missing_keyword = false;
  for (size_t i = 0; i < params.size(); ++i) {
    int slot = slot_of[i];
    if (slot < 0 || given_[slot]) continue;
    if (sig.defaults_[i]) {
      values_[slot] = sig.defaults_[i].get();
      continue;
    }
    (params[i].kind == Kind::KeywordOnly ? missing_keyword : missing_positional) = true;
  }
  if (missing_positional) raise_missing(sig, false);
  if (missing_keyword) raise_missing(sig, true);

  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    int slot = slot_of[i];
    if (slot < 0 || p.type == Type::Any || !given_[slot]) continue;
    check_argument(p.name, values_[slot], p.type, p.none_ok);
  }
}

void Args::raise_too_many(const Signature& sig, size_t nargs) const {
  const size_t most = sig.positional_;
  const size_t least = sig.required_positional_;
  const char* verb = nargs == 1 ? "was" : "were";
  if (least == most) {
    raise(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given", sig.display_name_, most,
          most == 1 ? "" : "s", nargs, verb);
  }
  raise(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given", sig.display_name_,
        least, most, nargs, verb);
}

void Args::raise_missing(const Signature& sig, bool keyword_only) const {
  std::vector<const char*> names;
  size_t slot = 0;
  for (size_t i = 0; i < sig.params_.size(); ++i) {
    const Param& p = sig.params_[i];
    if (p.kind == Kind::VarArgs || p.kind == Kind::VarKeywords) continue;
    bool is_keyword_only = p.kind == Kind::KeywordOnly;
    if (!given_[slot] && !sig.defaults_[i] && is_keyword_only == keyword_only) names.push_back(p.name);
    ++slot;
  }
  raise(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", sig.display_name_, names.size(),
        keyword_only ? "keyword-only" : "positional", names.size() == 1 ? "" : "s", quoted_list(names).c_str());
}

}  // namespace vl
