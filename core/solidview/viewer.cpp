// The viewer's part tree (by cell or by layer), its mapping form and its
// JSON text.
#include "solidview/solidview.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace solidview {

namespace {

// State shared by one to_viewer call. The classes, numpy callables and reader are looked up once
// in to_viewer and then passed by reference to every helper below, so each tree node does not
// repeat those global lookups.
struct Tree {
  FunctionObject* fn;
  PyObject* self;
  Ref parts_class;
  Ref part_class;
  Ref shape_class;
  Ref reference_class;
  Ref np_array;
  Ref np_empty;
  // Passed as the dtype keyword to numpy.array on the slow path of float32_flat. The fast path
  // uses float32_dtype instead.
  Ref float32_text;
  Ref float32_dtype;  // numpy.dtype("float32"), made once for the many arrays
  Ref exclude_patterns;
  Ref fnmatch;
  // Turns one placement into six doubles for placement_matrices, or reports that it cannot read
  // that placement.
  MatrixReader matrices;
  Ref output_enum;
  Ref viewer_class;
};

// Calls self.<name>(layer_spec). Every per-layer value (name, height, color, zmin) goes through
// self's own method, so a subclass override of any of them is honoured.
Ref getter(Tree& t, PyObject* name, Borrowed layer_spec) { return vl::call_method(t.self, name, {layer_spec}); }

// The layer's label is used both as a part name and as an id segment, so it is checked to be a str
// first.
Ref label_of(Tree& t, Borrowed layer_spec) {
  Ref label = getter(t, VL_ID("get_name"), layer_spec);
  expect_str(label);
  return label;
}

// Case-insensitive fnmatch: the name and each pattern are both lowered. For example, "METAL1"
// against the pattern "Metal*" compares "metal1" with "metal*" and is excluded. An empty
// exclude_layers list excludes nothing. The list is read from self on every call.
bool exclude(Tree& t, Borrowed layer_name) {
  if (!PyUnicode_CheckExact(layer_name.get())) vl::raise_argument_type("layer_name", "str", layer_name.get());
  Ref patterns = vl::getattr(t.self, VL_ID("exclude_layers"));
  Ref items = list_of(patterns);
  Ref lowered = vl::call_method(layer_name, VL_ID("lower"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref pattern = vl::call_method(PyList_GET_ITEM(items.get(), i), VL_ID("lower"));
    // The first pattern that matches ends the search. The lowered name goes first and the pattern
    // second, as fnmatch expects.
    if (vl::truthy(vl::call(t.fnmatch, {lowered, pattern}))) return true;
  }
  return false;
}

// The floats of `value`, a list of equally long tuples of floats, or of
// pairs of equally long tuples of floats (nesting `depth` 2 or 3), in row
// order; false for anything else, or a float that float32 cannot hold.
bool gather_floats(Borrowed given, int depth, std::vector<float>& out) {
  PyObject* value = given.get();
  if (!PyList_CheckExact(value)) return false;
  // -1 means the width is not fixed yet. The first row fixes it, and every later row must have the
  // same length, including both halves of each pair at depth 3. For example, [(1.0, 2.0), (3.0,)]
  // fails on its second row.
  Py_ssize_t width = -1;
  auto row = [&](PyObject* item) {
    if (!PyTuple_CheckExact(item)) return false;
    if (width < 0) width = PyTuple_GET_SIZE(item);
    if (PyTuple_GET_SIZE(item) != width) return false;
    for (Py_ssize_t k = 0; k < width; ++k) {
      PyObject* number = PyTuple_GET_ITEM(item, k);
      // Only exact floats are accepted. An int or a numpy scalar makes the whole value go to numpy
      // instead.
      if (!PyFloat_CheckExact(number)) return false;
      const double v = PyFloat_AS_DOUBLE(number);
      // Out of float32's range numpy's own conversion decides (and warns).
      if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return false;
      out.push_back(static_cast<float>(v));
    }
    return true;
  };
  // An empty list yields true with no floats, which gives an empty array.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    PyObject* item = PyList_GET_ITEM(value, i);
    if (depth == 2) {
      if (!row(item)) return false;
      continue;
    }
    // At depth 3 each item must be a 2-tuple of rows. For example, [((1., 2., 3.), (4., 5., 6.))]
    // yields 1 to 6 in that order.
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    if (!row(PyTuple_GET_ITEM(item, 0)) || !row(PyTuple_GET_ITEM(item, 1))) return false;
  }
  return true;
}

// A new one-dimensional float32 array holding `values`.
Ref float32_array(Tree& t, const std::vector<float>& values) {
  Ref count = vl::check(PyLong_FromSize_t(values.size()));
  // numpy.empty(count, dtype=float32). The array is filled below through its buffer rather than
  // element by element.
  Ref array = vl::call(t.np_empty, {count, t.float32_dtype});
  Py_buffer view;
  // A writable C-contiguous view lets a single memcpy lay the floats down in index order.
  vl::check(PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
  // The byte length must equal count times 4. For example, 6 floats need 24 bytes.
  const bool fits = static_cast<size_t>(view.len) == values.size() * sizeof(float);
  // The copy is skipped for an empty vector, whose data() may be null.
  if (fits && !values.empty()) std::memcpy(view.buf, values.data(), view.len);
  // The buffer is released before any raise, so the array is never left with an open export.
  PyBuffer_Release(&view);
  if (!fits) vl::raise(PyExc_RuntimeError, "unexpected size of a float32 array");
  return array;
}

// numpy.array(value, dtype="float32").flatten(), made from the floats
// directly where `value` has the plain form the viewer records have.
Ref float32_flat(Tree& t, Borrowed value, int depth) {
  std::vector<float> values;
  // The fast path applies only when every float was gathered. On failure the partly filled vector
  // is dropped and numpy does the whole conversion.
  if (gather_floats(value, depth, values)) return float32_array(t, values);
  Ref array = vl::call_kw(t.np_array, {value}, {{"dtype", t.float32_text}});
  return vl::call_method(array, VL_ID("flatten"));
}

// One 2x3 matrix per placement, flattened row by row.
Ref placement_matrices(Tree& t, Borrowed reference) {
  // One entry per placement of the reference. An empty list gives n = 0, and the loop below then
  // yields an empty array.
  Ref trans = list_of(vl::getattr(reference, VL_ID("trans")));
  const Py_ssize_t n = PyList_GET_SIZE(trans.get());
  std::vector<float> values;
  values.reserve(6 * static_cast<size_t>(n));
  double matrix[6];
  Py_ssize_t done = 0;
  // Stops at the first placement the reader cannot handle, leaving done short of n.
  while (done < n && t.matrices.read(PyList_GET_ITEM(trans.get(), done), matrix)) {
    values.insert(values.end(), matrix, matrix + 6);
    ++done;
  }
  // Every placement was read, so the result has 6 × n floats. For example, 2 placements give 12.
  if (done == n) return float32_array(t, values);
  // Placements of another kind: each gives its matrix itself.
  Ref matrices = new_list();
  // Each placement's trans_matrix is asked for afresh, and the matrices read by the fast loop are
  // discarded.
  for (Py_ssize_t i = 0; i < n; ++i) {
    append(matrices, vl::call_method(PyList_GET_ITEM(trans.get(), i), VL_ID("trans_matrix")));
  }
  // Depth 3 covers matrices returned as a pair of row tuples. Any other form is converted by
  // numpy.
  return float32_flat(t, matrices, 3);
}

Ref make_shape(Tree& t, Borrowed cell, Borrowed refs, Borrowed layer_spec) {
  Ref height = getter(t, VL_ID("get_height"), layer_spec);
  Ref shape = kw_call(t.shape_class, {{"refs", refs}, {"height", height}});
  // Only a cell that is a Reference instance gets placement matrices on its shape.
  if (is_instance(cell, t.reference_class)) vl::setattr(shape, VL_ID("matrices"), placement_matrices(t, cell));
  return shape;
}

Ref make_part(Tree& t, Borrowed name, Borrowed id, Borrowed shape, Borrowed layer_spec) {
  Ref color = getter(t, VL_ID("get_color"), layer_spec);
  Ref zmin = getter(t, VL_ID("get_zmin"), layer_spec);
  // The location is ((0, 0, zmin), (0, 0, 0, 1)). Only the third value depends on the layer.
  Ref loc = vl::check(Py_BuildValue("((iiO)(iiii))", 0, 0, zmin.get(), 0, 0, 0, 1));
  return kw_call(t.part_class, {{"name", name}, {"id", id}, {"shape", shape}, {"color", color}, {"loc", loc}});
}

Ref new_parts(Tree& t, Borrowed id, Borrowed name) { return kw_call(t.parts_class, {{"id", id}, {"name", name}}); }

// ---------------------------------------------------------------------------
// By cell

Ref convert_cells(Tree& t, Borrowed cells, Borrowed parent) {
  // convert_cells calls itself on each cell's references, so the guard bounds how deep that
  // recursion can go.
  RecursionGuard guard(" while converting cells");
  expect_str(parent);
  Ref result = new_list();
  Ref items = list_of(cells);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* cell = PyList_GET_ITEM(items.get(), i);
    Ref name = vl::getattr(cell, VL_ID("name"));
    Ref node_id = join_id(parent, name);
    Ref node = new_parts(t, node_id, name);
    Ref node_parts = vl::getattr(node, VL_ID("parts"));

    // The cell's polygons mapping, read as (layer id, refs) pairs in its items order.
    Ref polygons = list_of(vl::call_method(vl::getattr(cell, VL_ID("polygons")), VL_ID("items")));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(polygons.get()); ++k) {
      auto [layer_id, refs] = unpack_pair(PyList_GET_ITEM(polygons.get(), k));
      // parsed_cells is re-read and asserted not None for every polygon entry.
      Ref parsed = vl::getattr(t.self, VL_ID("parsed_cells"));
      check_assertion(!parsed.is_none());
      Ref layer_map = vl::getattr(parsed, VL_ID("layer_map"));
      // The id is turned into an int before the lookup, so a key such as "3" or 3.0 finds the
      // layer_map entry for 3.
      Ref key = vl::check(PyNumber_Long(layer_id.get()));
      // Whatever sequence layer_map holds is made into a tuple. That tuple is the layer_spec
      // handed to every getter.
      Ref layer_spec = vl::check(PySequence_Tuple(vl::check(PyObject_GetItem(layer_map.get(), key.get())).get()));
      // An excluded layer adds no part for this cell.
      if (exclude(t, label_of(t, layer_spec))) continue;
      Ref shape = make_shape(t, cell, refs, layer_spec);
      Ref part_name = label_of(t, layer_spec);
      // The label is fetched again here, so get_name runs three times for each kept layer.
      Ref part_id = join_id(node_id, label_of(t, layer_spec));
      append(node_parts, make_part(t, part_name, part_id, shape, layer_spec));
    }
    Ref references = vl::getattr(cell, VL_ID("references"));
    // References are converted only when the cell has any. Their nodes are appended after this
    // cell's layer parts.
    if (vl::truthy(references)) {
      Ref children = convert_cells(t, references, node_id);
      // The children are appended to the node's own parts list in place, after any layer parts.
      vl::check(PySequence_InPlaceConcat(node_parts.get(), children.get()));
    }
    // A cell with no kept layers and no non-empty children is dropped, so empty branches are
    // pruned bottom-up.
    if (vl::truthy(node_parts)) append(result, node);
  }
  return result;
}

