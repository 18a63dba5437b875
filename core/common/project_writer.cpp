// The one writer as the modules see it (see project_writer.hpp).
#include "common/project_writer.hpp"

#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/workspace.hpp"

#include <cerrno>
#include <string_view>

namespace vl::files {

int wait_for_write_lock(const LockFd& fd) {
  while (true) {
    int error = 0;
    {
      WithoutGil waiting;
      error = write_lock(fd);
    }
    if (error != EINTR) return error;
    // Ctrl-C and the program's own handlers get their turn; an exception ends the wait.
    if (PyErr_CheckSignals() < 0) throw_error();
  }
}

void put_bytes(int dir, const ProjectFile& file, Borrowed data, Flush flush) {
  Ref bytes = check(PyBytes_FromObject(data.get()));
  const std::string_view view(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  int error = 0;
  {
    WithoutGil writing;  // `bytes` is immutable and held here
    error = replace_entry(dir, file.name, view, flush, creation_mode(dir));
  }
  if (error != 0) raise_os_error(error, file.path);  // named as open() names it
}

bool put_library_file_if_written(Borrowed build_dir, int dir, const std::string& name, Borrowed shown,
                                 const std::string& file_name,
                                 const std::function<void(const std::string& path)>& write, Flush flush) {
  bool put = false;
  in_workspace(build_dir, [&](const Workspace& workspace) {
    workspace.use(file_name, shown, write);
    put = workspace.publish(file_name, dir, name, shown, flush);
  });
  return put;
}

void put_library_file(Borrowed build_dir, int dir, const std::string& name, Borrowed shown,
                      const std::string& file_name, const std::function<void(const std::string& path)>& write,
                      Flush flush) {
  if (!put_library_file_if_written(build_dir, dir, name, shown, file_name, write, flush)) {
    raise_os_error(ENOENT, shown);
  }
}

}  // namespace vl::files
