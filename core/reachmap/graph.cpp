// The reachmap graph: one node per cell factory, keyed by the cell's short
// name, and one edge from each cell to every cell it uses.
//
// The static call-graph data is read in passes: the candidates (functions
// with an accepted cell decorator in a listed library), the clashes of short
// names settled by library priority, the children turned into short names,
// and finally the node and edge sets handed to networkx in two bulk calls.
#include "reachmap.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace reachmap {
namespace {

namespace paths = vl::paths;


// ---------------------------------------------------------------------------
// _is_valid_node

// The accepted cell decorators, in the order they are tested.
constexpr const char* kAcceptedDecorators[] = {
    "yaml",
    "pdk_device",
    "quillet.cell",
    "quillet._cell.cell",
    "quillet._cell.cell_with_module_name",
    "quillet.cell(...)",
    "quillet._cell.cell(...)",
    "quillet._cell.cell_with_module_name(...)",
};

// Returns true on the first entry of kAcceptedDecorators that equals the text exactly; the
// decorator must be a str, and no partial or prefix match counts.
bool is_accepted(PyObject* decorator) {
  return std::any_of(std::begin(kAcceptedDecorators), std::end(kAcceptedDecorators),
                     [&](const char* accepted) { return PyUnicode_CompareWithASCIIString(decorator, accepted) == 0; });
}

// A list of exact texts: compared here; nullopt when the list is anything else.
std::optional<bool> holds_accepted_text(PyObject* decorators) {
  // Fast path, used only for an exact list whose items are all exact str. Every item's type is
  // checked before any text is compared, so a mixed list gives nullopt even when an accepted text
  // comes before the odd item. An empty list gives false.
  if (!PyList_CheckExact(decorators)) return std::nullopt;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators); ++i) {
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(decorators, i))) return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators); ++i) {
    if (is_accepted(PyList_GET_ITEM(decorators, i))) return true;
  }
  return false;
}

// An absent key becomes a new empty list, so the membership tests below find nothing in it.
Ref field_or_empty_list(PyObject* func_info, PyObject* key) {
  Ref value = vl::dict_get(func_info, key);
  return value ? value : vl::check(PyList_New(0));
}

// Native test of whether a function entry is a cell. If either list fails the fast path, the slow
// path checks each accepted text in turn, resolved list before written list, with
// PySequence_Contains, so the container's own __contains__ and equality decide.
bool is_valid_node_impl(PyObject* func_info) {
  vl::check_argument("func_info", func_info, Type::Dict, false);
  Ref decorators = field_or_empty_list(func_info, VL_ID("decorators"));
  Ref resolved = field_or_empty_list(func_info, VL_ID("resolved_decorators"));
  const auto resolved_fast = holds_accepted_text(resolved.get());
  const auto written_fast = holds_accepted_text(decorators.get());
  // Both fast results are needed; one usable list alone is not enough, because the other must
  // still be searched the slow way.
  if (resolved_fast && written_fast) return *resolved_fast || *written_fast;
  for (const char* accepted : kAcceptedDecorators) {
    Ref text = vl::str(accepted);
    if (vl::check(PySequence_Contains(resolved.get(), text.get()))) return true;
    if (vl::check(PySequence_Contains(decorators.get(), text.get()))) return true;
  }
  return false;
}

constexpr Param is_valid_node_params[] = {{"func_info", Kind::Positional, Type::Dict}};

Ref is_valid_node(PyObject*, const Args& args) {
  PyObject* func_info = args[0];
  // Returns one of the two bool singletons, never a new object.
  return Ref::borrow(is_valid_node_impl(func_info) ? Py_True : Py_False);
}

// Registered as _is_valid_node. GraphBuilder compares the module global of that name with this
// definition to decide whether it may call is_valid_node_impl directly.
constexpr vl::ModuleFunction is_valid_node_def{"_is_valid_node", nullptr, is_valid_node_params, is_valid_node,
                                               "bool"};

// ---------------------------------------------------------------------------
// _get_errors

