// Never-failing calls: try_func wraps a callable so that an ordinary failure
// is logged at debug level and answered with a default; the default-argument
// extraction is such a wrapper; `none` is the JSON writers' fallback hook.
#include "common/statements.hpp"
#include "shared/shared.hpp"

namespace shared {

namespace {

using vl::Args;
using vl::FunctionObject;
using vl::FunctionSpec;
using vl::Kind;
using vl::Param;
using vl::Ref;

// ---------------------------------------------------------------------------
// try_func

// The state a wrapper holds for its whole life, as its `data`:
// (func, default, default_factory).
enum : Py_ssize_t { kFunc, kDefault, kDefaultFactory };

// What a failing call answers, after its debug line. A failure here (the
// logger, `func.__name__`, the factory) propagates with `failure` as its context.
Ref answer_failure(FunctionObject* self, PyObject* failure) {
  PyObject* func = PyTuple_GET_ITEM(self->data, kFunc);
  PyObject* default_factory = PyTuple_GET_ITEM(self->data, kDefaultFactory);
  Ref answer = Ref::borrow(PyTuple_GET_ITEM(self->data, kDefault));
  vl::run_while_handling(failure, [&] {
    Ref logger = vl::call(vl::global(self, VL_ID("log")));
    Ref debug = vl::getattr(logger, VL_ID("debug"));
    Ref name = vl::check(PyObject_Repr(vl::getattr(func, VL_ID("__name__")).get()));
    Ref text = vl::check(PyUnicode_FromFormat("Error executing %U: %S", name.get(), failure));
    vl::call(debug, {text});
    if (default_factory != Py_None) answer = vl::call(default_factory);
  });
  return answer;
}

// new_func(*args, **kwargs): the arguments pass through unchanged.
Ref call_never_failing(FunctionObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* result = PyObject_Vectorcall(PyTuple_GET_ITEM(self->data, kFunc), args, nargsf, kwnames);
  if (result != nullptr) return Ref::steal(result);
  Ref failure = vl::catch_exception();  // only Exception; the others keep travelling
  return answer_failure(self, failure.get());
}

constexpr Param wrapper_params[] = {{"args", Kind::VarArgs}, {"kwargs", Kind::VarKeywords}};
constexpr FunctionSpec wrapper_spec{"new_func", "try_func.<locals>.new_func", nullptr, wrapper_params, nullptr,
                                    call_never_failing};

constexpr Param try_func_params[] = {
    {.name = "func", .kind = Kind::PositionalOnly, .default_text = "None", .annotation = "F | None"},
    {.name = "default", .kind = Kind::KeywordOnly, .default_text = "None", .annotation = "Any"},
    {.name = "default_factory", .kind = Kind::KeywordOnly, .default_text = "None", .annotation = "Callable | None"},
};

Ref try_func(PyObject* module, const Args& args) {
  PyObject* func = args[0];
  PyObject* default_value = args[1];
  PyObject* default_factory = args[2];
  if (func == Py_None) {
    // The keyword form: a decorator carrying both values.
    return vl::call_kw(vl::global(module, VL_ID("partial")), {vl::global(module, VL_ID("try_func"))},
                       {{"default", default_value}, {"default_factory", default_factory}});
  }
  Ref state = vl::check(PyTuple_Pack(3, func, default_value, default_factory));
  Ref wrapper = vl::make_function(wrapper_spec, module, state);
  // Metadata (module, names, docstring, annotations, type parameters,
  // __dict__, __wrapped__) is copied by functools.wraps itself.
  Ref copy_metadata = vl::call(vl::global(module, VL_ID("wraps")), {func});
  return vl::call(copy_metadata, {wrapper});
}

constexpr vl::ModuleFunction try_func_def{"try_func", nullptr, try_func_params, try_func, "F"};

// ---------------------------------------------------------------------------
// extract_function_arguments

// A default in a form a JSON writer can always encode: a callable by its
// name (or repr), then anything json.dumps refuses by its repr. The encoder
// is read from the module's `json` at each test.
Ref encodable_default(FunctionObject* self, PyObject* value) {
  Ref encodable = Ref::borrow(value);
  if (PyCallable_Check(value)) {
    Ref text = vl::check(PyObject_Repr(value));
    Ref name = vl::getattr_optional(value, VL_ID("__name__"));
    encodable = name ? name : text;
  }
  Ref refused = vl::capture_exception({PyExc_TypeError, PyExc_ValueError}, [&] {
    Ref dumps = vl::getattr(vl::global(self, VL_ID("json")), VL_ID("dumps"));
    vl::call(dumps, {encodable});
  });
  if (refused) encodable = vl::check(PyObject_Repr(encodable.get()));
  return encodable;
}

constexpr Param extract_params[] = {{.name = "func", .annotation = "Callable"}};

Ref extract_function_arguments(FunctionObject* self, const Args& args) {
  PyObject* func = args[0];
  Ref inspect = vl::global(self, VL_ID("inspect"));
  Ref signature = vl::call(vl::getattr(inspect, VL_ID("signature")), {func});
  Ref parameter_class = vl::getattr(inspect, VL_ID("Parameter"));
  Ref var_positional = vl::getattr(parameter_class, VL_ID("VAR_POSITIONAL"));
  Ref var_keyword = vl::getattr(parameter_class, VL_ID("VAR_KEYWORD"));
  Ref empty = vl::getattr(signature, VL_ID("empty"));
  Ref parameters = vl::getattr(signature, VL_ID("parameters"));
  Ref items = vl::check(PySequence_List(vl::call_method(parameters, VL_ID("items")).get()));

  Ref result = vl::check(PyDict_New());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    // A signature's `parameters` may be any mapping: its items need not be 2-tuples.
    auto [name_ref, parameter_ref] = vl::unpack_pair(PyList_GET_ITEM(items.get(), i));
    PyObject* name = name_ref.get();
    PyObject* parameter = parameter_ref.get();
    Ref kind = vl::getattr(parameter, VL_ID("kind"));
    if (vl::check(PyObject_RichCompareBool(kind.get(), var_positional.get(), Py_EQ)) ||
        vl::check(PyObject_RichCompareBool(kind.get(), var_keyword.get(), Py_EQ))) {
      continue;
    }
    Ref default_value = vl::getattr(parameter, VL_ID("default"));
    Ref stored = default_value.is(empty.get()) ? Ref::none() : encodable_default(self, default_value.get());
    vl::check(PyDict_SetItem(result.get(), name, stored.get()));
  }
  return result;
}

constexpr FunctionSpec extract_spec{"extract_function_arguments", "extract_function_arguments", nullptr,
                                    extract_params, extract_function_arguments, nullptr, "dict"};

// ---------------------------------------------------------------------------
// none

constexpr Param none_params[] = {{.name = "_", .annotation = "Any"}};

Ref none(PyObject*, const Args&) { return Ref::none(); }

constexpr vl::ModuleFunction none_def{"none", nullptr, none_params, none, "None"};

}  // namespace

void add_try_func(PyObject* module) { vl::add_function<try_func_def>(module); }

// extract_function_arguments = try_func(default_factory=dict)(<the extraction>)
void add_extract_function_arguments(PyObject* module) {
  Ref extraction = vl::make_function(extract_spec, module);
  Ref decorator = vl::call_kw(vl::global(module, VL_ID("try_func")), {},
                              {{"default_factory", reinterpret_cast<PyObject*>(&PyDict_Type)}});
  vl::set_global(module, "extract_function_arguments", vl::call(decorator, {extraction}));
}

void add_none(PyObject* module) { vl::add_function<none_def>(module); }

}  // namespace shared
