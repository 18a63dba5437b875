// Writing a result file: the bytes go to a new temporary file beside the
// target, are flushed to disk, and the file is then renamed over the target,
// so a reader sees either the previous result or the complete new one.
#include "resultvault/resultvault.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

namespace resultvault {

namespace {

// The temporary file's name keeps at most this many bytes of the target's
// name, so that it fits the file system's name limit (255 bytes) whenever the
// target's own name does.
constexpr size_t kMaxBaseBytes = 200;

std::string temporary_name(const std::string& target, std::mt19937_64& random) {
  const auto slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > kMaxBaseBytes) {
    size_t cut = kMaxBaseBytes;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    base.resize(cut);
  }
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.tmp", static_cast<long>(getpid()),
                static_cast<unsigned long long>(random()));
  // A leading dot and the ".tmp" end keep it out of listings and searches.
  return directory + "." + base + suffix;
}

// Returns 0, or the errno of the failing step (the temporary file removed).
int write_file(const std::string& target, const char* data, size_t size, std::mt19937_64& random) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporary_name(target, random);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;

  int error = 0;
  size_t written = 0;
  while (error == 0 && written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno != EINTR) error = errno;
    } else {
      written += static_cast<size_t>(n);
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

}  // namespace

void write_atomically(PyObject* path, PyObject* data) {
  if (!PyBytes_Check(data)) vl::raise_result_type("bytes", data);
  vl::Ref fspath = vl::check(PyOS_FSPath(path));
  vl::Ref encoded;
  if (PyBytes_Check(fspath.get())) {
    encoded = fspath;
  } else {
    encoded = vl::check(PyUnicode_EncodeFSDefault(fspath.get()));
  }
  const std::string target(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  if (target.find('\0') != std::string::npos) vl::raise(PyExc_ValueError, "embedded null byte");

  const char* bytes = PyBytes_AS_STRING(data);  // immutable and held by the caller
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(data));
  std::random_device device;
  std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^ device());
  int error = 0;
  Py_BEGIN_ALLOW_THREADS
  error = write_file(target, bytes, size, random);
  Py_END_ALLOW_THREADS
  if (error != 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    vl::throw_error();
  }
}

}  // namespace resultvault
