// Whether a file an outside library wrote is whole (see files.hpp).
//
// The layout library reports no error when its last write of a file fails
// (a small file is written only as it is closed): over quota, or on a file
// system that keeps its last blocks for another user, it leaves the file cut
// short, even empty, and says nothing. How much room a file system reports
// tells nothing reliable about that (a quota, reserved blocks, a file system
// that reports no block counts at all), so the file itself is asked: each
// format the library writes ends with a record of its own, which a cut-short
// file lacks.
#include "common/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>

namespace vl::files {

namespace {

// The end records lie in the last bytes of a file; GDS files may carry zero
// padding after theirs (to a tape block of 2048 bytes at most).
constexpr size_t kTail = 4096;
// GDS records begin with their length (two bytes, big-endian, the header
// included), a record type and a data type. A library ends with ENDLIB
// (type 0x04, no data), which follows the last structure's ENDSTR (0x07, no
// data), or UNITS (0x03, two 8-byte reals) in a library without cells.
constexpr unsigned char kEndLib[] = {0x00, 0x04, 0x04, 0x00};
constexpr unsigned char kEndStr[] = {0x00, 0x04, 0x07, 0x00};
constexpr unsigned char kUnits[] = {0x00, 0x14, 0x03, 0x05};
constexpr size_t kUnitsSize = 20;
// OASIS: the END record is 256 bytes long and begins with record id 2.
constexpr size_t kOasisEnd = 256;
constexpr unsigned char kOasisEndId = 2;
// Its table offsets, where the START record does not hold them: six pairs.
constexpr int kOasisTableOffsets = 12;
constexpr std::string_view kReportEnd = "</report-database>";

std::string lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

std::string_view bytes(const unsigned char (&header)[4]) {
  return std::string_view(reinterpret_cast<const char*>(header), sizeof header);
}

// ENDSTR then ENDLIB, or UNITS then ENDLIB, then nothing but zeros. ENDLIB
// alone is no proof: a cut after a point whose x is 263168 (00 04 04 00)
// and whose y is 0 ends in the same bytes.
bool ends_gds(std::string_view tail) {
  const size_t last = tail.find_last_not_of('\0');
  if (last == std::string_view::npos || last < 2 || last + 1 >= tail.size()) return false;
  const size_t end_lib = last - 2;  // ENDLIB's last byte is a zero
  if (tail.substr(end_lib, 4) != bytes(kEndLib)) return false;
  const auto follows = [&](const unsigned char (&header)[4], size_t size) {
    return end_lib >= size && tail.substr(end_lib - size, 4) == bytes(header);
  };
  return follows(kEndStr, sizeof kEndStr) || follows(kUnits, kUnitsSize);
}

// Reads the OASIS unsigned integer at `at` of `record` into `value`: seven
// bits a byte, lowest first, the high bit set on all but the last byte (a
// writer may pad a number with such bytes; bits beyond 64 are dropped).
// False when it runs past the record.
bool read_unsigned(std::string_view record, size_t& at, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; at < record.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(record[at++]);
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Whether the 256 bytes `end`, after the record id, hold `offsets` table
// offsets, a padding string (its length, then its bytes) and a validation
// scheme, none (0) or a CRC32 (1) or checksum (2) followed by its four
// bytes, and end there.
bool is_end_record(std::string_view end, int offsets) {
  size_t at = 1;
  uint64_t value = 0;
  for (int i = 0; i < offsets; ++i) {
    if (!read_unsigned(end, at, value)) return false;
  }
  if (!read_unsigned(end, at, value) || value > end.size() - at) return false;
  at += value;
  if (!read_unsigned(end, at, value) || value > 2) return false;
  return at + (value == 0 ? 0 : 4) == end.size();
}

// The END record, its fields filling its 256 bytes exactly. Whether it
// holds the table offsets only the START record says: either is taken.
bool ends_oasis(std::string_view tail) {
  if (tail.size() < kOasisEnd) return false;
  const std::string_view end = tail.substr(tail.size() - kOasisEnd);
  if (static_cast<unsigned char>(end[0]) != kOasisEndId) return false;
  return is_end_record(end, 0) || is_end_record(end, kOasisTableOffsets);
}

// The closing tag, then only white space.
bool ends_report_database(std::string_view tail) {
  const size_t last = tail.find_last_not_of(" \t\r\n");
  return last != std::string_view::npos && tail.substr(0, last + 1).ends_with(kReportEnd);
}

}  // namespace

LibraryFormat library_format(std::string_view name) {
  const std::string lowered = lower(name);
  const std::string_view text = lowered;
  for (const char* suffix : {".gds", ".gds2", ".gdsii"}) {
    if (text.ends_with(suffix)) return LibraryFormat::kGds;
  }
  for (const char* suffix : {".oas", ".oasis"}) {
    if (text.ends_with(suffix)) return LibraryFormat::kOasis;
  }
  if (text.ends_with(".lyrdb")) return LibraryFormat::kReportDatabase;
  return LibraryFormat::kOther;
}

int check_whole(int fd, LibraryFormat format, bool& whole) {
  whole = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (st.st_size <= 0) return 0;
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t length = std::min(size, kTail);
  char tail[kTail];
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, tail + done, length - done, static_cast<off_t>(size - length + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;  // shorter than it was a moment ago: not whole
    done += static_cast<size_t>(n);
  }
  const std::string_view read(tail, length);
  switch (format) {
    case LibraryFormat::kGds:
      whole = ends_gds(read);
      break;
    case LibraryFormat::kOasis:
      whole = ends_oasis(read);
      break;
    case LibraryFormat::kReportDatabase:
      whole = ends_report_database(read);
      break;
    case LibraryFormat::kOther:
      whole = true;  // nothing more to go by than that it is not empty
      break;
  }
  return 0;
}

}  // namespace vl::files
