// The public face of the 3D export: conversion of a component or GDS file
// into viewer data, base64 buffer records for arrays, and the viewer message
// sent to the IDE panel.
#include "solidview/solidview.hpp"

#include "common/temporary_directory.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace solidview {

namespace {

// ---------------------------------------------------------------------------
// Temporary GDS file: removed on every way out once it exists.

class TemporaryFile {
 public:
  explicit TemporaryFile(Ref path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    // Reached only while an error is already travelling: the file goes, the
    // error stays the one that matters.
    if (!removed_ && !vl::lost_to_exit()) {
      // PyErr_GetRaisedException takes the pending exception so the encoding and unlink below run
      // with no error set; putting it back afterwards leaves it as the error that propagates,
      // whatever removal did.
      PyObject* pending = PyErr_GetRaisedException();
      remove_quietly();
      PyErr_SetRaisedException(pending);
    }
  }
  PyObject* path() const { return path_.get(); }
  // Removes the file; a failure to remove it is raised.
  void remove() {
    // removed_ is set before trying, so a failed unlink is raised once and the destructor does not
    // try the file a second time.
    removed_ = true;
    // unlink takes bytes, so the path is encoded with the filesystem encoding first; a failure to
    // encode throws through vl::check.
    Ref encoded = vl::check(PyUnicode_EncodeFSDefault(path_.get()));
    // The errno left by unlink becomes an OSError that carries the path as its filename.
    if (::unlink(PyBytes_AS_STRING(encoded.get())) != 0) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_.get());
      vl::throw_error();
    }
  }

 private:
  // Cannot throw: an encoding failure is cleared and the result of unlink is ignored, so the
  // exception saved by the destructor stays the only one.
  void remove_quietly() noexcept {
    removed_ = true;
    PyObject* encoded = PyUnicode_EncodeFSDefault(path_.get());
    if (encoded == nullptr) {
      PyErr_Clear();
      return;
    }
    (void)::unlink(PyBytes_AS_STRING(encoded));
    Py_DECREF(encoded);
  }
  Ref path_;
  bool removed_ = false;
};

// ---------------------------------------------------------------------------
// to_3D_viewer

constexpr Param to_3d_params[] = {
    {"component"},
    {"output", Kind::Positional, Type::Any, false, "None"},  // when not given: the member held in fn->data
    {"layer_views", Kind::Positional, Type::Any, false, "None"},
    {"layer_stack", Kind::Positional, Type::Any, false, "None"},
    {"z_scale", Kind::Positional, Type::Any, false, "1.0"},
    {"curve_tolerance", Kind::Positional, Type::Any, false, "0.01"},
    {"exclude_layers", Kind::Positional, Type::List, true, "None"},
    {"as_dict", Kind::KeywordOnly, Type::Any, false, "False"},
};

// Calls qpdk.<getter_name>() and checks the value against qlt.<class_name>. For example, with
// get_layer_views and LayerViews, a PDK returning None raises "PDK has no LayerViews configured
// (got NoneType). 3D viewer requires a PDK with layer views."
Ref pdk_default(FunctionObject* fn, PyObject* getter_name, PyObject* class_name, const char* what, const char* needs) {
  Ref value = vl::call_method(vl::global(fn, VL_ID("qpdk")), getter_name);
  Ref expected = vl::getattr(vl::global(fn, VL_ID("qlt")), class_name);
  if (!is_instance(value, expected)) {
    Ref type_name = vl::check(PyType_GetName(Py_TYPE(value.get())));  // type(value).__name__
    vl::raise(PyExc_ValueError, "PDK has no %s configured (got %U). 3D viewer requires a PDK with %s.", what,
              type_name.get(), needs);
  }
  return value;
}

// The component as read (a GDS file named by a text) with the stack's
// derived layers computed.
Ref derived_component(Borrowed ql, PyObject* component, Borrowed layer_stack) {
  // Anything other than a str is passed on as the component itself; a str is read through
  // ql.import_gds first. The derived layers are then computed on whichever object results.
  Ref read = Ref::borrow(component);
  if (PyUnicode_Check(component)) read = vl::call_method(ql, VL_ID("import_gds"), {component});
  return vl::call_method(layer_stack, VL_ID("get_component_with_derived_layers"), {read});
}

