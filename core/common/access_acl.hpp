// POSIX ACLs as the kernel keeps them (access_acl.cpp): read, written and
// judged through descriptors. Plain POSIX, as files.hpp: it compiles without
// the interpreter's headers.
//
// A file's access ACL lives in the extended attribute
// "system.posix_acl_access", a directory's default ACL (what a file made in
// it gets) in "system.posix_acl_default": a version word, then one entry of
// a tag, permissions and an id each, all little-endian. With an ACL, the
// mode's group bits are its mask, which bounds what every named user and
// group, and the owning group, may do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vl::files::acl {

enum Tag : uint16_t {
  kUserObj = 0x01,   // the owner
  kUser = 0x02,      // a named user
  kGroupObj = 0x04,  // the owning group
  kGroup = 0x08,     // a named group
  kMask = 0x10,      // the bound of the named entries and the owning group
  kOther = 0x20,     // everyone else
};
constexpr uint16_t kRead = 04;
constexpr uint16_t kWrite = 02;
constexpr uint16_t kExecute = 01;

struct Entry {
  uint16_t tag;
  uint16_t permissions;
  uint32_t id;  // of a named user or group; unused for the others
};

// The entries of the ACL `value`, when it is of the form the kernel writes:
// its version, whole entries of the six tags above, one owner, owning group
// and other entry, and at most one mask, which named entries need. False
// for anything else: a value of a form the kernel never writes may mean
// what this code cannot tell, so callers count it as letting anyone in.
bool parse(const std::string& value, std::vector<Entry>& entries);
// The value of the entries `entries`, as `parse` reads it.
std::string format(const std::vector<Entry>& entries);

// What `entry` lets its users do within the mask of `entries` (the named
// entries and the owning group are bound by it; the others are not).
uint16_t effective(const Entry& entry, const std::vector<Entry>& entries);

enum class Kind { kAccess, kDefault };

// Reads the ACL of the file open as `fd` into `value`: 0, ENODATA where it
// has none (its mode says everything), ENOTSUP where its file system keeps
// none, or another errno. An O_PATH descriptor (as a walk that may only
// search holds) is read through /proc/self/fd, which needs no permission
// on the file itself; where /proc is missing, a directory is opened again
// for reading, which needs read permission.
int read(int fd, Kind kind, std::string& value);
// The entries of the ACL of the file open as `fd`: 0; ENODATA where it has
// none or its file system keeps none (its mode says everything); EINVAL
// where its value is of a form the kernel never writes (`parse`); or the
// errno of a failed read.
int read_entries(int fd, Kind kind, std::vector<Entry>& entries);
// Sets the ACL of the file open as `fd` (not an O_PATH descriptor) to `value`.
int write(int fd, Kind kind, const std::string& value);
// Removes the ACL of the file open as `fd` (not an O_PATH descriptor); one
// that has none, or a file system that keeps none, is done.
int remove(int fd, Kind kind);

// The access ACL and mode that a file made with `mode` gets in a directory
// whose default ACL is `default_acl` (the kernel's rule: the umask does not
// apply; the owner, the mask, or the owning group where there is no mask,
// and the others are bound by `mode`). False where `default_acl` cannot be
// read.
bool inherited(const std::string& default_acl, mode_t mode, std::string& access_acl, mode_t& file_mode);

}  // namespace vl::files::acl
