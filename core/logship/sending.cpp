// Batching and sending: the buffer, one batch per flush, the periodic timer
// and shutdown. Sending is fire-and-forget: a batch leaves the buffer before
// it is sent and every failure to send it is swallowed.
#include "logship/logship.hpp"

#include "common/forks.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace logship {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;

namespace {

using vl::global;

// Buffer locks this thread holds, for a forked child to tell whether the
// lock it inherited held is its own thread's.
thread_local int buffer_locks_on_this_thread = 0;

class HoldingBufferLock {
 public:
  HoldingBufferLock() { ++buffer_locks_on_this_thread; }
  ~HoldingBufferLock() { --buffer_locks_on_this_thread; }
  HoldingBufferLock(const HoldingBufferLock&) = delete;
  HoldingBufferLock& operator=(const HoldingBufferLock&) = delete;
};

// Runs `body` holding `_buffer_lock` (as a with-statement would) and returns its result.
template <class Body>
auto with_buffer_lock(PyObject* module, Body&& body) {
  vl::Entered lock(global(module, VL_ID("_buffer_lock")));
  HoldingBufferLock holding;  // until __exit__ has returned
  std::invoke_result_t<Body&> result{};
  if (Ref travelling = lock.leave(vl::capture_raised([&] { result = body(); }))) vl::reraise(travelling);
  return result;
}

Py_ssize_t as_size(PyObject* value) {
  const Py_ssize_t size = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (size == -1 && PyErr_Occurred()) vl::throw_error();
  return size;
}

// ---------------------------------------------------------------------------
// _enqueue

constexpr Param enqueue_params[] = {{"entry", Kind::Positional, Type::Dict}};

// `length >= limit`, as Python compares them: an int limit directly, any other through the comparison.
bool at_least(Py_ssize_t length, PyObject* limit) {
  if (PyLong_CheckExact(limit)) {
    int overflow = 0;
    const long long bound = PyLong_AsLongLongAndOverflow(limit, &overflow);
    if (bound == -1 && PyErr_Occurred()) vl::throw_error();
    if (overflow != 0) return overflow < 0;
    return length >= bound;
  }
  Ref measured = vl::check(PyLong_FromSsize_t(length));
  return vl::check(PyObject_RichCompareBool(measured.get(), limit, Py_GE)) == 1;
}

void append_entry(PyObject* buffer, PyObject* entry) {
  if (PyList_CheckExact(buffer)) {
    vl::check(PyList_Append(buffer, entry));
    return;
  }
  vl::call_method(buffer, VL_ID("append"), {entry});
}

void enqueue_body(PyObject* module, PyObject* entry) {
  const bool full = with_buffer_lock(module, [&] {
    Ref buffer = global(module, VL_ID("_buffer"));
    append_entry(buffer.get(), entry);
    const Py_ssize_t length = PyObject_Size(buffer.get());
    if (length < 0) vl::throw_error();
    return at_least(length, global(module, VL_ID("MAX_BUFFER_SIZE")).get());
  });
  // The lock is not re-entrant: the flush takes it again by itself.
  if (full) vl::call(global(module, VL_ID("_flush")));
}

Ref enqueue(PyObject* module, const Args& args) {
  PyObject* entry = args[0];
  enqueue_body(module, entry);
  return Ref::none();
}

constexpr vl::ModuleFunction enqueue_def{"_enqueue", nullptr, enqueue_params, enqueue, "None"};

// ---------------------------------------------------------------------------
// _flush

// `client.post(url, json=batch, headers={"Content-Type": "application/json"})`:
// the answer, or nullptr with the error pending.
PyObject* call_post(PyObject* client, PyObject* url, PyObject* batch) {
  Ref method = Ref::steal(PyObject_GetAttr(client, VL_ID("post")));
  if (!method) return nullptr;
  Ref headers = Ref::steal(PyDict_New());
  if (!headers || PyDict_SetItem(headers.get(), VL_ID("Content-Type"), VL_ID("application/json")) < 0) return nullptr;
  Ref keywords = Ref::steal(PyTuple_Pack(2, VL_ID("json"), VL_ID("headers")));
  if (!keywords) return nullptr;
  PyObject* stack[] = {nullptr, url, batch, headers.get()};
  return PyObject_Vectorcall(method.get(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get());
}

// One POST of `batch` through a client used as a context manager. A POST
// that fails (the usual case while the intake is down) returns false with its
// error pending rather than as a C++ exception: unwinding one costs more than
// all the C++ of a flush, on the thread of the caller whose entry filled the
// buffer.
bool post(PyObject* module, PyObject* batch) {
  Ref url = vl::check(PyUnicode_FromFormat("%S?dd-api-key=%S&ddsource=%S&service=%S",
                                           global(module, VL_ID("INTAKE_URL")).get(),
                                           global(module, VL_ID("CLIENT_TOKEN")).get(),
                                           global(module, VL_ID("SOURCE")).get(),
                                           global(module, VL_ID("SERVICE")).get()));
  Ref httpx = global(module, VL_ID("httpx"));
  Ref timeout = vl::check(PyFloat_FromDouble(5.0));
  // A client of its own per batch, but not a TLS context of its own: making
  // one costs far more than the whole send.
  Ref tls = vl::default_tls_context();
  Ref client = vl::call_kw(vl::getattr(httpx, VL_ID("Client")), {},
                           {{"timeout", timeout}, {"verify", tls}});
  vl::Entered entered(client);
  Ref answer = Ref::steal(call_post(entered.value().get(), url.get(), batch));
  Ref failure = answer ? Ref() : Ref::steal(PyErr_GetRaisedException());
  Ref travelling = entered.leave(failure);
  if (!travelling) return true;
  PyErr_SetRaisedException(travelling.release());
  return false;
}

// Drops the pending failure of a send; an interrupt or exit goes on.
void drop_send_failure() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) vl::throw_error();
  PyErr_Clear();
}

