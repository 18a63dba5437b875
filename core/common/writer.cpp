// The one writer of files the system puts into a project (see files.hpp).
//
// Temporary entries have a few fixed names per directory (slots), so that a
// writer finds what dead writers left by looking those names up, not by
// listing a directory that may hold many thousands of files. Each write
// takes the first free slot and looks at one more, in turn, so leftovers go
// within a few writes without every write probing every slot. Only when
// more writers than there are slots run at once in one directory does a
// writer fall back to a random name; `remove_abandoned_temporaries` removes
// those too once their writer is gone.
#include "common/files.hpp"

#include "common/access_acl.hpp"
#include "common/hex.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl::files {

namespace {

constexpr int kSlots = 16;
constexpr std::string_view kStart = ".save.";
constexpr std::string_view kEnd = ".tmp";

// ".save." + 16 hexadecimal digits + ".tmp": the leading dot and the ending
// keep it out of listings and searches. Slots count up from zero.
std::string slot_name(int slot) {
  return std::string(kStart).append(hex16(static_cast<std::uint64_t>(slot))).append(kEnd);
}

bool is_temporary_entry(std::string_view name) {
  return name.size() == kStart.size() + 16 + kEnd.size() && name.starts_with(kStart) && name.ends_with(kEnd) &&
         has_hex16_at(name, kStart.size());
}

// Removes the temporary entry `name` if its writer is gone; true when it
// removed one. The entry is removed only while this call holds its write
// lock: one that anyone locks, for reading or writing, is left for a later
// writer, and so is one that cannot be opened for writing.
bool remove_if_abandoned(int dir, const std::string& name) {
  LockFd file;
  if (open_regular_file_to_lock(dir, name, file) != 0 || try_write_lock(file) != 0) return false;
  // The writer may have renamed it into place after we opened it.
  if (!is_same_file(dir, name, file.get())) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

// Creates the temporary entry `name` for us alone, locked; returns 0 or an
// errno (EEXIST and EAGAIN when the name is someone else's).
int create_locked(int dir, const std::string& name, LockFd& fd) {
  LockFd created;
  int error = open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, created, 0600);
  if (error == 0) error = try_write_lock(created);
  if (error != 0) return error;  // a clean-up holding it removes it
  // A clean-up that locked it between its creation and our lock removed it.
  struct stat st;
  if (::fstat(created.get(), &st) != 0 || st.st_nlink == 0) return EAGAIN;
  fd = std::move(created);
  return 0;
}

bool is_taken(int error) { return error == EEXIST || error == EAGAIN; }

// Removes the file `file` (its stat answer) from the temporary's name it
// lies at in `dir`, if it lies at one, as any clean-up does: only while
// holding its lock.
void remove_from_temporary_name(int dir, const struct stat& file) {
  struct stat st;
  const auto remove_if_there = [&](const std::string& name) {
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_same_file(st, file)) return false;
    remove_if_abandoned(dir, name);
    return true;
  };
  for (int slot = 0; slot < kSlots; ++slot) {
    if (remove_if_there(slot_name(slot))) return;
  }
  // A random name, taken only while more writers than slots write at once;
  // or the file went elsewhere (a user renamed it), and nothing is removed.
  std::vector<std::string> names;
  if (list_names(dir, names) != 0) return;
  for (const std::string& name : names) {
    if (is_temporary_entry(name) && remove_if_there(name)) return;
  }
}

