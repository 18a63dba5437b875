// Module `linkscan`: a KLayout layout-to-netlist extraction of a GDS file.
//
// Every layer of the file is named after the active PDK's layer table and
// its polygons are connected to each other (and, with labels, through a copy
// of the layer to its own copy of the texts of layer index 0, which then name
// its nets without joining them); the first connectivity stack of a
// technology file adds the via connections.
// Without a technology file of the caller's, the active PDK writes one into a
// private directory under the system's temporary directory, keyed by the GDS
// path, so repeated extractions of one file reuse one directory.
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/module.hpp"
#include "common/paths.hpp"
#include "common/temporary_directory.hpp"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

namespace files = vl::files;


// ---------------------------------------------------------------------------
// The technology directory

// The first 8 hex digits of the MD5 digest of the resolved path's UTF-8 text.
Ref path_key(PyObject* module, PyObject* path_text) {
  Ref encoded = vl::check(PyUnicode_AsUTF8String(path_text));
  Ref digest = vl::call(vl::global(module, VL_ID("md5")), {encoded});
  Ref hex = vl::call_method(digest, VL_ID("hexdigest"));
  // `md5` is a replaceable binding; PyUnicode_Substring trusts its argument to be text.
  if (!PyUnicode_Check(hex.get())) vl::raise_result_type("str", hex);
  return vl::check(PyUnicode_Substring(hex.get(), 0, 8));
}

// The directory `name` of the directory open as `parent` (`path` as
// shown), made with mode 0700 when missing and opened without following a
// link; refused unless it is a real directory of ours, and then closed to
// everyone else (mode 0700). A link planted under the shared temporary
// directory, or a directory that another user made, would hand that user
// the technology file we write and then load.
files::Fd open_private_level(int parent, const std::string& name, PyObject* path) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) vl::raise_os_error(errno, path);
  files::Fd dir;
  const int error = files::open_directory_not_following(parent, name, dir);
  if (error == ELOOP || (error == ENOTDIR && files::is_link(parent, name))) {
    vl::raise(PyExc_PermissionError, "Refusing technology directory %R: it is a symbolic link", path);
  }
  if (error != 0) vl::raise_os_error(error == ENOTDIR ? EEXIST : error, path);  // a file in its place: it exists
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) vl::raise_os_error(errno, path);
  if (info.st_uid != ::geteuid()) {
    vl::raise(PyExc_PermissionError, "Refusing technology directory %R: it is not owned by the current user", path);
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) vl::raise_os_error(errno, path);
  return dir;
}

// <resolved temporary directory>/<key>/klayout, created and checked, with
// the active PDK's technology written into it; returns the file "tech.lyt".
// The PDK writes by that path, so the temporary directory must be one
// under which the system may write (temporary_directory.hpp), and the two
// levels below it are made and opened from it, one name at a time.
Ref write_technology(PyObject* module, PyObject* path_text) {
  Ref key = path_key(module, path_text);
  Ref tempfile = vl::global(module, VL_ID("tempfile"));
  Ref temp_text = vl::call_method(tempfile, VL_ID("gettempdir"));
  Ref path_type = vl::getattr(vl::global(module, VL_ID("pathlib")), VL_ID("Path"));
  Ref temp_dir = vl::call_method(vl::call(path_type, {temp_text}), VL_ID("resolve"));
  // The temporary directory and its parents when missing (a caller may point
  // `tempfile.tempdir` at a directory still to be made); only the two levels
  // below it are ours to make private.
  vl::paths::make_directories(temp_dir.get());
  std::string reached;
  files::Fd temp = files::trusted_temporary_directory(temp_dir, files::TemporaryWrite::kInOwnDirectory, &reached);
  // Resolved twice (by pathlib and by the walk): a directory on the way that
  // changed in between is no longer the one checked.
  if (reached != vl::paths::fs_path(temp_dir.get())) {
    vl::raise(PyExc_PermissionError, "The temporary directory %R changed while it was checked", temp_dir.get());
  }
  Ref key_dir = vl::check(PyNumber_TrueDivide(temp_dir.get(), key.get()));
  Ref tech_dir = vl::check(PyNumber_TrueDivide(key_dir.get(), vl::str("klayout").get()));
  files::Fd key_level = open_private_level(temp.get(), vl::paths::fs_path(key.get()), key_dir.get());
  files::Fd tech_level = open_private_level(key_level.get(), "klayout", tech_dir.get());

  Ref ql = vl::global(module, VL_ID("ql"));
  Ref pdk = vl::call_method(ql, VL_ID("get_active_pdk"));
  Ref technology = vl::getattr(pdk, VL_ID("klayout_technology"));
  vl::call_method(technology, VL_ID("write_tech"), {tech_dir});
  return vl::check(PyNumber_TrueDivide(tech_dir.get(), vl::str("tech.lyt").get()));
}