// ---------------------------------------------------------------------------
// By layer

Ref convert_layer(Tree& t, Borrowed layer_spec, Borrowed cell, Borrowed parent) {
  // Unlike convert_cells, this keeps every reference as a child node, even one that adds no parts.
  RecursionGuard guard(" while converting a layer tree");
  expect_str(parent);
  Ref name = vl::getattr(cell, VL_ID("name"));
  Ref node_id = join_id(parent, name);
  Ref node = new_parts(t, node_id, name);
  Ref node_parts = vl::getattr(node, VL_ID("parts"));
  Ref polygons = vl::getattr(cell, VL_ID("polygons"));
  if (vl::truthy(polygons)) {
    Ref reverse = vl::getattr(t.self, VL_ID("reverse_layer_map"));
    // reverse_layer_map maps a layer_spec to its index. The polygons mapping is keyed by that
    // index's text, so index 3 is looked up as "3".
    Ref index = vl::check(PyObject_GetItem(reverse.get(), layer_spec.get()));
    Ref refs = vl::check(PyObject_GetItem(polygons.get(), vl::text_of(index).get()));
    Ref shape = make_shape(t, cell, refs, layer_spec);
    Ref components = vl::str("components");
    Ref part_id = join_id(node_id, components);
    // The layer's own geometry for this cell becomes a single part named "components".
    append(node_parts, make_part(t, components, part_id, shape, layer_spec));
  }
  Ref references = list_of(vl::getattr(cell, VL_ID("references")));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(references.get()); ++i) {
    append(node_parts, convert_layer(t, layer_spec, PyList_GET_ITEM(references.get(), i), node_id));
  }
  return node;
}