Ref flush(PyObject* module, const Args&) {
  Ref batch = with_buffer_lock(module, [&] {
    Ref buffer = global(module, VL_ID("_buffer"));
    const Py_ssize_t length = PyObject_Size(buffer.get());
    if (length < 0) vl::throw_error();
    if (length == 0) return Ref();
    const Py_ssize_t take = std::clamp<Py_ssize_t>(as_size(global(module, VL_ID("MAX_PAYLOAD_ITEMS")).get()), 0, length);
    Ref taken = vl::check(PySequence_GetSlice(buffer.get(), 0, take));
    vl::check(PySequence_DelSlice(buffer.get(), 0, take));
    return taken;
  });
  if (!batch) return Ref::none();
  // Fire and forget: the batch is gone from the buffer whatever happens here.
  bool sent = true;
  Ref failure = vl::capture_exception([&] { sent = post(module, batch.get()); });
  if (!sent) drop_send_failure();
  return Ref::none();
}

constexpr vl::ModuleFunction flush_def{"_flush", nullptr, {}, flush, "None"};

// ---------------------------------------------------------------------------
// The timer chain
//
// A signal handler may call init or shutdown on a thread that is inside one
// of them, so no lock is held while Python code runs. Each init and shutdown
// takes effect at one instant, a step under `chain_mutex` that runs no Python
// code: init's turns telemetry on; shutdown's turns it off and takes the
// chain's timer away, so that the shutdown cancels only that timer and an
// init after the instant starts a chain of its own that stands. One
// generation, moved on by every shutdown and every timer stored, keeps the
// rest in order: a decision to start a timer (init's or a tick's) notes it,
// and `_start_periodic_flush` stores its timer only while it is unchanged, so
// a decision that a shutdown or another timer's start overtook is dropped
// before its timer runs.

PyMutex chain_mutex{};
uint64_t generation = 0;  // guarded by chain_mutex
int starting_timers = 0;  // stored and not yet through start(); guarded by chain_mutex
thread_local int starting_on_this_thread = 0;  // this thread's part of starting_timers

// Inits that took effect on this thread, for a shutdown to tell whether a
// signal handler's init interrupted it.
thread_local uint64_t inits_on_this_thread = 0;

class ChainStep {
 public:
  ChainStep() { PyMutex_Lock(&chain_mutex); }
  ~ChainStep() { PyMutex_Unlock(&chain_mutex); }
  ChainStep(const ChainStep&) = delete;
  ChainStep& operator=(const ChainStep&) = delete;
};

// What a call in progress on this thread hands to the chain function it
// calls through that function's binding: a decision's generation to
// `_start_periodic_flush`, a shutdown's timer to `_stop_periodic_flush`. A
// signal handler's calls nest inside the call they interrupted, so the
// innermost counts; a call made with none (from outside the chain) acts as it
// would alone.
template <class Value>
class OnThisThread {
 public:
  explicit OnThisThread(Value value) : value_(value), outer_(innermost_) { innermost_ = this; }
  ~OnThisThread() { innermost_ = outer_; }
  OnThisThread(const OnThisThread&) = delete;
  OnThisThread& operator=(const OnThisThread&) = delete;

  static const Value* innermost() { return innermost_ == nullptr ? nullptr : &innermost_->value_; }

 private:
  Value value_;
  OnThisThread* outer_;
  static thread_local OnThisThread* innermost_;
};

template <class Value>
thread_local OnThisThread<Value>* OnThisThread<Value>::innermost_ = nullptr;

