// The port table of a component: each named port's compass direction as
// one letter, from its orientation in degrees (0 east, 90 north).
#include "schema.hpp"

namespace schema {
namespace {

// The bound is made an int, and the comparison goes through the host's rich compare, so int and
// float orientations are both accepted.
bool greater(PyObject* a, long b) {
  Ref bound = vl::check(PyLong_FromLong(b));
  return vl::check(PyObject_RichCompareBool(a, bound.get(), Py_GT)) != 0;
}

bool less(PyObject* a, long b) {
  Ref bound = vl::check(PyLong_FromLong(b));
  return vl::check(PyObject_RichCompareBool(a, bound.get(), Py_LT)) != 0;
}

// The sector letter; the diagonals themselves (45, 135, 225, 315) face east.
PyObject* direction(PyObject* orientation) {
  // The remainder follows the host's semantics, so a negative angle wraps forward. For example,
  // -90 % 360 gives 270, which maps to "s", and 450.0 gives 90.0, which maps to "n". An
  // orientation that does not support % raises here.
  Ref full_turn = vl::check(PyLong_FromLong(360));
  Ref angle = vl::check(PyNumber_Remainder(orientation, full_turn.get()));
  if (greater(angle.get(), 45) && less(angle.get(), 135)) return VL_ID("n");
  if (greater(angle.get(), 135) && less(angle.get(), 225)) return VL_ID("w");
  if (greater(angle.get(), 225) && less(angle.get(), 315)) return VL_ID("s");
  return VL_ID("e");
}

constexpr Param get_ports_params[] = {
    {.name = "comp", .type = Type::Str, .annotation = "str"},
    {.name = "kwargs", .kind = Kind::VarKeywords, .annotation = "Any"},
};

// The keyword arguments are passed as settings to pdk.get_component(comp, ...). Ports whose name
// is None are skipped. When two ports share a name, the later one overwrites the earlier entry.
Ref get_ports(PyObject* module, const Args& args) {
  PyObject* comp = args[0];
  PyObject* kwargs = args.varkw();
  Ref pdk = vl::call(vl::global(module, VL_ID("get_pdk")));
  Ref get_component = vl::getattr(pdk, VL_ID("get_component"));
  Ref positional = vl::check(PyTuple_Pack(1, comp));
  // The callee receives a fresh dict, not the varkw dict itself.
  Ref settings = vl::check(PyDict_Copy(kwargs));
  Ref component = vl::check(PyObject_Call(get_component.get(), positional.get(), settings.get()));

  Ref result = vl::check(PyDict_New());
  Ref ports = vl::getattr(component, VL_ID("ports"));
  Ref iterator = vl::check(PyObject_GetIter(ports.get()));
  while (Ref port = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::getattr(port, VL_ID("name"));
    if (name.is_none()) continue;
    Ref orientation = vl::getattr(port, VL_ID("orientation"));
    // PyDict_SetItem takes its own references, so passing the borrowed interned letter is enough.
    vl::check(PyDict_SetItem(result.get(), name.get(), direction(orientation.get())));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return result;
}

constexpr vl::ModuleFunction get_ports_def{"get_ports",
                                           "Get the ports from a component.\n"
                                           "\n"
                                           "Args:\n"
                                           "    comp: Name of the component to get ports from.\n"
                                           "    **kwargs: Additional keyword arguments.\n"
                                           "\n"
                                           "Returns:\n"
                                           "    A dictionary mapping port names to their directions.\n",
                                           get_ports_params, get_ports, "dict[str, str]"};

}  // namespace

void add_ports_function(PyObject* module) { vl::add_function<get_ports_def>(module); }

}  // namespace schema