// Lets go of `held`, a file that lay at `entry` of `dir` while this writer
// held it locked, and then removes it if it now lies at a temporary's name:
// a writer that exchanged it out of `entry` meanwhile found it locked and
// left it. The lock goes before the look, so that a writer exchanging it
// after the look finds it unlocked and removes it itself.
void release_held(int dir, const std::string& entry, LockFd& held) {
  if (!held) return;
  struct stat st;
  const bool looked = unlock(held) == 0 && ::fstat(held.get(), &st) == 0;
  held.reset();
  if (!looked || st.st_nlink == 0) return;
  struct stat named;
  if (::fstatat(dir, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && is_same_file(named, st)) return;
  remove_from_temporary_name(dir, st);
}

// The slot each write looks at besides its own, in turn over the writes of
// the process.
std::atomic<unsigned> next_slot_to_look_at{0};

// Takes a free slot (removing on the way a slot a dead writer left), or else
// a random name.
int create_temporary(int dir, LockFd& fd, std::string& temporary) {
  for (int slot = 0; slot < kSlots; ++slot) {
    temporary = slot_name(slot);
    int error = create_locked(dir, temporary, fd);
    if (error == EEXIST && remove_if_abandoned(dir, temporary)) error = create_locked(dir, temporary, fd);
    if (error == 0) {
      const int other = static_cast<int>(next_slot_to_look_at.fetch_add(1, std::memory_order_relaxed) % kSlots);
      if (other > slot) remove_if_abandoned(dir, slot_name(other));  // the ones before it were just looked at
      return 0;
    }
    if (!is_taken(error)) return error;
  }
  return make_at_random_name(kStart, kEnd, temporary, [&](const std::string& name) {
    return create_locked(dir, name, fd);
  });
}

// Copies the whole regular file `source` to the end of the empty file `target`.
int copy_contents(int source, int target) {
  off_t in = 0;
  bool kernel_copy = true;
  while (true) {
    ssize_t n = -1;
    if (kernel_copy) {
      n = ::copy_file_range(source, &in, target, nullptr, size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;  // across file systems or kinds this kernel cannot copy between
        continue;
      }
    } else {
      char buffer[1 << 16];
      n = ::pread(source, buffer, sizeof buffer, in);
      if (n > 0) {
        if (int error = write_all(target, buffer, static_cast<size_t>(n))) return error;
        in += n;
      }
    }
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

// The body shared by the writers: `fill` writes the temporary entry, which
// then gets `mode`.
template <class Fill>
int replace_entry_filled(int dir, const std::string& name, Flush flush, mode_t mode, Fill&& fill) {
  LockFd fd;
  std::string temporary;
  if (int error = create_temporary(dir, fd, temporary)) return error;
  int error = fill(fd.get());
  if (error == 0 && ::fchmod(fd.get(), mode) != 0) error = errno;
  if (error == 0 && flush == Flush::kData) error = sync(fd.get());
  if (error == 0) error = rename_into_place(dir, temporary, dir, name, Source::kTemporaryBeside);
  if (error != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);  // still ours: we hold its lock
    return error;
  }
  error = flush == Flush::kData ? sync_directory(dir) : 0;
  release_held(dir, name, fd);
  return error;
}

// What the entry `name` of `dir` is, not followed: S_IFREG, S_IFDIR, ...,
// or 0 when there is none to be seen.
mode_t entry_type(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mode & S_IFMT : 0;
}

// Opens and write-locks the regular file at `entry` of `dir` that a new file
// is to replace, so that once exchanged to a temporary's name no clean-up
// removes it, nor anything made at that name after it, before we do. False
// when it cannot be held: another user's, locked, or gone meanwhile.
bool hold_replaced(int dir, const std::string& entry, LockFd& old) {
  if (open_regular_file_to_lock(dir, entry, old) == 0 && try_write_lock(old) == 0) return true;
  old.reset();
  return false;
}

// Opens `name` of `dir` for `access` as the open_regular_file calls do:
// never through a link, never waiting for a pipe's other end, never taking
// a terminal for the process's own.
template <class Owned>
int open_regular(int dir, const std::string& name, int access, Owned& fd) {
  Owned opened;
  const int error = open_at(dir, name, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, opened);
  if (error == ENXIO) return EINVAL;  // a pipe without a reader, a socket, a device without its device
  if (error != 0) return error;
  struct stat st;
  if (::fstat(opened.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  fd = std::move(opened);
  return 0;
}

// rename_into_place, holding the replaced file it exchanges in `old`.
int put_into_place(int from, const std::string& name, int dir, const std::string& entry, Source source,
                   LockFd& old) {
  const mode_t replaced = entry_type(dir, entry);
  if (replaced == S_IFDIR) return EISDIR;
  // Beside other writers' temporaries, only a file held locked, or a link,
  // is exchanged; anything else is renamed over as it always was.
  const bool exchange = replaced == S_IFLNK || (replaced == S_IFREG && (source == Source::kPrivateDirectory ||
                                                                       hold_replaced(dir, entry, old)));
  if (exchange && ::renameat2(from, name.c_str(), dir, entry.c_str(), RENAME_EXCHANGE) == 0) {
    // What the final name held is now at `name`: the old file we hold, or
    // whatever was put at the final name meanwhile.
    const bool held = old && is_same_file(from, name, old.get());
    const mode_t moved = held ? S_IFREG : entry_type(from, name);
    if (moved == S_IFDIR) {
      // One came in meanwhile: it goes back, and our file with it.
      return ::renameat2(from, name.c_str(), dir, entry.c_str(), RENAME_EXCHANGE) == 0 ? EISDIR : errno;
    }
    // In a private directory nothing else removes entries; at a temporary's
    // name, the old file we hold and a link (no clean-up opens one) go at
    // once, anything else (another writer's file) only as any clean-up
    // removes it, under its lock.
    if (source == Source::kPrivateDirectory || held || moved == S_IFLNK) {
      ::unlinkat(from, name.c_str(), 0);
    } else {
      remove_if_abandoned(from, name);
    }
    return 0;
  }
  // Gone meanwhile, or a file system that cannot exchange.
  if (exchange && errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  return ::renameat(from, name.c_str(), dir, entry.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int rename_into_place(int from, const std::string& name, int dir, const std::string& entry, Source source) {
  LockFd old;
  const int error = put_into_place(from, name, dir, entry, source, old);
  release_held(dir, entry, old);
  return error;
}

Creation creation_of(int dir) {
  Creation made;
  // A file without a name takes the mode and the access ACL a named one
  // would (the umask, or the directory's default ACL), and no one else can
  // ever open it.
  Fd probe;
  struct stat st;
  if (open_at(dir, ".", O_TMPFILE | O_WRONLY, probe, 0666) == 0 && ::fstat(probe.get(), &st) == 0) {
    made.mode = st.st_mode & 07777;
    if (acl::read(probe.get(), acl::Kind::kAccess, made.access_acl) != 0) made.access_acl.clear();
    return made;
  }
  // A file system without unnamed files: the directory's default ACL, as
  // the kernel applies it, where it has one; else the umask, read by
  // setting it back at once (other threads creating files meanwhile get
  // the stricter mask).
  std::string default_acl;
  if (acl::read(dir, acl::Kind::kDefault, default_acl) == 0 &&
      acl::inherited(default_acl, 0666, made.access_acl, made.mode)) {
    return made;
  }
  made.access_acl.clear();
  const mode_t mask = ::umask(077);
  ::umask(mask);
  made.mode = 0666 & ~mask;
  return made;
}

mode_t creation_mode(int dir) { return creation_of(dir).mode; }

int replace_entry(int dir, const std::string& name, std::string_view data, Flush flush, mode_t mode) {
  return replace_entry_filled(dir, name, flush, mode, [&](int fd) { return write_all(fd, data.data(), data.size()); });
}

int replace_entry_with_file(int dir, const std::string& name, int source, Flush flush, mode_t mode) {
  if (!is_regular(source)) return EINVAL;
  return replace_entry_filled(dir, name, flush, mode, [&](int fd) { return copy_contents(source, fd); });
}

int replace_entry_filled_by(int dir, const std::string& name, Flush flush, mode_t mode,
                            const std::function<int(int fd)>& fill) {
  return replace_entry_filled(dir, name, flush, mode, fill);
}

void remove_abandoned_temporaries(int dir) {
  std::vector<std::string> names;
  list_names(dir, names);
  for (const std::string& name : names) {
    if (is_temporary_entry(name)) remove_if_abandoned(dir, name);
  }
}

int open_regular_file(int dir, const std::string& name, Fd& fd) { return open_regular(dir, name, O_RDONLY, fd); }

int open_regular_file_to_lock(int dir, const std::string& name, LockFd& fd) {
  return open_regular(dir, name, O_WRONLY, fd);
}

int copy_into(int source, int dir, const std::string& name) {
  if (!is_regular(source)) return EINVAL;
  Fd target;
  if (int error = open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, target, 0600)) return error;
  const int error = copy_contents(source, target.get());
  if (error != 0) ::unlinkat(dir, name.c_str(), 0);
  return error;
}

}  // namespace vl::files
