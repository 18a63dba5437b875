// Static factory records: one record per graph node, every cell after the
// cells it uses, optionally only the cells defined in given source files
// (the winning definition or one that lost a clash of short names).
#include "reachmap.hpp"

#include <vector>

namespace reachmap {
namespace {

bool matches_any(const std::vector<Ref>& wanted, const std::vector<Ref>& relevant) {
  for (const Ref& path : wanted) {
    for (const Ref& source : relevant) {
      if (vl::check(PyObject_RichCompareBool(path.get(), source.get(), Py_EQ))) return true;
    }
  }
  return false;
}

constexpr Param get_static_records_params[] = {
    {"G", Kind::PositionalOnly, Type::Any, false, "None"},
    {"paths", Kind::KeywordOnly, Type::Any, false, "()"},
};

Ref get_static_records(PyObject* module, const Args& args) {
  Ref graph = Ref::borrow(args[0]);
  PyObject* given_paths = args[1];
  if (graph.is_none()) graph = vl::call(vl::global(module, VL_ID("create_reachmap")));
  const bool paths_given = vl::truthy(given_paths);
  std::vector<Ref> wanted;
  Ref path_iterator = vl::check(PyObject_GetIter(given_paths));
  while (Ref path = Ref::steal(PyIter_Next(path_iterator.get()))) wanted.push_back(resolve(module, path.get()));
  if (PyErr_Occurred()) vl::throw_error();

  Ref records = vl::check(PyDict_New());
  Ref nx = vl::global(module, VL_ID("nx"));
  Ref reversed = vl::call_method(nx, VL_ID("reverse_view"), {graph});
  Ref ordered = vl::call_method(nx, VL_ID("topological_sort"), {reversed});
  Ref node_attributes = vl::getattr(graph, VL_ID("nodes"));
  Ref node_iterator = vl::check(PyObject_GetIter(ordered.get()));
  while (Ref node = Ref::steal(PyIter_Next(node_iterator.get()))) {
    Ref attributes = vl::check(PyObject_GetItem(node_attributes.get(), node.get()));
    std::vector<Ref> relevant;
    relevant.push_back(resolve(module, Ref(vl::check(PyObject_GetItem(attributes.get(), VL_ID("source")))).get()));
    Ref other_sources = vl::check(PyObject_GetItem(attributes.get(), VL_ID("other_sources")));
    Ref source_iterator = vl::check(PyObject_GetIter(other_sources.get()));
    while (Ref source = Ref::steal(PyIter_Next(source_iterator.get()))) relevant.push_back(resolve(module, source.get()));
    if (PyErr_Occurred()) vl::throw_error();
    if (paths_given && !matches_any(wanted, relevant)) continue;
    Ref models = vl::global(module, VL_ID("m"));
    Ref record_type = vl::getattr(models, VL_ID("FactoryRecord"));
    Ref record = vl::call_method(record_type, VL_ID("from_reachmap"), {graph, node});
    vl::check(PyDict_SetItem(records.get(), node.get(), record.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return records;
}

constexpr const char* kGetStaticRecordsDoc =
    "Get static records from a call graph.\n"
    "\n"
    "Args:\n"
    "    G: the call graph to extract records from (will be generated if not given).\n"
    "    paths: list of paths to filter the records by. If empty, reutrns all records.\n"
    "\n"
    "Returns:\n"
    "    A dictionary mapping factory names to their corresponding FactoryRecord.";

constexpr vl::ModuleFunction get_static_records_def{"get_static_records", kGetStaticRecordsDoc,
                                                    get_static_records_params, get_static_records,
                                                    "dict[str, m.FactoryRecord]"};

}  // namespace

void init_records(PyObject* module) { vl::add_function<get_static_records_def>(module); }

}  // namespace reachmap
