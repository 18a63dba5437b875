// Texts as UTF-8 bytes: views over a str's own UTF-8, and the interpreter's
// notions of whitespace, line boundaries, case and float() on them, so that
// C++ gives exactly what the str methods give.
#pragma once

#include "common/objects.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace netreader {

using std::string_view;

// The UTF-8 of a str, without a copy where the interpreter already holds it
// (always for ASCII). A text with lone surrogates is encoded with
// "surrogatepass", which `str_of` decodes back to the same text.
class Utf8 {
 public:
  Utf8() = default;
  // An ASCII str is its own UTF-8: no call needed.
  explicit Utf8(vl::Borrowed text) {
    PyObject* str = text.get();
    if (!PyUnicode_Check(str) || !PyUnicode_IS_ASCII(str)) {
      encode(str);
      return;
    }
    view_ = string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(str)),
                        static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
  }
  string_view view() const { return view_; }

 private:
  void encode(PyObject* text);

  string_view view_;
  vl::Ref bytes_;
};

// Eight bytes of a text at a time, as one number whose lowest byte is the
// first: tests on all eight at once, each byte's answer in its high bit.
namespace bytes8 {
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;
// Up to eight bytes from `i`, zeros past the end, the first byte lowest
// whatever the host's byte order (`first` counts from the low end).
inline uint64_t load(string_view text, size_t i) {
  const char* p = text.data() + i;
  const size_t n = std::min<size_t>(8, text.size() - i);
  uint64_t chunk = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (n == 8) {
      std::memcpy(&chunk, p, 8);
      return chunk;
    }
    // A short tail in fixed-size pieces, each in place.
    size_t at = 0;
    if (n & 4) {
      uint32_t piece;
      std::memcpy(&piece, p, 4);
      chunk = piece;
      at = 4;
    }
    if (n & 2) {
      uint16_t piece;
      std::memcpy(&piece, p + at, 2);
      chunk |= uint64_t{piece} << (8 * at);
      at += 2;
    }
    if (n & 1) chunk |= uint64_t{static_cast<unsigned char>(p[at])} << (8 * at);
    return chunk;
  }
  for (size_t k = 0; k < n; ++k) chunk |= uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  return chunk;
}
inline uint64_t zero(uint64_t chunk) {
  constexpr uint64_t low = ~kHigh;
  return ~(((chunk & low) + low) | chunk | low);
}
inline uint64_t equal(uint64_t chunk, unsigned char byte) { return zero(chunk ^ (kOnes * byte)); }
// Bytes below 0x20 or from 0x80: every line boundary and every whitespace
// character other than the space starts with one.
inline uint64_t control_or_high(uint64_t chunk) { return zero(chunk & (kOnes * 0xE0)) | (chunk & kHigh); }
// The answers of the first `n` bytes.
inline uint64_t first_bytes(size_t n) { return n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1; }
// Position of the first byte whose answer is yes.
inline size_t first(uint64_t answers) { return static_cast<size_t>(std::countr_zero(answers)) >> 3; }
}  // namespace bytes8

// A new str from UTF-8 made by `Utf8` or taken from one.
vl::Ref str_of(string_view text);

// Bytes of the whitespace character (str.isspace) that starts at `i`, 0 if none.
size_t space_at_slow(string_view text, size_t i);
inline size_t space_at(string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c >= 0x80) return space_at_slow(text, i);
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) ? 1 : 0;
}
// Bytes of the whitespace character that ends at `end`, 0 if none.
size_t space_before_slow(string_view text, size_t end);
inline size_t space_before(string_view text, size_t end) {
  if (end == 0) return 0;
  if (static_cast<unsigned char>(text[end - 1]) < 0x80) return space_at(text, end - 1);
  return space_before_slow(text, end);
}
// str.strip() with no argument.
string_view strip_slow(string_view text);
inline string_view strip(string_view text) {
  // Every ASCII whitespace character is at most ' '; nothing to strip when
  // both ends are other ASCII characters.
  if (text.empty()) return text;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  if (first > ' ' && first < 0x80 && last > ' ' && last < 0x80) return text;
  return strip_slow(text);
}
// Bytes of the line boundary of str.splitlines() that starts at `i`, 0 if none.
size_t line_break_at(string_view text, size_t i);
// re.sub(r"\s+", " ", text): `text` itself when nothing changes, else `scratch`.
string_view standardize_spaces(string_view text, std::string& scratch);
// Start of the last code point of a non-empty text.
size_t last_code_point(string_view text);
// The code point that starts at `i`.
char32_t code_point_at(string_view text, size_t i);

// float(text), or nothing when float() would refuse the text; no exception
// is raised for the texts a netlist holds (suffixed numbers, names).
std::optional<double> to_float(string_view text);

// str.strip().lower() of a text, when that is four ASCII characters: their
// bytes in one number (first byte highest), else 0. No character outside
// ASCII lower-cases to an ASCII letter other than i or k, so keywords made
// of other letters compare equal exactly when these numbers do.
uint32_t folded_four(string_view text);
constexpr uint32_t four(string_view ascii) {
  return static_cast<uint32_t>(ascii[0]) << 24 | static_cast<uint32_t>(ascii[1]) << 16 |
         static_cast<uint32_t>(ascii[2]) << 8 | static_cast<uint32_t>(ascii[3]);
}

// Whether every byte is ASCII.
bool is_ascii(string_view text);

// Length of the longest prefix of `text` in the decimal form float() reads
// ([sign] digits [. digits] | [sign] . digits, then [e [sign] digits]), with
// the value float() gives it in `value`; 0 if there is none.
size_t decimal_prefix(string_view text, double& value);

// str.isidentifier().
bool is_identifier(string_view text);

}  // namespace netreader