constexpr Param get_errors_params[] = {
    {"graph_data", Kind::Positional, Type::Dict},
    {"module", Kind::Positional, Type::Str},
};

// Each missing level gives a new empty list: the "modules" key, the module's entry, or its
// "errors" key. A None value for "errors" is returned as it is. Any other value that is not an
// exact list raises a result-type error.
Ref get_errors(PyObject*, const Args& args) {
  PyObject* graph_data = args[0];
  PyObject* module_name = args[1];
  Ref modules = vl::dict_get(graph_data, VL_ID("modules"));
  if (!modules) return vl::check(PyList_New(0));
  PyObject* found = nullptr;
  // found is set to null when the key is absent; it is reused for the second lookup after being
  // stolen into entry.
  vl::check(PyMapping_GetOptionalItem(modules.get(), module_name, &found));
  Ref entry = Ref::steal(found);
  if (!entry) return vl::check(PyList_New(0));
  vl::check(PyMapping_GetOptionalItem(entry.get(), VL_ID("errors"), &found));
  Ref errors = Ref::steal(found);
  if (!errors) return vl::check(PyList_New(0));
  if (!errors.is_none() && !PyList_CheckExact(errors.get())) vl::raise_result_type("list", errors);
  return errors;
}

constexpr vl::ModuleFunction get_errors_def{"_get_errors", nullptr, get_errors_params, get_errors, "list[str]"};

// ---------------------------------------------------------------------------
// create_reachmap

// Names are compared as the texts they are (vl::text_*), whatever they hold.
struct Library {
  Ref name;
  // False means the library gives no candidates at all: consider() drops its functions.
  bool in_order = false;
  // Counts only the libraries that are in order, so a dropped library leaves no gap. Lower means
  // higher priority when short names clash.
  size_t rank = 0;  // position in the library order
};

struct Candidate {
  // The candidate's fields are read from its function entry and its module entry in consider(),
  // then become node attributes in node_attributes().
  Ref full_name;
  Ref short_name;
  Ref source;
  std::vector<Ref> children;  // full names, later short names
  Ref module_name;
  // Index into libraries_, not the rank; the rank is looked up through this index when clashes are
  // settled.
  size_t library = 0;
  Ref default_settings;
  Ref is_partial;
  // Chooses the pdk_type attribute: "pdk" when true, "base_pdk" when false.
  bool in_pics = false;
  Ref tags;
};

// What one module of the graph data gives its functions, looked up once.
struct ModuleInfo {
  // False when the graph data has no entry for the module; source and resolved then stay null.
  bool present = false;
  Ref source;
  Ref resolved;
};

Ref expect_dict_or_none(Ref value) {
  // Only an exact dict or None passes; a dict subclass raises a result-type error, like any other
  // type.
  if (!value.is_none() && !PyDict_CheckExact(value.get())) vl::raise_result_type("dict", value);
  return value;
}

// The (key, value) pairs of a mapping, in its order.
Ref items_of(PyObject* mapping) {
  // Always returns a list of pairs. Non-dict mappings go through their own items() method, so the
  // pairs may not be 2-tuples.
  if (PyDict_CheckExact(mapping)) return vl::check(PyDict_Items(mapping));
  Ref items = vl::call_method(mapping, VL_ID("items"));
  return vl::check(PySequence_List(items.get()));
}

// Builds the graph in one pass sequence. Construct the builder, then call build() once.
// settle_clashes moves candidates out of groups_, so a second build would see emptied groups.
class GraphBuilder {
  struct Node {
    Candidate cell;
    Ref other_sources;
  };