// ---------------------------------------------------------------------------
// The tree

Ref output_member(Tree& t, PyObject* name) { return vl::getattr(t.output_enum, name); }

Ref new_root(Tree& t, const char* name, const char* id) {
  return kw_call(t.viewer_class, {{"name", vl::str(name)}, {"id", vl::str(id)}});
}

// The root of the tree by cell; `source` is set to the outlines it refers to.
Ref cell_tree(Tree& t, Ref& source) {
  Ref parsed = vl::getattr(t.self, VL_ID("parsed_cells"));
  check_assertion(!parsed.is_none());
  if (!vl::truthy(vl::getattr(t.self, VL_ID("cell_combined")))) {
    vl::call_method(t.self, VL_ID("combine_references"), {output_member(t, VL_ID("CELL"))});
  }
  Ref data = new_root(t, "Cells", "/Cells");
  // parsed_cells is read again after the combine step, so the tree is built from whatever it holds
  // afterwards.
  parsed = vl::getattr(t.self, VL_ID("parsed_cells"));
  Ref parts = convert_cells(t, vl::getattr(parsed, VL_ID("cells")), vl::getattr(data, VL_ID("id")));
  vl::setattr(data, VL_ID("parts"), parts);
  source = vl::getattr(parsed, VL_ID("instances"));
  return data;
}

