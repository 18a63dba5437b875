#include "common/http.hpp"

#include "common/errors.hpp"
#include "common/forks.hpp"
#include "common/function.hpp"
#include "common/gil.hpp"

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace vl {

namespace {

constexpr std::string_view kSecretNames[] = {"api_key=", "dd-api-key="};
constexpr std::string_view kMasked = "[REDACTED]";

bool ends_value(char c) {
  switch (c) {
    case '&': case '#': case '"': case '\'': case '`': case '<': case '>':
    case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
      return true;
    default:
      return false;
  }
}

// Masks the value of every secret query parameter (one that follows '?' or '&').
bool mask_bytes(std::string_view in, std::string& out) {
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
        out.append(kMasked);
        changed = true;
      }
      i = end;
      break;
    }
  }
  return changed;
}

// ---------------------------------------------------------------------------
// Process-wide instances

PyObject* interpreter_state() {
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) raise(PyExc_RuntimeError, "The interpreter offers no state dict for extensions.");
  return state;
}

// First uses within this extension. The first thread that finds no instance
// makes it, and threads arriving meanwhile wait for that one instead of each
// making their own (a TLS context costs tens of milliseconds); waiting
// releases the GIL. Making runs Python code, so no lock is held while it
// runs: the mutex guards the flag alone, and none of its holders waits for
// the GIL while holding it. A signal handler on the making thread that comes
// back here does not wait for itself but makes an instance of its own, and
// the first one stored wins, as for another extension.
struct FirstUse {
  std::mutex mutex;
  std::condition_variable done;  // `making` went false
  bool making = false;           // a thread of this process makes an instance
};

// Made when the extension loads, before any thread can use it, and never
// destroyed: a thread may still wait here while the process exits.
FirstUse* const first_use = new FirstUse;

thread_local bool making_on_this_thread = false;

// In a forked child the threads that held the mutex, waited on the condition
// or were making an instance are gone: both are made anew, and the only
// making left is the forking thread's own, which goes on here.
void after_fork_in_child() {
  new (first_use) FirstUse;
  first_use->making = making_on_this_thread;
}

void watch_forks() {
  static bool watching = false;  // under the GIL
  if (watching) return;
  at_fork("the first uses of HTTP clients", nullptr, nullptr, after_fork_in_child);
  watching = true;
}

// Claims the making for this thread (true), or else waits until the thread
// that makes an instance is done (false), for the caller to look again.
bool claim_or_wait() {
  FirstUse& state = *first_use;
  {
    std::lock_guard<std::mutex> flag(state.mutex);
    if (!state.making) {
      state.making = true;
      return true;
    }
  }
  vl::WithoutGil waiting;
  std::unique_lock<std::mutex> flag(state.mutex);
  state.done.wait(flag, [&] { return !state.making; });
  return false;
}

// This thread's making of an instance, from its claim until it is over,
// whether the instance was made or not.
class Making {
 public:
  Making() { making_on_this_thread = true; }
  ~Making() {
    making_on_this_thread = false;
    FirstUse& state = *first_use;
    {
      std::lock_guard<std::mutex> flag(state.mutex);
      state.making = false;
    }
    state.done.notify_all();
  }
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;
};

// Stores `made` under `key` unless an instance is there already; the one stored.
Ref publish(PyObject* state, PyObject* key, Ref made, bool* stored) {
  PyObject* kept = nullptr;
  const int present = check(PyDict_SetDefaultRef(state, key, made.get(), &kept));
  if (stored != nullptr) *stored = present == 0;
  return Ref::steal(kept);
}

// The instance stored under `key`, made by `make` when there is none yet.
// Another extension (with its own copy of this code) may make one at the
// same time; the first stored is the one everybody gets, and `stored` tells
// the caller whether that was its own.
template <class Make>
Ref shared_instance(PyObject* key, Make&& make, bool* stored = nullptr) {
  watch_forks();
  PyObject* state = interpreter_state();
  for (;;) {
    if (Ref found = dict_get(state, key)) {
      if (stored != nullptr) *stored = false;
      return found;
    }
    if (making_on_this_thread) return publish(state, key, make(), stored);
    if (claim_or_wait()) break;
  }
  Making making;
  return publish(state, key, make(), stored);
}

// ---------------------------------------------------------------------------
// The log filter

// A value as the record's %-formatting shows it, masked: a text directly,
// any other object (a URL object, say) by its text form when that holds a
// secret, which suits the "%s" that the HTTP client's records use.
Ref masked_value(PyObject* value) {
  if (PyUnicode_Check(value)) return mask_url_secrets(value);
  Ref text = text_of(value);
  Ref masked = mask_url_secrets(text.get());
  return masked.is(text.get()) ? Ref::borrow(value) : masked;
}

