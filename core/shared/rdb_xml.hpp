// The report-database reader: one pass over a report's XML text that yields
// the document re-serialised exactly as ElementTree's `fromstring` followed
// by `tostring(..., encoding="utf-8")` writes it, plus where its three
// sections (the first `cells`, `categories` and `items` elements below the
// root) and their entries lie in that output.
//
// It reads a subset of XML: everything a report database uses (elements,
// attributes, text, the five predefined entities and character references,
// CDATA sections, comments, processing instructions and an XML 1.0
// declaration). Names with a colon or outside ASCII (namespaces), an
// `xmlns` attribute, a document type declaration, a byte-order mark and
// anything not well-formed are declined: `read_report` then returns false and
// the caller hands that text to the XML library itself.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shared::rdb {

enum SectionKind : std::size_t { kCells, kCategories, kItems, kSectionCount };

inline constexpr std::array<std::string_view, kSectionCount> kSectionNames{"cells", "categories", "items"};

// A byte range of `Report::text`.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Section {
  bool found = false;
  // Where the section's own end is written: the offset of its end tag, or of
  // the " />" of its short form (`short_form`). Entries appended to the
  // section go there.
  std::size_t close_at = 0;
  bool short_form = false;
  // Each direct child element, with the text that follows it up to the next
  // sibling or the section's end (its tail): the serialisation that
  // ElementTree's `tostring(entry)` gives, in UTF-8.
  std::vector<Span> entries;
};

struct Report {
  std::string text;  // the serialised root element, UTF-8
  std::array<Section, kSectionCount> sections;

  std::string_view slice(Span span) const { return std::string_view(text).substr(span.begin, span.end - span.begin); }
};

// Reads `xml` (UTF-8) into `report`; false when the text is declined.
bool read_report(std::string_view xml, Report& report);

}  // namespace shared::rdb