struct Decision {
  uint64_t generation;
};

struct Stopping {
  PyObject* timer;  // taken away at the shutdown's instant; the shutdown holds it
};

// Binds `name` to `value` and returns the previous value, for the caller to
// drop after its step (a last reference dropped could run a finaliser).
Ref exchange_global(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* globals = vl::check_borrowed(PyModule_GetDict(module));
  Ref previous = vl::dict_get(globals, name);
  vl::check(PyDict_SetItem(globals, name, value));
  return previous;
}

// Makes `timer` the chain's current one, unless this thread's decision was overtaken.
bool store_timer(PyObject* module, PyObject* timer) {
  Ref replaced;
  ChainStep step;
  const Decision* decision = OnThisThread<Decision>::innermost();
  if (decision != nullptr && decision->generation != generation) return false;
  replaced = exchange_global(module, VL_ID("_flush_timer"), timer);
  ++generation;
  ++starting_timers;
  ++starting_on_this_thread;
  return true;
}

class StartingTimer {
 public:
  StartingTimer() = default;
  ~StartingTimer() {
    ChainStep step;
    --starting_timers;
    --starting_on_this_thread;
  }
  StartingTimer(const StartingTimer&) = delete;
  StartingTimer& operator=(const StartingTimer&) = delete;
};

// The body of each timer: flush, then re-arm while telemetry is on and this
// timer is still the chain's current one (not after shutdown, nor when a
// later init started a chain of its own). A shutdown after this decision
// makes the re-arm's store fail; one after the store cancels the new timer.
Ref tick(vl::FunctionObject* fn, const Args&) {
  vl::call(vl::global(fn, VL_ID("_flush")));
  Ref current = vl::call_method(vl::global(fn, VL_ID("threading")), VL_ID("current_thread"));
  uint64_t seen = 0;
  Ref enabled;
  Ref timer;
  {
    ChainStep step;
    seen = generation;
    enabled = vl::global(fn, VL_ID("_enabled"));
    timer = vl::global(fn, VL_ID("_flush_timer"));
  }
  if (!vl::truthy(enabled) || !timer.is(current.get())) return Ref::none();
  OnThisThread<Decision> decision({seen});
  vl::call(vl::global(fn, VL_ID("_start_periodic_flush")));
  return Ref::none();
}

constexpr vl::FunctionSpec tick_spec{"_tick", "_start_periodic_flush.<locals>._tick", nullptr, {}, tick, nullptr, "None"};

Ref start_periodic_flush(PyObject* module, const Args&) {
  Ref callback = vl::make_function(tick_spec, module);
  Ref timer_type = vl::getattr(global(module, VL_ID("threading")), VL_ID("Timer"));
  Ref timer = vl::call(timer_type, {global(module, VL_ID("FLUSH_INTERVAL_S")), callback});
  if (!store_timer(module, timer.get())) return Ref::none();
  StartingTimer starting;
  vl::setattr(timer, VL_ID("daemon"), Py_True);
  vl::call_method(timer, VL_ID("start"));
  return Ref::none();
}

constexpr vl::ModuleFunction start_def{"_start_periodic_flush", nullptr, {}, start_periodic_flush, "None"};

// The timer to cancel: the one a shutdown on this thread took away at its
// instant, or else the chain's current one, taken away now.
Ref take_timer(PyObject* module) {
  if (const Stopping* stopping = OnThisThread<Stopping>::innermost()) return Ref::borrow(stopping->timer);
  Ref timer;
  ChainStep step;
  timer = global(module, VL_ID("_flush_timer"));
  if (!timer.is_none()) exchange_global(module, VL_ID("_flush_timer"), Py_None);
  return timer;
}

Ref stop_periodic_flush(PyObject* module, const Args&) {
  Ref timer = take_timer(module);
  if (!timer.is_none()) vl::call_method(timer, VL_ID("cancel"));
  return Ref::none();
}

constexpr vl::ModuleFunction stop_def{"_stop_periodic_flush", nullptr, {}, stop_periodic_flush, "None"};

// shutdown's instant: telemetry off, the generation moved on (no decision
// made before it stores a timer), and the chain's timer taken away for this
// shutdown to cancel.
Ref stop_chain(PyObject* module) {
  Ref replaced;
  Ref timer;
  ChainStep step;
  timer = global(module, VL_ID("_flush_timer"));
  replaced = exchange_global(module, VL_ID("_enabled"), Py_False);
  ++generation;
  exchange_global(module, VL_ID("_flush_timer"), Py_None);
  return timer;
}

