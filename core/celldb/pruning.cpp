// Cell pruning: removing cells from the process-wide cell library together
// with every cell that instantiates them.
//
// The deletion engine (`_delete_cells`) first takes the closure of the start
// cells over parent links, then resets the factory records of everything in
// it to "UNKNOWN" with exactly three database calls, and only then unlocks,
// unregisters and deletes the cells, handing the layout one list. A cell
// that is missing from the layout or already destroyed is unregistered and
// skipped wherever it is met.
#include "celldb/celldb.hpp"

namespace celldb {

namespace {

Ref new_list() { return vl::check(PyList_New(0)); }


// celldb.tkcells.pop(idx, None): unregisters the cell, leaves the layout alone.
void unregister(PyObject* celldb, vl::Borrowed idx) {
  Ref tkcells = vl::getattr(celldb, VL_ID("tkcells"));
  vl::call_method(tkcells, VL_ID("pop"), {idx, Py_None});
}

// celldb.layout.cell(idx), or an empty Ref when the layout says the cell is
// gone (RuntimeError, subclasses included).
Ref layout_cell(PyObject* celldb, vl::Borrowed idx) {
  Ref layout = vl::getattr(celldb, VL_ID("layout"));
  PyObject* cell = PyObject_CallMethodOneArg(layout.get(), VL_ID("cell"), idx.get());
  if (cell != nullptr) return Ref::steal(cell);
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) vl::throw_error();
  PyErr_Clear();
  return Ref();
}

bool destroyed(vl::Borrowed cell) { return vl::truthy(vl::call_method(cell, VL_ID("_destroyed"))); }

// sorted(values) as a new list.
Ref sorted_list(vl::Borrowed values) {
  Ref list = vl::check(PySequence_List(values.get()));
  vl::check(PyList_Sort(list.get()));
  return list;
}

// Appends every item of `items` to the list `target`.
void extend(vl::Borrowed target, vl::Borrowed items) {
  Ref iterator = vl::check(PyObject_GetIter(items.get()));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) vl::check(PyList_Append(target.get(), item.get()));
  if (PyErr_Occurred()) vl::throw_error();
}

// ---------------------------------------------------------------------------
// _all_cell_idxs_to_delete: the closure over parent links, ascending.

constexpr Param celldb_and_idxs_params[] = {{"celldb"}, {.name = "cell_idxs", .annotation = "Iterable[int]"}};

Ref all_cell_idxs_to_delete(PyObject*, const Args& args) {
  PyObject* celldb = args[0];
  PyObject* cell_idxs = args[1];
  Ref to_delete = vl::check(PySet_New(nullptr));
  Ref distinct = vl::check(PySet_New(cell_idxs));
  Ref stack = sorted_list(distinct);
  // Depth first from the largest start index; a cell joins the result once,
  // however many paths lead to it.
  while (PyList_GET_SIZE(stack.get()) > 0) {
    const Py_ssize_t last = PyList_GET_SIZE(stack.get()) - 1;
    Ref idx = Ref::borrow(PyList_GET_ITEM(stack.get(), last));
    vl::check(PyList_SetSlice(stack.get(), last, last + 1, nullptr));
    if (vl::check(PySet_Contains(to_delete.get(), idx.get())) == 1) continue;
    Ref cell = layout_cell(celldb, idx);
    if (!cell || destroyed(cell)) {
      unregister(celldb, idx);
      continue;
    }
    vl::check(PySet_Add(to_delete.get(), idx.get()));
    Ref parents = vl::call_method(cell, VL_ID("each_parent_cell"));
    extend(stack, parents);
  }
  return sorted_list(to_delete);
}
constexpr vl::ModuleFunction all_cell_idxs_to_delete_def{"_all_cell_idxs_to_delete", nullptr, celldb_and_idxs_params,
                                                         all_cell_idxs_to_delete, "list[int]"};

// ---------------------------------------------------------------------------
// _delete_cells: the deletion engine.

