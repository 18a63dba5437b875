// The two exports of a parsed layout (by cell, by layer) and the combining of
// references into one record per child cell with absolute placements.
#include "solidview/solidview.hpp"

namespace solidview {

namespace {

constexpr Param export_params[] = {{"self"}, {"combine", Kind::KeywordOnly, Type::Any, false, "True"}};

Ref output_member(FunctionObject* fn, PyObject* name) {
  return vl::getattr(vl::global(fn, VL_ID("Output")).get(), name);
}

// ---------------------------------------------------------------------------
// Export by cell

Ref export_cells(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  const bool combine = vl::truthy(args[1]);
  Ref layout = vl::getattr(self, VL_ID("layout"));
  Ref tops = vl::check(PySequence_List(vl::call_method(layout.get(), VL_ID("top_cells")).get()));
  Ref cells = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tops.get()); ++i) {
    append(cells.get(), vl::call_method(self, VL_ID("parse_cells"), {PyList_GET_ITEM(tops.get(), i)}).get());
  }
  Ref parsed = vl::call(vl::global(fn, VL_ID("ParsedCells")).get(),
                        {vl::getattr(self, VL_ID("instances")).get(), vl::getattr(self, VL_ID("layer_map")).get(),
                         cells.get()});
  vl::setattr(self, VL_ID("parsed_cells"), parsed.get());
  // The new trees are not combined, whatever an earlier export did.
  vl::setattr(self, VL_ID("cell_combined"), Py_False);
  if (combine) vl::call_method(self, VL_ID("combine_references"), {output_member(fn, VL_ID("CELL")).get()});
  return vl::getattr(self, VL_ID("parsed_cells"));
}

// ---------------------------------------------------------------------------
// Export by layer

bool has_content(PyObject* node) {
  return vl::truthy(vl::getattr(node, VL_ID("polygons")).get()) || vl::truthy(vl::getattr(node, VL_ID("references")).get());
}

Ref filter_by_layer(PyObject* reference_class, PyObject* cell, PyObject* layer_id) {
  RecursionGuard guard(" while filtering a cell tree");
  Ref polygons = vl::getattr(cell, VL_ID("polygons"));
  Ref p = vl::call_method(polygons.get(), VL_ID("get"), {layer_id});
  Ref cls = vl::getattr(cell, VL_ID("__class__"));
  Ref cell_index = vl::getattr(cell, VL_ID("cell_index"));
  Ref name = vl::getattr(cell, VL_ID("name"));
  Ref node;
  if (p.is_none()) {
    node = kw_call(cls.get(), {{"cell_index", cell_index.get()}, {"name", name.get()}});
  } else {
    Ref only = new_dict();
    vl::check(PyDict_SetItem(only.get(), layer_id, p.get()));
    node = kw_call(cls.get(), {{"cell_index", cell_index.get()}, {"name", name.get()}, {"polygons", only.get()}});
  }
  if (is_instance(cell, reference_class)) {
    Ref trans = vl::getattr(cell, VL_ID("trans"));
    vl::setattr(node.get(), VL_ID("trans_count"), vl::check(PyLong_FromSsize_t(vl::check(PyObject_Length(trans.get())))).get());
    vl::setattr(node.get(), VL_ID("trans"), trans.get());
  }
  Ref children = vl::check(PySequence_List(vl::getattr(cell, VL_ID("references")).get()));
  Ref kept = vl::getattr(node.get(), VL_ID("references"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    Ref sub = filter_by_layer(reference_class, PyList_GET_ITEM(children.get(), i), layer_id);
    if (has_content(sub.get())) vl::check(PyObject_CallMethodOneArg(kept.get(), VL_ID("append"), sub.get()));
  }
  return node;
}

Ref export_layers(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  const bool combine = vl::truthy(args[1]);
  if (vl::getattr(self, VL_ID("parsed_cells")).is_none() || vl::truthy(vl::getattr(self, VL_ID("cell_combined")).get())) {
    vl::call_kw(vl::getattr(self, VL_ID("export_cells")).get(), {}, {{"combine", Py_False}});
  }
  Ref ids = new_list();
  Ref layer_map = vl::getattr(self, VL_ID("layer_map"));
  Ref keys = vl::check(PySequence_List(layer_map.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    append(ids.get(), vl::check(PyObject_Str(PyList_GET_ITEM(keys.get(), i))).get());
  }
  Ref reference_class = vl::global(fn, VL_ID("Reference"));
  Ref parsed_cells = vl::getattr(self, VL_ID("parsed_cells"));
  Ref trees = vl::check(PySequence_List(vl::getattr(parsed_cells.get(), VL_ID("cells")).get()));
  Ref layers = new_list();
  for (Py_ssize_t t = 0; t < PyList_GET_SIZE(trees.get()); ++t) {
    Ref mapping = new_dict();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
      PyObject* id = PyList_GET_ITEM(ids.get(), i);
      Ref filtered = filter_by_layer(reference_class.get(), PyList_GET_ITEM(trees.get(), t), id);
      if (has_content(filtered.get())) vl::check(PyDict_SetItem(mapping.get(), id, filtered.get()));
    }
    append(layers.get(), mapping.get());
  }
  Ref parsed = vl::call(vl::global(fn, VL_ID("ParsedLayers")).get(),
                        {vl::getattr(parsed_cells.get(), VL_ID("instances")).get(),
                         vl::getattr(parsed_cells.get(), VL_ID("layer_map")).get(), layers.get()});
  vl::setattr(self, VL_ID("parsed_layers"), parsed.get());
  vl::setattr(self, VL_ID("layer_combined"), Py_False);
  if (combine) vl::call_method(self, VL_ID("combine_references"), {output_member(fn, VL_ID("LAYER")).get()});
  return vl::getattr(self, VL_ID("parsed_layers"));
}

// ---------------------------------------------------------------------------
// Reference combining

Ref combine_level(PyObject* multiply, PyObject* references, PyObject* parent_trans) {
  RecursionGuard guard(" while combining references");
  if (!PyList_CheckExact(references)) vl::raise_argument_type("references", "list", references);
  // Group by cell index, groups in the order their index is first met.
  Ref groups = new_dict();
  Ref snapshot = vl::check(PySequence_List(references));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    PyObject* ref = PyList_GET_ITEM(snapshot.get(), i);
    Ref index = vl::getattr(ref, VL_ID("cell_index"));
    Ref group = vl::dict_get(groups.get(), index.get());
    if (!group) {
      group = new_list();
      vl::check(PyDict_SetItem(groups.get(), index.get(), group.get()));
    }
    append(group.get(), ref);
  }

  Ref result = new_list();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* group = nullptr;
  Ref group_lists = vl::check(PyDict_Values(groups.get()));
  for (pos = 0; pos < PyList_GET_SIZE(group_lists.get()); ++pos) {
    group = PyList_GET_ITEM(group_lists.get(), pos);
    PyObject* representative = PyList_GET_ITEM(group, 0);
    Ref placements = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group); ++i) {
      Ref trans = vl::getattr(PyList_GET_ITEM(group, i), VL_ID("trans"));
      Ref composed = vl::call(multiply, {parent_trans, trans.get()});
      check_assertion(!composed.is_none());
      Ref extended = vl::check(PySequence_InPlaceConcat(placements.get(), composed.get()));
      (void)extended;
    }
    Ref nested = vl::getattr(representative, VL_ID("references"));
    if (!nested.is_none() && !PyList_CheckExact(nested.get())) vl::raise_result_type("list", nested.get());
    if (!nested.is_none() && PyList_GET_SIZE(nested.get()) > 0) {
      vl::setattr(representative, VL_ID("references"), combine_level(multiply, nested.get(), placements.get()).get());
    }
    vl::setattr(representative, VL_ID("trans_count"), vl::check(PyLong_FromSsize_t(PyList_GET_SIZE(placements.get()))).get());
    vl::setattr(representative, VL_ID("trans"), placements.get());
    append(result.get(), representative);
  }
  (void)key;
  return result;
}