// Every entry buffered now, in batches: the count is fixed first, so entries
// added meanwhile cannot keep the flushes going.
void flush_buffered(PyObject* module) {
  const Py_ssize_t length = PyObject_Size(global(module, VL_ID("_buffer")).get());
  if (length < 0) vl::throw_error();
  const Py_ssize_t per_batch = std::max<Py_ssize_t>(1, as_size(global(module, VL_ID("MAX_PAYLOAD_ITEMS")).get()));
  // Rounded up without `length + per_batch - 1`, which overflows for a huge batch size.
  const Py_ssize_t batches = std::max<Py_ssize_t>(1, length / per_batch + (length % per_batch != 0));
  for (Py_ssize_t i = 0; i < batches; ++i) vl::call(global(module, VL_ID("_flush")));
}

// ---------------------------------------------------------------------------
// Forks
//
// A forked child has only the thread that forked. Another thread of the
// parent may have held the chain's mutex or the buffer's lock, or been inside
// a timer's start(); none of that goes on in the child, whose own init must
// start a chain and whose shutdown must flush.

// Before any Python code runs in the child: the mutex made anew, and only
// this thread's timer starts still in progress (the others' timers never run
// here, so an init there starts a chain of its own).
void chain_after_fork_in_child() {
  chain_mutex = PyMutex{};
  starting_timers = starting_on_this_thread;
}

// Among the interpreter's own at-fork hooks: the buffer's lock free again,
// unless this thread holds it (a fork from Python code run under it), which
// then releases it as usual. A lock object offers `_at_fork_reinit` for this,
// as the standard library's own locks do; a replacement without it is left
// as it is.
Ref buffer_after_fork_in_child(vl::FunctionObject* fn, const Args&) {
  if (buffer_locks_on_this_thread > 0) return Ref::none();
  vl::capture_exception([&] {
    Ref reinit = vl::getattr_optional(vl::global(fn, VL_ID("_buffer_lock")), VL_ID("_at_fork_reinit"));
    if (reinit) vl::call(reinit);
  });
  return Ref::none();
}

constexpr vl::FunctionSpec buffer_after_fork_spec{"_buffer_after_fork_in_child", "_buffer_after_fork_in_child",
                                                  nullptr, {}, buffer_after_fork_in_child, nullptr, "None"};

}  // namespace

void watch_forks(PyObject* module) {
  vl::at_fork("the telemetry timer chain", nullptr, nullptr, chain_after_fork_in_child);
  Ref os = vl::import("os");
  vl::call_kw(vl::getattr(os, VL_ID("register_at_fork")), {},
              {{"after_in_child", vl::make_function(buffer_after_fork_spec, module)}});
}

void enqueue_entry(PyObject* module, PyObject* entry) {
  Ref bound = global(module, VL_ID("_enqueue"));
  if (vl::is_module_function<enqueue_def>(bound)) {
    enqueue_body(module, entry);
    return;
  }
  vl::call(bound, {entry});
}

void enable_and_start_chain(PyObject* module) {
  uint64_t seen = 0;
  Ref replaced;
  Ref timer;
  bool starting = false;
  {
    ChainStep step;  // init's instant
    replaced = exchange_global(module, VL_ID("_enabled"), Py_True);
    ++inits_on_this_thread;
    seen = generation;
    timer = global(module, VL_ID("_flush_timer"));
    starting = starting_timers > 0;
  }
  // One chain at a time: a repeated init leaves a running chain alone, also
  // one whose timer is being started by the init that this one interrupted.
  if (!timer.is_none() && (starting || vl::truthy(vl::call_method(timer, VL_ID("is_alive"))))) return;
  OnThisThread<Decision> decision({seen});
  vl::call(global(module, VL_ID("_start_periodic_flush")));
}

// shutdown: telemetry off, the timer stopped, and every buffered entry sent
// in batches (each send bounded by the client's time-out).
Ref shutdown(PyObject* module, const Args&) {
  // What other threads do after the instant stands: an init there keeps
  // telemetry on. Only an init that a signal handler ran on this thread
  // inside this shutdown makes it take effect again, so that the shutdown
  // returning last on a thread leaves telemetry off and no timer armed.
  uint64_t inits = 0;
  do {
    inits = inits_on_this_thread;
    Ref timer = stop_chain(module);
    {
      OnThisThread<Stopping> stopping({timer.get()});
      vl::call(global(module, VL_ID("_stop_periodic_flush")));
    }
    flush_buffered(module);
  } while (inits != inits_on_this_thread);
  return Ref::none();
}

void add_sending_functions(PyObject* module) {
  vl::add_function<enqueue_def>(module);
  vl::add_function<flush_def>(module);
  vl::add_function<start_def>(module);
  vl::add_function<stop_def>(module);
}

}  // namespace logship
