// The two exports of a parsed layout (by cell, by layer) and the combining of
// references into one record per child cell with absolute placements.
#include "solidview/solidview.hpp"

namespace solidview {

namespace {

// The `combine` flag is keyword-only and defaults to `True`, so both exports combine references
// unless a caller turns it off.
constexpr Param export_params[] = {{"self"}, {"combine", Kind::KeywordOnly, Type::Any, false, "True"}};

// Looks up the module's `Output` global on every call and reads the named member from it; the
// exports pass the result to `combine_references` to pick its CELL or LAYER branch.
Ref output_member(FunctionObject* fn, PyObject* name) { return vl::getattr(vl::global(fn, VL_ID("Output")), name); }

// ---------------------------------------------------------------------------
// Export by cell

Ref export_cells(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  // Any value is accepted and read only for its truthiness.
  const bool combine = vl::truthy(args[1]);
  Ref layout = vl::getattr(self, VL_ID("layout"));
  // Each top cell of the layout gets one `parse_cells` tree, in the order `top_cells` returns
  // them.
  Ref tops = list_of(vl::call_method(layout, VL_ID("top_cells")));
  Ref cells = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tops.get()); ++i) {
    append(cells, vl::call_method(self, VL_ID("parse_cells"), {PyList_GET_ITEM(tops.get(), i)}));
  }
  Ref parsed = vl::call(vl::global(fn, VL_ID("ParsedCells")),
                        {vl::getattr(self, VL_ID("instances")), vl::getattr(self, VL_ID("layer_map")), cells});
  // The result is stored on `self` before combining because `combine_references` reads
  // `parsed_cells` from there and changes its trees in place.
  vl::setattr(self, VL_ID("parsed_cells"), parsed);
  // The new trees are not combined, whatever an earlier export did.
  vl::setattr(self, VL_ID("cell_combined"), Py_False);
  // Combining merges each tree's references and then sets `cell_combined` to true.
  if (combine) vl::call_method(self, VL_ID("combine_references"), {output_member(fn, VL_ID("CELL"))});
  // The attribute is read again, so the caller gets whatever is stored on `self` after combining.
  return vl::getattr(self, VL_ID("parsed_cells"));
}

// ---------------------------------------------------------------------------
// Export by layer

bool has_content(Borrowed node) {
  // A node is kept only if it has truthy `polygons` or truthy `references`; a node that ends up
  // with neither is dropped by its caller.
  return vl::truthy(vl::getattr(node, VL_ID("polygons"))) || vl::truthy(vl::getattr(node, VL_ID("references")));
}

