// Output control and the command frame: ignore_prints mutes the process
// streams for a block, cli_environment is the frame every command body runs
// in, print_to_file writes a text to a stream or a file.
#include "common/paths.hpp"
#include "common/statements.hpp"
#include "shared/shared.hpp"

#include <memory>
#include <optional>

namespace shared {

namespace {

using vl::Args;
using vl::Kind;
using vl::Param;
using vl::Ref;
using vl::Type;


// ---------------------------------------------------------------------------
// ignore_prints

class MutedStreams final : public vl::ContextBody {
 public:
  MutedStreams(PyObject* module, PyObject* stdout_flag, PyObject* stderr_flag)
      : module_(Ref::borrow(module)), stdout_flag_(Ref::borrow(stdout_flag)), stderr_flag_(Ref::borrow(stderr_flag)) {}

  // Opens the null device through Path(os.devnull).open("w") even when both flags are false, then
  // points each muted stream at that one file object, saving the old stream first. For example,
  // stdout=True and stderr=False replace only sys.stdout, and sys.stderr is never read.
  Ref enter() override {
    Ref os = vl::global(module_, VL_ID("os"));
    Ref path = vl::call(vl::global(module_, VL_ID("Path")), {vl::getattr(os, VL_ID("devnull"))});
    devnull_ = vl::call_method(path, VL_ID("open"), {VL_ID("w")});
    Ref sys = vl::global(module_, VL_ID("sys"));
    // The truth of each flag is read once, here, and kept so that exit restores exactly the
    // streams that were replaced, whatever the flag objects do later.
    if ((mute_stdout_ = vl::truthy(stdout_flag_))) {
      old_stdout_ = vl::getattr(sys, VL_ID("stdout"));
      vl::setattr(sys, VL_ID("stdout"), devnull_);
    }
    if ((mute_stderr_ = vl::truthy(stderr_flag_))) {
      old_stderr_ = vl::getattr(sys, VL_ID("stderr"));
      vl::setattr(sys, VL_ID("stderr"), devnull_);
    }
    return Ref::none();
  }

  // The same steps whether the block ended normally or not; the block's
  // exception then propagates unchanged.
  bool exit(PyObject*) override {
    Ref sys = vl::global(module_, VL_ID("sys"));
    // The streams are restored before the null file is closed, so sys never points at a closed
    // file in between.
    if (mute_stdout_) vl::setattr(sys, VL_ID("stdout"), old_stdout_);
    if (mute_stderr_) vl::setattr(sys, VL_ID("stderr"), old_stderr_);
    vl::call_method(devnull_, VL_ID("close"));
    return false;
  }

  // Builds a new body from the same module and flags, without the opened file or saved streams, so
  // each use of the manager starts unmuted.
  std::unique_ptr<vl::ContextBody> fresh() const override {
    return std::make_unique<MutedStreams>(module_.get(), stdout_flag_.get(), stderr_flag_.get());
  }

  // Visits every held reference, the saved streams and the open null file included, so the garbage
  // collector sees them while the block runs.
  int traverse(const vl::Visit& visit) const override {
    return visit(module_, stdout_flag_, stderr_flag_, devnull_, old_stdout_, old_stderr_);
  }

 private:
  Ref module_, stdout_flag_, stderr_flag_;
  Ref devnull_;
  // The saved streams stay None unless the matching mute flag was true at entry.
  Ref old_stdout_ = Ref::none(), old_stderr_ = Ref::none();
  bool mute_stdout_ = false, mute_stderr_ = false;
};

constexpr Param ignore_prints_params[] = {
    {.name = "stdout", .kind = Kind::KeywordOnly, .default_text = "True", .annotation = "bool"},
    {.name = "stderr", .kind = Kind::KeywordOnly, .default_text = "False", .annotation = "bool"},
};

// The arguments arrive in parameter order, stdout then stderr.
Ref ignore_prints(PyObject* module, const Args& args) {
  PyObject* stdout_flag = args[0];
  PyObject* stderr_flag = args[1];
  return vl::make_context_manager(std::make_unique<MutedStreams>(module, stdout_flag, stderr_flag));
}

constexpr vl::ModuleFunction ignore_prints_def{"ignore_prints", nullptr, ignore_prints_params, ignore_prints,
                                               "Iterator[None]"};

// ---------------------------------------------------------------------------
// cli_environment

// get_pdk(); then, within catch_warnings() and ignore_prints(...), every
// warning ignored while the body runs. A body failing with an Exception is
// logged once at error level to the current standard error and becomes the
// command-line library's exit request with code 1.
class CommandFrame final : public vl::ContextBody {
 public:
  CommandFrame(PyObject* module, PyObject* no_stdout, PyObject* no_stderr)
      : module_(Ref::borrow(module)), no_stdout_(Ref::borrow(no_stdout)), no_stderr_(Ref::borrow(no_stderr)) {}