 public:
  // Libraries are the keys of lib_paths in iteration order; their paths are not used here. A str
  // subclass passes the key check.
  GraphBuilder(PyObject* module, PyObject* graph_data, PyObject* lib_paths)
      : module_(module), graph_data_(graph_data) {
    for (Ref& name : list_of_keys(lib_paths)) {
      if (!PyUnicode_Check(name.get())) {
        vl::raise(PyExc_TypeError, "library names must be str, not %.200s", vl::type_name(name));
      }
      libraries_.push_back(Library{std::move(name)});
    }
    // With three or more libraries the layout library itself gives no nodes.
    const bool drop_layout_library = libraries_.size() > 2;
    // Example: keys [pdk, base, proj, quillet] give ranks 0, 1, 2 and quillet is left out. Keys
    // [proj, quillet] keep quillet with rank 1.
    size_t rank = 0;
    for (Library& library : libraries_) {
      library.in_order = !(drop_layout_library && PyUnicode_CompareWithASCIIString(library.name.get(), "quillet") == 0);
      if (library.in_order) library.rank = rank++;
    }
    // PyObject_GetItem raises KeyError when either key is missing, so "functions" and "modules"
    // are both required.
    functions_ = vl::check(PyObject_GetItem(graph_data, VL_ID("functions")));
    modules_ = vl::check(PyObject_GetItem(graph_data, VL_ID("modules")));
    Ref is_valid = vl::global(module, VL_ID("_is_valid_node"));
    // Checked once, here. A later rebinding of the global is not noticed by this builder.
    own_validity_ = vl::is_module_function<is_valid_node_def>(is_valid.get());
  }

  Ref build() {
    collect_candidates();
    settle_clashes();
    return make_graph();
  }

