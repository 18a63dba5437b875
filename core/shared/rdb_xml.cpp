// The report reader (see rdb_xml.hpp): a single forward pass that checks the
// text is well-formed, decodes it as the XML parser would (line ends, the
// normalisation of attribute values, references, CDATA) and writes each piece
// straight away in ElementTree's serialised form:
//
//   start tag   "<name" + ' name="value"' per attribute, in document order;
//               then ">" before the first text or child, or " />" at the end
//               when the element got neither
//   text        & < > escaped; attribute values also " CR LF TAB
//   dropped     the declaration, comments, processing instructions, and all
//               that stands outside the root element
//
// Entries are recorded as byte ranges of that output, so an entry's text is
// both its duplicate key and what the merge copies.
#include "shared/rdb_xml.hpp"

#include <cstdint>

namespace shared::rdb {

namespace {

constexpr std::size_t kOpen = static_cast<std::size_t>(-1);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// A code point the XML Char production allows.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Bytes that a text or attribute run cannot copy as they are.
enum ByteClass : std::uint8_t { kPlain, kSpecial, kBad };

struct ByteTable {
  ByteClass text[256];
  ByteClass attribute[256];
  constexpr ByteTable() : text(), attribute() {
    for (int b = 0; b < 256; ++b) {
      ByteClass c = b < 0x20 ? kBad : kPlain;
      text[b] = attribute[b] = c;
    }
    text['\t'] = text['\n'] = kPlain;
    // Text: markup and references end a run; '>' is escaped, ']' may start
    // "]]>", CR is a line end to normalise, 0xEF may start U+FFFE / U+FFFF.
    for (unsigned char b : {'<', '&', '>', ']', '\r', '\xEF'}) text[b] = kSpecial;
    // Attribute values: also the quotes and the white space that becomes a blank.
    for (unsigned char b : {'<', '&', '>', '"', '\'', '\t', '\n', '\r', '\xEF'}) attribute[b] = kSpecial;
  }
};

constexpr ByteTable kBytes;

// The serialiser's escape of one decoded character in text / in an attribute.
void put_text_char(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c;
  }
}

void put_attribute_char(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\r': out += "&#13;"; break;
    case '\n': out += "&#10;"; break;
    case '\t': out += "&#09;"; break;
    default: out += c;
  }
}

class Reader {
 public:
  Reader(std::string_view in, Report& report) : in_(in), report_(report), out_(report.text) {}

  bool read() {
    out_.clear();
    out_.reserve(in_.size() + in_.size() / 8);
    if (starts_with("\xEF\xBB\xBF")) return false;  // byte-order mark
    if (starts_with("<?xml") && in_.size() > 5 && is_space(in_[5]) && !declaration()) return false;
    if (!outside_root()) return false;
    if (at_end() || in_[pos_] != '<' || !start_tag()) return false;
    while (!stack_.empty()) {
      if (!content()) return false;
    }
    return outside_root() && at_end();
  }

 private:
  struct Open {
    std::string_view name;
    bool has_content;  // ">" written
    int section;       // the SectionKind this element is, or -1
  };

