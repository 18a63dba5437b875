// The build batch: every name marked "BUSY", the cells built one after
// another in natural order, the database synced from the cell library, the
// error records stored last, and a reload-factories message in every case.
//
// A failing cell never raises out of the batch: its build turns the failure
// into an error record. When an exception does escape (the PDK, the database,
// a non-text name), the names that were marked "BUSY" and not yet built go
// back to "UNKNOWN" before the closing message, so no factory stays "BUSY".
#include "build/build.hpp"

namespace build {

namespace {

// callable(*items, **kwargs)
Ref call_spread(PyObject* callable, PyObject* items, PyObject* kwargs = nullptr) {
  Ref arguments = vl::check(PySequence_Tuple(items));
  return vl::check(PyObject_Call(callable, arguments.get(), kwargs));
}

void set_status(PyObject* module, PyObject* names, PyObject* status) {
  Ref db = vl::global(module, VL_ID("db"));
  Ref kwargs = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(kwargs.get(), VL_ID("status"), status));
  call_spread(vl::getattr(db, VL_ID("set_factories_status_by_names")).get(), names, kwargs.get());
}

// Puts the names not yet built back to "UNKNOWN". The exception that ended
// the batch is what the caller must see: a failure here is only logged.
void release_unbuilt(PyObject* module, PyObject* unbuilt) {
  if (PyList_GET_SIZE(unbuilt) == 0) return;
  Ref failure = vl::capture_exception([&] { set_status(module, unbuilt, VL_ID("UNKNOWN")); });
  if (!failure) return;
  Ref text = concat({VL_ID("Could not reset the status of unbuilt factories: "), text_of(failure)});
  vl::capture_exception([&] { vl::log(module, VL_ID("warning"), text); });
}

void send_reload_factories(PyObject* module) {
  Ref m = vl::global(module, VL_ID("m"));
  Ref message = vl::call(vl::getattr(m, VL_ID("ReloadFactoriesMessage")));
  Ref comms = vl::global(module, VL_ID("comms"));
  vl::call_method(comms, VL_ID("send_message"), {message});
}

constexpr Param build_by_names_params[] = {
    {.name = "names", .kind = Kind::VarArgs, .annotation = "str"},
    {.name = "with_metadata", .kind = Kind::KeywordOnly, .default_text = "True", .annotation = "bool"},
};

Ref build_by_names(PyObject* module, const Args& args) {
  PyObject* names = args.varargs();
  PyObject* with_metadata = args[0];
  bool marked = false;
  Ref order;              // build order, once known
  Py_ssize_t built = 0;   // cells of `order` whose build returned
  bool finished = false;
  vl::run_finally([&] {
    set_status(module, names, VL_ID("BUSY"));
    marked = true;
    order = vl::check(PySequence_List(call_global(module, VL_ID("natsorted"), {names}).get()));

    Ref results = vl::check(PyList_New(0));
    for (; built < PyList_GET_SIZE(order.get()); ++built) {
      Ref name = Ref::borrow(PyList_GET_ITEM(order.get(), built));
      Ref build_one = vl::global(module, VL_ID("_build_by_name"));  // looked up for every cell
      Ref result = vl::call_kw(build_one, {name}, {{"with_metadata", with_metadata}});
      vl::check(PyList_Append(results.get(), result.get()));
    }

    Ref db = vl::global(module, VL_ID("db"));
    vl::call_method(db, VL_ID("sync_from_celldb"));
    Ref error_records = vl::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.get()); ++i) {
      PyObject* result = PyList_GET_ITEM(results.get(), i);
      if (result != Py_None) vl::check(PyList_Append(error_records.get(), result));
    }
    vl::log(module, VL_ID("debug"),
             concat({VL_ID("Updated factories "), text_of(error_records),
                     VL_ID(" status to ERROR in database")})
                 );
    call_spread(vl::getattr(db, VL_ID("add_factories")).get(), error_records.get());
    finished = true;
  }, [&] {
    // A batch stopped by an exception gives the cells it did not build back
    // to "UNKNOWN" before the reload message.
    if (marked && !finished) {
      Ref unbuilt = order ? vl::check(PyList_GetSlice(order.get(), built, PyList_GET_SIZE(order.get())))
                          : vl::check(PySequence_List(names));
      release_unbuilt(module, unbuilt.get());
    }
    send_reload_factories(module);
  });
  return Ref::none();
}

constexpr vl::ModuleFunction build_by_names_def{"build_by_names", "Build multiple GDS cells by names.",
                                                build_by_names_params, build_by_names, "None"};

}  // namespace

void init_batch(PyObject* module) { vl::add_function<build_by_names_def>(module); }

}  // namespace build