  // get_pdk runs before anything is entered, so its failure needs no unwinding. catch_warnings is
  // entered before ignore_prints and filterwarnings, so the filter change is undone when that
  // block is left.
  Ref enter() override {
    PyObject* module = module_.get();
    vl::call(vl::global(module, VL_ID("get_pdk")));
    Ref warnings = vl::global(module, VL_ID("warnings"));
    warning_filters_.emplace(vl::call_method(warnings, VL_ID("catch_warnings")).get());
    // The failure is captured rather than raised so that unwind can first leave the blocks already
    // entered; false says ignore_prints itself was not entered.
    Ref failure = vl::capture_raised([&] {
      Ref muting = vl::call_kw(vl::global(module, VL_ID("ignore_prints")), {},
                               {{"stdout", no_stdout_}, {"stderr", no_stderr_}});
      muted_.emplace(muting.get());
    });
    if (failure) unwind(failure, false);
    // Here both blocks are entered, so unwind leaves both.
    failure = vl::capture_raised([&] { vl::call_method(warnings, VL_ID("filterwarnings"), {VL_ID("ignore")}); });
    if (failure) unwind(failure, true);
    return Ref::none();
  }

  bool exit(PyObject* exc) override {
    Ref travelling = Ref::borrow(exc);
    // Only Exception subclasses are reported; other exceptions, such as KeyboardInterrupt, pass on
    // unchanged. report always raises, so its exit request chained to exc replaces the travelling
    // exception.
    if (exc != nullptr && PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
      if (Ref raised = vl::capture_raised(exc, [&] { report(exc); })) travelling = raised;
    }
    // Each block is left in reverse order of entry, and each is handed whatever is still
    // travelling; an empty result means that block swallowed it.
    travelling = muted_->leave(travelling.get());
    travelling = warning_filters_->leave(travelling.get());
    if (!travelling) return true;  // swallowed by one of the blocks (or nothing raised)
    vl::reraise(travelling);
  }

  std::unique_ptr<vl::ContextBody> fresh() const override {
    return std::make_unique<CommandFrame>(module_.get(), no_stdout_.get(), no_stderr_.get());
  }

  // The entered blocks are visited only once emplaced, so a frame that was never entered visits
  // just its three arguments.
  int traverse(const vl::Visit& visit) const override {
    if (const int answer = visit(module_, no_stdout_, no_stderr_)) return answer;
    for (const auto* entered : {&warning_filters_, &muted_}) {
      if (!*entered) continue;
      if (const int answer = (*entered)->traverse(visit)) return answer;
    }
    return 0;
  }

 private:
  // Logs the failure and raises typer.Exit(1) from it.
  void report(PyObject* exc) {
    // The log call runs while the streams are still muted, since muted_ is left only after report
    // returns.
    PyObject* module = module_.get();
    // log().error(str(e), file=sys.stderr), evaluated in that order.
    Ref logger = vl::call(vl::global(module, VL_ID("log")));
    Ref error = vl::getattr(logger, VL_ID("error"));
    Ref text = vl::check(PyObject_Str(exc));
    Ref stderr_stream = vl::getattr(vl::global(module, VL_ID("sys")), VL_ID("stderr"));
    vl::call_kw(error, {text}, {{"file", stderr_stream}});
    Ref exit_class = vl::getattr(vl::global(module, VL_ID("typer")), VL_ID("Exit"));
    Ref code = vl::check(PyLong_FromLong(1));
    Ref request = vl::call(exit_class, {code});
    // Raised chained to the original exception, so the command-line library exits with code 1 and
    // keeps the cause.
    vl::raise_chained(request, exc, true);
  }