Ref delete_cells(PyObject* module, const Args& args) {
  PyObject* celldb = args[0];
  PyObject* cell_idxs = args[1];
  Ref all_idxs = vl::call_global(module, VL_ID("_all_cell_idxs_to_delete"), {celldb, cell_idxs});

  // The records of every factory involved go back to "UNKNOWN" and lose their
  // stored components before any cell leaves the layout.
  Ref db = vl::global(module, VL_ID("db"));
  Ref factories = call_spread(vl::getattr(db, VL_ID("get_factories_by_idxs")), all_idxs);
  Ref records = vl::check(PySequence_List(vl::call_method(factories, VL_ID("values")).get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    vl::setattr(PyList_GET_ITEM(records.get(), i), VL_ID("status"), VL_ID("UNKNOWN"));
  }
  call_spread(vl::getattr(db, VL_ID("add_factories")), records);
  Ref names = new_list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    vl::check(PyList_Append(names.get(), vl::getattr(PyList_GET_ITEM(records.get(), i), VL_ID("name")).get()));
  }
  call_spread(vl::getattr(db, VL_ID("remove_components_by_factories")), names);

  Ref valid_idxs = new_list();
  Ref iterator = vl::check(PyObject_GetIter(all_idxs.get()));
  while (Ref idx = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref vanished = vl::capture_exception({PyExc_RuntimeError}, [&] {
      Ref cell = vl::call_method(vl::getattr(celldb, VL_ID("layout")), VL_ID("cell"), {idx});
      if (destroyed(cell)) {
        unregister(celldb, idx);
        return;
      }
      vl::setattr(cell, VL_ID("locked"), Py_False);
      unregister(celldb, idx);
      vl::check(PyList_Append(valid_idxs.get(), idx.get()));
    });
    // A cell that vanished on the way is unregistered and skipped.
    if (vanished) unregister(celldb, idx);
  }
  if (PyErr_Occurred()) vl::throw_error();

  if (PyList_GET_SIZE(valid_idxs.get()) > 0) {
    vl::call_method(vl::getattr(celldb, VL_ID("layout")), VL_ID("delete_cells"), {valid_idxs});
  }
  return valid_idxs;
}
constexpr vl::ModuleFunction delete_cells_def{"_delete_cells", nullptr, celldb_and_idxs_params, delete_cells,
                                              "list[int]"};

// ---------------------------------------------------------------------------
// _delete_cell: one cell and its users.

constexpr Param delete_cell_params[] = {{"celldb"}, {.name = "cell_idx", .annotation = "int"}};

Ref delete_cell(PyObject* module, const Args& args) {
  PyObject* celldb = args[0];
  PyObject* value = args[1];
  Ref idx;
  if (PyLong_CheckExact(value)) {
    idx = Ref::borrow(value);
  } else if (PyLong_Check(value) || PyNumber_Check(value)) {
    idx = vl::check(PyNumber_Long(value));  // int subclasses and other numbers; a float is truncated
  } else {
    vl::raise_argument_type("cell_idx", "int", value);
  }
  Ref start = vl::check(PyList_New(1));
  PyList_SET_ITEM(start.get(), 0, idx.release());
  return vl::call_global(module, VL_ID("_delete_cells"), {celldb, start});
}
constexpr vl::ModuleFunction delete_cell_def{"_delete_cell", nullptr, delete_cell_params, delete_cell, "list[int]"};

// ---------------------------------------------------------------------------
// Factories of cells

constexpr Param kcell_params[] = {{.name = "kcell", .annotation = "Any"}};

Ref maybe_get_factory_name(PyObject*, const Args& args) {
  PyObject* kcell = args[0];
  PyObject* name = PyObject_GetAttr(kcell, VL_ID("factory_name"));
  if (name == nullptr) {
    // A cell without a factory says so with ValueError or AttributeError.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
      vl::throw_error();
    }
    PyErr_Clear();
    return Ref::none();
  }
  Ref result = Ref::steal(name);
  if (!result.is_none() && !PyUnicode_CheckExact(result.get())) vl::raise_result_type("str", result);
  return result;
}
constexpr vl::ModuleFunction maybe_get_factory_name_def{"_maybe_get_factory_name", nullptr, kcell_params,
                                                        maybe_get_factory_name, "str | None"};

constexpr Param celldb_params[] = {{"celldb"}};

Ref factory_name_to_cell_idxs(PyObject* module, const Args& args) {
  PyObject* celldb = args[0];
  Ref kcells = vl::getattr(celldb, VL_ID("kcells"));
  // A copy: the walk never sees the registry change under it.
  Ref copy = vl::check(PyDict_New());
  vl::check(PyDict_Update(copy.get(), kcells.get()));
  Ref fact2cells = vl::check(PyDict_New());
  Py_ssize_t pos = 0;
  PyObject *idx = nullptr, *kcell = nullptr;
  while (PyDict_Next(copy.get(), &pos, &idx, &kcell)) {
    Ref keep_idx = Ref::borrow(idx), keep_cell = Ref::borrow(kcell);
    Ref factory = vl::call_global(module, VL_ID("_maybe_get_factory_name"), {kcell});
    if (!vl::truthy(factory)) continue;  // None or ""
    Ref idxs = vl::dict_get(fact2cells, factory);
    if (!idxs) {
      idxs = new_list();
      vl::check(PyDict_SetItem(fact2cells.get(), factory.get(), idxs.get()));
    }
    vl::check(PyList_Append(idxs.get(), idx));
  }
  return fact2cells;
}
constexpr vl::ModuleFunction factory_name_to_cell_idxs_def{"_factory_name_to_cell_idxs", nullptr, celldb_params,
                                                           factory_name_to_cell_idxs, "dict[str, list[int]]"};