// The root of the tree by layer; `source` is set to the outlines it refers to.
Ref layer_tree(Tree& t, Ref& source) {
  if (!vl::truthy(vl::getattr(t.self, VL_ID("layer_combined")))) {
    vl::call_method(t.self, VL_ID("combine_references"), {output_member(t, VL_ID("LAYER"))});
  }
  Ref data = new_root(t, "Layers", "/Layers");
  Ref parsed = vl::getattr(t.self, VL_ID("parsed_layers"));
  check_assertion(!parsed.is_none());
  Ref data_id = vl::getattr(data, VL_ID("id"));
  Ref data_parts = vl::getattr(data, VL_ID("parts"));
  Ref layer_map = vl::getattr(t.self, VL_ID("layer_map"));
  Ref mappings = list_of(vl::getattr(parsed, VL_ID("layers")));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mappings.get()); ++i) {
    Ref pairs = list_of(vl::call_method(PyList_GET_ITEM(mappings.get(), i), VL_ID("items")));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pairs.get()); ++k) {
      auto [layer_id, tree] = unpack_pair(PyList_GET_ITEM(pairs.get(), k));
      Ref key = vl::check(PyNumber_Long(layer_id.get()));
      // A layer id missing from layer_map gives None, and that layer is skipped.
      Ref layer_spec = vl::call_method(layer_map, VL_ID("get"), {key});
      if (layer_spec.is_none()) continue;
      Ref label = label_of(t, layer_spec);
      if (exclude(t, label)) continue;
      Ref node_id = join_id(data_id, label);
      Ref node = new_parts(t, node_id, label);
      // Each kept layer gets a node named by its label, holding one converted copy of that layer's
      // cell tree.
      Ref child = convert_layer(t, layer_spec, tree, node_id);
      vl::call_method(vl::getattr(node, VL_ID("parts")), VL_ID("append"), {child});
      append(data_parts, node);
    }
  }
  source = vl::getattr(parsed, VL_ID("instances"));
  return data;
}

constexpr Param to_viewer_params[] = {{"self"}, {.name = "output", .annotation = "Output"}};

