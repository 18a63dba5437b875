// Report items for nets found on one side only: a text naming the net's
// ports and either an error text (some port is not in the layout) or arrow
// markers, in micrometres, that point at the ports.
#include "lvs/lvs.hpp"

#include <vector>

namespace lvs {

namespace {

using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

Ref kdb_class(PyObject* module, PyObject* name) {
  Ref tvx = vl::global(module, VL_ID("tvx"));
  Ref kdb = vl::getattr(tvx, VL_ID("kdb"));
  return vl::getattr(kdb, name);
}

Ref number(double value) { return vl::check(PyFloat_FromDouble(value)); }
Ref integer(long value) { return vl::check(PyLong_FromLong(value)); }

// A DPolygon through the given (x, y) points, in order.
Ref polygon(PyObject* module, const std::vector<std::pair<Ref, Ref>>& points) {
  Ref point_type = kdb_class(module, VL_ID("DPoint"));
  Ref list = vl::check(PyList_New(0));
  for (const auto& [x, y] : points) {
    Ref point = vl::call(point_type, {x, y});
    vl::check(PyList_Append(list.get(), point.get()));
  }
  Ref polygon_type = kdb_class(module, VL_ID("DPolygon"));
  return vl::call(polygon_type, {list});
}

// ---------------------------------------------------------------------------
// Marker shapes

// Two arrows whose tips meet at the origin: heads 2 long and 4 wide, shafts
// 6 long and 3 wide, ending flat at x = 8 and x = -8.
Ref double_arrow(PyObject* module, const vl::Args&) {
  return polygon(module, {
                             {integer(0), integer(0)},
                             {integer(2), integer(2)},
                             {integer(2), number(1.5)},
                             {integer(8), number(1.5)},
                             {integer(8), number(-1.5)},
                             {integer(2), number(-1.5)},
                             {integer(2), integer(-2)},
                             {integer(0), integer(0)},
                             {integer(-2), integer(-2)},
                             {integer(-2), number(-1.5)},
                             {integer(-8), number(-1.5)},
                             {integer(-8), number(1.5)},
                             {integer(-2), number(1.5)},
                             {integer(-2), integer(2)},
                         });
}

constexpr vl::ModuleFunction double_arrow_def{"double_arrow", nullptr, {}, double_arrow};
// Its memo copies the function's attributes as the memo of a Python function
// does, `__annotations__` among them (empty, nothing is declared), which
// built-in functions lack: so the memo wraps a function object.
const vl::FunctionSpec double_arrow_spec{"double_arrow", "double_arrow", nullptr, {}};

// An arrow along +x from its base at 0 to its tip at `length`: a shaft
// 0.15 L wide and 0.7 L long, a head 0.3 L long and 0.3 L wide.
Ref standard_arrow(PyObject* module, const vl::Args& args) {
  PyObject* given_length = args[0];
  const double length = PyFloat_AsDouble(given_length);
  if (length == -1.0 && PyErr_Occurred()) vl::throw_error();
  double shaft_length = length + length * -0.3;
  double shaft_width = length * 0.15;
  double half_width = shaft_width * 0.5;
  return polygon(module, {
                             {integer(0), number(-half_width)},
                             {number(shaft_length), number(-half_width)},
                             {number(shaft_length), number(-shaft_width)},
                             {number(length), integer(0)},
                             {number(shaft_length), number(shaft_width)},
                             {number(shaft_length), number(half_width)},
                             {integer(0), number(half_width)},
                         });
}

constexpr Param standard_arrow_params[] = {{.name = "length", .default_text = "1.0", .annotation = "float"}};
constexpr vl::ModuleFunction standard_arrow_def{"standard_arrow", nullptr, standard_arrow_params, standard_arrow};

// ---------------------------------------------------------------------------
// _add_net_items

bool is_instance(PyObject* obj, PyObject* type) { return vl::check(PyObject_IsInstance(obj, type)) == 1; }

// "<cell name>[<repr of the port name>]", how a top-level port is written.
Ref top_port_text(PyObject* cell, PyObject* entry) {
  Ref cell_name = vl::getattr(cell, VL_ID("name"));
  Ref port_name = vl::getattr(entry, VL_ID("name"));
  return vl::check(PyUnicode_FromFormat("%S[%R]", cell_name.get(), port_name.get()));
}

struct NetEntries {
  Ref texts = vl::check(PyList_New(0));         // the net text, piece by piece
  Ref missing_texts = vl::check(PyList_New(0));  // entries that could not be resolved
  std::vector<Ref> ports;                        // the ports found, in entry order
};

// Appends the entry's text to the net text, then finds its port in the layout cell.
void resolve_entry(PyObject* cell, InstancesByName& insts, PyObject* entry, PyObject* port_ref,
                   PyObject* port_array_ref, NetEntries& net) {
  if (is_instance(entry, port_ref)) {
    Ref text = vl::check(PyUnicode_FromFormat("%S ", entry));
    vl::check(PyList_Append(net.texts.get(), text.get()));
    Ref instance_name = vl::getattr(entry, VL_ID("instance"));
    Ref inst = insts[instance_name.get()];
    Ref port_name = vl::getattr(entry, VL_ID("port"));
    Ref key = port_name;
    if (is_instance(entry, port_array_ref)) {
      Ref ia = vl::getattr(entry, VL_ID("ia"));
      Ref ib = vl::getattr(entry, VL_ID("ib"));
      key = vl::check(PyTuple_Pack(3, port_name.get(), ia.get(), ib.get()));
    }
    net.ports.push_back(vl::check(PyObject_GetItem(inst.get(), key.get())));
  } else {
    Ref text = top_port_text(cell, entry);
    Ref spaced = vl::check(PyUnicode_FromFormat("%U ", text.get()));
    vl::check(PyList_Append(net.texts.get(), spaced.get()));
    Ref ports = vl::getattr(cell, VL_ID("ports"));
    Ref name = vl::getattr(entry, VL_ID("name"));
    net.ports.push_back(vl::check(PyObject_GetItem(ports.get(), name.get())));
  }
}

Ref joined(const char* separator, PyObject* pieces) {
  Ref sep = vl::str(separator);
  return vl::check(PyUnicode_Join(sep.get(), pieces));
}

double float_attr(PyObject* obj, PyObject* name) {
  Ref value = vl::getattr(obj, name);
  double result = PyFloat_AsDouble(value.get());
  if (result == -1.0 && PyErr_Occurred()) vl::throw_error();
  return result;
}

Ref position(PyObject* port) {
  Ref trans = vl::getattr(port, VL_ID("dcplx_trans"));
  return vl::getattr(trans, VL_ID("disp"));
}

// One standard arrow per port, from the ports' centre to each port. The
// centre is KLayout's own point arithmetic (origin plus every position,
// divided by the number of entries), so it agrees with it to the last bit.
void add_arrows_to_ports(PyObject* module, PyObject* item, const std::vector<Ref>& ports, Py_ssize_t entries) {
  // A net without ports has no place to point at.
  if (ports.empty() || entries <= 0) return;
  Ref point_type = kdb_class(module, VL_ID("DPoint"));
  Ref centre = vl::call(point_type);
  std::vector<Ref> positions;
  for (const Ref& port : ports) {
    positions.push_back(position(port.get()));
    centre = vl::check(PyNumber_Add(centre.get(), positions.back().get()));
  }
  Ref count = vl::check(PyLong_FromSsize_t(entries));
  centre = vl::check(PyNumber_TrueDivide(centre.get(), count.get()));
  double centre_x = float_attr(centre.get(), VL_ID("x"));
  double centre_y = float_attr(centre.get(), VL_ID("y"));
  Ref centre_vector = vl::call_method(centre, VL_ID("to_v"));
  Ref trans_type = kdb_class(module, VL_ID("DCplxTrans"));

  Ref np = vl::global(module, VL_ID("np"));
  Ref arctan2 = vl::getattr(np, VL_ID("arctan2"));
  Ref rad2deg = vl::getattr(np, VL_ID("rad2deg"));
  for (const Ref& v : positions) {
    Ref dy = number(float_attr(v.get(), VL_ID("y")) - centre_y);
    Ref dx = number(float_attr(v.get(), VL_ID("x")) - centre_x);
    Ref angle = vl::call(rad2deg, {vl::call(arctan2, {dy, dx})});
    Ref point = vl::call_method(v, VL_ID("to_p"));
    Ref distance = vl::call_method(point, VL_ID("distance"), {centre});
    Ref standard = module_callable(module, "standard_arrow");
    Ref arrow = vl::call_kw(standard, {}, {{"length", distance}});
    Ref one = integer(1);
    Ref trans = vl::call_kw(trans_type, {},
                            {{"mag", one}, {"rot", angle}, {"mirrx", Py_False}, {"u", centre_vector}});
    Ref marker = vl::call_method(arrow, VL_ID("transformed"), {trans});
    vl::call_method(item, VL_ID("add_value"), {marker});
  }
}

constexpr Param add_net_items_params[] = {
    {"cell"}, {"rdb"}, {.name = "nets", .annotation = "set"}, {"cat"}, {.name = "missing", .annotation = "bool"},
};

Ref add_net_items(PyObject* module, const vl::Args& args) {
  PyObject* cell = args[0];
  PyObject* rdb = args[1];
  PyObject* nets = args[2];
  PyObject* cat = args[3];
  PyObject* given_missing = args[4];
  if (!PySet_CheckExact(nets)) vl::raise_argument_type("nets", "set", nets);
  const bool missing = vl::truthy(given_missing);

  Ref cell_name = vl::getattr(cell, VL_ID("name"));
  Ref rdb_cell = vl::call_method(rdb, VL_ID("cell_by_qname"), {cell_name});
  if (!vl::truthy(rdb_cell)) rdb_cell = vl::call_method(rdb, VL_ID("create_cell"), {cell_name});

  Ref netlist_module = vl::global(module, VL_ID("tvx_netlist"));
  Ref port_ref = vl::getattr(netlist_module, VL_ID("PortRef"));
  Ref port_array_ref = vl::getattr(netlist_module, VL_ID("PortArrayRef"));
  Ref prefix = vl::str(missing ? "Missing net: " : "Unknown net found: ");
  InstancesByName insts(cell);

  Ref iterator = vl::check(PyObject_GetIter(nets));
  while (Ref net = Ref::steal(PyIter_Next(iterator.get()))) {
    NetEntries entries;
    vl::check(PyList_Append(entries.texts.get(), prefix.get()));
    Ref root = vl::getattr(net, VL_ID("root"));
    Ref root_entries = vl::check(PySequence_List(root.get()));
    Py_ssize_t count = PyList_GET_SIZE(root_entries.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* entry = PyList_GET_ITEM(root_entries.get(), i);
      Ref failure = vl::capture_exception(
          [&] { resolve_entry(cell, insts, entry, port_ref.get(), port_array_ref.get(), entries); });
      if (!failure) continue;
      vl::run_while_handling(failure, [&] {
        Ref text = is_instance(entry, port_ref.get()) ? vl::check(PyObject_Str(entry)) : top_port_text(cell, entry);
        vl::check(PyList_Append(entries.missing_texts.get(), text.get()));
      });
    }

    // The net text without the blank that ends its last piece.
    Ref full = joined("", entries.texts.get());
    Ref text = vl::check(PyUnicode_Substring(full.get(), 0, PyUnicode_GetLength(full.get()) - 1));
    Ref item = vl::call_method(rdb, VL_ID("create_item"), {rdb_cell, cat});
    vl::call_method(item, VL_ID("add_value"), {text});

    if (PyList_GET_SIZE(entries.missing_texts.get()) > 0) {
      Ref members = vl::check(PyList_New(0));
      Ref net_iterator = vl::check(PyObject_GetIter(net.get()));
      while (Ref member = Ref::steal(PyIter_Next(net_iterator.get()))) {
        vl::check(PyList_Append(members.get(), vl::check(PyObject_Str(member.get())).get()));
      }
      if (PyErr_Occurred()) vl::throw_error();
      Ref error = vl::check(PyUnicode_FromFormat(
          "ERROR: Could not find all instances or ports for net %U. Unknown layout instance ports: %U",
          joined(", ", members.get()).get(), joined(", ", entries.missing_texts.get()).get()));
      vl::call_method(item, VL_ID("add_value"), {error});
      continue;
    }
    if (count == 2 && entries.ports.size() == 2) {
      Ref first = position(entries.ports[0].get());
      Ref second = position(entries.ports[1].get());
      if (vl::check(PyObject_RichCompareBool(first.get(), second.get(), Py_EQ))) {
        Ref shape = vl::call(module_callable(module, "double_arrow"));
        Ref trans = vl::getattr(entries.ports[0], VL_ID("dcplx_trans"));
        Ref marker = vl::call_method(shape, VL_ID("transformed"), {trans});
        vl::call_method(item, VL_ID("add_value"), {marker});
        continue;
      }
    }
    add_arrows_to_ports(module, item.get(), entries.ports, count);
  }
  if (PyErr_Occurred()) vl::throw_error();
  return Ref::none();
}

constexpr vl::ModuleFunction add_net_items_def{"_add_net_items", nullptr, add_net_items_params, add_net_items};

void wrap_with_cache(PyObject* module, const char* name) {
  Ref cache = vl::global(module, VL_ID("cache"));
  Ref function = module_callable(module, name);
  vl::set_global(module, name, vl::call(cache, {function}));
}

}  // namespace

void add_add_net_items(PyObject* module) { vl::add_function<add_net_items_def>(module); }

void add_arrows(PyObject* module) {
  vl::set_global(module, "double_arrow",
                 vl::make_module_function(double_arrow_spec, module, vl::module_function_vectorcall<double_arrow_def>));
  wrap_with_cache(module, "double_arrow");
  vl::add_function<standard_arrow_def>(module);
  wrap_with_cache(module, "standard_arrow");
}

}  // namespace lvs