 private:
  // PySequence_List of a dict yields its keys, so this walks the mapping in iteration order.
  static std::vector<Ref> list_of_keys(PyObject* mapping) {
    std::vector<Ref> keys;
    Ref list = vl::check(PySequence_List(mapping));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) keys.push_back(Ref::borrow(PyList_GET_ITEM(list.get(), i)));
    return keys;
  }

  // When the global has been replaced, it is looked up and called for every entry, and its result
  // is judged by truthiness.
  bool valid(PyObject* func_info) {
    if (own_validity_) return is_valid_node_impl(func_info);
    Ref is_valid = vl::global(module_, VL_ID("_is_valid_node"));
    return vl::truthy(vl::call(is_valid, {func_info}));
  }

  // Whether the function of this full name is a cell, an absent entry
  // counting as an empty one. Remembered per name while our own test is used.
  bool child_is_cell(PyObject* child) {
    Ref key;
    // Only exact str children are remembered, and only with the native test, keyed by text
    // content, so equal names share one answer.
    if (own_validity_ && PyUnicode_CheckExact(child)) {
      key = Ref::borrow(child);
      auto found = child_validity_.find(key);
      if (found != child_validity_.end()) return found->second;
    }
    Ref entry;
    if (PyDict_CheckExact(functions_.get())) {
      entry = vl::dict_get(functions_, child);
    } else {
      PyObject* found = nullptr;
      vl::check(PyMapping_GetOptionalItem(functions_.get(), child, &found));
      entry = Ref::steal(found);
    }
    // An absent entry is tested as an empty dict. The native test then gives false, because both
    // decorator lists default to empty.
    if (!entry) entry = vl::check(PyDict_New());
    const bool answer = valid(entry.get());
    if (key) child_validity_.emplace(std::move(key), answer);
    return answer;
  }

  // Results are cached per module name, absent modules included, so each "modules" lookup and
  // resolve happens once per module. A present entry without "path" raises KeyError.
  const ModuleInfo& module_info(const Ref& name) {
    auto found = module_infos_.find(name);
    if (found != module_infos_.end()) return found->second;
    ModuleInfo info;
    PyObject* entry = nullptr;
    vl::check(PyMapping_GetOptionalItem(modules_.get(), name.get(), &entry));
    Ref module_entry = Ref::steal(entry);
    if (module_entry) {
      info.present = true;
      info.source = vl::check(PyObject_GetItem(module_entry.get(), VL_ID("path")));
      info.resolved = resolve(module_, info.source.get());
    }
    return module_infos_.emplace(name, std::move(info)).first->second;
  }

  bool is_ignored(PyObject* resolved) {
    // The settings global and ignored_paths() are fetched again for every candidate; containment
    // follows the returned container's semantics.
    Ref settings = vl::global(module_, VL_ID("settings"));
    Ref ignored = vl::call_method(settings, VL_ID("ignored_paths"));
    return vl::check(PySequence_Contains(ignored.get(), resolved)) != 0;
  }

  // resolved.is_relative_to(settings.get_pics_dir()), the pics directory as returned.
  bool lies_in_pics(PyObject* resolved) {
    Ref settings = vl::global(module_, VL_ID("settings"));
    Ref pics_dir = vl::call_method(settings, VL_ID("get_pics_dir"));
    // The native comparison is used only when both objects have exactly the same type; otherwise
    // the resolved object's is_relative_to decides.
    if (Py_TYPE(pics_dir.get()) == Py_TYPE(resolved)) {
      return paths::relative_to(paths::fs_path(resolved), paths::fs_path(pics_dir.get()));
    }
    return vl::truthy(vl::call_method(resolved, VL_ID("is_relative_to"), {pics_dir}));
  }

  // The values of "resolved_parameter_defaults" that differ from the written
  // default and are texts.
  void add_resolved_defaults(PyObject* entry, std::vector<Ref>& children) {
    // Every key of the resolved defaults must also be a key of the written defaults, or
    // PyObject_GetItem raises KeyError.
    Ref written = vl::check(PyObject_GetItem(entry, VL_ID("parameter_defaults")));
    Ref resolved = vl::check(PyObject_GetItem(entry, VL_ID("resolved_parameter_defaults")));
    Ref items = items_of(resolved.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      // A mapping other than a dict may give items that are not 2-tuples.
      auto [key, value] = vl::unpack_pair(PyList_GET_ITEM(items.get(), i));
      Ref written_value = vl::check(PyObject_GetItem(written.get(), key.get()));
      // The comparison runs first for every pair, even for non-text values. Example: written
      // {"xs": "xs_sc"} and resolved {"xs": "pdk.xs_sc"} add "pdk.xs_sc". An unchanged or non-str
      // value adds nothing.
      if (vl::check(PyObject_RichCompareBool(value.get(), written_value.get(), Py_NE)) && PyUnicode_Check(value.get())) {
        children.push_back(value);
      }
    }
  }

  // The union of the calls, component fetches and resolved defaults, sorted,
  // keeping only the children that are cells themselves.
  std::vector<Ref> children_of(PyObject* entry) {
    std::vector<Ref> all;
    for (PyObject* key : {VL_ID("resolved_calls"), VL_ID("resolved_component_gets")}) {
      // Both keys are required; each value may be any iterable.
      Ref iterable = vl::check(PyObject_GetItem(entry, key));
      Ref iterator = vl::check(PyObject_GetIter(iterable.get()));
      while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) all.push_back(std::move(item));
      // PyIter_Next returns null both at the end and on error, so the error indicator tells the
      // two apart.
      if (PyErr_Occurred()) vl::throw_error();
    }
    add_resolved_defaults(entry, all);

    std::vector<Ref> sorted;
    const bool all_texts = std::all_of(all.begin(), all.end(), [](const Ref& r) { return PyUnicode_CheckExact(r.get()); });
    if (all_texts) {
      // Exact texts sort and compare by code point, as sorted(set(...)) does.
      sorted = std::move(all);
      std::sort(sorted.begin(), sorted.end(), [](const Ref& a, const Ref& b) { return vl::text_compare(a.get(), b.get()) < 0; });
      // std::unique removes only adjacent duplicates, so it relies on the sort just above.
      sorted.erase(std::unique(sorted.begin(), sorted.end(), vl::TextEqual{}), sorted.end());
    } else {
      // Mixed or non-str items use a Python set and list.sort, so they must be hashable and
      // mutually orderable, or TypeError is raised.
      Ref set = vl::check(PySet_New(nullptr));
      for (const Ref& r : all) vl::check(PySet_Add(set.get(), r.get()));
      Ref list = vl::check(PySequence_List(set.get()));
      vl::check(PyList_Sort(list.get()));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) sorted.push_back(Ref::borrow(PyList_GET_ITEM(list.get(), i)));
    }

    std::vector<Ref> children;
    for (Ref& child : sorted) {
      // Children that are not cells themselves are dropped here, so edges only ever point at cell
      // factories.
      if (child_is_cell(child.get())) children.push_back(std::move(child));
    }
    return children;
  }

  // The first library, in library-path order, whose name the full name starts with.
  const Library* library_of(PyObject* full_name) const {
    for (const Library& library : libraries_) {
      // A plain text prefix, not a dotted one: "pdkx.f" matches a library named "pdk". The first
      // library in key order wins, whatever its rank.
      if (vl::text_starts_with(full_name, library.name.get())) return &library;
    }
    return nullptr;
  }

  void consider(PyObject* full_name, PyObject* entry) {
    // The filters run in this order: type, samples prefix, cell test, library, module presence,
    // ignored path. Only a function that passes them all has its children read.
    if (!PyUnicode_Check(full_name)) {
      vl::raise(PyExc_TypeError, "function names must be str, not %.200s", Py_TYPE(full_name)->tp_name);
    }
    // Also a text prefix, so "quillet.samples_x.f" is skipped too.
    if (vl::text_starts_with(full_name, VL_ID("quillet.samples"))) return;
    if (!valid(entry)) return;
    const Library* library = library_of(full_name);
    if (library == nullptr || !library->in_order) return;

    // Example: "pkg.mod.cell" has its last dot at 7, giving short name "cell" and module
    // "pkg.mod". With no dot, rfind gives -1: the short name is the whole name and the module is
    // "".
    const Py_ssize_t dot = vl::text_rfind(full_name, '.');
    Ref short_name = vl::text_slice(full_name, dot + 1, PY_SSIZE_T_MAX);
    Ref module_name = dot < 0 ? vl::str("") : vl::text_slice(full_name, 0, dot);
    const ModuleInfo& info = module_info(module_name);
    // The debug message is logged for every function of the missing module, even though the lookup
    // itself is cached.
    if (!info.present) {
      Ref text = vl::check(PyUnicode_FromFormat("Module %U not found in graph data for function %U.", module_name.get(),
                                                full_name));
      vl::log(module_, VL_ID("debug"), text);
      return;
    }
    if (is_ignored(info.resolved.get())) return;

    Candidate candidate;
    candidate.children = children_of(entry);
    candidate.full_name = Ref::borrow(full_name);
    candidate.short_name = short_name;
    candidate.source = info.source;
    candidate.module_name = module_name;
    // The library's position in libraries_, taken from the pointer returned by library_of.
    candidate.library = static_cast<size_t>(library - libraries_.data());
    candidate.default_settings = vl::check(PyObject_GetItem(entry, VL_ID("parameter_defaults")));
    candidate.is_partial = vl::check(PyObject_GetItem(entry, VL_ID("is_partial")));
    candidate.in_pics = lies_in_pics(info.resolved.get());
    candidate.tags = vl::check(PyObject_GetItem(entry, VL_ID("tags")));

    // Groups keep the order in which short names first appear; group_index_ maps each short name
    // to its slot in groups_.
    auto [slot, fresh] = group_index_.try_emplace(short_name, groups_.size());
    if (fresh) groups_.emplace_back();
    groups_[slot->second].push_back(std::move(candidate));
  }

  void collect_candidates() {
    // The order of the functions mapping fixes the group order, the node order, and the winner
    // among equal ranks.
    Ref items = items_of(functions_.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      // A mapping other than a dict may give items that are not 2-tuples.
      auto [full_name, entry] = vl::unpack_pair(PyList_GET_ITEM(items.get(), i));
      consider(full_name.get(), entry.get());
    }
  }

  // One node per short name: a lone candidate, or the first candidate of
  // the highest-priority library among the clashing ones; the others'
  // sources are kept on the node.
  void settle_clashes() {
    for (std::vector<Candidate>& group : groups_) {
      // Cannot be true for groups made by consider(), since every group receives a candidate as it
      // is created.
      if (group.empty()) continue;
      size_t winner = 0;
      for (size_t i = 1; i < group.size(); ++i) {
        // The strict comparison keeps the earlier candidate on equal ranks. Example: "straight" in
        // pdk (rank 0) and base (rank 1) gives the pdk one, and the base source goes into
        // other_sources.
        if (libraries_[group[i].library].rank < libraries_[group[winner].library].rank) winner = i;
      }
      Node node{std::move(group[winner]), vl::check(PyList_New(0))};
      for (size_t i = 0; i < group.size(); ++i) {
        if (i != winner) vl::check(PyList_Append(node.other_sources.get(), group[i].source.get()));
      }
      // Children by short name; a cell never lists itself, nor a same-named cell it wraps.
      std::vector<Ref> short_children;
      for (const Ref& child : node.cell.children) {
        const Py_ssize_t dot = vl::text_rfind(child.get(), '.');
        // Example: "pdk.cells.straight" becomes "straight". Two full names with the same last part
        // both yield it; DiGraph keeps one edge per pair of nodes.
        Ref short_child = vl::text_slice(child.get(), dot + 1, PY_SSIZE_T_MAX);
        if (!vl::text_equal(short_child.get(), node.cell.short_name.get())) short_children.push_back(std::move(short_child));
      }
      node.cell.children = std::move(short_children);
      // node_index_ maps each short name to its position in nodes_; make_graph uses it to keep
      // only the edges whose target is a node.
      node_index_.emplace(node.cell.short_name, nodes_.size());
      nodes_.push_back(std::move(node));
    }
  }

  Ref node_attributes(const Node& node) const {
    const Candidate& cell = node.cell;
    // The values are added with PyDict_SetItem, so the attribute dict refers to the candidate's
    // own objects and does not copy them.
    Ref attributes = vl::check(PyDict_New());
    const std::pair<PyObject*, PyObject*> fields[] = {
        {VL_ID("full_name"), cell.full_name.get()},
        {VL_ID("short_name"), cell.short_name.get()},
        {VL_ID("source"), cell.source.get()},
        {VL_ID("module"), cell.module_name.get()},
        {VL_ID("package"), libraries_[cell.library].name.get()},
        {VL_ID("has_model"), Py_False},
        {VL_ID("default_settings"), cell.default_settings.get()},
        {VL_ID("is_partial"), cell.is_partial.get()},
        {VL_ID("pdk_type"), cell.in_pics ? VL_ID("pdk") : VL_ID("base_pdk")},
        {VL_ID("tags"), cell.tags.get()},
        {VL_ID("other_sources"), node.other_sources.get()},
    };
    for (const auto& [key, value] : fields) vl::check(PyDict_SetItem(attributes.get(), key, value));
    return attributes;
  }

  Ref make_graph() {
    // The list is created at full size with empty slots, and every slot is filled in the loop
    // below.
    Ref node_list = vl::check(PyList_New(static_cast<Py_ssize_t>(nodes_.size())));
    Ref edge_list = vl::check(PyList_New(0));
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& node = nodes_[i];
      Ref attributes = node_attributes(node);
      // PyList_SET_ITEM steals the reference, so the tuple's ownership is released into the list.
      PyList_SET_ITEM(node_list.get(), static_cast<Py_ssize_t>(i),
                      vl::check(PyTuple_Pack(2, node.cell.short_name.get(), attributes.get())).release());
      for (const Ref& child : node.cell.children) {
        auto found = node_index_.find(child);
        // A child cell that became no node, because its library was not in order, its path was
        // ignored or its module was missing, gives no edge.
        if (found == node_index_.end()) continue;
        Ref edge = vl::check(PyTuple_Pack(2, node.cell.short_name.get(), nodes_[found->second].cell.short_name.get()));
        vl::check(PyList_Append(edge_list.get(), edge.get()));
      }
    }
    Ref nx = vl::global(module_, VL_ID("nx"));
    Ref graph = vl::call(vl::getattr(nx, VL_ID("DiGraph")));
    // Nodes, with their attributes, go in before the edges. Every edge end is a known node, so
    // add_edges_from adds no bare nodes.
    vl::call_method(graph, VL_ID("add_nodes_from"), {node_list});
    vl::call_method(graph, VL_ID("add_edges_from"), {edge_list});
    return graph;
  }

  // Not owned; the module and the graph data must outlive the builder.
  PyObject* module_;
  PyObject* graph_data_;
  std::vector<Library> libraries_;
  Ref functions_;
  Ref modules_;
  bool own_validity_ = false;
  // Filled only while own_validity_ is true.
  vl::TextMap<bool> child_validity_;
  vl::TextMap<ModuleInfo> module_infos_;
  vl::TextMap<size_t> group_index_;
  std::vector<std::vector<Candidate>> groups_;
  vl::TextMap<size_t> node_index_;
  std::vector<Node> nodes_;
};