// ---------------------------------------------------------------------------
// Layer naming and connectivity

// (layer, datatype) -> list of the PDK's names for it, in the PDK's order and
// each name once. A name given twice keeps its last pair, as a name-to-pair
// table built first would.
Ref reversed_layer_map(PyObject* module) {
  Ref ql = vl::global(module, VL_ID("ql"));
  Ref pdk = vl::call_method(ql, VL_ID("get_active_pdk"));
  Ref layers = vl::getattr(pdk, VL_ID("layers"));
  Ref by_name = vl::check(PyDict_New());
  Ref iterator = vl::check(PyObject_GetIter(layers.get()));
  while (Ref member = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref name = vl::getattr(member, VL_ID("name"));
    Ref layer = vl::getattr(member, VL_ID("layer"));
    Ref datatype = vl::getattr(member, VL_ID("datatype"));
    Ref pair = vl::check(PyTuple_Pack(2, layer.get(), datatype.get()));
    vl::check(PyObject_SetItem(by_name.get(), name.get(), pair.get()));
  }
  if (PyErr_Occurred()) vl::throw_error();

  Ref by_pair = vl::check(PyDict_New());
  PyObject* name = nullptr;
  PyObject* pair = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(by_name.get(), &position, &name, &pair)) {
    Ref names = vl::dict_get(by_pair, pair);
    if (!names) {
      names = vl::check(PyList_New(0));
      vl::check(PyDict_SetItem(by_pair.get(), pair, names.get()));
    }
    vl::check(PyList_Append(names.get(), name));
  }
  return by_pair;
}

// The (a, via, b) name triples of the first connectivity stack (an empty
// list when the technology has none).
Ref first_stack_connections(PyObject* technology) {
  Ref component = vl::call_method(technology, VL_ID("component"), {vl::str("connectivity")});
  Ref stacks = vl::check(PySequence_List(vl::call_method(component, VL_ID("each")).get()));
  Ref first = vl::check(PyList_New(0));
  for (Py_ssize_t s = 0; s < PyList_GET_SIZE(stacks.get()); ++s) {
    Ref triples = vl::check(PyList_New(0));
    Ref connections =
        vl::check(PySequence_List(vl::call_method(PyList_GET_ITEM(stacks.get(), s), VL_ID("each_connection")).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(connections.get()); ++i) {
      PyObject* connection = PyList_GET_ITEM(connections.get(), i);
      Ref a = vl::call_method(connection, VL_ID("layer_a"));
      Ref via = vl::call_method(connection, VL_ID("via_layer"));
      Ref b = vl::call_method(connection, VL_ID("layer_b"));
      vl::check(PyList_Append(triples.get(), vl::check(PyTuple_Pack(3, a.get(), via.get(), b.get())).get()));
    }
    if (s == 0) first = triples;
  }
  return first;
}

// Every name that occurs anywhere in the triples.
Ref connectivity_names(PyObject* triples) {
  Ref names = vl::check(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(triples); ++i) {
    PyObject* triple = PyList_GET_ITEM(triples, i);
    for (Py_ssize_t k = 0; k < 3; ++k) vl::check(PySet_Add(names.get(), PyTuple_GET_ITEM(triple, k)));
  }
  return names;
}

// A name the connectivity knows when the pair has one, else the pair's first.
PyObject* choose_name(PyObject* names, PyObject* known) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    if (vl::check(PySet_Contains(known, PyList_GET_ITEM(names, i)))) return PyList_GET_ITEM(names, i);
  }
  return PyList_GET_ITEM(names, 0);
}