// Builds a new node of the same class as `cell`, holding at most the polygons of one layer. It
// recurses through the references and leaves the source tree untouched, but a kept reference's
// node shares the source's `trans` object.
Ref filter_by_layer(Borrowed reference_class, Borrowed cell, PyObject* layer_id) {
  RecursionGuard guard(" while filtering a cell tree");
  Ref polygons = vl::getattr(cell, VL_ID("polygons"));
  Ref p = vl::call_method(polygons, VL_ID("get"), {layer_id});
  Ref cls = vl::getattr(cell, VL_ID("__class__"));
  Ref cell_index = vl::getattr(cell, VL_ID("cell_index"));
  Ref name = vl::getattr(cell, VL_ID("name"));
  Ref node;
  // If the cell has nothing on this layer, `polygons` is not passed, so the node gets whatever
  // default its class gives.
  if (p.is_none()) {
    node = kw_call(cls, {{"cell_index", cell_index}, {"name", name}});
  } else {
    Ref only = new_dict();
    vl::check(PyDict_SetItem(only.get(), layer_id, p.get()));
    node = kw_call(cls, {{"cell_index", cell_index}, {"name", name}, {"polygons", only}});
  }
  // Only references carry placements; `trans_count` is set from `len(trans)`, so it matches the
  // list that is attached.
  if (is_instance(cell, reference_class)) {
    Ref trans = vl::getattr(cell, VL_ID("trans"));
    vl::setattr(node, VL_ID("trans_count"), vl::check(PyLong_FromSsize_t(vl::check(PyObject_Length(trans.get())))));
    vl::setattr(node, VL_ID("trans"), trans);
  }
  Ref children = list_of(vl::getattr(cell, VL_ID("references")));
  // Kept children are appended in place to the node's own `references` object.
  Ref kept = vl::getattr(node, VL_ID("references"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    Ref sub = filter_by_layer(reference_class, PyList_GET_ITEM(children.get(), i), layer_id);
    if (has_content(sub)) vl::call_method(kept, VL_ID("append"), {sub});
  }
  return node;
}

Ref export_layers(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  const bool combine = vl::truthy(args[1]);
  // Layer trees are always filtered from uncombined cell trees. When there are no cell trees yet,
  // or they were combined, cell export runs again without combining, which replaces `parsed_cells`
  // and resets `cell_combined`.
  if (vl::getattr(self, VL_ID("parsed_cells")).is_none() || vl::truthy(vl::getattr(self, VL_ID("cell_combined")))) {
    vl::call_kw(vl::getattr(self, VL_ID("export_cells")), {}, {{"combine", Py_False}});
  }
  Ref ids = new_list();
  Ref layer_map = vl::getattr(self, VL_ID("layer_map"));
  Ref keys = list_of(layer_map);
  // The text form of each entry of `layer_map` becomes a layer id. These ids are passed to the
  // filter and used as the keys of each per-tree mapping.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) append(ids, vl::text_of(PyList_GET_ITEM(keys.get(), i)));
  Ref reference_class = vl::global(fn, VL_ID("Reference"));
  Ref parsed_cells = vl::getattr(self, VL_ID("parsed_cells"));
  Ref trees = list_of(vl::getattr(parsed_cells, VL_ID("cells")));
  Ref layers = new_list();
  // Each top tree gets one dict from layer id to filtered tree. Layers with no content are left
  // out, so a tree with nothing on any layer gives an empty dict.
  for (Py_ssize_t t = 0; t < PyList_GET_SIZE(trees.get()); ++t) {
    Ref mapping = new_dict();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
      PyObject* id = PyList_GET_ITEM(ids.get(), i);
      Ref filtered = filter_by_layer(reference_class, PyList_GET_ITEM(trees.get(), t), id);
      if (has_content(filtered)) vl::check(PyDict_SetItem(mapping.get(), id, filtered.get()));
    }
    append(layers, mapping);
  }
  // `instances` and `layer_map` are copied from the cell result, not read from `self`.
  Ref parsed = vl::call(vl::global(fn, VL_ID("ParsedLayers")),
                        {vl::getattr(parsed_cells, VL_ID("instances")), vl::getattr(parsed_cells, VL_ID("layer_map")),
                         layers});
  vl::setattr(self, VL_ID("parsed_layers"), parsed);
  // The new layer trees are not combined, whatever an earlier export did.
  vl::setattr(self, VL_ID("layer_combined"), Py_False);
  if (combine) vl::call_method(self, VL_ID("combine_references"), {output_member(fn, VL_ID("LAYER"))});
  return vl::getattr(self, VL_ID("parsed_layers"));
}

// ---------------------------------------------------------------------------
// Reference combining