void combine_tree(PyObject* multiply, PyObject* tree) {
  Ref references = vl::getattr(tree, VL_ID("references"));
  if (!vl::truthy(references.get())) return;
  vl::setattr(tree, VL_ID("references"), combine_level(multiply, references.get(), Py_None).get());
}

constexpr Param combine_params[] = {{"self"}, {"output"}};

Ref combine_references(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  PyObject* output = args[1];
  Ref multiply = vl::getattr(vl::global(fn, VL_ID("KTrans")).get(), VL_ID("multiply"));
  if (equals(output, output_member(fn, VL_ID("CELL")).get())) {
    Ref parsed = vl::getattr(self, VL_ID("parsed_cells"));
    check_assertion(!parsed.is_none());
    Ref cells = vl::check(PySequence_List(vl::getattr(parsed.get(), VL_ID("cells")).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.get()); ++i) combine_tree(multiply.get(), PyList_GET_ITEM(cells.get(), i));
    vl::setattr(self, VL_ID("cell_combined"), Py_True);
    return parsed;
  }
  if (equals(output, output_member(fn, VL_ID("LAYER")).get())) {
    Ref parsed = vl::getattr(self, VL_ID("parsed_layers"));
    check_assertion(!parsed.is_none());
    Ref layers = vl::check(PySequence_List(vl::getattr(parsed.get(), VL_ID("layers")).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(layers.get()); ++i) {
      Ref trees = vl::check(PySequence_List(vl::call_method(PyList_GET_ITEM(layers.get(), i), VL_ID("values")).get()));
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(trees.get()); ++j) combine_tree(multiply.get(), PyList_GET_ITEM(trees.get(), j));
    }
    vl::setattr(self, VL_ID("layer_combined"), Py_True);
    return parsed;
  }
  return Ref::none();
}

}  // namespace

const FunctionSpec export_cells_spec{"export_cells", "ParseGDS.export_cells", nullptr, export_params, export_cells};
const FunctionSpec export_layers_spec{"export_layers", "ParseGDS.export_layers", nullptr, export_params,
                                      export_layers};
const FunctionSpec combine_references_spec{"combine_references", "ParseGDS.combine_references", nullptr,
                                           combine_params, combine_references};

}  // namespace solidview
