// Who may change a directory (see directory_trust.hpp): its owner, its
// mode and sticky bit, whether its group is its owner's alone, and the
// users and groups its access ACL names.
#include "common/directory_trust.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace vl::files {

namespace {

// ---------------------------------------------------------------------------
// Private groups

// The group database's answers need room for their texts: lookups grow the
// buffer while they answer ERANGE, up to a bound no sane entry reaches.
template <class Lookup>
int with_buffer(Lookup&& lookup) {
  constexpr size_t kMostRoom = size_t{1} << 24;
  std::vector<char> buffer(4096);
  while (true) {
    const int error = lookup(buffer);
    if (error != ERANGE || buffer.size() >= kMostRoom) return error;
    buffer.resize(buffer.size() * 2);
  }
}

void add_member(std::vector<uid_t>& members, uid_t uid) {
  if (std::find(members.begin(), members.end(), uid) == members.end()) members.push_back(uid);
}

// The users that the group `gid` lists as members, added to `members`;
// false when there is no such group, it lists a name that is no user, or
// the database cannot be read.
bool add_listed_members(gid_t gid, std::vector<uid_t>& members) {
  std::vector<std::string> names;
  bool found = false;
  const int error = with_buffer([&](std::vector<char>& buffer) {
    struct group entry;
    struct group* result = nullptr;
    const int failed = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result);
    if (failed != 0 || result == nullptr) return failed;
    found = true;
    names.clear();
    for (char** name = entry.gr_mem; *name != nullptr; ++name) names.emplace_back(*name);
    return 0;
  });
  if (error != 0 || !found) return false;
  for (const std::string& name : names) {
    bool known = false;
    const int failed = with_buffer([&](std::vector<char>& buffer) {
      struct passwd entry;
      struct passwd* result = nullptr;
      const int lookup = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
      if (lookup == 0 && result != nullptr) {
        known = true;
        add_member(members, entry.pw_uid);
      }
      return lookup;
    });
    if (failed != 0 || !known) return false;
  }
  return true;
}

// The users whose primary group is `gid`, added to `members`; false when the
// user database cannot be read to its end. Its listing is one shared
// position per process (setpwent): the interpreter lock, held here as by
// Python's own pwd.getpwall(), keeps it to one thread at a time.
bool add_primary_members(gid_t gid, std::vector<uid_t>& members) {
  ::setpwent();
  int error = 0;
  while (error == 0) {
    error = with_buffer([&](std::vector<char>& buffer) {
      struct passwd entry;
      struct passwd* result = nullptr;
      const int failed = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
      if (failed == 0 && result == nullptr) return ENOENT;
      if (failed == 0 && entry.pw_gid == gid) add_member(members, entry.pw_uid);
      return failed;
    });
  }
  ::endpwent();
  return error == ENOENT;  // the end of the listing
}

constexpr uid_t kNoSoleMember = static_cast<uid_t>(-1);

// The one user who is the group `gid`'s member (by primary group or listed),
// or kNoSoleMember: several, none (such groups serve set-group-ID programs),
// or a group the databases cannot tell about.
uid_t look_up_sole_member(gid_t gid) {
  std::vector<uid_t> members;
  if (!add_listed_members(gid, members) || !add_primary_members(gid, members)) return kNoSoleMember;
  return members.size() == 1 ? members.front() : kNoSoleMember;
}

// What the process found about each group it looked up: once per group and
// process, as every walk of a private directory's path may ask; a forked
// child looks again (`pid`), as a process of its own. Guarded by the mutex
// fork() waits for, so that a forked child finds it whole; the lookups
// themselves run outside it.
struct GroupVerdict {
  gid_t gid;
  uid_t sole_member;
  pid_t pid;  // the process that looked it up
};
std::vector<GroupVerdict>* const group_verdicts = new std::vector<GroupVerdict>;

// Whether the group `gid` is `owner`'s private group: a group of one user
// (the set-up under which umask 002 is the default), whose write bit opens a
// directory to no one but its owner.
bool is_private_group_of(gid_t gid, uid_t owner) {
  const pid_t pid = ::getpid();
  {
    const auto guard = hold_off_forks();
    for (const GroupVerdict& verdict : *group_verdicts) {
      if (verdict.gid == gid && verdict.pid == pid) return verdict.sole_member == owner;
    }
  }
  const uid_t sole_member = look_up_sole_member(gid);
  {
    const auto guard = hold_off_forks();
    // A parent's verdicts go as this process keeps its first (erasing allocates nothing).
    std::erase_if(*group_verdicts, [&](const GroupVerdict& verdict) { return verdict.pid != pid; });
    try {
      group_verdicts->push_back({gid, sole_member, pid});
    } catch (const std::bad_alloc&) {
      // Not kept: the next walk asks again.
    }
  }
  return sole_member == owner;
}

// ---------------------------------------------------------------------------
// Access ACLs