// ---------------------------------------------------------------------------
// get_l2n

constexpr Param get_l2n_params[] = {
    {.name = "gdspath", .annotation = "pathlib.Path | str"},
    {.name = "klayout_tech_path", .default_text = "None", .annotation = "qlt.PathType | None"},
    {.name = "include_labels", .kind = Kind::KeywordOnly, .default_text = "True", .annotation = "bool"},
};

Ref get_l2n(PyObject* module, const Args& args) {
  PyObject* gdspath = args[0];
  PyObject* klayout_tech_path = args[1];
  const bool include_labels = vl::truthy(args[2]);

  Ref path_type = vl::getattr(vl::global(module, VL_ID("pathlib")), VL_ID("Path"));
  Ref gds = vl::call_method(vl::call(path_type, {gdspath}), VL_ID("resolve"));
  Ref gds_text = vl::check(PyObject_Str(gds.get()));

  Ref tvx = vl::global(module, VL_ID("tvx"));
  Ref kdb = vl::global(module, VL_ID("kdb"));
  Ref lib = vl::call(vl::getattr(tvx, VL_ID("KCLayout")), {gds_text});
  Ref technology = vl::call(vl::getattr(kdb, VL_ID("Technology")));

  Ref tech_path =
      vl::truthy(klayout_tech_path) ? Ref::borrow(klayout_tech_path) : write_technology(module, gds_text.get());
  vl::call_method(technology, VL_ID("load"), {vl::check(PyObject_Str(tech_path.get()))});

  vl::call_kw(vl::getattr(lib, VL_ID("read")), {}, {{"filename", gds_text}});
  Ref top = vl::call_method(lib, VL_ID("top_kcell"));
  Ref zero = vl::check(PyLong_FromLong(0));

  Ref shapes = vl::call_method(top, VL_ID("begin_shapes_rec"), {zero});
  Ref tvx_kdb = vl::getattr(tvx, VL_ID("kdb"));
  Ref l2n = vl::call(vl::getattr(tvx_kdb, VL_ID("LayoutToNetlist")), {shapes});
  Ref config = vl::getattr(tvx, VL_ID("config"));
  vl::setattr(l2n, VL_ID("threads"), vl::getattr(config, VL_ID("n_threads")));

  Ref layer_names = reversed_layer_map(module);
  Ref triples = first_stack_connections(technology.get());
  Ref known = connectivity_names(triples.get());
  Ref labels = vl::call(vl::getattr(kdb, VL_ID("Texts")),
                        {vl::call_method(top, VL_ID("begin_shapes_rec"), {zero})});

  Ref celldb = vl::getattr(top, VL_ID("celldb"));
  Ref indexes = vl::check(PySequence_List(vl::call_method(celldb, VL_ID("layer_indexes")).get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indexes.get()); ++i) {
    PyObject* index = PyList_GET_ITEM(indexes.get(), i);
    Ref info = vl::call_method(celldb, VL_ID("get_info"), {index});
    Ref pair = vl::check(PyTuple_Pack(2, vl::getattr(info, VL_ID("layer")).get(),
                                      vl::getattr(info, VL_ID("datatype")).get()));
    // A pair the PDK does not name: KeyError carrying the pair.
    Ref names = vl::check(PyObject_GetItem(layer_names.get(), pair.get()));
    PyObject* name = choose_name(names.get(), known.get());
    // The conductor is its polygons alone: a text taken in as a tiny shape
    // would bridge the vias that meet at its point where no metal is drawn,
    // and would name the net even without labels.
    Ref layer = vl::call_method(l2n, VL_ID("make_polygon_layer"), {index, name});
    vl::call_method(l2n, VL_ID("connect"), {layer});
    if (include_labels) {
      Ref label_name = vl::check(PyUnicode_Concat(name, vl::str("_LABELS").get()));
      Ref label_layer = vl::call_method(l2n, VL_ID("make_layer"), {index, label_name});
      // Each layer gets texts of its own: texts are shapes to the extraction,
      // so one collection connected to several layers would join every net
      // that a text lies on into one, across layers.
      Ref layer_texts = vl::call_method(labels, VL_ID("dup"));
      vl::call_method(l2n, VL_ID("connect"), {label_layer, layer_texts});
      // The copy carries the texts to the layer's own nets; left apart, each
      // label would name a twin net made of the copy's shapes alone, and the
      // layer's real nets would stay unnamed.
      vl::call_method(l2n, VL_ID("connect"), {layer, label_layer});
    }
  }

  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(triples.get()); ++i) {
    PyObject* triple = PyList_GET_ITEM(triples.get(), i);
    Ref a = vl::call_method(l2n, VL_ID("layer_by_name"), {PyTuple_GET_ITEM(triple, 0)});
    Ref via = vl::call_method(l2n, VL_ID("layer_by_name"), {PyTuple_GET_ITEM(triple, 1)});
    Ref b = vl::call_method(l2n, VL_ID("layer_by_name"), {PyTuple_GET_ITEM(triple, 2)});
    const bool has_a = vl::truthy(a), has_via = vl::truthy(via), has_b = vl::truthy(b);
    if (has_a && has_via) vl::call_method(l2n, VL_ID("connect"), {a, via});
    if (has_b && has_via) vl::call_method(l2n, VL_ID("connect"), {via, b});
  }

  vl::call_method(l2n, VL_ID("extract_netlist"));
  return l2n;
}

