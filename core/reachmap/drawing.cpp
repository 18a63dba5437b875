// Drawing the reachmap graph: nodes placed by a Graphviz layout, coloured by
// the package they come from (one colour of the plotting library's cycle per
// package), labelled with their short names, with a legend of the packages.
#include "reachmap.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace reachmap {
namespace {

// A single character as a number: its value when int() takes it (a decimal
// digit of any script), else its code point.
long long char_value(PyObject* c) {
  vl::check_argument("c", c, Type::Str, false);
  Ref value = Ref::steal(PyLong_FromUnicodeObject(c, 10));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) vl::throw_error();
    PyErr_Clear();
    return PyUnicode_GET_LENGTH(c) == 1 ? static_cast<long long>(PyUnicode_READ_CHAR(c, 0)) : 0;
  }
  return PyLong_AsLongLong(value.get());
}

// A repeated digit sum of the characters. The reduction also runs for a
// single character that is no decimal digit (so "a" gives 9 + 7 = 16, then
// 7), and the empty text gives 0: every text maps to 0..9.
long long int_hash_impl(PyObject* text) {
  Ref s = Ref::borrow(text);
  for (;;) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s.get());
    if (length == 0) return 0;
    if (length == 1 && Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(s.get(), 0))) break;
    long long sum = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
      Ref c = vl::check(PyUnicode_Substring(s.get(), i, i + 1));
      sum += char_value(c.get());
    }
    s = vl::str(std::to_string(sum));
  }
  return char_value(s.get());
}

constexpr Param int_hash_params[] = {{.name = "s", .type = Type::Str, .annotation = "str"}};

Ref int_hash(PyObject*, const Args& args) {
  PyObject* s = args[0];
  return vl::check(PyLong_FromLongLong(int_hash_impl(s)));
}

constexpr vl::ModuleFunction int_hash_def{"_int_hash", nullptr, int_hash_params, int_hash, "int"};

Ref colour_name(long long number) { return vl::str("C" + std::to_string(number)); }

Ref package_of(PyObject* graph, PyObject* node) {
  Ref nodes = vl::getattr(graph, VL_ID("nodes"));
  Ref attributes = vl::check(PyObject_GetItem(nodes.get(), node));
  return vl::check(PyObject_GetItem(attributes.get(), VL_ID("package")));
}

