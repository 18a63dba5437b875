// Module `celldb`: the process-wide cell library kept between runs in one
// cache file, "celldb.oas" in the project's build directory.
//
// A save has the cell library's writer write a file named "celldb.temp.gds"
// and puts it at the cache file's name unconverted, so the cache holds
// whatever the writer produces for that name and the reader reads it back
// from a file named like the cache (it tells the format from the content).
//
// The layout library opens files by path and follows every link on it, so
// it only ever works in a private directory (a workspace) that no other user
// can change: in the build directory itself where it allows, so the written
// cache comes into place by a rename, and the cache file is read through a
// second name there, not a copy. A save puts the written file into place
// with the one writer of project files, flushed before and after, so a
// reader, another save or a crash only ever meets the old or the new cache;
// a load opens the cache file without following a link, and only that file
// reaches the library. A load empties the library but keeps its layer table
// at the same indices, so layer indices held anywhere in the process stay
// valid.
#include "celldb/celldb.hpp"
#include "common/file_names.hpp"
#include "common/output_directories.hpp"
#include "common/paths.hpp"
#include "common/project_writer.hpp"
#include "common/workspace.hpp"

#include <cerrno>
#include <utility>
#include <vector>

namespace celldb {

Ref process_library(PyObject* module) {
  Ref ql = vl::global(module, VL_ID("ql"));
  return vl::getattr(ql, VL_ID("celldb"));
}

Ref call_spread(vl::Borrowed callable, vl::Borrowed items, PyObject* kwargs) {
  Ref arguments = vl::check(PySequence_Tuple(items.get()));
  return vl::check(PyObject_Call(callable.get(), arguments.get(), kwargs));
}

namespace {

void log_info(PyObject* module, const char* text) { vl::log(module, VL_ID("info"), vl::str(text)); }

// settings.get_build_dir() / file_name, asked anew at every call.
Ref build_dir_file(PyObject* module, const char* file_name) {
  Ref settings = vl::global(module, VL_ID("settings"));
  Ref build_dir = vl::call_method(settings, VL_ID("get_build_dir"));
  return vl::check(PyNumber_TrueDivide(build_dir.get(), vl::str(file_name).get()));
}


Ref celldb_path(PyObject* module, const Args&) { return build_dir_file(module, "celldb.oas"); }
constexpr vl::ModuleFunction celldb_path_def{"_celldb_path", nullptr, {}, celldb_path, "Path"};

Ref temp_celldb_path(PyObject* module, const Args&) { return build_dir_file(module, "celldb.temp.gds"); }
constexpr vl::ModuleFunction temp_celldb_path_def{"_temp_celldb_path", nullptr, {}, temp_celldb_path, "Path"};

// The file-system text of `path.name`.
std::string name_of(vl::Borrowed path) {
  Ref name = vl::getattr(path, VL_ID("name"));
  return vl::paths::fs_path(name.get());
}

// ---------------------------------------------------------------------------
// load_celldb

Ref layout_of(PyObject* module) {
  Ref library = process_library(module);
  return vl::getattr(library, VL_ID("layout"));
}

// Each layer re-created at its former index with its former info.
using LayerTable = std::vector<std::pair<Ref, Ref>>;

void insert_layer(PyObject* module, vl::Borrowed idx, vl::Borrowed info) {
  vl::call_method(layout_of(module), VL_ID("insert_layer_at"), {idx, info});
}

void clear_library(PyObject* module) {
  vl::call_kw(vl::getattr(process_library(module), VL_ID("clear")), {}, {{"keep_layers", Py_False}});
}

// A read that failed part-way (with `error`) leaves cells the library never
// registered (and that a writer refuses); the library goes back to empty with
// its layer table, and `error` travels on.
[[noreturn]] void fail_read(PyObject* module, const LayerTable& layers, PyObject* cache_path, PyObject* error) {
  vl::run_while_handling(error, [&] {
    clear_library(module);
    for (const auto& [idx, info] : layers) insert_layer(module, idx, info);
  });
  Ref note = vl::check(
      PyUnicode_FromFormat("The CELLDB file %S could not be read; the cell library was left empty.", cache_path));
  vl::call_method(error, VL_ID("add_note"), {note});
  vl::reraise(error);
}

// The cache file, opened as the entry `name` of the build directory it is
// (`dir` receives that directory): a link in its place is not the cache (a
// save replaces it) and is never followed. False when there is none.
bool open_cache_file(vl::Borrowed path, const std::string& name, vl::files::Fd& dir, vl::files::Fd& file) {
  Ref directory = vl::getattr(path, VL_ID("parent"));
  int error = vl::files::open_directory_following(AT_FDCWD, vl::paths::fs_path(directory.get()), dir);
  if (error == 0) error = vl::files::open_regular_file(dir.get(), name, file);
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return false;
  if (error == EISDIR || error == EINVAL) vl::files::raise_not_regular_file("The CELLDB file", path, dir.get(), name);
  if (error != 0) vl::raise_os_error(error, path);
  return true;
}

Ref load_celldb(PyObject* module, const Args&) {
  Ref path = vl::call_global(module, VL_ID("_celldb_path"));
  const std::string cache_name = name_of(path);
  vl::files::Fd build_dir;
  vl::files::Fd cache_file;
  if (!open_cache_file(path, cache_name, build_dir, cache_file)) {
    log_info(module, "Creating new CELLDB.");
    return process_library(module);
  }
  // The reader reads by name, so it reads in a private directory, under the
  // cache's own name there.
  Ref directory = vl::getattr(path, VL_ID("parent"));
  vl::files::in_workspace(directory, [&](const vl::files::Workspace& workspace) {
    workspace.bring_in(build_dir.get(), cache_name, cache_file.get(), cache_name, path);
    log_info(module, "Loading CELLDB from file.");

    // The layer table before the load: index i of one list goes with info i of the other.
    Ref layer_idxs = vl::call_method(layout_of(module), VL_ID("layer_indexes"));
    Ref layer_infos = vl::call_method(layout_of(module), VL_ID("layer_infos"));

    clear_library(module);

    // Paired strictly, as zip(strict=True) pairs them: unequal lengths are a ValueError.
    Ref builtins = vl::import("builtins");
    Ref zip = vl::getattr(builtins, VL_ID("zip"));
    Ref pairs = vl::call_kw(zip, {layer_idxs, layer_infos}, {{"strict", Py_True}});
    Ref iterator = vl::check(PyObject_GetIter(pairs.get()));
    LayerTable layers;
    while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
      // `zip` is read from builtins at each call: its items need not be 2-tuples.
      auto [idx, info] = vl::unpack_pair(pair);
      insert_layer(module, idx, info);
      layers.emplace_back(std::move(idx), std::move(info));
    }
    if (PyErr_Occurred()) vl::throw_error();

    // The reader opens the copy by path; it tells the format from the content.
    Ref cache_path = vl::call_global(module, VL_ID("_celldb_path"));
    Ref read = vl::getattr(process_library(module), VL_ID("read"));
    Ref failure = vl::capture_raised([&] {  // any exception: the half-read cells must go
      workspace.use(cache_name, cache_path, [&](const std::string& copy) {
        Ref copy_path = vl::call(reinterpret_cast<PyObject*>(Py_TYPE(cache_path.get())), {vl::paths::fs_text(copy)});
        vl::call_kw(read, {copy_path},
                    {{"update_celldb_meta_data", VL_ID("overwrite")},
                     {"register_cells", Py_True},
                     {"test_merge", Py_False}});
      });
    });
    if (failure) fail_read(module, layers, cache_path.get(), failure.get());
  });
  return process_library(module);
}
constexpr vl::ModuleFunction load_celldb_def{"load_celldb", "Load CELLDB file.", {}, load_celldb, "tvx.KCLayout"};

// ---------------------------------------------------------------------------
// save_celldb

// Marks the thread that runs a save. A signal handler that saves while a
// save runs on its thread would wait for the lock that save holds, for ever.
class SaveOnThisThread {
 public:
  SaveOnThisThread() {
    if (running_) {
      vl::raise(PyExc_RuntimeError,
                "save_celldb() is already running on this thread and cannot be called again until it returns "
                "(for example from a signal handler)");
    }
    running_ = true;
  }
  ~SaveOnThisThread() { running_ = false; }
  SaveOnThisThread(const SaveOnThisThread&) = delete;
  SaveOnThisThread& operator=(const SaveOnThisThread&) = delete;

