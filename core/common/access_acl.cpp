// POSIX ACLs through descriptors (see access_acl.hpp).
#include "common/access_acl.hpp"

#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vl::files::acl {

namespace {

// The header word that parse requires and format writes.
constexpr uint32_t kVersion = 2;
// The header is 4 bytes and each entry is 8: a 2-byte tag, 2-byte permissions and a 4-byte id. An
// ACL of three entries is 4 + 24 = 28 bytes.
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;

const char* attribute_name(Kind kind) {
  return kind == Kind::kAccess ? "system.posix_acl_access" : "system.posix_acl_default";
}

// Builds the value from its highest byte down, so the bytes 02 00 00 00 give 2. The caller keeps
// at + size within bytes, as parse does by checking the length first.
uint32_t little_endian(const std::string& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  return value;
}

// Writes the lowest byte first: 2 with size 4 gives 02 00 00 00. Bits above `size` bytes are
// dropped.
void append_little_endian(std::string& bytes, uint32_t value, size_t size) {
  for (size_t i = 0; i < size; ++i, value >>= 8) bytes.push_back(static_cast<char>(value & 0xff));
}

bool is_known_tag(uint16_t tag) {
  switch (tag) {
    case kUserObj:
    case kUser:
    case kGroupObj:
    case kGroup:
    case kMask:
    case kOther:
      return true;
    default:
      return false;
  }
}

size_t count_of(const std::vector<Entry>& entries, uint16_t tag) {
  return static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.tag == tag; }));
}

// Reads the attribute `name` with `get(buffer, size)` (getxattr's answers),
// growing the buffer while the value grows under us.
template <class Get>
int read_attribute(std::string& value, Get&& get) {
  // The first try has room for a header and 16 entries (132 bytes); a larger value goes through
  // the loop.
  value.resize(kHeaderSize + 16 * kEntrySize);  // room for every ACL but large ones
  while (true) {
    const ssize_t size = get(value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return 0;
    }
    // ERANGE means the buffer was too small. Any other error, such as ENODATA for no ACL, is
    // returned as it is.
    if (errno != ERANGE) return errno;
    // A null buffer of size 0 asks only for the current length.
    const ssize_t needed = get(nullptr, 0);
    if (needed < 0) return errno;
    // One entry of slack is added; if the value outgrew even that, the next ERANGE starts another
    // round.
    value.resize(static_cast<size_t>(needed) + kEntrySize);  // it may grow meanwhile: asked again
  }
}

// A failing fcntl counts as not O_PATH, so the direct fgetxattr runs and reports the descriptor's
// error.
bool is_path_only(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) != 0;
}

}  // namespace

bool parse(const std::string& value, std::vector<Entry>& entries) {
  entries.clear();
  // After the header the length must be whole entries: 28 bytes pass and 30 fail. On false,
  // entries may hold the entries read so far.
  if (value.size() < kHeaderSize || (value.size() - kHeaderSize) % kEntrySize != 0) return false;
  if (little_endian(value, 0, kHeaderSize) != kVersion) return false;
  for (size_t at = kHeaderSize; at < value.size(); at += kEntrySize) {
    const Entry entry{static_cast<uint16_t>(little_endian(value, at, 2)),
                      static_cast<uint16_t>(little_endian(value, at + 2, 2)), little_endian(value, at + 4, 4)};
    // Permissions beyond rwx are rejected, so 010 fails while 07 passes.
    if (!is_known_tag(entry.tag) || (entry.permissions & ~(kRead | kWrite | kExecute)) != 0) return false;
    entries.push_back(entry);
  }
  // A named user or group makes the mask required.
  const bool named = count_of(entries, kUser) + count_of(entries, kGroup) > 0;
  const size_t masks = count_of(entries, kMask);
  return count_of(entries, kUserObj) == 1 && count_of(entries, kGroupObj) == 1 && count_of(entries, kOther) == 1 &&
         masks <= 1 && (masks == 1 || !named);
}

std::string format(const std::vector<Entry>& entries) {
  std::vector<Entry> sorted = entries;
  // The kernel keeps entries ordered by tag, and named ones by id.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    // Orders by tag, then by id within a tag. The sort is stable, so equal entries keep their
    // given order.
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string value;
  append_little_endian(value, kVersion, kHeaderSize);
  for (const Entry& entry : sorted) {
    append_little_endian(value, entry.tag, 2);
    append_little_endian(value, entry.permissions, 2);
    const bool named = entry.tag == kUser || entry.tag == kGroup;
    // Unnamed entries always get an id with all bits set, whatever their stored id.
    append_little_endian(value, named ? entry.id : 0xffffffffu, 4);
  }
  return value;
}