Ref color_map_impl(PyObject* module, PyObject* graph) {
  Ref hashed = vl::check(PyDict_New());
  Ref nodes = vl::call_method(graph, VL_ID("nodes"));
  Ref iterator = vl::check(PyObject_GetIter(nodes.get()));
  Ref hash_function = vl::global(module, VL_ID("_int_hash"));
  const bool own_hash = vl::is_module_function<int_hash_def>(hash_function.get());
  while (Ref node = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref package = package_of(graph, node.get());
    long long number = 0;
    if (own_hash) {
      vl::check_argument("s", package.get(), Type::Str, false);
      number = int_hash_impl(package.get());
    } else {
      Ref value = vl::call(hash_function, {package});
      number = PyLong_AsLongLong(value.get());
      if (number == -1 && PyErr_Occurred()) vl::throw_error();
    }
    long long digit = number % 10;
    if (digit < 0) digit += 10;  // Python's modulo
    vl::check(PyDict_SetItem(hashed.get(), package.get(), colour_name(digit).get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  // Ten packages or more: the hashed colours as they are, repeats included.
  if (PyDict_GET_SIZE(hashed.get()) > 9) return hashed;

  Ref colors = vl::check(PyDict_New());
  std::vector<long long> taken;
  Py_ssize_t position = 0;
  PyObject* package = nullptr;
  PyObject* colour = nullptr;
  while (PyDict_Next(hashed.get(), &position, &package, &colour)) {
    // "C<digit>", as colour_name wrote it above.
    const std::string_view name = vl::utf8(colour);
    long long number = 0;
    std::from_chars(name.data() + 1, name.data() + name.size(), number);
    while (std::find(taken.begin(), taken.end(), number) != taken.end()) ++number;
    taken.push_back(number);
    vl::check(PyDict_SetItem(colors.get(), package, colour_name(number).get()));
  }
  return colors;
}

constexpr Param graph_params[] = {{"G"}};

Ref color_map(PyObject* module, const Args& args) {
  PyObject* graph = args[0];
  return color_map_impl(module, graph);
}

constexpr vl::ModuleFunction color_map_def{"_color_map", nullptr, graph_params, color_map, "dict[str, str]"};

constexpr Param plot_reachmap_params[] = {
    {"G", Kind::PositionalOnly},
    {"prog", Kind::KeywordOnly, Type::Str, false, "'neato'"},
    {"show", Kind::KeywordOnly, Type::Any, false, "True"},
};

Ref plot_reachmap(PyObject* module, const Args& args) {
  PyObject* graph = args[0];
  PyObject* prog = args[1];
  const bool show = vl::truthy(args[2]);

  Ref color_map_function = vl::global(module, VL_ID("_color_map"));
  Ref colors = vl::is_module_function<color_map_def>(color_map_function.get())
                   ? color_map_impl(module, graph)
                   : vl::call(color_map_function, {graph});
  Ref node_colors = vl::check(PyList_New(0));
  Ref nodes = vl::call_method(graph, VL_ID("nodes"));
  Ref iterator = vl::check(PyObject_GetIter(nodes.get()));
  while (Ref node = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref colour = vl::check(PyObject_GetItem(colors.get(), package_of(graph, node.get()).get()));
    vl::check(PyList_Append(node_colors.get(), colour.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();

  Ref nx = vl::global(module, VL_ID("nx"));
  Ref pydot_layout = vl::getattr(vl::getattr(nx, VL_ID("nx_pydot")), VL_ID("graphviz_layout"));
  Ref positions = vl::call_kw(pydot_layout, {graph}, {{"prog", prog}});
  Ref label_name = vl::str("short_name");
  Ref labels = vl::call_method(nx, VL_ID("get_node_attributes"), {graph, label_name});

  Ref node_size = vl::check(PyLong_FromLong(100));
  Ref alpha = vl::check(PyFloat_FromDouble(0.3));
  vl::call_kw(vl::getattr(nx, VL_ID("draw")), {graph, positions},
              {{"with_labels", Py_False}, {"node_size", node_size}, {"node_color", node_colors},
               {"alpha", alpha}});
  Ref font_size = vl::check(PyLong_FromLong(5));
  vl::call_kw(vl::getattr(nx, VL_ID("draw_networkx_labels")), {graph, positions, labels},
              {{"font_size", font_size}});

  Ref plt = vl::global(module, VL_ID("plt"));
  Ref scatter = vl::getattr(plt, VL_ID("scatter"));
  Py_ssize_t position = 0;
  PyObject* package = nullptr;
  PyObject* colour = nullptr;
  Ref legend_entries = vl::check(PyDict_Copy(colors.get()));
  while (PyDict_Next(legend_entries.get(), &position, &package, &colour)) {
    Ref no_x = vl::check(PyList_New(0));
    Ref no_y = vl::check(PyList_New(0));
    vl::call_kw(scatter, {no_x, no_y}, {{"color", colour}, {"label", package}, {"alpha", alpha}});
  }
  vl::call_method(plt, VL_ID("legend"));
  if (show) vl::call_method(plt, VL_ID("show"));
  return Ref::none();
}

constexpr const char* kPlotReachmapDoc =
    "plot_reachmap(G, /, *, prog='neato', show=True)\n"
    "\n"
    "Plot the reachmap graph, coloured by package.\n"
    "\n"
    "Args:\n"
    "    prog: the graphviz program to use for layout (e.g., 'neato', 'dot').\n"
    "    show: whether to show the plot.";

constexpr vl::ModuleFunction plot_reachmap_def{"plot_reachmap", kPlotReachmapDoc, plot_reachmap_params,
                                               plot_reachmap, "None"};

}  // namespace

void init_drawing(PyObject* module) {
  vl::add_function<plot_reachmap_def>(module);
  vl::add_function<int_hash_def>(module);
  vl::add_function<color_map_def>(module);
}

}  // namespace reachmap