 private:
  static thread_local bool running_;
};

thread_local bool SaveOnThisThread::running_ = false;

Ref save_celldb(PyObject* module, const Args&) {
  SaveOnThisThread one_save;
  vl::call_global(module, VL_ID("_remove_duplicate_cell_names"), {process_library(module)});

  Ref cache_path = vl::call_global(module, VL_ID("_celldb_path"));
  Ref temp_path = vl::call_global(module, VL_ID("_temp_celldb_path"));
  Ref parent = vl::getattr(cache_path, VL_ID("parent"));
  vl::files::make_configured_directory(parent);
  // Only the directory is resolved: a link at the cache's own name is
  // replaced by the rename, never followed to a file elsewhere.
  Ref directory = vl::call_method(parent, VL_ID("resolve"));
  const std::string cache_name = name_of(cache_path);
  const std::string temp_name = name_of(temp_path);

  SaveDirectory build_dir(vl::paths::fs_path(directory.get()));
  // A temporary file in the build directory was left by a save of a version
  // that wrote it there and died. Skipping the save because of it would
  // freeze the cache file for good.
  build_dir.remove_stale(module, temp_name);
  build_dir.clear_way(module, cache_name);
  // The writer tells the format from the name it is given.
  Ref write = vl::getattr(process_library(module), VL_ID("write"));
  auto write_cache = [&](const std::string& temp) {
    Ref target = vl::call(reinterpret_cast<PyObject*>(Py_TYPE(directory.get())), {vl::paths::fs_text(temp)});
    vl::call_kw(write, {target}, {{"convert_external_cells", Py_True}});
  };
  vl::files::put_library_file(directory, build_dir.fd(), cache_name, cache_path, temp_name, write_cache,
                              vl::files::Flush::kData);
  return process_library(module);
}
constexpr vl::ModuleFunction save_celldb_def{"save_celldb", "Save CELLDB file.", {}, save_celldb, "tvx.KCLayout"};

void exec_celldb(PyObject* module) {
  vl::note_refused_subclasses();  // this module's typed arguments say why a subclass is refused
  vl::set_global(module, "shutil", vl::import("shutil"));
  vl::import_from(module, "collections", {"defaultdict"});
  vl::import_from(module, "collections.abc", {"Iterable"});
  vl::import_from(module, "pathlib", {"Path"});
  vl::import_from(module, "typing", {"TYPE_CHECKING", "Any"});
  vl::import_from(module, "vorlane.core.lazy", {"lazy_import"});

  // Outside modules, imported at first use.
  vl::bind_lazy(module, "tvx", "tavrix");
  vl::bind_lazy(module, "ql", "quillet");
  vl::bind_lazy(module, "log", "vorlane.logger", "get_logger");
  vl::bind_lazy(module, "settings", "vorlane.settings");
  vl::bind_lazy(module, "db", "vorlane.core.database");

  vl::set_all(module, {"clear_cells_from_cache"});

  vl::add_function<load_celldb_def>(module);
  vl::add_function<save_celldb_def>(module);
  vl::add_function<celldb_path_def>(module);
  vl::add_function<temp_celldb_path_def>(module);
  init_pruning(module);
}

}  // namespace

}  // namespace celldb

VL_MODULE(celldb, "CELLDB loading and saving.", celldb::exec_celldb)