// A record's args masked one by one: a tuple, or the one mapping of
// "%(name)s" formats.
Ref masked_args(PyObject* args) {
  if (PyTuple_Check(args)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    Ref masked = check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(masked.get(), i, masked_value(PyTuple_GET_ITEM(args, i)).release());
    }
    return masked;
  }
  if (PyDict_Check(args)) {
    // A snapshot of the items holds every key and value while a value's text
    // form (or a key's hash) runs code that may change the dict: a walk of the
    // dict itself would use keys the dict dropped, or never end while that
    // code keeps adding entries.
    Ref items = check(PyDict_Items(args));
    Ref masked = check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      Ref value = masked_value(PyTuple_GET_ITEM(item, 1));
      check(PyDict_SetItem(masked.get(), PyTuple_GET_ITEM(item, 0), value.get()));
    }
    return masked;
  }
  return masked_value(args);
}

// What LogRecord.getMessage() gives for these msg and args.
Ref message_of(PyObject* msg, PyObject* args) {
  Ref text = text_of(msg);
  if (!truthy(args)) return text;
  return check(PyNumber_Remainder(text.get(), args));
}

void set_message(PyObject* record, PyObject* msg, PyObject* args) {
  setattr(record, VL_ID("msg"), msg);
  setattr(record, VL_ID("args"), args);
}

void mask_record(PyObject* record) {
  Ref msg = getattr(record, VL_ID("msg"));
  Ref args = getattr(record, VL_ID("args"));
  Ref message;
  if (capture_exception([&] { message = call_method(record, VL_ID("getMessage")); })) {
    // A broken format: logging prints msg and args as they are, so mask them.
    set_message(record, masked_value(msg.get()).get(), args.is_none() ? args.get() : masked_args(args.get()).get());
    return;
  }
  Ref masked = mask_url_secrets(message.get());
  if (masked.is(message.get())) return;

  // Keep the record's own format and arguments when masking them one by one
  // gives the masked message; otherwise the masked message stands alone.
  Ref piecewise_msg = masked_value(msg.get());
  Ref piecewise_args = args.is_none() ? args : masked_args(args.get());
  Ref again;
  const bool formats = !capture_exception([&] { again = message_of(piecewise_msg.get(), piecewise_args.get()); });
  if (formats && PyUnicode_Check(again.get()) &&
      check(PyObject_RichCompareBool(again.get(), masked.get(), Py_EQ)) == 1) {
    set_message(record, piecewise_msg.get(), piecewise_args.get());
    return;
  }
  Ref no_args = check(PyTuple_New(0));
  set_message(record, masked.get(), no_args.get());
}

constexpr Param filter_params[] = {{"record", Kind::Positional}};

// Keeps every record. A record it cannot mask stays as it is: the filter must
// never break the request that logs.
Ref filter_record(FunctionObject*, const Args& args) {
  capture_exception([&] { mask_record(args[0]); });
  return Ref::borrow(Py_True);
}

constexpr FunctionSpec filter_spec{"mask_url_secrets", "mask_url_secrets", nullptr, filter_params, filter_record};

// A logger's filters do not see the records of its children, so httpcore's
// own loggers are named one by one.
constexpr const char* kHttpLoggers[] = {
    "httpx",           "httpcore",       "httpcore.connection", "httpcore.http11",
    "httpcore.http2",  "httpcore.proxy", "httpcore.socks",
};

}  // namespace

Ref mask_url_secrets(PyObject* text) {
  if (!PyUnicode_Check(text)) return Ref::borrow(text);
  // Every secret's name ends in '=': a text without one (most log texts)
  // needs no search for each name.
  const Py_ssize_t equals = PyUnicode_FindChar(text, '=', 0, PyUnicode_GET_LENGTH(text), 1);
  if (equals == -2) throw_error();
  if (equals == -1) return Ref::borrow(text);
  bool present = false;
  for (std::string_view name : kSecretNames) {
    Ref needle = str(name);
    const Py_ssize_t at = PyUnicode_Find(text, needle.get(), 0, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2) throw_error();
    present = present || at >= 0;
  }
  if (!present) return Ref::borrow(text);

  // Lone surrogates (from undecodable bytes) survive the round trip unchanged.
  Ref encoded = check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  std::string out;
  const std::string_view in(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  if (!mask_bytes(in, out)) return Ref::borrow(text);
  return check(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass"));
}

void install_url_secret_filter(PyObject* module) {
  bool ours = false;
  Ref filter = shared_instance(
      VL_ID("vorlane.core:url_secret_filter"), [&] { return make_function(filter_spec, module); }, &ours);
  if (!ours) return;
  Ref logging = import("logging");
  for (const char* name : kHttpLoggers) {
    Ref logger = call_method(logging.get(), VL_ID("getLogger"), {str(name).get()});
    call_method(logger.get(), VL_ID("addFilter"), {filter.get()});
  }
}

Ref default_tls_context() {
  return shared_instance(VL_ID("vorlane.core:default_tls_context"), [] {
    Ref httpx = import("httpx");
    return call_method(httpx.get(), VL_ID("create_ssl_context"));
  });
}

}  // namespace vl