// Maps each library name to the text of its path; exact str paths are kept as they are, and any
// other path is converted with str().
Ref library_path_texts(PyObject* lib_paths) {
  Ref texts = vl::check(PyDict_New());
  Ref items = items_of(lib_paths);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* path = PyTuple_GET_ITEM(pair, 1);
    Ref text = PyUnicode_CheckExact(path) ? Ref::borrow(path) : vl::check(PyObject_Str(path));
    vl::check(PyDict_SetItem(texts.get(), PyTuple_GET_ITEM(pair, 0), text.get()));
  }
  return texts;
}

constexpr Param create_reachmap_params[] = {
    {"graph_data", Kind::PositionalOnly, Type::Dict, true, "None"},
    {"lib_paths", Kind::KeywordOnly, Type::Dict, true, "None"},
};

// Lookups go through module globals, so default_lib_paths and generate_call_graph may be replaced.
// None and an empty dict are treated alike for both arguments, and each gets a second check after
// its fallback.
Ref create_reachmap(PyObject* module, const Args& args) {
  Ref graph_data = Ref::borrow(args[0]);
  Ref lib_paths = Ref::borrow(args[1]);
  if (lib_paths.is_none() || PyDict_GET_SIZE(lib_paths.get()) == 0) {
    Ref default_lib_paths = vl::global(module, VL_ID("default_lib_paths"));
    lib_paths = expect_dict_or_none(vl::call(default_lib_paths));
  }
  if (lib_paths.is_none() || PyDict_GET_SIZE(lib_paths.get()) == 0) {
    vl::raise(PyExc_ValueError, "No library paths given to create reachmap from.");
  }
  if (graph_data.is_none() || PyDict_GET_SIZE(graph_data.get()) == 0) {
    Ref generate_call_graph = vl::global(module, VL_ID("generate_call_graph"));
    graph_data = expect_dict_or_none(vl::call(generate_call_graph, {library_path_texts(lib_paths.get())}));
  }
  if (graph_data.is_none() || PyDict_GET_SIZE(graph_data.get()) == 0) {
    Ref names = vl::check(PySequence_List(lib_paths.get()));
    // The error text lists the library names, which are the keys of lib_paths.
    vl::raise(PyExc_ValueError, "Could not parse any static call graph data from given lib paths:\n%S.", names.get());
  }
  return GraphBuilder(module, graph_data.get(), lib_paths.get()).build();
}

constexpr const char* kCreateReachmapDoc =
    "Create a directed graph from the call graph data.\n"
    "\n"
    "Args:\n"
    "    graph_data: Optional pre-generated call graph data.\n"
    "    lib_paths: module name -> library path mapping of all relevant python libraries.";

constexpr vl::ModuleFunction create_reachmap_def{"create_reachmap", kCreateReachmapDoc, create_reachmap_params,
                                                 create_reachmap};

}  // namespace

// Adds create_reachmap, _get_errors and _is_valid_node to the module.
void init_graph(PyObject* module) {
  vl::add_function<create_reachmap_def>(module);
  vl::add_function<get_errors_def>(module);
  vl::add_function<is_valid_node_def>(module);
}

}  // namespace reachmap