Ref to_viewer(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  PyObject* output = args[1];
  Ref np = vl::global(fn, VL_ID("np"));
  // The field order must match Tree's declaration. exclude_patterns is left empty here.
  Tree t{fn,
         self,
         vl::global(fn, VL_ID("Parts")),
         vl::global(fn, VL_ID("Part")),
         vl::global(fn, VL_ID("Shape")),
         vl::global(fn, VL_ID("Reference")),
         vl::getattr(np, VL_ID("array")),
         vl::getattr(np, VL_ID("empty")),
         vl::str("float32"),
         vl::call(vl::getattr(np, VL_ID("dtype")), {vl::str("float32")}),
         Ref(),
         vl::global(fn, VL_ID("fnmatch")),
         MatrixReader(fn),
         vl::global(fn, VL_ID("Output")),
         vl::global(fn, VL_ID("ViewerData"))};
  Ref source;
  Ref data;
  // The output is compared with the Output enum's members. Any other value raises ValueError
  // showing its format() text.
  if (equals(output, output_member(t, VL_ID("CELL")))) {
    data = cell_tree(t, source);
  } else if (equals(output, output_member(t, VL_ID("LAYER")))) {
    data = layer_tree(t, source);
  } else {
    Ref text = vl::check(PyObject_Format(output, nullptr));
    vl::raise(PyExc_ValueError, "Unknown output %U", text.get());
  }
  // Every outline from the chosen parse is flattened to float32 at depth 2 and appended to
  // data.instances, in source order.
  Ref instances = vl::getattr(data, VL_ID("instances"));
  Ref outlines = list_of(source);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outlines.get()); ++i) {
    vl::call_method(instances, VL_ID("append"), {float32_flat(t, PyList_GET_ITEM(outlines.get(), i), 2)});
  }
  return data;
}

// ---------------------------------------------------------------------------
// Mapping form and JSON

bool plain_scalar(PyObject* obj) {
  // These are returned unchanged by to_plain, with no recursion.
  return obj == Py_None || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
         PyBool_Check(obj);
}

// One conversion to the mapping form. While the module's `is_dataclass`
// and `fields` are those of `dataclasses`, their answers are kept per type
// and per field table, which no object of the conversion changes.
struct Plain {
  FunctionObject* fn;
  Ref standard_is_dataclass;
  Ref standard_fields;
  // Each type is held by a reference, so it stays alive while cached.
  std::vector<std::pair<Ref, bool>> dataclass_types;  // type: is it a data class
  std::vector<std::pair<Ref, Ref>> field_names;        // field table: names of its fields, in order
};

bool is_dataclass(Plain& p, PyObject* obj) {
  Ref check = vl::global(p.fn, VL_ID("is_dataclass"));
  // The standard check is bypassed and the cache is used only when the module's is_dataclass is
  // still the dataclasses one. A type argument always takes the real call.
  if (!check.is(p.standard_is_dataclass.get()) || PyType_Check(obj)) return vl::truthy(vl::call(check, {obj}));
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  for (const auto& [known, answer] : p.dataclass_types) {
    if (known.is(type)) return answer;
  }
  // Cached per instance type as "has __dataclass_fields__".
  const bool answer = vl::check(PyObject_HasAttrWithError(type, VL_ID("__dataclass_fields__"))) == 1;
  p.dataclass_types.emplace_back(Ref::borrow(type), answer);
  return answer;
}

// Replaces each Field in the list with its name, position by position. The name's reference is
// handed to the list.
Ref names_of(Borrowed fields_result) {
  Ref fields = list_of(fields_result);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.get()); ++i) {
    Ref name = vl::getattr(PyList_GET_ITEM(fields.get(), i), VL_ID("name"));
    vl::check(PyList_SetItem(fields.get(), i, name.release()));
  }
  return fields;
}

Ref field_names(Plain& p, PyObject* obj) {
  Ref fields = vl::global(p.fn, VL_ID("fields"));
  // A replaced fields function is called every time, without caching.
  if (!fields.is(p.standard_fields.get())) return names_of(vl::call(fields, {obj}));
  Ref table = vl::getattr(obj, VL_ID("__dataclass_fields__"));
  for (const auto& [known, names] : p.field_names) {
    // Instances of one class share their __dataclass_fields__ table, so fields() runs once per
    // class. The same names list is returned to every caller, and to_plain only reads it.
    if (known.is(table.get())) return names;
  }
  Ref names = names_of(vl::call(fields, {obj}));
  p.field_names.emplace_back(table, names);
  return names;
}

