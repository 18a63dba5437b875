// UTF-8 views with the interpreter's text rules (see text.hpp).
#include "netreader/text.hpp"

#include "common/errors.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace netreader {

namespace {

// ASCII whitespace of str.isspace(): \t \n \v \f \r, 0x1c-0x1f and the space.
constexpr std::array<bool, 128> kAsciiSpace = [] {
  std::array<bool, 128> table{};
  for (int c : std::array<int, 10>{'\t', '\n', '\v', '\f', '\r', 0x1c, 0x1d, 0x1e, 0x1f, ' '}) table[c] = true;
  return table;
}();

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t sequence_length(unsigned char lead) {
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

void Utf8::encode(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
    view_ = string_view(data, static_cast<size_t>(size));
    return;
  }
  // Only lone surrogates make a str unencodable; anything else is a real failure.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) vl::throw_error();
  PyErr_Clear();
  bytes_ = vl::check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  view_ = string_view(PyBytes_AS_STRING(bytes_.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes_.get())));
}

vl::Ref str_of(string_view text) {
  if (is_ascii(text)) {
    vl::Ref made = vl::check(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    if (!text.empty()) std::memcpy(PyUnicode_1BYTE_DATA(made.get()), text.data(), text.size());
    return made;
  }
  return vl::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

char32_t code_point_at(string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return lead;
  const size_t n = std::min(sequence_length(lead), text.size() - i);
  char32_t c = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return c;
}

size_t space_at_slow(string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;  // no whitespace starts otherwise
  const size_t n = std::min(sequence_length(c), text.size() - i);
  return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(code_point_at(text, i))) ? n : 0;
}

size_t last_code_point(string_view text) {
  size_t i = text.size() - 1;
  while (i > 0 && is_continuation(static_cast<unsigned char>(text[i]))) --i;
  return i;
}

size_t space_before_slow(string_view text, size_t end) {
  const size_t start = last_code_point(text.substr(0, end));
  return space_at(text, start) == end - start ? end - start : 0;
}

string_view strip_slow(string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

size_t line_break_at(string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\r':
      return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    case '\n': case '\v': case '\f': case 0x1c: case 0x1d: case 0x1e:
      return 1;
    case 0xC2:  // U+0085
      return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    case 0xE2:  // U+2028, U+2029
      return i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                      static_cast<unsigned char>(text[i + 2]) == 0xA9)
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

namespace {

// Whether the text is ASCII with no control characters and no two spaces in
// a row: then its only whitespace is single spaces.
bool single_spaces(string_view text) {
  bool after_space = false;
  for (size_t i = 0; i < text.size(); i += 8) {
    const size_t n = std::min<size_t>(8, text.size() - i);
    const uint64_t chunk = bytes8::load(text, i);
    if (bytes8::control_or_high(chunk) & bytes8::first_bytes(n)) return false;
    const uint64_t spaces = bytes8::equal(chunk, ' ');
    if (spaces & ((spaces << 8) | (after_space ? 0x80 : 0))) return false;
    after_space = (spaces >> (8 * n - 1)) & 1;
  }
  return true;
}

}  // namespace

string_view standardize_spaces(string_view text, std::string& scratch) {
  // Bytes that are or may start whitespace: ASCII whitespace, and the lead
  // bytes of the other whitespace characters.
  static constexpr std::array<bool, 256> kMaySpace = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 128; ++c) table[c] = kAsciiSpace[c];
    for (int c : std::array<int, 4>{0xC2, 0xE1, 0xE2, 0xE3}) table[c] = true;
    return table;
  }();
  if (single_spaces(text)) return text;
  bool plain = true;
  bool after_space = false;
  for (size_t i = 0; i < text.size() && plain;) {
    if (!kMaySpace[static_cast<unsigned char>(text[i])]) {
      after_space = false;
      ++i;
      continue;
    }
    const size_t n = space_at(text, i);
    if (n == 0) {
      after_space = false;
      ++i;
      continue;
    }
    plain = n == 1 && text[i] == ' ' && !after_space;
    after_space = true;
    i += n;
  }
  if (plain) return text;
  scratch.clear();
  for (size_t i = 0; i < text.size();) {
    if (space_at(text, i) == 0) {
      scratch.push_back(text[i++]);
      continue;
    }
    scratch.push_back(' ');
    for (size_t n; i < text.size() && (n = space_at(text, i)) != 0;) i += n;
  }
  return scratch;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

bool equals_ascii_folded(string_view s, string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// [sign] inf | infinity | nan, in any case.
bool is_special(string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return equals_ascii_folded(s, "inf") || equals_ascii_folded(s, "infinity") || equals_ascii_folded(s, "nan");
}

// float() itself, for the texts the fast path does not decide.
std::optional<double> float_of_str(string_view text) {
  vl::Ref str = str_of(text);
  vl::Ref number;
  vl::Ref failure = vl::capture_exception([&] { number = vl::check(PyFloat_FromString(str.get())); });
  if (!number) return std::nullopt;
  return PyFloat_AS_DOUBLE(number.get());
}

// What float() might still accept beyond plain ASCII digits: whitespace,
// underscores between digits, and decimal digits of other scripts.
bool needs_interpreter(string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '_' || kAsciiSpace[c]) return true;
      ++i;
      continue;
    }
    const char32_t cp = code_point_at(text, i);
    if (Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(cp)) || Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(cp))) return true;
    i += std::min(sequence_length(c), text.size() - i);
  }
  return false;
}


}  // namespace