// The parser's export for `output`, which must be one of the two organisations.
void export_for(FunctionObject* fn, Borrowed parser, Borrowed output) {
  // Both accepted members export with combine=True. Any other value raises ValueError here, before
  // to_viewer is reached.
  Ref output_enum = vl::global(fn, VL_ID("Output"));
  if (equals(output, vl::getattr(output_enum, VL_ID("CELL")))) {
    vl::call_kw(vl::getattr(parser, VL_ID("export_cells")), {}, {{"combine", Py_True}});
  } else if (equals(output, vl::getattr(output_enum, VL_ID("LAYER")))) {
    vl::call_kw(vl::getattr(parser, VL_ID("export_layers")), {}, {{"combine", Py_True}});
  } else {
    vl::raise(PyExc_ValueError, "Only Output.CELL and Output.LAYER are allowed");
  }
}

// `fn->data` is the default of `output`: the member Output.LAYER as the
// module made it.
Ref to_3d_viewer(FunctionObject* fn, const Args& args) {
  // When `output` is not given, fn->data supplies it: the Output.LAYER member fixed when the
  // function was made. z_scale and curve_tolerance are converted before any import or file is
  // made, so a bad value fails early.
  PyObject* component = args[0];
  PyObject* output = args.given(1) ? args[1] : fn->data;
  PyObject* given_layer_views = args[2];
  PyObject* given_layer_stack = args[3];
  Ref z_scale = to_float(args[4]);
  Ref curve_tolerance = optional_float("curve_tolerance", args[5]);
  PyObject* exclude_layers = args[6];
  const bool as_dict = vl::truthy(args[7]);

  Ref ql = vl::import("quillet");
  // Only None falls back to the PDK; an explicitly passed layer_views or layer_stack is used
  // without a type check.
  Ref layer_views = Ref::borrow(given_layer_views);
  if (layer_views.is_none()) {
    layer_views = pdk_default(fn, VL_ID("get_layer_views"), VL_ID("LayerViews"), "LayerViews", "layer views");
  }
  Ref layer_stack = Ref::borrow(given_layer_stack);
  if (layer_stack.is_none()) {
    layer_stack = pdk_default(fn, VL_ID("get_layer_stack"), VL_ID("LayerStack"), "LayerStack", "a layer stack");
  }
  // The derived component and the layer properties are built before the temporary file exists, so
  // a failure in them leaves no file behind.
  Ref derived = derived_component(ql, component, layer_stack);
  Ref layers = vl::call(vl::global(fn, VL_ID("get_layer_properties")), {layer_stack, layer_views});

  // The layout library writes the file by its name, under the temporary directory.
  Ref tempfile = vl::global(fn, VL_ID("tempfile"));
  vl::files::trusted_temporary_directory_of(tempfile, vl::files::TemporaryWrite::kFileByName);
  Ref named_temporary = vl::getattr(tempfile, VL_ID("NamedTemporaryFile"));
  // delete=False keeps the file after close, so write_gds and Layout.read can open it by name;
  // from the next line on, TemporaryFile owns its removal.
  Ref handle = kw_call(named_temporary, {{"suffix", vl::str(".gds")}, {"delete", Py_False}});
  TemporaryFile file(vl::getattr(handle, VL_ID("name")));
  {
    // write_gds runs under capture_exception so the handle is closed whether or not writing
    // failed; only then is the failure raised again.
    Ref failure = vl::capture_exception([&] { vl::call_method(derived, VL_ID("write_gds"), {file.path()}); });
    vl::call_method(handle, VL_ID("close"));
    if (failure) vl::reraise(failure);
  }

  Ref layout = vl::call(vl::getattr(vl::global(fn, VL_ID("pya")), VL_ID("Layout")));
  // The layout is read back from the file just written; ParseGDS receives it together with the
  // layer properties and the three numeric and list options.
  vl::call_method(layout, VL_ID("read"), {file.path()});
  Ref parser = vl::call_kw(vl::global(fn, VL_ID("ParseGDS")), {layout, layers},
                           {{"z_scale", z_scale},
                            {"curve_tolerance", curve_tolerance},
                            {"exclude_layers", exclude_layers}});
  // An invalid `output` raises here, after parsing; the TemporaryFile destructor then removes the
  // file.
  export_for(fn, parser, output);
  Ref data = vl::call_method(parser, VL_ID("to_viewer"), {output});
  Ref result = as_dict ? vl::call_method(parser, VL_ID("asdict"), {data}) : data;
  // Removal comes last, after the result is built; if unlink fails, the OSError replaces the
  // result.
  file.remove();
  return result;
}