// ---------------------------------------------------------------------------
// Top cells

Ref get_top_cell_idxs(PyObject*, const Args& args) {
  PyObject* celldb = args[0];
  Ref layout = vl::getattr(celldb, VL_ID("layout"));
  Ref tops = vl::call_method(layout, VL_ID("top_cells"));
  Ref idxs = new_list();
  Ref iterator = vl::check(PyObject_GetIter(tops.get()));
  while (Ref cell = Ref::steal(PyIter_Next(iterator.get()))) {
    vl::check(PyList_Append(idxs.get(), vl::call_method(cell, VL_ID("cell_index")).get()));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return idxs;
}
constexpr vl::ModuleFunction get_top_cell_idxs_def{"_get_top_cell_idxs", "Return the top KCells.", celldb_params,
                                                   get_top_cell_idxs, "list[int]"};

Ref get_unnamed_top_cell_idxs(PyObject* module, const Args& args) {
  PyObject* celldb = args[0];
  Ref tops = vl::call_global(module, VL_ID("_get_top_cell_idxs"), {celldb});
  Ref selected = new_list();
  Ref iterator = vl::check(PyObject_GetIter(tops.get()));
  while (Ref idx = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref tkcells = vl::getattr(celldb, VL_ID("tkcells"));
    Ref tkcell = vl::call_method(tkcells, VL_ID("get"), {idx, Py_None});
    if (tkcell.is_none()) continue;  // a top cell the library does not manage
    Ref name = vl::getattr(tkcell, VL_ID("name"));
    Ref lowered = vl::call_method(name, VL_ID("lower"));
    if (vl::check(PySequence_Contains(lowered.get(), VL_ID("unnamed"))) == 1) {
      vl::check(PyList_Append(selected.get(), idx.get()));
    }
  }
  if (PyErr_Occurred()) vl::throw_error();
  return selected;
}
constexpr vl::ModuleFunction get_unnamed_top_cell_idxs_def{"_get_unnamed_top_cell_idxs", nullptr, celldb_params,
                                                           get_unnamed_top_cell_idxs, "list[int]"};

// Pass after pass: a deletion can turn unnamed cells that only deleted cells
// used into top cells. Every pass unregisters each index it is given, so no
// index comes back and the loop ends.
Ref delete_unnamed_top_cells(PyObject* module, const Args& args) {
  PyObject* celldb = args[0];
  Ref deleted = new_list();
  Ref top_idxs = vl::call_global(module, VL_ID("_get_unnamed_top_cell_idxs"), {celldb});
  while (vl::truthy(top_idxs)) {
    vl::call_global(module, VL_ID("_delete_cells"), {celldb, top_idxs});
    extend(deleted, top_idxs);
    top_idxs = vl::call_global(module, VL_ID("_get_unnamed_top_cell_idxs"), {celldb});
  }
  return deleted;
}
constexpr vl::ModuleFunction delete_unnamed_top_cells_def{"_delete_unnamed_top_cells", nullptr, celldb_params,
                                                          delete_unnamed_top_cells, "list[int]"};

// ---------------------------------------------------------------------------
// Duplicate cell names: the highest index of every name survives.

Ref remove_duplicate_cell_names(PyObject* module, const Args& args) {
  PyObject* celldb = args[0];
  Ref tkcells = vl::getattr(celldb, VL_ID("tkcells"));
  Ref items = vl::check(PySequence_List(vl::call_method(tkcells, VL_ID("items")).get()));
  Ref by_name = vl::check(PyDict_New());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    Ref pair = vl::check(PySequence_Tuple(item.get()));
    if (PyTuple_GET_SIZE(pair.get()) != 2) vl::raise(PyExc_ValueError, "registry items must be pairs");
    PyObject* idx = PyTuple_GET_ITEM(pair.get(), 0);
    Ref name = vl::getattr(PyTuple_GET_ITEM(pair.get(), 1), VL_ID("name"));
    Ref group = vl::dict_get(by_name, name);
    if (!group) {
      group = vl::check(PySet_New(nullptr));
      vl::check(PyDict_SetItem(by_name.get(), name.get(), group.get()));
    }
    vl::check(PySet_Add(group.get(), idx));
  }

  Ref to_delete = vl::check(PySet_New(nullptr));
  Py_ssize_t pos = 0;
  PyObject *name = nullptr, *group = nullptr;
  while (PyDict_Next(by_name.get(), &pos, &name, &group)) {
    if (PySet_GET_SIZE(group) < 2) continue;
    Ref ordered = sorted_list(group);
    const Py_ssize_t keep = PyList_GET_SIZE(ordered.get()) - 1;
    for (Py_ssize_t i = 0; i < keep; ++i) vl::check(PySet_Add(to_delete.get(), PyList_GET_ITEM(ordered.get(), i)));
  }
  return vl::call_global(module, VL_ID("_delete_cells"), {celldb, to_delete});
}
constexpr vl::ModuleFunction remove_duplicate_cell_names_def{
    "_remove_duplicate_cell_names", "Remove duplicate cell names in CELLDB.", celldb_params,
    remove_duplicate_cell_names, "list[int]"};

