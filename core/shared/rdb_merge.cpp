// merge_rdb_strings: joins report databases given as XML texts. The result is
// the first text's document, re-serialised, where each further text adds the
// cells and categories whose serialisation is not there yet and all of its
// items, at the end of the first document's sections of the same name.
//
// The texts are read by the report reader (rdb_xml.hpp) and the result is
// assembled from byte ranges of its output. A text the reader declines (one
// that is not well-formed, or uses namespaces or a document type) sends the
// whole merge through ElementTree (`ET`), so that such texts merge the same
// way and a malformed one raises the library's own ParseError.
#include "shared/rdb_xml.hpp"
#include "shared/shared.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace shared {

namespace {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;

// ---------------------------------------------------------------------------
// The merge on read reports

Ref merge_reports(const std::vector<rdb::Report>& reports) {
  const rdb::Report& base = reports.front();
  // Duplicate keys of cells and categories; the base document's own
  // duplicates stay where they are.
  std::unordered_set<std::string_view> keys[2];
  for (std::size_t k : {rdb::kCells, rdb::kCategories}) {
    for (rdb::Span entry : base.sections[k].entries) keys[k].insert(base.slice(entry));
  }
  std::vector<std::string_view> added[rdb::kSectionCount];
  for (std::size_t i = 1; i < reports.size(); ++i) {
    const rdb::Report& further = reports[i];
    for (std::size_t k : {rdb::kCells, rdb::kCategories}) {
      for (rdb::Span entry : further.sections[k].entries) {
        std::string_view text = further.slice(entry);
        if (keys[k].insert(text).second && base.sections[k].found) added[k].push_back(text);
      }
    }
    if (base.sections[rdb::kItems].found) {
      for (rdb::Span entry : further.sections[rdb::kItems].entries) added[rdb::kItems].push_back(further.slice(entry));
    }
  }

  // The base text with the added entries spliced in where each section ends.
  std::size_t order[rdb::kSectionCount] = {rdb::kCells, rdb::kCategories, rdb::kItems};
  std::sort(std::begin(order), std::end(order),
            [&](std::size_t a, std::size_t b) { return base.sections[a].close_at < base.sections[b].close_at; });
  std::size_t size = base.text.size();
  for (const auto& entries : added) {
    for (std::string_view entry : entries) size += entry.size();
  }
  std::string merged;
  merged.reserve(size + 64);
  std::size_t copied = 0;
  for (std::size_t k : order) {
    if (added[k].empty()) continue;
    const rdb::Section& section = base.sections[k];
    merged.append(base.text, copied, section.close_at - copied);
    if (section.short_form) merged += '>';
    for (std::string_view entry : added[k]) merged += entry;
    if (section.short_form) {
      merged += "</";
      merged += rdb::kSectionNames[k];
      merged += '>';
      copied = section.close_at + 3;  // past " />"
    } else {
      copied = section.close_at;
    }
  }
  merged.append(base.text, copied);
  return vl::check(PyUnicode_DecodeUTF8(merged.data(), static_cast<Py_ssize_t>(merged.size()), "strict"));
}

// ---------------------------------------------------------------------------
// The merge through ElementTree

// element.find(".//<name>"), or an empty Ref when there is none.
Ref find_section(PyObject* element, std::size_t kind) {
  static constexpr const char* paths[rdb::kSectionCount] = {".//cells", ".//categories", ".//items"};
  Ref found = vl::call_method(element, VL_ID("find"), {vl::str(paths[kind])});
  return found.is_none() ? Ref() : found;
}

Ref merge_elements(PyObject* module, PyObject* texts) {
  Ref et = vl::global(module, VL_ID("ET"));
  Ref fromstring = vl::getattr(et, VL_ID("fromstring"));
  Ref tostring = vl::getattr(et, VL_ID("tostring"));

  Ref root = vl::call(fromstring, {PyTuple_GET_ITEM(texts, 0)});
  Ref sections[rdb::kSectionCount];
  for (std::size_t k = 0; k < rdb::kSectionCount; ++k) sections[k] = find_section(root.get(), k);
  Ref keys[2] = {vl::check(PySet_New(nullptr)), vl::check(PySet_New(nullptr))};
  for (std::size_t k : {rdb::kCells, rdb::kCategories}) {
    if (!sections[k]) continue;
    Ref entries = vl::check(PySequence_List(sections[k].get()));
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries.get()); ++j) {
      vl::check(PySet_Add(keys[k].get(), vl::call(tostring, {PyList_GET_ITEM(entries.get(), j)}).get()));
    }
  }

  for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(texts); ++i) {
    Ref further = vl::call(fromstring, {PyTuple_GET_ITEM(texts, i)});
    Ref entries[rdb::kSectionCount];
    for (std::size_t k = 0; k < rdb::kSectionCount; ++k) {
      Ref section = find_section(further.get(), k);
      entries[k] = section ? vl::check(PySequence_List(section.get())) : vl::check(PyList_New(0));
    }
    for (std::size_t k : {rdb::kCells, rdb::kCategories}) {
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries[k].get()); ++j) {
        PyObject* entry = PyList_GET_ITEM(entries[k].get(), j);
        Ref key = vl::call(tostring, {entry});
        if (vl::check(PySet_Contains(keys[k].get(), key.get()))) continue;
        vl::check(PySet_Add(keys[k].get(), key.get()));
        if (sections[k]) vl::call_method(sections[k], VL_ID("append"), {entry});
      }
    }
    if (sections[rdb::kItems]) {
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries[rdb::kItems].get()); ++j) {
        vl::call_method(sections[rdb::kItems], VL_ID("append"), {PyList_GET_ITEM(entries[rdb::kItems].get(), j)});
      }
    }
  }
  Ref encoded = vl::call_kw(tostring, {root}, {{"encoding", VL_ID("utf-8")}});
  return vl::call_method(encoded, VL_ID("decode"), {VL_ID("utf-8")});
}

// ---------------------------------------------------------------------------

constexpr Param merge_params[] = {{.name = "xml_strings", .kind = Kind::VarArgs, .annotation = "str"}};

Ref merge_rdb_strings(PyObject* module, const Args& args) {
  PyObject* texts = args.varargs();
  const Py_ssize_t count = PyTuple_GET_SIZE(texts);
  if (count == 0) vl::raise(PyExc_IndexError, "tuple index out of range");
  std::vector<rdb::Report> reports(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* text = PyTuple_GET_ITEM(texts, i);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (data == nullptr) {
      PyErr_Clear();  // not a text, or not encodable: the library decides
      return merge_elements(module, texts);
    }
    if (!rdb::read_report({data, static_cast<std::size_t>(size)}, reports[static_cast<std::size_t>(i)])) {
      return merge_elements(module, texts);
    }
  }
  return merge_reports(reports);
}

constexpr vl::ModuleFunction merge_def{"merge_rdb_strings", nullptr, merge_params, merge_rdb_strings, "str"};

}  // namespace

void add_merge_rdb_strings(PyObject* module) { vl::add_function<merge_def>(module); }

}  // namespace shared
