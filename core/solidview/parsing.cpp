// ParseGDS: construction, the layer getters, the layer mapping, the walk of
// the cell hierarchy and the extraction of each polygon once.
#include "solidview/outlines.hpp"

#include <optional>
#include <unordered_set>

namespace solidview {

namespace {

// The layer's record when `layer_spec` is in the table, else an empty Ref.
Ref lookup_layer(PyObject* self, PyObject* layer_spec) {
  // Membership is tested before indexing, so a spec missing from the table gives an empty Ref
  // instead of raising KeyError; the table only needs to support `in` and `[]`.
  Ref table = vl::getattr(self, VL_ID("layers"));
  if (vl::check(PySequence_Contains(table.get(), layer_spec)) == 0) return Ref();
  return vl::check(PyObject_GetItem(table.get(), layer_spec));
}

// ---------------------------------------------------------------------------
// Construction

constexpr Param init_params[] = {
    {"self"},
    {"layout"},
    {"layers"},
    {"z_scale", Kind::Positional, Type::Any, false, "1.0"},
    {"curve_tolerance", Kind::Positional, Type::Any, false, "0.01"},
    {"exclude_layers", Kind::Positional, Type::Any, false, "None"},
};

// Stores the arguments and fresh parser state on `self`, builds the layer mapping, then indexes
// every cell of the layout by its cell index.
Ref parse_init(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  PyObject* layout = args[1];
  PyObject* layers = args[2];
  PyObject* given_z_scale = args[3];
  PyObject* given_curve_tolerance = args[4];
  PyObject* given_exclude_layers = args[5];
  // `z_scale` goes through float(), so a text that spells a number is accepted; `curve_tolerance`
  // stays None when given None, and only then is simplification off.
  Ref z_scale = to_float(given_z_scale);
  Ref curve_tolerance = optional_float("curve_tolerance", given_curve_tolerance);
  // Only an exact dict passes, not a subclass; `exclude_layers` likewise must be None or an exact
  // list.
  if (!PyDict_CheckExact(layers)) vl::raise_argument_type("layers", "dict", layers);
  if (given_exclude_layers != Py_None && !PyList_CheckExact(given_exclude_layers)) {
    vl::raise_argument_type("exclude_layers", "list", given_exclude_layers);
  }
  Ref exclude_layers = given_exclude_layers == Py_None ? new_list() : Ref::borrow(given_exclude_layers);

  // These attributes must be set before `extract_layers` runs, because it reads `layout` and
  // `layers` back from `self`.
  vl::setattr(self, VL_ID("layout"), layout);
  vl::setattr(self, VL_ID("layers"), layers);
  vl::setattr(self, VL_ID("z_scale"), z_scale);
  vl::setattr(self, VL_ID("curve_tolerance"), curve_tolerance);
  vl::setattr(self, VL_ID("exclude_layers"), exclude_layers);
  vl::setattr(self, VL_ID("instances"), new_list());
  vl::setattr(self, VL_ID("instance_index"), vl::check(PyLong_FromLong(0)));
  vl::setattr(self, VL_ID("instance_mapping"), new_dict());
  vl::setattr(self, VL_ID("parsed_cells"), Py_None);
  vl::setattr(self, VL_ID("parsed_layers"), Py_None);
  vl::setattr(self, VL_ID("cell_combined"), Py_False);
  vl::setattr(self, VL_ID("layer_combined"), Py_False);
  vl::setattr(self, VL_ID("layer_map"), new_dict());
  vl::setattr(self, VL_ID("reverse_layer_map"), new_dict());

  // Called through the object rather than directly, so a subclass that replaces `extract_layers`
  // has its version run here.
  vl::call_method(self, VL_ID("extract_layers"));

  Ref cell_index_map = new_dict();
  Ref cells = vl::call_method(layout, VL_ID("each_cell"));
  Ref iterator = vl::check(PyObject_GetIter(cells.get()));
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells the two apart.
  while (Ref cell = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref index = vl::call_method(cell, VL_ID("cell_index"));
    // If two cells reported the same index, the later one would replace the earlier in the map.
    vl::check(PyDict_SetItem(cell_index_map.get(), index.get(), cell.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  vl::setattr(self, VL_ID("cell_index_map"), cell_index_map);
  return Ref::none();
}

// ---------------------------------------------------------------------------
// Layer getters

constexpr Param getter_params[] = {{"self"}, {"layer_spec"}};

// For example, a layer named "metal1" under spec (1, 0) gives "metal1 (1, 0)"; a spec missing from
// the table gives just "(1, 0)".
Ref get_name(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  PyObject* layer_spec = args[1];
  Ref spec_text = vl::check(PyObject_Format(layer_spec, nullptr));
  Ref layer = lookup_layer(self, layer_spec);
  if (!layer) return spec_text;
  Ref name = vl::check(PyObject_Format(vl::getattr(layer, VL_ID("name")).get(), nullptr));
  return vl::check(PyUnicode_FromFormat("%U %U", name.get(), spec_text.get()));
}

// The layer's `zmin` scaled by `z_scale`: with z_scale 2 and zmin 0.5 this is 1.0; a missing layer
// gets -z_scale, here -2.
Ref get_zmin(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  PyObject* layer_spec = args[1];
  Ref layer = lookup_layer(self, layer_spec);
  Ref z_scale = vl::getattr(self, VL_ID("z_scale"));
  if (!layer) return vl::check(PyNumber_Negative(z_scale.get()));
  return vl::check(PyNumber_Multiply(z_scale.get(), vl::getattr(layer, VL_ID("zmin")).get()));
}

// A missing layer gets a default thickness of 0.05 before scaling, so z_scale 2 gives 0.1.
Ref get_height(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  PyObject* layer_spec = args[1];
  Ref layer = lookup_layer(self, layer_spec);
  Ref z_scale = vl::getattr(self, VL_ID("z_scale"));
  if (!layer) return vl::check(PyNumber_Multiply(z_scale.get(), vl::check(PyFloat_FromDouble(0.05)).get()));
  return vl::check(PyNumber_Multiply(z_scale.get(), vl::getattr(layer, VL_ID("thickness")).get()));
}

Ref get_color(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  PyObject* layer_spec = args[1];
  Ref layer = lookup_layer(self, layer_spec);
  // Layers missing from the table are drawn black.
  if (!layer) return vl::str("#000000");
  return vl::getattr(layer, VL_ID("color"));
}

// ---------------------------------------------------------------------------
// Layer mapping

constexpr Param self_params[] = {{"self"}};

// Rebuilds both maps from scratch and replaces the attributes on each call: layout layer index to
// its (layer, datatype) pair, kept only for pairs in the table, and the pair back to the index.
Ref extract_layers(FunctionObject*, const Args& args) {
  PyObject* self = args[0];
  Ref layout = vl::getattr(self, VL_ID("layout"));
  Ref table = vl::getattr(self, VL_ID("layers"));
  Ref layer_map = new_dict();
  Ref indices = vl::call_method(layout, VL_ID("layer_indices"));
  Ref iterator = vl::check(PyObject_GetIter(indices.get()));
  while (Ref index = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref info = vl::call_method(layout, VL_ID("get_info"), {index});
    Ref layer = vl::getattr(info, VL_ID("layer"));
    Ref datatype = vl::getattr(info, VL_ID("datatype"));
    Ref pair = vl::check(PyTuple_Pack(2, layer.get(), datatype.get()));
    if (vl::check(PySequence_Contains(table.get(), pair.get()))) {
      vl::check(PyDict_SetItem(layer_map.get(), index.get(), pair.get()));
    }
  }
  if (PyErr_Occurred()) vl::throw_error();
  Ref reverse = new_dict();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(layer_map.get(), &pos, &key, &value)) vl::check(PyDict_SetItem(reverse.get(), value, key));
  vl::setattr(self, VL_ID("layer_map"), layer_map);
  vl::setattr(self, VL_ID("reverse_layer_map"), reverse);
  return Ref::none();
}

// ---------------------------------------------------------------------------
// Polygon extraction

// Database units to micrometres: coordinates are divided by this, taken
// from the layout's own database unit.
double unit_divisor(PyObject* self) {
  Ref layout = vl::getattr(self, VL_ID("layout"));
  Ref unit = vl::getattr(layout, VL_ID("dbu"));
  // PyFloat_AsDouble returns -1.0 on failure, so an error is only assumed when one is also
  // pending.
  const double dbu = PyFloat_AsDouble(unit.get());
  if (dbu == -1.0 && PyErr_Occurred()) vl::throw_error();
  // Written as !(dbu > 0) so that NaN is refused too; a dbu of 0.001 gives a divisor of 1000.
  if (!(dbu > 0.0)) vl::raise(PyExc_ValueError, "layout database unit must be positive, got %R", unit.get());
  return 1.0 / dbu;
}

constexpr Param extract_dpolygon_params[] = {{"self"}, {"polygon"}};

// Reads the hull in micrometres as a one-outline batch, so its points come back in the same
// list-of-tuples form a batched parse produces.
Ref extract_dpolygon(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  PyObject* polygon = args[1];
  OutlineBatch batch;
  const std::vector<double> xy = hull_by_points(polygon, unit_divisor(self));
  batch.add(xy.data(), xy.size() / 2);
  Ref points = batch.points_list(0);
  if (vl::getattr(self, VL_ID("curve_tolerance")).is_none()) return points;
  // The tolerance only switches simplification on; it always runs at 0.01 µm.
  Ref simplified = simplify_polygon(fn, points, 0.01);
  // When simplification fails or leaves fewer than three points, the unsimplified points are
  // returned.
  return simplified ? without_closing_point(simplified) : points;
}

// ---------------------------------------------------------------------------
// Hierarchy walk

struct Walk {
  // Used to look up module globals and passed on to the simplification.
  FunctionObject* fn;
  PyObject* self;
  Ref pya;
  Ref cell_class;
  Ref reference_class;
  KTransMaker ktrans;
  // Built once per parse from the keys of `layer_map`; the text is the key under which a record's
  // `polygons` holds that layer's outlines.
  Ref layer_ids;    // list of (layer index, its text)
  Ref instances;
  Ref instance_mapping;
  Ref cell_index_map;
  // dbu × 1000: a dbu of 0.001 µm gives 1.0, which lets placements keep KLayout's plain
  // transformations.
  double scale;     // database units to thousandths of a micrometre
  // Whether `extract_dpolygon` is the parser's own: then the new shapes of a
  // cell are read and simplified together instead of one call each.
  bool batched;
  // Made lazily, so a hierarchy with no new shapes never reads the unit; one reader serves the
  // whole parse, so its box and byte-form verdicts carry from cell to cell.
  std::optional<HullReader> reader;  // made at the first shape read
  // Indices of the cells on the current path from the root, used to cut cycles.
  std::unordered_set<long long> visited;
};

// The record's outline list of one layer, made on first use.
Ref polygon_list(Borrowed polygons, PyObject* layer_text) {
  Ref list = vl::dict_get(polygons, layer_text);
  if (!list) {
    list = new_list();
    vl::check(PyObject_SetItem(polygons.get(), layer_text, list.get()));
  }
  return list;
}

// The outline of a shape not seen before, registered at once.
Ref register_one(Walk& w, Borrowed shape, Borrowed key) {
  // `extract_dpolygon` is called through the object so that a replacement on the class or the
  // object takes effect; the counter is advanced only after the outline has been appended.
  Ref polygon = vl::getattr(shape, VL_ID("polygon"));
  Ref outline = vl::call_method(w.self, VL_ID("extract_dpolygon"), {polygon});
  append(w.instances, outline);
  Ref next = vl::getattr(w.self, VL_ID("instance_index"));
  vl::check(PyObject_SetItem(w.instance_mapping.get(), key.get(), next.get()));
  Ref one = vl::check(PyLong_FromLong(1));
  vl::setattr(w.self, VL_ID("instance_index"), vl::check(PyNumber_Add(next.get(), one.get())));
  return vl::check(PyObject_GetItem(w.instance_mapping.get(), key.get()));
}

// The new shapes of one cell: read as they are met, given their instance
// indices in shape order, registered together once the cell is read.
struct NewShapes {
  OutlineBatch batch;
  std::vector<std::pair<Ref, Ref>> keys;  // (key, instance index)
  Ref next;                                // the index the next new shape gets

  Ref add(Walk& w, Borrowed shape, Borrowed key) {
    // The starting index is read once per cell; later indices are counted locally and written back
    // to `self` only by `register_all`.
    if (!next) next = vl::getattr(w.self, VL_ID("instance_index"));
    if (!w.reader) w.reader.emplace(w.pya, unit_divisor(w.self));
    w.reader->read_shape(shape, batch);
    Ref index = next;
    Ref one = vl::check(PyLong_FromLong(1));
    next = vl::check(PyNumber_Add(index.get(), one.get()));
    // `keys` grows in the same order the batch does, so outline i of the batch belongs to keys[i].
    keys.emplace_back(Ref::borrow(key.get()), index);
    return index;
  }

  void register_all(Walk& w) {
    // A cell with no new shapes leaves `instance_index` untouched.
    if (keys.empty()) return;
    const bool simplify = !vl::getattr(w.self, VL_ID("curve_tolerance")).is_none();
    std::vector<Ref> outlines = outlines_of(w.fn, batch, simplify);
    for (size_t i = 0; i < keys.size(); ++i) {
      append(w.instances, outlines[i]);
      vl::check(PyObject_SetItem(w.instance_mapping.get(), keys[i].first.get(), keys[i].second.get()));
    }
    vl::setattr(w.self, VL_ID("instance_index"), next);
  }
};

// Appends to the record's per-layer lists one instance index per non-text shape, extracting only
// shapes whose key has not been seen yet.
void read_shapes(Walk& w, Borrowed cell, Borrowed cell_index, Borrowed record, NewShapes& fresh) {
  Ref polygons = vl::getattr(record, VL_ID("polygons"));
  const Py_ssize_t n_layers = PyList_GET_SIZE(w.layer_ids.get());
  for (Py_ssize_t l = 0; l < n_layers; ++l) {
    PyObject* entry = PyList_GET_ITEM(w.layer_ids.get(), l);
    PyObject* layer_index = PyTuple_GET_ITEM(entry, 0);
    PyObject* layer_text = PyTuple_GET_ITEM(entry, 1);
    Ref shapes = vl::call_method(cell, VL_ID("shapes"), {layer_index});
    Ref each = vl::call_method(shapes, VL_ID("each"));
    Ref iterator = vl::check(PyObject_GetIter(each.get()));
    // The ordinal also counts text shapes, so a shape's key depends only on its position in the
    // layer, whether or not texts are present.
    long ordinal = -1;
    while (Ref shape = Ref::steal(PyIter_Next(iterator.get()))) {
      ++ordinal;
      if (vl::truthy(vl::call_method(shape, VL_ID("is_text")))) continue;
      // The key (cell index, layer index, ordinal) is the same every time a cell is reached, so a
      // cell placed many times has each of its polygons extracted once and later placements reuse
      // the index.
      Ref key = vl::check(Py_BuildValue("(OOl)", cell_index.get(), layer_index, ordinal));
      Ref index = vl::dict_get(w.instance_mapping, key);
      // A mapping entry of None counts as unseen, and the shape is extracted again.
      if (!index || index.is_none()) {
        index = w.batched ? fresh.add(w, shape, key) : register_one(w, shape, key);
      }
      append(polygon_list(polygons, layer_text), index);
    }
    if (PyErr_Occurred()) vl::throw_error();
  }
}

void collect_polygons(Walk& w, Borrowed cell, Borrowed cell_index, Borrowed record) {
  NewShapes fresh;
  // Shapes read before a failure are registered all the same, as they would
  // have been one at a time; a failure to simplify them comes first, as it
  // would have with the first of them.
  Ref failure = vl::capture_exception([&] { read_shapes(w, cell, cell_index, record, fresh); });
  fresh.register_all(w);
  if (failure) vl::reraise(failure);
}

// The placements of one instance. Plain ones keep KLayout's own
// transformations; non-orthogonal or magnified ones keep their complex
// transformation. Under a database unit other than 1 nm every placement
// becomes a complex one with its displacement in thousandths of a micrometre.
Ref placements(Walk& w, Borrowed instance) {
  Ref cell_inst = vl::getattr(instance, VL_ID("cell_inst"));
  const bool complex = vl::truthy(vl::call_method(cell_inst, VL_ID("is_complex")));
  Ref each = vl::call_method(cell_inst, complex ? VL_ID("each_cplx_trans") : VL_ID("each_trans"));
  Ref list = vl::check(PySequence_List(each.get()));
  Ref result = vl::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* trans = PyList_GET_ITEM(list.get(), i);
    Ref held = (complex || w.scale != 1.0) ? as_complex_trans(w.pya, trans, w.scale) : Ref::borrow(trans);
    append(result, w.ktrans.make(held));
  }
  return result;
}

// Builds the record for `cell` (Cell for the root, Reference below it) with its polygons, then
// recurses into each instance's cell, attaching the placements to the child record.
Ref parse(Walk& w, Borrowed cell, bool is_ref) {
  RecursionGuard guard(" while parsing the cell hierarchy");
  Ref cell_index = vl::call_method(cell, VL_ID("cell_index"));
  Ref name = vl::getattr(cell, VL_ID("name"));
  Ref record = vl::call(is_ref ? w.reference_class : w.cell_class, {cell_index, name});
  collect_polygons(w, cell, cell_index, record);

  const long long own = integer(vl::call_method(cell, VL_ID("cell_index")));
  // The cell joins the path only after its own shapes are read, and leaves it once its children
  // are done, so a cell reachable along two separate paths is walked both times.
  w.visited.insert(own);
  Ref references = vl::getattr(record, VL_ID("references"));
  Ref insts = vl::call_method(cell, VL_ID("each_inst"));
  Ref iterator = vl::check(PyObject_GetIter(insts.get()));
  while (Ref instance = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref child_index = vl::getattr(instance, VL_ID("cell_index"));
    Ref child = vl::check(PyObject_GetItem(w.cell_index_map.get(), child_index.get()));
    // A cell on the current path would close a cycle.
    if (w.visited.count(integer(vl::call_method(child, VL_ID("cell_index"))))) continue;
    Ref ref = parse(w, child, true);
    Ref trans = placements(w, instance);
    // `trans_count` always equals the length of the `trans` list stored beside it.
    vl::setattr(ref, VL_ID("trans_count"), vl::check(PyLong_FromSsize_t(PyList_GET_SIZE(trans.get()))));
    vl::setattr(ref, VL_ID("trans"), trans);
    append(references, ref);
  }
  if (PyErr_Occurred()) vl::throw_error();
  w.visited.erase(own);
  return record;
}

constexpr Param parse_cells_params[] = {{"self"}, {"cell"}};

// Sets up the walk state, orders the layers by the layer map, and walks down from `cell`,
// returning the root's record.
Ref parse_cells(FunctionObject* fn, const Args& args) {
  PyObject* self = args[0];
  PyObject* cell = args[1];
  Walk w{fn,
         self,
         vl::global(fn, VL_ID("pya")),
         vl::global(fn, VL_ID("Cell")),
         vl::global(fn, VL_ID("Reference")),
         KTransMaker(vl::global(fn, VL_ID("KTrans"))),
         new_list(),
         vl::getattr(self, VL_ID("instances")),
         vl::getattr(self, VL_ID("instance_mapping")),
         vl::getattr(self, VL_ID("cell_index_map")),
         1.0,
         is_own_method(self, VL_ID("extract_dpolygon"), extract_dpolygon_spec),
         std::nullopt,
         {}};
  Ref layer_map = vl::getattr(self, VL_ID("layer_map"));
  Ref keys = vl::check(PySequence_List(layer_map.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    Ref text = vl::check(PyObject_Str(key));
    append(w.layer_ids, vl::check(PyTuple_Pack(2, key, text.get())));
  }
  Ref layout = vl::getattr(self, VL_ID("layout"));
  double dbu = PyFloat_AsDouble(vl::getattr(layout, VL_ID("dbu")).get());
  if (dbu == -1.0 && PyErr_Occurred()) vl::throw_error();
  // The scale is filled in after the Walk is built, before anything reads it.
  w.scale = dbu * 1000.0;
  return parse(w, cell, false);
}

}  // namespace

// Each spec pairs the Python method name and qualified name with its parameter table, the C++ body
// and, where given, the declared return type text.
const FunctionSpec parse_init_spec{"__init__", "ParseGDS.__init__", nullptr, init_params, parse_init};
const FunctionSpec get_name_spec{"get_name", "ParseGDS.get_name", nullptr, getter_params, get_name, nullptr, "str"};
const FunctionSpec get_zmin_spec{"get_zmin", "ParseGDS.get_zmin", nullptr, getter_params, get_zmin, nullptr, "float"};
const FunctionSpec get_height_spec{"get_height", "ParseGDS.get_height", nullptr, getter_params, get_height, nullptr,
                                   "float"};
const FunctionSpec get_color_spec{"get_color", "ParseGDS.get_color", nullptr, getter_params, get_color, nullptr,
                                  "WebColor"};
const FunctionSpec extract_layers_spec{"extract_layers", "ParseGDS.extract_layers", nullptr, self_params,
                                       extract_layers, nullptr, "None"};
const FunctionSpec extract_dpolygon_spec{"extract_dpolygon", "ParseGDS.extract_dpolygon", nullptr,
                                         extract_dpolygon_params, extract_dpolygon, nullptr, "Polygon"};
const FunctionSpec parse_cells_spec{"parse_cells", "ParseGDS.parse_cells", nullptr, parse_cells_params, parse_cells,
                                    nullptr, "Cell"};

void add_parse_gds(PyObject* module) {
  // The class gathers methods from several files into one ParseGDS; the order of this list is the
  // order in which they are defined on it.
  Ref cls = vl::make_plain_class(
      module, {"ParseGDS",
               nullptr,
               {&parse_init_spec, &get_name_spec, &get_zmin_spec, &get_height_spec, &get_color_spec,
                &export_cells_spec, &export_layers_spec, &extract_layers_spec, &extract_dpolygon_spec,
                &parse_cells_spec, &combine_references_spec, &to_viewer_spec, &asdict_spec, &create_json_spec}});
  vl::set_global(module, "ParseGDS", cls);
}

}  // namespace solidview