// ---------------------------------------------------------------------------
// clear_cells_from_cache

constexpr Param clear_params[] = {
    {.name = "factory_names", .kind = Kind::VarArgs, .annotation = "str"},
    {.name = "remove_unnamed", .kind = Kind::KeywordOnly, .default_text = "True", .annotation = "bool"},
};

Ref clear_cells_from_cache(PyObject* module, const Args& args) {
  PyObject* factory_names = args.varargs();
  PyObject* remove_unnamed = args[0];
  // Both maps are complete before anything is deleted.
  Ref fact2cells = vl::call_global(module, VL_ID("_factory_name_to_cell_idxs"), {process_library(module)});
  Ref cell2idx = vl::check(PyDict_New());
  {
    Ref tkcells = vl::getattr(process_library(module), VL_ID("tkcells"));
    Ref items = vl::call_method(tkcells, VL_ID("items"));
    Ref iterator = vl::check(PyObject_GetIter(items.get()));
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      Ref pair = vl::check(PySequence_Tuple(item.get()));
      if (PyTuple_GET_SIZE(pair.get()) != 2) vl::raise(PyExc_ValueError, "registry items must be pairs");
      Ref name = vl::getattr(PyTuple_GET_ITEM(pair.get(), 1), VL_ID("name"));
      vl::check(PyObject_SetItem(cell2idx.get(), name.get(), PyTuple_GET_ITEM(pair.get(), 0)));  // last one wins
    }
    if (PyErr_Occurred()) vl::throw_error();
  }

  // A factory name selects all of its cells; otherwise a registered cell name selects that one cell.
  Ref to_delete = new_list();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(factory_names); ++i) {
    PyObject* name = PyTuple_GET_ITEM(factory_names, i);
    if (vl::check(PySequence_Contains(fact2cells.get(), name)) == 1) {
      extend(to_delete, vl::check(PyObject_GetItem(fact2cells.get(), name)));
    } else if (vl::check(PySequence_Contains(cell2idx.get(), name)) == 1) {
      vl::check(PyList_Append(to_delete.get(), vl::check(PyObject_GetItem(cell2idx.get(), name)).get()));
    }
  }

  Ref idxs = vl::call_global(module, VL_ID("_delete_cells"), {process_library(module), to_delete});
  if (vl::truthy(remove_unnamed)) {
    Ref unnamed = vl::call_global(module, VL_ID("_delete_unnamed_top_cells"), {process_library(module)});
    idxs = vl::check(PySequence_InPlaceConcat(idxs.get(), unnamed.get()));
  }
  return idxs;
}
constexpr vl::ModuleFunction clear_cells_from_cache_def{"clear_cells_from_cache",
                                                        "Clear cells from cache by factory names.", clear_params,
                                                        clear_cells_from_cache, "list[int]"};

}  // namespace

void init_pruning(PyObject* module) {
  vl::add_function<clear_cells_from_cache_def>(module);
  vl::add_function<delete_cells_def>(module);
  vl::add_function<delete_cell_def>(module);
  vl::add_function<all_cell_idxs_to_delete_def>(module);
  vl::add_function<factory_name_to_cell_idxs_def>(module);
  vl::add_function<maybe_get_factory_name_def>(module);
  vl::add_function<get_top_cell_idxs_def>(module);
  vl::add_function<get_unnamed_top_cell_idxs_def>(module);
  vl::add_function<delete_unnamed_top_cells_def>(module);
  vl::add_function<remove_duplicate_cell_names_def>(module);
}

}  // namespace celldb