namespace {

// float() of a complete float literal of ASCII characters.
double literal_value(string_view text) {
  char small[64];
  std::string large;
  const char* terminated = small;
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
  } else {
    large.assign(text);
    terminated = large.c_str();
  }
  // The text is known to be a complete float literal, so this neither fails
  // nor stops early; an overflow gives an infinity, as float() does.
  const double value = PyOS_string_to_double(terminated, nullptr, nullptr);
  if (value == -1.0 && PyErr_Occurred()) vl::throw_error();
  return value;
}

}  // namespace

bool is_ascii(string_view text) {
  // Every byte's high bit, whatever order the bytes are loaded in.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, text.data() + i, 8);
    high |= chunk;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & bytes8::kHigh) == 0;
}

size_t decimal_prefix(string_view text, double& value) {
  // from_chars reads the longest decimal, and its value as float() reads it:
  // correctly rounded, in no locale. It takes no '+' sign, and its infinity
  // and nan forms are no decimals (float() reads those only whole). A value
  // out of range, which float() gives as an infinity or a zero, is left to
  // the interpreter's conversion.
  const size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (sign == text.size() || !(is_digit(text[sign]) || text[sign] == '.')) return 0;
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (error == std::errc::invalid_argument) return 0;
  const auto length = static_cast<size_t>(end - text.data());
  if (error == std::errc::result_out_of_range) value = literal_value(text.substr(0, length));
  return length;
}

std::optional<double> to_float(string_view text) {
  if (needs_interpreter(text)) return float_of_str(text);
  // Any other non-ASCII character makes float() refuse the text.
  if (!is_ascii(text)) return std::nullopt;
  double value = 0.0;
  if (!text.empty() && decimal_prefix(text, value) == text.size()) return value;
  if (is_special(text)) return literal_value(text);
  return std::nullopt;
}

uint32_t folded_four(string_view text) {
  if (text.size() < 4) return 0;  // stripping only shortens it
  text = strip(text);
  if (text.size() != 4) return 0;
  uint32_t folded = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return 0;
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
    folded = folded << 8 | byte;
  }
  return folded;
}

bool is_identifier(string_view text) {
  if (text.empty()) return false;
  if (!is_ascii(text)) return PyUnicode_IsIdentifier(str_of(text).get()) == 1;
  if (is_digit(text[0])) return false;
  for (char c : text) {
    if (!(is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace netreader
