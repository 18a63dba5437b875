#include "logship/logship.hpp"

#include <string>
#include <string_view>

namespace logship {

namespace {

constexpr std::string_view kSecretNames[] = {"api_key=", "dd-api-key="};
constexpr std::string_view kRedacted = "[REDACTED]";

bool ends_value(char c) {
  switch (c) {
    case '&': case '#': case '"': case '\'': case '`': case '<': case '>':
    case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
      return true;
    default:
      return false;
  }
}

// Replaces the value of every secret query parameter (one that follows '?' or '&').
bool redact_bytes(std::string_view in, std::string& out) {
  bool changed = false;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    out.push_back(c);
    ++i;
    if (c != '?' && c != '&') continue;
    for (std::string_view name : kSecretNames) {
      if (in.substr(i, name.size()) != name) continue;
      out.append(name);
      i += name.size();
      size_t end = i;
      while (end < in.size() && !ends_value(in[end])) ++end;
      if (end > i) {
        out.append(kRedacted);
        changed = true;
      }
      i = end;
      break;
    }
  }
  return changed;
}

}  // namespace

vl::Ref redact(PyObject* text) {
  if (!PyUnicode_Check(text)) return vl::Ref::borrow(text);
  bool present = false;
  for (const char* probe : {"api_key=", "dd-api-key="}) {
    vl::Ref needle = vl::check(PyUnicode_FromString(probe));
    const Py_ssize_t at = PyUnicode_Find(text, needle.get(), 0, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2) vl::throw_error();
    present = present || at >= 0;
  }
  if (!present) return vl::Ref::borrow(text);

  // Lone surrogates (from undecodable bytes) survive the round trip unchanged.
  vl::Ref encoded = vl::check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  std::string out;
  const std::string_view in(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  if (!redact_bytes(in, out)) return vl::Ref::borrow(text);
  return vl::check(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass"));
}

}  // namespace logship
