// Test-only module: each function exercises one piece of the shared surface
// layer so the tests can check it from Python.
#include "common/classes.hpp"
#include "common/files.hpp"
#include "common/module.hpp"
#include "common/statements.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <memory>
#include <new>

namespace {

using vl::Args;
using vl::FunctionObject;
using vl::FunctionSpec;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

// One parameter of each kind. The indexed slots count only named parameters, so d and e are
// args[3] and args[4], while *args and **kwargs come from varargs() and varkw().
constexpr Param shapes_params[] = {
    {"a", Kind::PositionalOnly},
    {"b", Kind::Positional, Type::Str},
    {"c", Kind::Positional, Type::Dict, true, "None"},
    {"args", Kind::VarArgs},
    {"d", Kind::KeywordOnly, Type::List},
    {"e", Kind::KeywordOnly, Type::Any, false, "1"},
    {"kwargs", Kind::VarKeywords},
};

// Returns (a, b, c, args, d, e, kwargs) as parsed.
Ref shapes(PyObject*, const Args& args) {
  PyObject* a = args[0];
  PyObject* b = args[1];
  PyObject* c = args[2];
  PyObject* extra = args.varargs();
  PyObject* d = args[3];
  PyObject* e = args[4];
  PyObject* kwargs = args.varkw();
  // The 7-tuple holds its own references to the parsed values, exactly as parsed.
  return vl::check(PyTuple_Pack(7, a, b, c, extra, d, e, kwargs));
}

constexpr vl::ModuleFunction shapes_def{"shapes", "Parse every kind of parameter.", shapes_params, shapes};

// Each default is written as Python source text: None, True, a negative int, a float, a quoted str
// and an empty tuple. Tests can then check the object each one becomes.
constexpr Param defaults_params[] = {
    {"none", Kind::Positional, Type::Any, false, "None"},
    {"flag", Kind::Positional, Type::Any, false, "True"},
    {"count", Kind::Positional, Type::Any, false, "-3"},
    {"ratio", Kind::Positional, Type::Any, false, "0.5"},
    {"text", Kind::Positional, Type::Any, false, "'warn'"},
    {"empty", Kind::Positional, Type::Any, false, "()"},
};

Ref defaults(PyObject*, const Args& args) {
  PyObject* none = args[0];
  PyObject* flag = args[1];
  PyObject* count = args[2];
  PyObject* ratio = args[3];
  PyObject* text = args[4];
  PyObject* empty = args[5];
  return vl::check(PyTuple_Pack(6, none, flag, count, ratio, text, empty));
}

constexpr vl::ModuleFunction defaults_def{"defaults", nullptr, defaults_params, defaults};

constexpr Param first_params[] = {{"a", Kind::PositionalOnly}};

Ref first(PyObject*, const Args& args) {
  PyObject* a = args[0];
  // The argument object itself is returned, so the caller sees the same identity.
  return Ref::borrow(a);
}

constexpr vl::ModuleFunction first_def{"first", nullptr, first_params, first};

// A module function that declares annotations: a function object.
constexpr Param annotated_params[] = {
    {.name = "a", .kind = Kind::PositionalOnly, .annotation = "int"},
    {.name = "b", .type = Type::Str, .default_text = "'x'", .annotation = "str"},
    {.name = "args", .kind = Kind::VarArgs, .annotation = "Any"},
    {.name = "key", .kind = Kind::KeywordOnly, .type = Type::Dict, .none_ok = true, .annotation = "dict[str, Any] | None"},
    {.name = "kwargs", .kind = Kind::VarKeywords},
};

// Returns (a, b, args, key, kwargs) as parsed.
Ref annotated(PyObject*, const Args& args) {
  PyObject* a = args[0];
  PyObject* b = args[1];
  // key is args[2] because *args takes no indexed slot.
  PyObject* key = args[2];
  return vl::check(PyTuple_Pack(5, a, b, args.varargs(), key, args.varkw()));
}

constexpr vl::ModuleFunction annotated_def{"annotated", "Parse and annotate.", annotated_params, annotated,
                                           "tuple[int, ...]"};

constexpr Param name_params[] = {{"name", Kind::Positional, Type::Str}};

// Whether the module-level binding `name` is still the module's own
// function, as a body tells before calling its C++ directly.
Ref is_own_binding(PyObject* module, const Args& args) {
  PyObject* name = args[0];
  Ref binding = vl::global(module, name);
  // "annotated" is checked against annotated_def. Any other name is checked against first_def.
  bool own = PyUnicode_CompareWithASCIIString(name, "annotated") == 0 ? vl::is_module_function<annotated_def>(binding)
                                                                       : vl::is_module_function<first_def>(binding);
  return Ref::borrow(own ? Py_True : Py_False);
}

constexpr vl::ModuleFunction is_own_binding_def{"is_own_binding", nullptr, name_params, is_own_binding};

constexpr Param value_params[] = {{"value"}};

// A function declared to return str.
Ref as_text(PyObject*, const Args& args) {
  PyObject* value = args[0];
  // Only an exact str passes, so a str subclass is refused as the declared result.
  if (!PyUnicode_CheckExact(value)) vl::raise_result_type("str", value);
  return Ref::borrow(value);
}

constexpr vl::ModuleFunction as_text_def{"as_text", nullptr, value_params, as_text};

// A global read at call time.
Ref read_setting(PyObject* module, const Args&) { return vl::global(module, VL_ID("SETTING")); }

constexpr vl::ModuleFunction read_setting_def{"read_setting", nullptr, {}, read_setting};

// A function object that returns (args, kwargs) of each call.
constexpr Param echo_params[] = {{"args", Kind::VarArgs}, {"kwargs", Kind::VarKeywords}};

Ref echo_body(FunctionObject*, const Args& args) {
  return vl::check(PyTuple_Pack(2, args.varargs(), args.varkw()));
}

constexpr FunctionSpec echo_spec{"echo", "echo", "Return the arguments.", echo_params, echo_body};

// The same with annotations on its parameters and result.
constexpr Param annotated_echo_params[] = {
    {.name = "args", .kind = Kind::VarArgs, .annotation = "Any"},
    {.name = "kwargs", .kind = Kind::VarKeywords, .annotation = "Any"},
};

constexpr FunctionSpec annotated_echo_spec{
    "echo", "echo", "Return the arguments.", annotated_echo_params, echo_body, nullptr, "tuple[tuple, dict]"};

constexpr Param make_echo_params[] = {{"annotated", Kind::KeywordOnly, Type::Bool, false, "False"}};

Ref make_echo(PyObject* module, const Args& args) {
  // A Bool parameter arrives as exactly True or False, so an identity test is enough.
  const bool annotated = args[0] == Py_True;
  return vl::make_function(annotated ? annotated_echo_spec : echo_spec, module);
}

constexpr vl::ModuleFunction make_echo_def{"make_echo", nullptr, make_echo_params, make_echo};

constexpr Param area_params[] = {{"self"}, {"scale", Kind::Positional, Type::Any, false, "1"}};

Ref area_body(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  PyObject* scale = args[1];
  Ref width = vl::getattr(self, "width");
  // width times scale through the number protocol. With the default scale 1, the product equals
  // width for numbers.
  return vl::check(PyNumber_Multiply(width.get(), scale));
}

constexpr FunctionSpec area_spec{"area", "Plain.area", "Width times scale.", area_params, area_body};

Ref make_plain(PyObject* module, const Args&) {
  return vl::make_plain_class(module, {"Plain", "A plain class.", {&area_spec}});
}

constexpr vl::ModuleFunction make_plain_def{"make_plain", nullptr, {}, make_plain};

constexpr Param base_params[] = {{"base"}};

// The new class is made through the metaclass of the given base.
Ref make_derived(PyObject* module, const Args& args) {
  PyObject* base = args[0];
  return vl::make_subclass(module, {"Derived", "Made through the base's metaclass.", {&area_spec}}, base);
}

constexpr vl::ModuleFunction make_derived_def{"make_derived", nullptr, base_params, make_derived};

constexpr Param callable_params[] = {{"function"}};

// Calls `function`; returns the Exception it raised (the same object), or None.
Ref catch_exception(PyObject*, const Args& args) {
  PyObject* function = args[0];
  Ref caught = vl::capture_exception([&] { vl::call(function); });
  // An empty capture means the function returned normally.
  return caught ? caught : Ref::none();
}

constexpr vl::ModuleFunction catch_exception_def{"catch_exception", nullptr, callable_params, catch_exception};

constexpr Param chain_params[] = {{"exc"}, {"cause"}, {"explicit", Kind::KeywordOnly, Type::Bool}};

Ref raise_chained(PyObject*, const Args& args) {
  PyObject* exc = args[0];
  PyObject* cause = args[1];
  const bool explicit_cause = args[2] == Py_True;
  vl::raise_chained(exc, cause, explicit_cause);
}

constexpr vl::ModuleFunction raise_chained_def{"raise_chained", nullptr, chain_params, raise_chained};

constexpr Param warn_params[] = {{"message", Kind::Positional, Type::Str}};

Ref warn(PyObject*, const Args& args) {
  PyObject* message = args[0];
  vl::warn(PyExc_UserWarning, message);
  return Ref::none();
}

constexpr vl::ModuleFunction warn_def{"warn", nullptr, warn_params, warn};

// A context manager whose body records what it sees into `events`, yields
// 42, and then swallows, replaces or re-raises the block's exception.
class RecordingBody final : public vl::ContextBody {
 public:
  RecordingBody(Ref events, Ref mode, bool decorates)
      : events_(std::move(events)), mode_(std::move(mode)), decorates_(decorates) {}
  // 42 is the value a with-statement binds with "as".
  Ref enter() override {
    record("enter");
    return vl::check(PyLong_FromLong(42));
  }
  // "swallow" suppresses any error. "replace" swaps it for ValueError("replaced"). "reraise"
  // raises it again. Any other mode, such as the default "pass", lets it continue.
  bool exit(PyObject* exc) override {
    record(exc ? "exit-with-error" : "exit");
    std::string_view mode = vl::utf8(mode_);
    if (mode == "swallow") return true;
    if (mode == "replace" && exc) vl::raise(PyExc_ValueError, "replaced");
    if (mode == "reraise" && exc) vl::reraise(exc);
    return false;
  }
  // When decorating, each decorated call gets a new body that shares the same events list and
  // mode. Otherwise nullptr is returned.
  std::unique_ptr<vl::ContextBody> fresh() const override {
    if (!decorates_) return nullptr;
    return std::make_unique<RecordingBody>(events_, mode_, decorates_);
  }
  // Both held references are visited so the garbage collector can see them.
  int traverse(const vl::Visit& visit) const override { return visit(events_, mode_); }