  bool at_end() const { return pos_ >= in_.size(); }
  bool starts_with(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
  bool skip_space() {
    const std::size_t start = pos_;
    while (!at_end() && is_space(in_[pos_])) ++pos_;
    return pos_ != start;
  }

  bool name(std::string_view& out) {
    if (at_end() || !is_name_start(in_[pos_])) return false;
    const std::size_t start = pos_;
    while (!at_end() && is_name_char(in_[pos_])) ++pos_;
    out = in_.substr(start, pos_ - start);
    // A colon (namespaces) or a non-ASCII name: declined.
    return at_end() || (in_[pos_] != ':' && static_cast<unsigned char>(in_[pos_]) < 0x80);
  }

  // "<?xml" S version="1.0" [S encoding="..."] [S standalone="yes|no"] S? "?>"
  bool declaration() {
    pos_ = 5;
    enum Found { kAbsent, kGood, kBad };
    auto pseudo_attribute = [&](std::string_view key, auto&& value_ok) {
      const std::size_t start = pos_;
      if (!skip_space() || !starts_with(key)) {
        pos_ = start;
        return kAbsent;
      }
      pos_ += key.size();
      skip_space();
      if (at_end() || in_[pos_] != '=') return kBad;
      ++pos_;
      skip_space();
      if (at_end() || (in_[pos_] != '"' && in_[pos_] != '\'')) return kBad;
      const char quote = in_[pos_++];
      const std::size_t end = in_.find(quote, pos_);
      if (end == std::string_view::npos || !value_ok(in_.substr(pos_, end - pos_))) return kBad;
      pos_ = end + 1;
      return kGood;
    };
    auto encoding_name = [](std::string_view v) {
      if (v.empty() || !((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z'))) return false;
      for (char c : v) {
        if (!is_name_char(c)) return false;
      }
      return true;
    };
    if (pseudo_attribute("version", [](std::string_view v) { return v == "1.0"; }) != kGood) return false;
    if (pseudo_attribute("encoding", encoding_name) == kBad) return false;
    if (pseudo_attribute("standalone", [](std::string_view v) { return v == "yes" || v == "no"; }) == kBad) {
      return false;
    }
    skip_space();
    if (!starts_with("?>")) return false;
    pos_ += 2;
    return true;
  }

  // White space, comments and processing instructions before or after the root.
  bool outside_root() {
    for (;;) {
      skip_space();
      if (starts_with("<!--")) {
        if (!comment()) return false;
      } else if (starts_with("<?")) {
        if (!processing_instruction()) return false;
      } else {
        return true;
      }
    }
  }

  // Checks a run of comment, CDATA or instruction text: XML characters only.
  static bool plain_chars(std::string_view run) {
    for (std::size_t i = 0; i < run.size(); ++i) {
      const auto b = static_cast<unsigned char>(run[i]);
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
      if (b == 0xEF && run.substr(i + 1, 2) == "\xBF\xBE") return false;
      if (b == 0xEF && run.substr(i + 1, 2) == "\xBF\xBF") return false;
    }
    return true;
  }

  bool comment() {
    const std::size_t end = in_.find("--", pos_ + 4);
    if (end == std::string_view::npos || end + 2 >= in_.size() || in_[end + 2] != '>') return false;
    if (!plain_chars(in_.substr(pos_ + 4, end - pos_ - 4))) return false;
    pos_ = end + 3;
    return true;
  }

  bool processing_instruction() {
    pos_ += 2;
    std::string_view target;
    if (!name(target)) return false;
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
      return false;  // reserved, and the declaration only stands first
    }
    if (starts_with("?>")) {
      pos_ += 2;
      return true;
    }
    if (!skip_space()) return false;
    const std::size_t end = in_.find("?>", pos_);
    if (end == std::string_view::npos || !plain_chars(in_.substr(pos_, end - pos_))) return false;
    pos_ = end + 2;
    return true;
  }

  // Writes ">" for the innermost open element before its first content.
  void open_content() {
    Open& top = stack_.back();
    if (!top.has_content) {
      out_ += '>';
      top.has_content = true;
    }
  }

  // "&...;" at pos_, decoded to one character (UTF-8) in `out`.
  bool reference(std::string& out) {
    const std::size_t end = in_.find(';', pos_ + 1);
    if (end == std::string_view::npos) return false;
    const std::string_view body = in_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (body == "lt") return out += '<', true;
    if (body == "gt") return out += '>', true;
    if (body == "amp") return out += '&', true;
    if (body == "quot") return out += '"', true;
    if (body == "apos") return out += '\'', true;
    if (body.size() < 2 || body[0] != '#') return false;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return false;
    std::uint32_t code = 0;
    for (char c : digits) {
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      code = code * (hex ? 16 : 10) + digit;
    }
    if (!is_xml_char(code)) return false;
    append_utf8(out, code);
    return true;
  }

  // The start tag at pos_ ("<name ..." up to ">" or "/>").
  bool start_tag() {
    ++pos_;
    std::string_view tag;
    if (!name(tag)) return false;
    if (!stack_.empty()) {
      Open& parent = stack_.back();
      open_content();
      if (parent.section >= 0) {
        std::vector<Span>& entries = report_.sections[static_cast<std::size_t>(parent.section)].entries;
        if (!entries.empty() && entries.back().end == kOpen) entries.back().end = out_.size();
        entries.push_back({out_.size(), kOpen});
      }
    }
    int section = -1;
    if (!stack_.empty()) {
      for (std::size_t k = 0; k < kSectionCount; ++k) {
        if (tag == kSectionNames[k] && !report_.sections[k].found) {
          report_.sections[k].found = true;
          section = static_cast<int>(k);
        }
      }
    }
    out_ += '<';
    out_ += tag;
    attribute_names_.clear();
    for (;;) {
      const bool spaced = skip_space();
      if (at_end()) return false;
      if (in_[pos_] == '>') {
        ++pos_;
        stack_.push_back({tag, false, section});
        return true;
      }
      if (starts_with("/>")) {
        pos_ += 2;
        stack_.push_back({tag, false, section});
        end_element();
        return true;
      }
      if (!spaced || !attribute()) return false;
    }
  }

  // name S? = S? quoted value, written at once.
  bool attribute() {
    std::string_view key;
    if (!name(key) || key == "xmlns") return false;
    for (std::string_view seen : attribute_names_) {
      if (seen == key) return false;
    }
    attribute_names_.push_back(key);
    skip_space();
    if (at_end() || in_[pos_] != '=') return false;
    ++pos_;
    skip_space();
    if (at_end() || (in_[pos_] != '"' && in_[pos_] != '\'')) return false;
    const char quote = in_[pos_++];
    out_ += ' ';
    out_ += key;
    out_ += "=\"";
    for (;;) {
      const std::size_t start = pos_;
      while (!at_end() && kBytes.attribute[static_cast<unsigned char>(in_[pos_])] == kPlain) ++pos_;
      out_.append(in_.data() + start, pos_ - start);
      if (at_end()) return false;
      const char c = in_[pos_];
      if (c == quote) {
        ++pos_;
        out_ += '"';
        return true;
      }
      switch (c) {
        case '<':
          return false;
        case '&': {
          decoded_.clear();
          if (!reference(decoded_)) return false;
          for (char d : decoded_) put_attribute_char(out_, d);
          break;
        }
        case '\r':  // a line end (CR LF or CR) becomes one blank
          ++pos_;
          if (!at_end() && in_[pos_] == '\n') ++pos_;
          out_ += ' ';
          break;
        case '\t':
        case '\n':
          ++pos_;
          out_ += ' ';
          break;
        case static_cast<char>(0xEF):
          if (!plain_chars(in_.substr(pos_, 3))) return false;
          out_ += c;
          ++pos_;
          break;
        case '>':
        case '"':
        case '\'':
          put_attribute_char(out_, c);
          ++pos_;
          break;
        default:
          return false;  // a control character
      }
    }
  }

  void end_element() {
    Open& top = stack_.back();
    if (top.section >= 0) {
      Section& section = report_.sections[static_cast<std::size_t>(top.section)];
      if (!section.entries.empty() && section.entries.back().end == kOpen) section.entries.back().end = out_.size();
      section.close_at = out_.size();
      section.short_form = !top.has_content;
    }
    if (top.has_content) {
      out_ += "</";
      out_ += top.name;
      out_ += '>';
    } else {
      out_ += " />";
    }
    stack_.pop_back();
  }

  bool end_tag() {
    pos_ += 2;
    std::string_view tag;
    if (!name(tag) || tag != stack_.back().name) return false;
    skip_space();
    if (at_end() || in_[pos_] != '>') return false;
    ++pos_;
    end_element();
    return true;
  }

  // One piece of element content at pos_.
  bool content() {
    if (at_end()) return false;
    if (in_[pos_] == '<') {
      if (starts_with("</")) return end_tag();
      if (starts_with("<!--")) return comment();
      if (starts_with("<![CDATA[")) return cdata();
      if (starts_with("<?")) return processing_instruction();
      if (starts_with("<!")) return false;
      return start_tag();
    }
    return text();
  }

  bool cdata() {
    const std::size_t start = pos_ + 9;
    const std::size_t end = in_.find("]]>", start);
    if (end == std::string_view::npos) return false;
    const std::string_view run = in_.substr(start, end - start);
    if (!plain_chars(run)) return false;
    pos_ = end + 3;
    if (run.empty()) return true;
    open_content();
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (run[i] == '\r') {
        out_ += '\n';
        if (i + 1 < run.size() && run[i + 1] == '\n') ++i;
      } else {
        put_text_char(out_, run[i]);
      }
    }
    return true;
  }

  // Character data and references up to the next markup.
  bool text() {
    open_content();
    while (!at_end()) {
      const std::size_t start = pos_;
      while (!at_end() && kBytes.text[static_cast<unsigned char>(in_[pos_])] == kPlain) ++pos_;
      out_.append(in_.data() + start, pos_ - start);
      if (at_end()) return true;
      const char c = in_[pos_];
      switch (c) {
        case '<':
          return true;
        case '&': {
          decoded_.clear();
          if (!reference(decoded_)) return false;
          for (char d : decoded_) put_text_char(out_, d);
          break;
        }
        case '\r':
          ++pos_;
          if (!at_end() && in_[pos_] == '\n') ++pos_;
          out_ += '\n';
          break;
        case ']':
          if (starts_with("]]>")) return false;
          out_ += c;
          ++pos_;
          break;
        case '>':
          out_ += "&gt;";
          ++pos_;
          break;
        case static_cast<char>(0xEF):
          if (!plain_chars(in_.substr(pos_, 3))) return false;
          out_ += c;
          ++pos_;
          break;
        default:
          return false;  // a control character
      }
    }
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  Report& report_;
  std::string& out_;
  std::vector<Open> stack_;
  std::vector<std::string_view> attribute_names_;
  std::string decoded_;
};

}  // namespace

bool read_report(std::string_view xml, Report& report) { return Reader(xml, report).read(); }

}  // namespace shared::rdb