// A directory's access ACL as the kernel keeps it in this extended
// attribute: a version word, then one entry of a tag, permissions and an id
// for each user and group it names, all little-endian. With an ACL, the
// mode's group bits are its mask, which bounds what every named user and
// group may do.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr size_t kAclHeaderSize = 4;
constexpr size_t kAclEntrySize = 8;
constexpr uint16_t kAclUser = 0x02;   // ACL_USER: a named user
constexpr uint16_t kAclGroup = 0x08;  // ACL_GROUP: a named group
constexpr uint16_t kAclMask = 0x10;   // ACL_MASK
constexpr uint16_t kAclWrite = 0x02;  // ACL_WRITE

uint32_t little_endian(const unsigned char* bytes, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

struct AclEntry {
  uint16_t tag;
  uint16_t permissions;
  uint32_t id;
};

// The entries of the access ACL `value`; false when it is not one of the
// version the kernel writes.
bool parse_acl(const std::vector<unsigned char>& value, std::vector<AclEntry>& entries) {
  if (value.size() < kAclHeaderSize || (value.size() - kAclHeaderSize) % kAclEntrySize != 0) return false;
  if (little_endian(value.data(), kAclHeaderSize) != kAclVersion) return false;
  for (size_t at = kAclHeaderSize; at < value.size(); at += kAclEntrySize) {
    const unsigned char* entry = value.data() + at;
    const auto tag = static_cast<uint16_t>(little_endian(entry, 2));
    const auto permissions = static_cast<uint16_t>(little_endian(entry + 2, 2));
    entries.push_back({tag, permissions, little_endian(entry + 4, 4)});
  }
  return true;
}

// Reads the access ACL of the directory open as `dir` into `value`: 0,
// ENODATA where it has none (its mode says everything), ENOTSUP where its
// file system keeps none, or another errno. The kernel reads no extended
// attribute through an O_PATH descriptor, such as the walk holds: the
// directory itself is opened again for it, for reading.
int read_access_acl(int dir, std::vector<unsigned char>& value) {
  Fd readable;
  if (int error = open_at(dir, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, readable)) return error;
  value.resize(kAclHeaderSize + 16 * kAclEntrySize);  // room for every ACL but large ones
  while (true) {
    const ssize_t size = ::fgetxattr(readable.get(), kAccessAcl, value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return 0;
    }
    if (errno != ERANGE) return errno;
    const ssize_t needed = ::fgetxattr(readable.get(), kAccessAcl, nullptr, 0);
    if (needed < 0) return errno;
    value.resize(static_cast<size_t>(needed) + kAclEntrySize);  // it may grow meanwhile: asked again
  }
}

// Whether the access ACL of the directory open as `dir`, owned by `owner`,
// lets a named user other than the owner, or a named group other than one
// of the owner's alone, write it through its mask. An ACL that cannot be
// read or is of an unknown form may let anyone in: it counts as letting
// others write.
bool acl_lets_others_write(int dir, uid_t owner) {
  std::vector<unsigned char> value;
  const int error = read_access_acl(dir, value);
  if (error == ENODATA || error == ENOTSUP) return false;  // ENOTSUP: EOPNOTSUPP too
  std::vector<AclEntry> entries;
  if (error != 0 || !parse_acl(value, entries)) return true;
  uint16_t mask = kAclWrite;  // a valid ACL with named entries has a mask; without one they are what they say
  for (const AclEntry& entry : entries) {
    if (entry.tag == kAclMask) mask = entry.permissions;
  }
  return std::any_of(entries.begin(), entries.end(), [&](const AclEntry& entry) {
    if ((entry.permissions & mask & kAclWrite) == 0) return false;
    if (entry.tag == kAclUser) return entry.id != owner;
    return entry.tag == kAclGroup && !is_private_group_of(entry.id, owner);
  });
}

// ---------------------------------------------------------------------------
// The rule

// Whether no user but this one (or root) can rename, remove or replace
// entries of the directory open as `dir`.
bool keeps_others_out(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  if ((st.st_mode & S_ISVTX) != 0) return true;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  if ((st.st_mode & S_IWGRP) == 0) return true;
  // With an access ACL the group bits are its mask: named users and groups may write too.
  return is_private_group_of(st.st_gid, st.st_uid) && !acl_lets_others_write(dir, st.st_uid);
}

}  // namespace

// ---------------------------------------------------------------------------
// The walk

bool open_trusted_not_following(const std::string& path, Fd& parent, bool readable) {
  // O_PATH: passing through a directory needs only the right to search it.
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;
  Fd dir;
  if (path.empty() || path[0] != '/' || open_at(AT_FDCWD, "/", kFlags, dir) != 0) return false;
  if (!keeps_others_out(dir.get())) return false;
  size_t start = 1;
  while (start < path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      Fd next;
      if (open_at(dir.get(), path.substr(start, end - start), kFlags, next) != 0) return false;
      if (!keeps_others_out(next.get())) return false;
      dir = std::move(next);
    }
    start = end + 1;
  }
  Fd opened;
  if (readable && open_directory_not_following(dir.get(), ".", opened) == 0) dir = std::move(opened);
  parent = std::move(dir);
  return true;
}

}  // namespace vl::files