 private:
  void record(const char* what) { vl::check(PyList_Append(events_.get(), vl::str(what).get())); }
  Ref events_;
  Ref mode_;
  bool decorates_;
};

constexpr Param scope_params[] = {{"events", Kind::Positional, Type::List},
                                  {"mode", Kind::KeywordOnly, Type::Str, false, "'pass'"},
                                  {"decorates", Kind::KeywordOnly, Type::Bool, false, "True"}};

Ref scope(PyObject*, const Args& args) {
  PyObject* events = args[0];
  PyObject* mode = args[1];
  const bool decorates = args[2] == Py_True;
  // events is borrowed, not copied, so the records land in the caller's own list.
  return vl::make_context_manager(std::make_unique<RecordingBody>(Ref::borrow(events), Ref::borrow(mode), decorates));
}

constexpr vl::ModuleFunction scope_def{"scope", nullptr, scope_params, scope};

// The statements of the layer, each driven by Python callables; `fail_in_cpp`
// ends the body with a C++ exception that is no Python error (no memory).
constexpr Param finally_params[] = {{"body"}, {"closing"}, {"fail_in_cpp", Kind::KeywordOnly, Type::Bool, false, "False"}};

Ref run_finally(PyObject*, const Args& args) {
  PyObject* body = args[0];
  PyObject* closing = args[1];
  const bool fail_in_cpp = args[2] == Py_True;
  // closing runs after body whether body returns, raises a Python error or throws bad_alloc.
  vl::run_finally(
      [&] {
        vl::call(body);
        if (fail_in_cpp) throw std::bad_alloc();
      },
      [&] { vl::call(closing); });
  return Ref::none();
}

constexpr vl::ModuleFunction run_finally_def{"run_finally", nullptr, finally_params, run_finally};

constexpr Param with_params[] = {{"manager"}, {"body"}, {"fail_in_cpp", Kind::KeywordOnly, Type::Bool, false, "False"}};

// with manager as value: return body(value)
Ref with_statement(PyObject*, const Args& args) {
  PyObject* manager = args[0];
  PyObject* body = args[1];
  const bool fail_in_cpp = args[2] == Py_True;
  vl::Entered entered(manager);
  Ref result = Ref::none();
  // The body's failure is captured and handed to leave. What leave gives back is the exception
  // still travelling, and it is empty if the manager swallowed it.
  Ref travelling = entered.leave(vl::capture_raised([&] {
    result = vl::call(body, {entered.value()});
    if (fail_in_cpp) throw std::bad_alloc();
  }));
  if (travelling) vl::reraise(travelling);
  // If the body failed and the failure was swallowed, None is returned.
  return result;
}

constexpr vl::ModuleFunction with_statement_def{"with_statement", nullptr, with_params, with_statement};

constexpr Param handling_params[] = {{"handled"}, {"body"}};

Ref while_handling(PyObject*, const Args& args) {
  PyObject* handled = args[0];
  PyObject* body = args[1];
  vl::run_while_handling(handled, [&] { vl::call(body); });
  return Ref::none();
}

constexpr vl::ModuleFunction while_handling_def{"while_handling", nullptr, handling_params, while_handling};

// Whether `data`, as the file the layout library wrote under the name
// `name`, shows that it is whole (check_whole), read from a file in memory.
constexpr Param whole_params[] = {{"data", Kind::Positional, Type::Bytes}, {"name", Kind::Positional, Type::Str}};

Ref is_whole(PyObject*, const Args& args) {
  PyObject* data = args[0];
  PyObject* name = args[1];
  // An in-memory file closed on exec. Failure raises OSError with errno and name.
  const vl::files::Fd file(::memfd_create("library-file", MFD_CLOEXEC));
  if (file.get() < 0) vl::raise_os_error(errno, name);
  bool whole = false;
  int error = vl::files::write_all(file.get(), PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)));
  // The check runs only after a complete write. The format comes from name.
  if (error == 0) error = vl::files::check_whole(file.get(), vl::files::library_format(vl::utf8(name)), whole);
  // The error from either step is raised as OSError for name.
  if (error != 0) vl::raise_os_error(error, name);
  return Ref::borrow(whole ? Py_True : Py_False);
}