uint16_t effective(const Entry& entry, const std::vector<Entry>& entries) {
  if (entry.tag != kUser && entry.tag != kGroup && entry.tag != kGroupObj) return entry.permissions;
  const auto mask = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.tag == kMask; });
  // The first mask found bounds the entry: a named user with rw (06) under a mask of r (04) gets
  // 04.
  return mask == entries.end() ? entry.permissions : entry.permissions & mask->permissions;
}

int read(int fd, Kind kind, std::string& value) {
  const char* name = attribute_name(kind);
  if (!is_path_only(fd)) {
    return read_attribute(value, [&](char* buffer, size_t size) { return ::fgetxattr(fd, name, buffer, size); });
  }
  // The kernel reads no extended attribute through an O_PATH descriptor,
  // but does through its entry in /proc without asking for any right on
  // the file.
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  const int error =
      read_attribute(value, [&](char* buffer, size_t size) { return ::getxattr(proc_path.c_str(), name, buffer, size); });
  // Only ENOENT or ENOTDIR from /proc leads to the reopen. Success and every other error return
  // here.
  if (error != ENOENT && error != ENOTDIR) return error;
  Fd readable;
  // Opening "." relative to the descriptor reopens the directory itself. O_DIRECTORY makes it fail
  // for a non-directory.
  if (int opened = open_at(fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, readable)) return opened;
  return read_attribute(value,
                        [&](char* buffer, size_t size) { return ::fgetxattr(readable.get(), name, buffer, size); });
}

int read_entries(int fd, Kind kind, std::vector<Entry>& entries) {
  std::string value;
  const int error = read(fd, kind, value);
  // A file system without ACLs counts as a file without one, so callers rely on the mode alone.
  if (error == ENOTSUP) return ENODATA;  // EOPNOTSUPP too
  if (error != 0) return error;
  return parse(value, entries) ? 0 : EINVAL;
}

int write(int fd, Kind kind, const std::string& value) {
  // Flags of 0 create the attribute or replace an existing one.
  return ::fsetxattr(fd, attribute_name(kind), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int remove(int fd, Kind kind) {
  if (::fremovexattr(fd, attribute_name(kind)) == 0) return 0;
  return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
}

bool inherited(const std::string& default_acl, mode_t mode, std::string& access_acl, mode_t& file_mode) {
  std::vector<Entry> entries;
  if (!parse(default_acl, entries)) return false;
  // Only the permission bits are bound; the bits above 0777 come back from mode unchanged.
  mode_t bits = mode & 0777;
  Entry* group_class = nullptr;
  bool equivalent_to_mode = true;
  for (Entry& entry : entries) {
    switch (entry.tag) {
      case kUserObj:
        // The owner entry is cut to the mode's owner bits, and the owner bits follow it: a default
        // of rwx with mode 0640 gives rw for both.
        entry.permissions &= (bits >> 6) & 07;
        bits = (bits & ~S_IRWXU) | (entry.permissions << 6);
        break;
      case kOther:
        entry.permissions &= bits & 07;
        bits = (bits & ~S_IRWXO) | entry.permissions;
        break;
      case kMask:
        // The mask becomes the group class and replaces the owning group even when that entry came
        // first, since the kernel orders the mask after it.
        group_class = &entry;
        equivalent_to_mode = false;
        break;
      case kGroupObj:
        if (group_class == nullptr || group_class->tag != kMask) group_class = &entry;
        break;
      default:  // named users and groups
        equivalent_to_mode = false;
        break;
    }
  }
  if (group_class == nullptr) return false;
  // Example: mode 0666 with default user rwx, group r-x and other r-- and no mask gives owner 6,
  // group 4 and other 4, so the file mode is 0644.
  group_class->permissions &= (bits >> 3) & 07;
  bits = (bits & ~S_IRWXG) | (group_class->permissions << 3);
  file_mode = (mode & ~0777) | bits;
  // An empty string means the file needs no access ACL, because its mode says everything.
  access_acl = equivalent_to_mode ? std::string() : format(entries);
  return true;
}

}  // namespace vl::files::acl