  // A failure while entering: the blocks already entered are left with it.
  [[noreturn]] void unwind(Ref failure, bool muted) {
    // muted says whether ignore_prints was entered, so only entered blocks are left, innermost
    // first.
    if (muted) failure = muted_->leave(failure.get());
    if (failure) failure = warning_filters_->leave(failure.get());
    // When a block swallows the entry failure, nothing is left to raise, so the frame fails the
    // same way contextlib does for a generator that never yields.
    if (!failure) vl::raise(PyExc_RuntimeError, "generator didn't yield");
    vl::reraise(failure);
  }

  Ref module_, no_stdout_, no_stderr_;
  // Both stay empty until enter fills them; exit dereferences both, so it relies on enter having
  // completed.
  std::optional<vl::Entered> warning_filters_, muted_;
};

constexpr Param cli_environment_params[] = {
    {.name = "no_stdout", .kind = Kind::KeywordOnly, .annotation = "bool"},
    {.name = "no_stderr", .kind = Kind::KeywordOnly, .annotation = "bool"},
};

Ref cli_environment(PyObject* module, const Args& args) {
  PyObject* no_stdout = args[0];
  PyObject* no_stderr = args[1];
  // Each call builds a new manager around a fresh CommandFrame, in the order no_stdout then
  // no_stderr.
  return vl::make_context_manager(std::make_unique<CommandFrame>(module, no_stdout, no_stderr));
}

constexpr vl::ModuleFunction cli_environment_def{"cli_environment", nullptr, cli_environment_params,
                                                 cli_environment, "Iterator[None]"};

// ---------------------------------------------------------------------------
// print_to_file

constexpr Param print_to_file_params[] = {
    {.name = "path", .type = Type::Str, .annotation = "str"},
    {.name = "value", .type = Type::Str, .annotation = "str"},
};

// The text is written as given, with no newline added.
Ref print_to_file(PyObject* module, const Args& args) {
  PyObject* path = args[0];
  PyObject* value = args[1];
  for (PyObject* stream : {VL_ID("stdout"), VL_ID("stderr")}) {
    // The comparison is exact, so "stdout" writes to the current sys.stdout, which is not closed
    // afterwards, while "STDOUT" or "./stdout" is treated as a file path.
    if (PyUnicode_Compare(path, stream) == 0) {
      Ref target = vl::getattr(vl::global(module, VL_ID("sys")), stream);
      vl::call_method(target, VL_ID("write"), {value});
      return Ref::none();
    }
  }
  Ref file_path = vl::call(vl::global(module, VL_ID("Path")), {path});
  Ref parent = vl::getattr(file_path, VL_ID("parent"));
  // Missing parent directories are created first, so a path such as "out/a/report.txt" can be
  // written into a fresh tree.
  vl::paths::make_directories(parent.get());
  // Mode "w" truncates any existing file before writing.
  Ref file = vl::call_method(file_path, VL_ID("open"), {VL_ID("w")});
  // The close runs in the finally part, so the file is closed even when the write raises, and the
  // write's exception still propagates.
  vl::run_finally([&] { vl::call_method(file, VL_ID("write"), {value}); },
                  [&] { vl::call_method(file, VL_ID("close")); });
  return Ref::none();
}

constexpr vl::ModuleFunction print_to_file_def{"print_to_file", nullptr, print_to_file_params, print_to_file,
                                               "None"};

}  // namespace

// Each add_ function registers one function definition on the module.
void add_ignore_prints(PyObject* module) { vl::add_function<ignore_prints_def>(module); }
void add_cli_environment(PyObject* module) { vl::add_function<cli_environment_def>(module); }
void add_print_to_file(PyObject* module) { vl::add_function<print_to_file_def>(module); }

}  // namespace shared
