// Who may change a directory (see directory_trust.hpp): its owner, its
// mode and sticky bit, and whether its group is its owner's alone.
#include "common/directory_trust.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// The rule

// Whether no user but this one (or root) can rename, remove or replace
// entries of the directory open as `dir`.
bool keeps_others_out(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  if ((st.st_mode & S_ISVTX) != 0) return true;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || is_private_group_of(st.st_gid, st.st_uid);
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