Ref combine_level(Borrowed multiply, Borrowed given_references, Borrowed parent_trans) {
  // Merges the references that share a cell index into one record and replaces its `trans` with
  // absolute placements. For example, [A(t1), B(t2), A(t3)] under parent P becomes [A with P*t1
  // followed by P*t3, B with P*t2]. The first reference in each group is reused and changed; the
  // rest are dropped.
  RecursionGuard guard(" while combining references");
  PyObject* references = given_references.get();
  if (!PyList_CheckExact(references)) vl::raise_argument_type("references", "list", references);
  // Group by cell index, groups in the order their index is first met.
  Ref groups = new_dict();
  // Groups are built from a snapshot taken before any reference is changed.
  Ref snapshot = list_of(references);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    PyObject* ref = PyList_GET_ITEM(snapshot.get(), i);
    Ref index = vl::getattr(ref, VL_ID("cell_index"));
    Ref group = vl::dict_get(groups, index);
    if (!group) {
      group = new_list();
      vl::check(PyDict_SetItem(groups.get(), index.get(), group.get()));
    }
    append(group, ref);
  }

  Ref result = new_list();
  // `PyDict_Values` follows insertion order, which keeps the first-met order of the groups.
  Ref group_lists = vl::check(PyDict_Values(groups.get()));
  for (Py_ssize_t g = 0; g < PyList_GET_SIZE(group_lists.get()); ++g) {
    PyObject* group = PyList_GET_ITEM(group_lists.get(), g);
    // Only the first reference's nested references are combined further; those of its group mates
    // are never read.
    PyObject* representative = PyList_GET_ITEM(group, 0);
    Ref placements = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group); ++i) {
      Ref trans = vl::getattr(PyList_GET_ITEM(group, i), VL_ID("trans"));
      // With a `None` parent, as at the top level, `KTrans.multiply` returns the child's own
      // placements as a list.
      Ref composed = vl::call(multiply, {parent_trans, trans});
      check_assertion(!composed.is_none());
      // The in-place concatenation already extends `placements`, so the returned object is not
      // needed.
      Ref extended = vl::check(PySequence_InPlaceConcat(placements.get(), composed.get()));
      (void)extended;
    }
    Ref nested = vl::getattr(representative, VL_ID("references"));
    if (!nested.is_none() && !PyList_CheckExact(nested.get())) vl::raise_result_type("list", nested);
    if (!nested.is_none() && PyList_GET_SIZE(nested.get()) > 0) {
      // Nested children are placed under every absolute placement of this group. For example, 2
      // parent placements and a child with 3 placements give that child 6.
      vl::setattr(representative, VL_ID("references"), combine_level(multiply, nested, placements));
    }
    // The count is taken from the final list, so it always matches `trans`.
    vl::setattr(representative, VL_ID("trans_count"), vl::check(PyLong_FromSsize_t(PyList_GET_SIZE(placements.get()))));
    vl::setattr(representative, VL_ID("trans"), placements);
    append(result, representative);
  }
  return result;
}

void combine_tree(Borrowed multiply, Borrowed tree) {
  Ref references = vl::getattr(tree, VL_ID("references"));
  // A missing or empty `references` is left as it is. Top-level references are combined with a
  // `None` parent, so their own placements stay unchanged.
  if (!vl::truthy(references)) return;
  vl::setattr(tree, VL_ID("references"), combine_level(multiply, references, Py_None));
}

constexpr Param combine_params[] = {{"self"}, {.name = "output", .annotation = "Output"}};

// Dispatches on `output`. CELL and LAYER each combine every stored tree in place, set their flag
// and return the stored result. Any other value changes nothing and returns `None`.
Ref combine_references(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  PyObject* output = args[1];
  Ref multiply = vl::getattr(vl::global(fn, VL_ID("KTrans")), VL_ID("multiply"));
  if (equals(output, output_member(fn, VL_ID("CELL")))) {
    Ref parsed = vl::getattr(self, VL_ID("parsed_cells"));
    // The matching export must have stored its result first.
    check_assertion(!parsed.is_none());
    Ref cells = list_of(vl::getattr(parsed, VL_ID("cells")));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.get()); ++i) {
      combine_tree(multiply, PyList_GET_ITEM(cells.get(), i));
    }
    vl::setattr(self, VL_ID("cell_combined"), Py_True);
    return parsed;
  }
  if (equals(output, output_member(fn, VL_ID("LAYER")))) {
    Ref parsed = vl::getattr(self, VL_ID("parsed_layers"));
    check_assertion(!parsed.is_none());
    Ref layers = list_of(vl::getattr(parsed, VL_ID("layers")));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(layers.get()); ++i) {
      // Each layer's trees are the values of one per-tree dict.
      Ref trees = list_of(vl::call_method(PyList_GET_ITEM(layers.get(), i), VL_ID("values")));
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(trees.get()); ++j) {
        combine_tree(multiply, PyList_GET_ITEM(trees.get(), j));
      }
    }
    vl::setattr(self, VL_ID("layer_combined"), Py_True);
    return parsed;
  }
  return Ref::none();
}

}  // namespace

// These specs expose the three functions as `ParseGDS` methods, each with the return annotation
// given last.
const FunctionSpec export_cells_spec{"export_cells", "ParseGDS.export_cells", nullptr, export_params, export_cells,
                                     nullptr, "ParsedCells"};
const FunctionSpec export_layers_spec{"export_layers", "ParseGDS.export_layers", nullptr, export_params,
                                      export_layers, nullptr, "ParsedLayers"};
const FunctionSpec combine_references_spec{"combine_references", "ParseGDS.combine_references", nullptr,
                                           combine_params, combine_references, nullptr, "ParsedCells | ParsedLayers"};

}  // namespace solidview