Ref to_plain(Plain& p, Borrowed given) {
  PyObject* obj = given.get();
  // Scalars are returned as they are, before the recursion guard is entered.
  if (plain_scalar(obj)) return Ref::borrow(obj);
  RecursionGuard guard(" in asdict");
  if (is_dataclass(p, obj)) {
    Ref result = new_dict();
    Ref names = field_names(p, obj);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
      PyObject* name = PyList_GET_ITEM(names.get(), i);
      Ref value = vl::getattr(obj, name);
      // Empty list, tuple or dict fields are left out of the mapping. For example, parts=[]
      // produces no "parts" key.
      if ((PyList_Check(value.get()) || PyTuple_Check(value.get()) || PyDict_Check(value.get())) &&
          vl::check(PyObject_Length(value.get())) == 0) {
        continue;
      }
      vl::check(PyDict_SetItem(result.get(), name, to_plain(p, value).get()));
    }
    return result;
  }
  // An object's to_dict result is used as it stands and is not converted further.
  if (Ref to_dict = vl::getattr_optional(obj, VL_ID("to_dict"))) return vl::call(to_dict);
  // Tuples also come back as lists.
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    Ref items = list_of(obj);
    Ref result = vl::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      append(result, to_plain(p, PyList_GET_ITEM(items.get(), i)));
    }
    return result;
  }
  if (PyDict_Check(obj)) {
    Ref items = list_of(vl::call_method(obj, VL_ID("items")));
    Ref result = new_dict();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      auto [key, value] = unpack_pair(PyList_GET_ITEM(items.get(), i));
      // Keys are kept as they are, and only values are converted.
      vl::check(PyDict_SetItem(result.get(), key.get(), to_plain(p, value).get()));
    }
    return result;
  }
  // Anything else, such as a numpy array, is left for the JSON encoder.
  return Ref::borrow(obj);
}

constexpr Param asdict_params[] = {{"self"}, {.name = "obj", .annotation = "Any"}};

Ref asdict(FunctionObject* fn, const Args& args) {
  PyObject* obj = args[1];
  Ref dataclasses = vl::import("dataclasses");
  // The standard is_dataclass and fields are fetched on every call. The cache in to_plain is valid
  // only while the module's bindings are these same objects.
  Plain p{fn, vl::getattr(dataclasses, VL_ID("is_dataclass")), vl::getattr(dataclasses, VL_ID("fields")), {}, {}};
  return to_plain(p, obj);
}

constexpr Param create_json_params[] = {{"self"}, {.name = "data", .annotation = "ViewerData"}};

Ref create_json(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  PyObject* data = args[1];
  // Goes through self.asdict, so an override of it shapes the JSON.
  Ref mapping = vl::call_method(self, VL_ID("asdict"), {data});
  Ref orjson = vl::global(fn, VL_ID("orjson"));
  Ref options = vl::getattr(orjson, VL_ID("OPT_INDENT_2"));
  // Indented by 2, numpy arrays serialised natively, and non-str dict keys allowed.
  options = vl::check(PyNumber_Or(options.get(), vl::getattr(orjson, VL_ID("OPT_SERIALIZE_NUMPY")).get()));
  options = vl::check(PyNumber_Or(options.get(), vl::getattr(orjson, VL_ID("OPT_NON_STR_KEYS")).get()));
  // Objects orjson cannot encode are passed to shared.none.
  Ref fallback = vl::getattr(vl::global(fn, VL_ID("shared")), VL_ID("none"));
  Ref dumps = vl::getattr(orjson, VL_ID("dumps"));
  Ref encoded = vl::call_kw(dumps, {mapping}, {{"option", options}, {"default", fallback}});
  // orjson returns bytes, which are decoded to text with decode's default encoding. Anything but
  // an exact str is refused as the result.
  Ref text = vl::call_method(encoded, VL_ID("decode"));
  if (!PyUnicode_CheckExact(text.get())) vl::raise_result_type("str", text);
  return text;
}

}  // namespace

const FunctionSpec to_viewer_spec{"to_viewer", "ParseGDS.to_viewer", nullptr, to_viewer_params, to_viewer, nullptr,
                                  "ViewerData"};
const FunctionSpec asdict_spec{"asdict", "ParseGDS.asdict", nullptr, asdict_params, asdict, nullptr, "Any"};
const FunctionSpec create_json_spec{"create_json", "ParseGDS.create_json", nullptr, create_json_params, create_json,
                                    nullptr, "str"};

}  // namespace solidview