constexpr vl::ModuleFunction is_whole_def{"is_whole", nullptr, whole_params, is_whole};

void exec_probe(PyObject* module) {
  vl::note_refused_subclasses();  // this module's typed arguments say why a subclass is refused
  vl::set_global(module, "SETTING", vl::str("initial"));
  // Binds "later" to the scratch_probe_target module, imported lazily when first needed.
  vl::bind_lazy(module, "later", "scratch_probe_target");
  vl::bind_lazy(module, "later_value", "scratch_probe_target", "value");
  vl::add_function<shapes_def>(module);
  vl::add_function<defaults_def>(module);
  vl::add_function<first_def>(module);
  vl::add_function<annotated_def>(module);
  vl::add_function<is_own_binding_def>(module);
  vl::add_function<as_text_def>(module);
  vl::add_function<read_setting_def>(module);
  vl::add_function<make_echo_def>(module);
  vl::add_function<make_plain_def>(module);
  vl::add_function<make_derived_def>(module);
  vl::add_function<catch_exception_def>(module);
  vl::add_function<raise_chained_def>(module);
  vl::add_function<warn_def>(module);
  vl::add_function<scope_def>(module);
  vl::add_function<run_finally_def>(module);
  vl::add_function<with_statement_def>(module);
  vl::add_function<while_handling_def>(module);
  vl::add_function<is_whole_def>(module);
}

}  // namespace

VL_MODULE(_surface_probe, "Probe of the shared surface layer (tests only).", exec_probe)
