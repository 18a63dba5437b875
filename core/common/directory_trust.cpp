// Who may change a directory (see directory_trust.hpp): its owner, its
// mode and sticky bit, whether its group is its owner's alone, and the
// users and groups its access ACL names.
#include "common/directory_trust.hpp"

#include "common/access_acl.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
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

// The names that the group entry `entry` lists as members, added to `names`.
void add_member_names(const struct group& entry, std::vector<std::string>& names) {
  for (char** name = entry.gr_mem; *name != nullptr; ++name) {
    if (std::find(names.begin(), names.end(), *name) == names.end()) names.emplace_back(*name);
  }
}

// The names that entries of the group database numbered `gid` list as
// members: the entry a lookup by number finds, and every entry of that
// number a listing of the database shows (names may repeat a number, as a
// second name for a group does). False when there is no such group or
// the database cannot be read. The listing is one shared position per
// process (setgrent), as the user database's is: see add_primary_members.
bool listed_member_names(gid_t gid, std::vector<std::string>& names) {
  bool found = false;
  const int error = with_buffer([&](std::vector<char>& buffer) {
    struct group entry;
    struct group* result = nullptr;
    const int failed = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result);
    if (failed == 0 && result != nullptr) {
      found = true;
      add_member_names(entry, names);
    }
    return failed;
  });
  if (error != 0) return false;
  ::setgrent();
  int listing = 0;
  while (listing == 0) {
    listing = with_buffer([&](std::vector<char>& buffer) {
      struct group entry;
      struct group* result = nullptr;
      const int failed = ::getgrent_r(&entry, buffer.data(), buffer.size(), &result);
      if (failed == 0 && result == nullptr) return ENOENT;
      if (failed == 0 && entry.gr_gid == gid) {
        found = true;
        add_member_names(entry, names);
      }
      return failed;
    });
  }
  ::endgrent();
  return listing == ENOENT && found;  // ENOENT: the end of the listing
}

// The users that the group `gid` lists as members, in any of its entries,
// added to `members`; false when there is no such group, it lists a name
// that is no user, or a database cannot be read.
bool add_listed_members(gid_t gid, std::vector<uid_t>& members) {
  std::vector<std::string> names;
  if (!listed_member_names(gid, names)) return false;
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

// Whether the access ACL of the directory open as `dir`, owned by `owner`,
// lets a named user other than the owner, or a named group other than one
// of the owner's alone, write it through its mask. An ACL that cannot be
// read, or is of a form the kernel never writes (access_acl.hpp), may let
// anyone in: it counts as letting others write.
bool acl_lets_others_write(int dir, uid_t owner) {
  std::vector<acl::Entry> entries;
  const int error = acl::read_entries(dir, acl::Kind::kAccess, entries);
  if (error == ENODATA) return false;
  if (error != 0) return true;
  return std::any_of(entries.begin(), entries.end(), [&](const acl::Entry& entry) {
    if ((acl::effective(entry, entries) & acl::kWrite) == 0) return false;
    if (entry.tag == acl::kUser) return entry.id != owner;
    return entry.tag == acl::kGroup && !is_private_group_of(entry.id, owner);
  });
}

// ---------------------------------------------------------------------------
// The rule

// Whether a user other than the owner of the directory open as `dir`
// (`st`) may add, rename or remove entries there, the sticky bit aside.
bool writable_by_others(int dir, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) == 0) return false;
  // With an access ACL the group bits are its mask: named users and groups may write too.
  return !is_private_group_of(st.st_gid, st.st_uid) || acl_lets_others_write(dir, st.st_uid);
}

// The directory open as `dir`, when this user or root owns it.
bool stat_owned_directory(int dir, struct stat& st) {
  return ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

// Whether no user but this one (or root) can rename, remove or replace
// entries of the directory open as `dir`.
bool keeps_others_out(int dir) {
  struct stat st;
  if (!stat_owned_directory(dir, st)) return false;
  return (st.st_mode & S_ISVTX) != 0 || !writable_by_others(dir, st);
}

// Whether the kernel setting `name` (under /proc/sys/fs) is on.
bool kernel_setting_on(const char* name) {
  Fd setting;
  std::string value;
  if (open_at(AT_FDCWD, std::string("/proc/sys/fs/") + name, O_RDONLY, setting) != 0) return false;
  return read_all(setting.get(), value) == 0 && !value.empty() && value[0] >= '1' && value[0] <= '9';
}

}  // namespace

bool admits_no_entries_of_others(int dir) {
  struct stat st;
  if (!stat_owned_directory(dir, st)) return false;
  if (!writable_by_others(dir, st)) return true;
  // The kernel's protection covers sticky directories that everyone may write.
  const bool protectable = (st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return protectable && kernel_setting_on("protected_symlinks") && kernel_setting_on("protected_regular");
}

// ---------------------------------------------------------------------------
// The walks

namespace {

// O_PATH: passing through a directory needs only the right to search it.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;
// Links followed in one walk at most: the kernel's own bound (ELOOP).
constexpr int kMostLinks = 40;

// The names of `path`, in order ("" and repeated slashes give none).
std::vector<std::string> names_of(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Adds the names of `path` to `pending`, the first name last (a walk takes them from the back).
void push_names(const std::string& path, std::vector<std::string>& pending) {
  const std::vector<std::string> names = names_of(path);
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// "/" opened and checked.
bool open_trusted_root(Fd& dir) { return open_at(AT_FDCWD, "/", kWalkFlags, dir) == 0 && keeps_others_out(dir.get()); }

// The directory `dir` or, when `readable`, the same opened for reading
// where we may (to be listed).
Fd readable_if_asked(Fd dir, bool readable) {
  Fd opened;
  if (readable && open_directory_not_following(dir.get(), ".", opened) == 0) return opened;
  return dir;
}

}  // namespace

bool open_trusted_not_following(const std::string& path, Fd& parent, bool readable) {
  Fd dir;
  if (path.empty() || path[0] != '/' || !open_trusted_root(dir)) return false;
  for (const std::string& name : names_of(path)) {
    Fd next;
    if (open_at(dir.get(), name, kWalkFlags, next) != 0) return false;
    if (!keeps_others_out(next.get())) return false;
    dir = std::move(next);
  }
  parent = readable_if_asked(std::move(dir), readable);
  return true;
}

bool open_trusted_following_own_links(const std::string& path, Fd& reached, std::string& real, bool readable) {
  Fd dir;
  if (path.empty() || path[0] != '/' || !open_trusted_root(dir)) return false;
  std::vector<std::string> pending;  // names still to walk, the next one last
  push_names(path, pending);
  std::vector<std::string> names;  // of the directory reached, from "/"
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    // Whatever the name is, it is opened itself: a link as a link.
    Fd next;
    if (open_at(dir.get(), name, O_PATH | O_NOFOLLOW, next) != 0) return false;
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      // Followed only where this user or root made it: in a sticky
      // directory, another user may have put it there first.
      std::string target;
      if ((st.st_uid != ::geteuid() && st.st_uid != 0) || ++links > kMostLinks) return false;
      if (read_link(next.get(), "", target) != 0 || target.empty()) return false;
      push_names(target, pending);
      if (target[0] == '/') {
        if (!open_trusted_root(dir)) return false;
        names.clear();
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !keeps_others_out(next.get())) return false;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else {
      names.push_back(name);
    }
    dir = std::move(next);
  }
  std::string walked;
  for (const std::string& name : names) walked += "/" + name;
  real = walked.empty() ? std::string(1, '/') : std::move(walked);
  reached = readable_if_asked(std::move(dir), readable);
  return true;
}

}  // namespace vl::files
