// The PDK's layer stack and layer views reduced to one table: per drawn
// (layer, datatype) with a fill colour, its name, thickness, base level and
// colour.
#include "solidview/solidview.hpp"

namespace solidview {

namespace {

constexpr Param params[] = {{"layer_stack"}, {"layer_views"}};

// Walks the values of `layer_stack.layers`. For each level it finds the logical layer it draws and
// builds one `PdkLayer` record, keyed by the (layer, datatype) tuple.
Ref get_layer_properties(PyObject* module, const Args& args) {
  PyObject* layer_stack = args[0];
  PyObject* layer_views = args[1];
  Ref qlt = vl::global(module, VL_ID("qlt"));
  Ref tvx = vl::global(module, VL_ID("tvx"));
  Ref pdk_layer = vl::global(module, VL_ID("PdkLayer"));
  Ref derived_type = vl::getattr(qlt, VL_ID("DerivedLayer"));
  Ref logical_type = vl::getattr(qlt, VL_ID("LogicalLayer"));

  Ref result = new_dict();
  Ref levels = vl::call_method(vl::getattr(layer_stack, VL_ID("layers")), VL_ID("values"));
  Ref iterator = vl::check(PyObject_GetIter(levels.get()));
  while (Ref level = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref layer = vl::getattr(level, VL_ID("layer"));
    Ref used;
    if (is_instance(layer, derived_type)) {
      used = vl::getattr(level, VL_ID("derived_layer"));
      // A derived level without a resolved `derived_layer` is skipped.
      if (used.is_none()) continue;
    } else if (is_instance(layer, logical_type)) {
      used = layer;
    } else {
      Ref cls = vl::text_of(reinterpret_cast<PyObject*>(Py_TYPE(layer.get())));
      // Any layer that is neither derived nor logical raises a `TypeError` naming its type.
      vl::raise(PyExc_TypeError, "Unknown type %U", cls.get());
    }
    if (!is_instance(used, logical_type)) continue;
    Ref member = vl::getattr(used, VL_ID("layer"));
    // Only layers whose member is a `LayerEnum` give a (layer, datatype) key.
    if (!is_instance(member, vl::getattr(tvx, VL_ID("LayerEnum")))) continue;
    Ref number = vl::getattr(member, VL_ID("layer"));
    Ref datatype = vl::getattr(member, VL_ID("datatype"));
    Ref key = vl::check(PyTuple_Pack(2, number.get(), datatype.get()));
    Ref view;
    // Any exception from `get_from_tuple` is captured and the level is skipped, so an unknown key
    // never aborts the whole table.
    Ref missing = vl::capture_exception([&] { view = vl::call_method(layer_views, VL_ID("get_from_tuple"), {key}); });
    if (missing) continue;
    // Levels whose view has no fill colour are skipped.
    if (vl::getattr(view, VL_ID("fill_color")).is_none()) continue;
    Ref color = vl::call_method(vl::getattr(view, VL_ID("fill_color")), VL_ID("as_hex"));
    Ref name = vl::getattr_optional(member, VL_ID("name"));
    // Without a `name`, the key's text is used instead, for example "(1, 0)".
    if (!name) name = vl::text_of(key);
    Ref record = kw_call(pdk_layer, {{"name", name},
                                     {"thickness", vl::getattr(level, VL_ID("thickness"))},
                                     {"zmin", vl::getattr(level, VL_ID("zmin"))},
                                     {"color", color}});
    // A later level with the same key overwrites the earlier record.
    vl::check(PyDict_SetItem(result.get(), key.get(), record.get()));
  }
  // `PyIter_Next` returns null both at the end and on error, so a pending error is raised here
  // instead of returning a partial table.
  if (PyErr_Occurred()) vl::throw_error();
  return result;
}

constexpr vl::ModuleFunction get_layer_properties_def{"get_layer_properties", nullptr, params, get_layer_properties};

}  // namespace

void add_layer_properties(PyObject* module) { vl::add_function<get_layer_properties_def>(module); }

}  // namespace solidview