constexpr vl::ModuleFunction get_l2n_def{
    "get_l2n",
    "Get the layout to netlist object from a given GDS and klayout technology file.\n"
    "\n"
    "Args:\n"
    "    gdspath: Path to the GDS file.\n"
    "    klayout_tech_path: Path to the klayout technology file.\n"
    "    include_labels: Whether to include labels in the netlist connected as nets.\n"
    "\n"
    "Returns:\n"
    "    kdb.LayoutToNetlist: The layout to netlist object.",
    get_l2n_params, get_l2n, "kdb.LayoutToNetlist"};

// ---------------------------------------------------------------------------
// linkscan

constexpr Param linkscan_params[] = {
    {.name = "gdspath", .annotation = "qlt.PathType"},
    {.name = "kwargs", .kind = Kind::VarKeywords, .annotation = "Any"},
};

Ref linkscan(PyObject* module, const Args& args) {
  PyObject* gdspath = args[0];
  PyObject* given_kwargs = args.varkw();
  // get_l2n(gdspath=gdspath, **kwargs): the path first, then the caller's keywords.
  Ref kwargs = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(kwargs.get(), VL_ID("gdspath"), gdspath));
  vl::check(PyDict_Update(kwargs.get(), given_kwargs));
  Ref no_args = vl::check(PyTuple_New(0));
  Ref l2n = vl::check(PyObject_Call(vl::global(module, VL_ID("get_l2n")).get(), no_args.get(), kwargs.get()));
  Ref netlist = vl::call_method(l2n, VL_ID("netlist"));
  return vl::call_method(netlist, VL_ID("dup"));
}

constexpr vl::ModuleFunction linkscan_function_def{
    "linkscan",
    "Returns the SPICE netlist from a given GDS and klayout technology file.\n"
    "\n"
    "Args:\n"
    "    kwargs: kwargs for get_l2n\n"
    "\n"
    "Returns:\n"
    "    kdb.Netlist: The SPICE netlist of the GDS file.",
    linkscan_params, linkscan, "kdb.Netlist"};

void exec_linkscan(PyObject* module) {
  vl::note_refused_subclasses();  // this module's typed arguments say why a subclass is refused
  vl::set_global(module, "pathlib", vl::import("pathlib"));
  vl::set_global(module, "tempfile", vl::import("tempfile"));
  vl::import_from(module, "hashlib", {"md5"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});
  vl::bind_lazy(module, "tvx", "tavrix");
  vl::bind_lazy(module, "kdb", "klayout.db");
  vl::bind_lazy(module, "ql", "quillet");
  vl::bind_lazy(module, "qlt", "quillet.typings");
  vl::add_function<get_l2n_def>(module);
  vl::add_function<linkscan_function_def>(module);
  vl::set_all(module, {});
}

}  // namespace

VL_MODULE(linkscan,
          "Get netlist from GDS using KLayout.\n"
          "\n"
          "Used by export_spice.",
          exec_linkscan)