// ---------------------------------------------------------------------------
// Buffer records

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Ref base64_text(const unsigned char* data, size_t size) {
  // The length is four characters per started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3)
  // = 8, and 0 bytes give an empty string. A maximum character of 127 makes a
  // one-byte-per-character string that is filled directly.
  const size_t out_size = 4 * ((size + 2) / 3);
  Ref text = vl::check(PyUnicode_New(static_cast<Py_ssize_t>(out_size), 127));
  auto* out = static_cast<char*>(PyUnicode_DATA(text.get()));
  size_t o = 0;
  size_t i = 0;
  // Each full group of three bytes forms a 24-bit value that is split into four 6-bit alphabet
  // indices.
  for (; i + 3 <= size; i += 3) {
    const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // A single leftover byte gives two characters and "==", two leftover bytes give three and "=".
  // For example, the byte 0x4D gives v = 0x4D0000, indices 19 and 16, and so "TQ==".
  if (size - i == 1) {
    const unsigned v = unsigned{data[i]} << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (size - i == 2) {
    const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  return text;
}

// The raw bytes of a contiguous one-dimensional array, base64-encoded.
Ref encode_array(Borrowed flat) {
  Py_buffer view;
  // The buffer protocol is tried first with a C-contiguous request. The view is released whether
  // or not encoding threw, and only afterwards is the failure raised again.
  if (PyObject_GetBuffer(flat.get(), &view, PyBUF_C_CONTIGUOUS) == 0) {
    Ref text;
    Ref failure = vl::capture_exception(
        [&] { text = base64_text(static_cast<const unsigned char*>(view.buf), static_cast<size_t>(view.len)); });
    PyBuffer_Release(&view);
    if (failure) vl::reraise(failure);
    return text;
  }
  // Element types numpy does not export as a buffer still have their bytes.
  PyErr_Clear();
  // The fallback result must be bytes; anything else raises a result-type error naming bytes.
  Ref bytes = vl::call_method(flat, VL_ID("tobytes"));
  if (!PyBytes_Check(bytes.get())) vl::raise_result_type("bytes", bytes);
  return base64_text(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get())),
                     static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

Ref buffer_record(Borrowed np, PyObject* array) {
  Ref contiguous = Ref::borrow(array);
  Ref flags = vl::getattr(array, VL_ID("flags"));
  // A non-contiguous array is copied by np.ascontiguousarray before ravel. The recorded shape is
  // the raveled one, a one-element tuple, and the keys follow in the order shape, dtype, buffer,
  // codec.
  if (!vl::truthy(vl::check(PyObject_GetItem(flags.get(), vl::str("C_CONTIGUOUS").get())))) {
    contiguous = vl::call_method(np, VL_ID("ascontiguousarray"), {array});
  }
  Ref flat = vl::call_method(contiguous, VL_ID("ravel"));
  Ref shape = vl::getattr(flat, VL_ID("shape"));
  Ref dtype = vl::text_of(vl::getattr(flat, VL_ID("dtype")));
  Ref buffer = encode_array(flat);
  Ref record = new_dict();
  vl::check(PyDict_SetItemString(record.get(), "shape", shape.get()));
  vl::check(PyDict_SetItemString(record.get(), "dtype", dtype.get()));
  vl::check(PyDict_SetItemString(record.get(), "buffer", buffer.get()));
  vl::check(PyDict_SetItemString(record.get(), "codec", vl::str("b64").get()));
  return record;
}

// Arrays are checked first and become buffer records. Lists and tuples both come back as new
// lists, and dicts as new dicts with the same keys in items() order. Every other value is returned
// unchanged, and the guard counts each level of nesting.
Ref rewrite(Borrowed np, Borrowed ndarray, Borrowed given) {
  PyObject* value = given.get();
  if (is_instance(value, ndarray)) return buffer_record(np, value);
  RecursionGuard guard(" in numpy_to_buffer_json");
  if (PyList_Check(value) || PyTuple_Check(value)) {
    Ref items = list_of(value);
    Ref result = vl::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      append(result, rewrite(np, ndarray, PyList_GET_ITEM(items.get(), i)));
    }
    return result;
  }
  if (PyDict_Check(value)) {
    // items() is copied into a list first, so the walk goes over a snapshot rather than the live
    // dict.
    Ref items = list_of(vl::call_method(value, VL_ID("items")));
    Ref result = new_dict();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      auto [key, item] = unpack_pair(PyList_GET_ITEM(items.get(), i));
      vl::check(PyDict_SetItem(result.get(), key.get(), rewrite(np, ndarray, item).get()));
    }
    return result;
  }
  return Ref::borrow(value);
}

constexpr Param buffer_params[] = {{"value"}};

Ref numpy_to_buffer_json(PyObject* module, const Args& args) {
  PyObject* value = args[0];
  Ref np = vl::global(module, VL_ID("np"));
  Ref ndarray = vl::getattr(np, VL_ID("ndarray"));
  Ref result = rewrite(np, ndarray, value);
  // The rewritten value must be exactly a dict or None. A bare array passes because it becomes a
  // record dict, while a top-level list raises because it stays a list.
  if (!result.is_none() && !PyDict_CheckExact(result.get())) vl::raise_result_type("dict", result);
  return result;
}

constexpr vl::ModuleFunction numpy_to_buffer_json_def{"numpy_to_buffer_json", nullptr, buffer_params,
                                                      numpy_to_buffer_json};

// ---------------------------------------------------------------------------
// solidview

Ref viewer_config() {
  // The key order is part of the message.
  Ref ordered = new_dict();
  auto put = [&](const char* key, Ref value) { vl::check(PyDict_SetItemString(ordered.get(), key, value.get())); };
  auto flag = [](bool v) { return Ref::borrow(v ? Py_True : Py_False); };
  auto integer = [](long v) { return vl::check(PyLong_FromLong(v)); };
  auto real = [](double v) { return vl::check(PyFloat_FromDouble(v)); };
  auto text = [](const char* v) { return vl::str(v); };
  put("_splash", flag(false));
  put("ambient_intensity", integer(1));
  put("angular_tolerance", real(0.2));
  put("axes", flag(false));
  put("axes0", flag(true));
  put("black_edges", flag(false));
  put("center_grid", flag(false));
  put("collapse", integer(3));
  put("control", text("trackball"));
  put("default_color", text("#e8b024"));
  put("default_edgecolor", text("#707070"));
  put("default_facecolor", text("Violet"));
  put("default_opacity", real(0.5));
  put("default_thickedgecolor", text("MediumOrchid"));
  put("default_vertexcolor", text("MediumOrchid"));
  put("direct_intensity", real(1.1));
  put("explode", flag(false));
  put("glass", flag(true));
  // grid is a list of three False flags.
  put("grid", vl::check(Py_BuildValue("[OOO]", Py_False, Py_False, Py_False)));
  put("helper_scale", integer(10));
  put("metalness", real(0.3));
  // modifier_keys is a nested dict that maps each modifier name to its key property.
  Ref keys = new_dict();
  vl::check(PyDict_SetItemString(keys.get(), "shift", vl::str("shiftKey").get()));
  vl::check(PyDict_SetItemString(keys.get(), "ctrl", vl::str("ctrlKey").get()));
  vl::check(PyDict_SetItemString(keys.get(), "meta", vl::str("metaKey").get()));
  vl::check(PyDict_SetItemString(keys.get(), "alt", vl::str("altKey").get()));
  put("modifier_keys", keys);
  put("new_tree_behavior", flag(true));
  put("ortho", flag(true));
  put("pan_speed", integer(1));
  put("render_edges", flag(true));
  put("render_joints", flag(false));
  put("render_mates", flag(false));
  put("render_normals", flag(false));
  put("reset_camera", text("reset"));
  put("rotate_speed", integer(1));
  put("roughness", real(0.65));
  put("show_parent", flag(false));
  put("show_sketch_local", flag(true));
  put("ticks", integer(10));
  put("timeit", flag(false));
  put("tools", flag(true));
  put("transparent", flag(false));
  put("up", text("Z"));
  put("zoom_speed", integer(1));
  // The keys above run in alphabetical order, but normal_len comes last.
  put("normal_len", integer(0));
  return ordered;
}

// Unlike to_3D_viewer, `output` has no default here, and layer views and stack are not parameters.
constexpr Param solidview_params[] = {
    {"component"},
    {"output"},
    {"z_scale", Kind::Positional, Type::Any, false, "1.0"},
    {"curve_tolerance", Kind::Positional, Type::Any, false, "0.01"},
    {"exclude_layers", Kind::Positional, Type::List, true, "None"},
};

Ref solidview(PyObject* module, const Args& args) {
  PyObject* component = args[0];
  PyObject* output = args[1];
  Ref z_scale = to_float(args[2]);
  Ref curve_tolerance = optional_float("curve_tolerance", args[3]);
  PyObject* exclude_layers = args[4];

  // The layer stack and views come from vln_pdk.get_pdk(); they are type-checked only when
  // assertions are enabled.
  Ref pdk = vl::call_method(vl::global(module, VL_ID("vln_pdk")), VL_ID("get_pdk"));
  Ref layer_stack = vl::getattr(pdk, VL_ID("layer_stack"));
  Ref layer_views = vl::getattr(pdk, VL_ID("layer_views"));
  if (assertions_enabled()) {
    Ref qlt = vl::global(module, VL_ID("qlt"));
    check_assertion(is_instance(layer_stack, vl::getattr(qlt, VL_ID("LayerStack"))));
    check_assertion(is_instance(layer_views, vl::getattr(qlt, VL_ID("LayerViews"))));
  }
  // to_3D_viewer is looked up as a module global at call time. as_dict=True asks for the dict
  // form, which numpy_to_buffer_json's check accepts.
  Ref data = vl::call_kw(vl::global(module, VL_ID("to_3D_viewer")), {component, output},
                         {{"layer_stack", layer_stack},
                          {"layer_views", layer_views},
                          {"z_scale", z_scale},
                          {"curve_tolerance", curve_tolerance},
                          {"exclude_layers", exclude_layers},
                          {"as_dict", Py_True}});
  Ref config = viewer_config();
  Ref buffers = vl::call(vl::global(module, VL_ID("numpy_to_buffer_json")), {data});
  // The message keys are inserted in the order type, data, config.
  Ref message = new_dict();
  vl::check(PyDict_SetItemString(message.get(), "type", vl::str("data").get()));
  vl::check(PyDict_SetItemString(message.get(), "data", buffers.get()));
  vl::check(PyDict_SetItemString(message.get(), "config", config.get()));

  Ref orjson = vl::global(module, VL_ID("orjson"));
  Ref fallback = vl::getattr(vl::global(module, VL_ID("shared")), VL_ID("none"));
  // orjson hands values it cannot encode to shared.none. dumps returns bytes, which are decoded so
  // that the message content is a str.
  Ref encoded = vl::call_kw(vl::getattr(orjson, VL_ID("dumps")), {message}, {{"default", fallback}});
  Ref text = vl::call_method(encoded, VL_ID("decode"), {vl::str("utf-8")});
  Ref message_type = vl::getattr(vl::global(module, VL_ID("m")), VL_ID("SolidviewMessage"));
  Ref sent = kw_call(message_type, {{"content", text}});
  vl::call_method(vl::global(module, VL_ID("comms")), VL_ID("send_message"), {sent});
  return Ref::none();
}

constexpr vl::ModuleFunction solidview_def{"solidview", nullptr, solidview_params, solidview};

// to_3D_viewer is a function object so that its signature can show the real
// default of `output`, the enumeration member, which a text signature cannot,
// and so that the member is fixed when the module is made, as a default is.
const FunctionSpec to_3d_viewer_spec{"to_3D_viewer", "to_3D_viewer", nullptr, to_3d_params, to_3d_viewer};

void add_to_3d_viewer(PyObject* module) {
  // The same Output.LAYER object becomes fn->data, used when the argument is absent, and the
  // default shown in the signature.
  Ref layer = vl::getattr(vl::global(module, VL_ID("Output")), VL_ID("LAYER"));
  Ref function = vl::make_function(to_3d_viewer_spec, module, layer);
  vl::set_default(function, "output", layer);
  vl::set_global(module, "to_3D_viewer", function);
}

}  // namespace

void add_entry_functions(PyObject* module) {
  // to_3D_viewer is installed as a module global, which is where solidview finds it by name.
  add_to_3d_viewer(module);
  vl::add_function<numpy_to_buffer_json_def>(module);
  vl::add_function<solidview_def>(module);
}

}  // namespace solidview
