// The line pipeline: lazy stages from physical lines to relevant lines, and
// the splitting of one line into code, comment and words.
// Twice: the five stages, each over any objects, and one stage doing all five
// in one pass over the text's bytes while they are the module's own. Both
// join continuations by one rule (`joining`).
#include "netreader/netreader.hpp"

#include <cxxabi.h>

#include <array>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace netreader {

namespace {

// ---------------------------------------------------------------------------
// A lazy stage: a one-pass iterator whose state is a C++ object. Nothing runs
// before the first item is asked for; an exhausted or failed stage stays
// exhausted and lets go of its input at once, as a finished generator does.

class Stage {
 public:
  virtual ~Stage() = default;
  // The next item, or an empty Ref (no error set) at the end.
  virtual Ref next() = 0;
  // Visits every Python object the stage holds, for the cycle collector.
  virtual int traverse(const vl::Visit& visit) const = 0;
};

struct StageObject {
  PyObject_HEAD
  Stage* stage;
  bool running;
};

// Deletes a stage's state. A stage over a stage over ... frees its input
// while it is deleted, so a deep chain would nest one deletion per level:
// past a small depth the state is put aside and deleted by the outermost
// deletion instead, so that freeing never exhausts the C stack.
constexpr int kMaxNestedDeletes = 100;
thread_local int nested_deletes = 0;
thread_local std::vector<Stage*> deferred_deletes;

void delete_stage(Stage* stage) {
  if (stage == nullptr) return;
  if (nested_deletes >= kMaxNestedDeletes) {
    try {
      deferred_deletes.push_back(stage);
      return;
    } catch (const std::bad_alloc&) {
      // No room to defer: delete it here.
    }
  }
  ++nested_deletes;
  delete stage;
  while (nested_deletes == 1 && !deferred_deletes.empty()) {
    Stage* next = deferred_deletes.back();
    deferred_deletes.pop_back();
    delete next;
  }
  --nested_deletes;
}

int stage_traverse(PyObject* self, visitproc visit, void* arg) {
  const Stage* stage = reinterpret_cast<StageObject*>(self)->stage;
  return stage ? stage->traverse(vl::Visit(visit, arg)) : 0;
}

// Lets go of the state, as a finished stage does; detached first, since its
// release may run code that asks this iterator for its next item.
int stage_clear(PyObject* self) {
  delete_stage(std::exchange(reinterpret_cast<StageObject*>(self)->stage, nullptr));
  return 0;
}

void stage_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  stage_clear(self);
  PyObject_GC_Del(self);
}

// Runs `step` as one request for the next item, with a generator's rules:
// no re-entry while it runs, and a finished or failed stage is let go.
template <class Step>
VL_PASSES_EXIT_UNWIND auto run_stage(StageObject* s, Step&& step) -> decltype(step(s->stage)) {
  if (s->running) vl::raise(PyExc_ValueError, "generator already executing");
  s->running = true;
  std::optional<decltype(step(s->stage))> result;
  std::exception_ptr failure;
  try {
    result.emplace(step(s->stage));
  } catch (const abi::__forced_unwind&) {
    // The unwind by which the exit ends this thread (gil.hpp) goes on at once:
    // nothing of the interpreter may run on its way.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  s->running = false;
  // The stage is detached before it is deleted: code run by the deletion
  // (a finaliser of its input) may ask this iterator for its next item.
  if (failure || !*result) delete_stage(std::exchange(s->stage, nullptr));
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

PyObject* stage_iternext(PyObject* self) {
  auto* s = reinterpret_cast<StageObject*>(self);
  if (s->stage == nullptr) return nullptr;
  return vl::boundary([&] {
    return run_stage(s, [](Stage* stage) {
      // A stage over a stage over ... pulls through one C++ call per level.
      vl::RecursionGuard guard(" while reading lines");
      return stage->next();
    });
  });
}

PyTypeObject stage_type = [] {
  PyTypeObject t = vl::static_type("vorlane.core.netreader.generator", sizeof(StageObject));
  t.tp_dealloc = stage_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_traverse = stage_traverse;
  t.tp_clear = stage_clear;
  t.tp_doc = "A lazy stage of the SPICE line pipeline.";
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = stage_iternext;
  return t;
}();

Ref make_stage(std::unique_ptr<Stage> stage) {
  auto* s = PyObject_GC_New(StageObject, &stage_type);
  if (s == nullptr) vl::throw_error();
  s->stage = stage.release();
  s->running = false;
  PyObject_GC_Track(s);
  return Ref::steal(reinterpret_cast<PyObject*>(s));
}

// The next item of an iterator, or an empty Ref at its end.
Ref pull(PyObject* iterator) {
  Ref item = Ref::steal(PyIter_Next(iterator));
  if (!item && PyErr_Occurred()) vl::throw_error();
  return item;
}

// Items that are not text fail the way the text method would.
void require_text(Borrowed item, PyObject* method) {
  if (PyUnicode_Check(item.get())) return;
  vl::getattr(item, method);
  vl::raise(PyExc_TypeError, "expected str, got %.200s", vl::type_name(item));
}

// `text` as a str: `original` itself when the bytes are all of it.
Ref same_or_new(Borrowed original, const Utf8& utf8, string_view text) {
  if (text.size() == utf8.view().size()) return Ref::borrow(original.get());
  return str_of(text);
}

// Base of stages that pull from an iterable, made an iterator on first use.
class Pulling : public Stage {
 public:
  explicit Pulling(PyObject* source) : source_(Ref::borrow(source)) {}

 protected:
  Ref pull_item() {
    if (!iterator_) {
      iterator_ = vl::check(PyObject_GetIter(source_.get()));
      source_ = Ref();
    }
    return pull(iterator_.get());
  }
  int traverse(const vl::Visit& visit) const override { return visit(source_, iterator_); }
  Ref source_;
  Ref iterator_;
};

// line.strip()
Ref stripped(Borrowed line) {
  if (!PyUnicode_Check(line.get())) return vl::call_method(line, VL_ID("strip"));
  Utf8 text(line);
  return same_or_new(line, text, strip(text.view()));
}

// re.sub(r"\s+", " ", line), through the module's `re`.
Ref spaces_substituted(Bindings& bindings, Borrowed line) {
  return vl::call_method(bindings[Name::re], VL_ID("sub"), {VL_ID(R"(\s+)"), VL_ID(" "), line});
}

class StripStage : public Pulling {
 public:
  using Pulling::Pulling;
  Ref next() override {
    Ref line = pull_item();
    if (!line) return line;
    return stripped(line);
  }
};

class SpacesStage : public Pulling {
 public:
  SpacesStage(PyObject* module, PyObject* lines) : Pulling(lines), bindings_(module) {}
  Ref next() override {
    Ref line = pull_item();
    if (!line) return line;
    if (!bindings_.own_re_sub()) return spaces_substituted(bindings_, line);
    if (!PyUnicode_Check(line.get())) {
      vl::raise(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", vl::type_name(line));
    }
    Utf8 text(line);
    string_view spaced = standardize_spaces(text.view(), scratch_);
    if (spaced.data() == text.view().data()) return line;
    return str_of(spaced);
  }
  int traverse(const vl::Visit& visit) const override {
    if (const int answer = Pulling::traverse(visit)) return answer;
    return bindings_.traverse(visit);
  }

 private:
  Bindings bindings_;
  std::string scratch_;
};

class FilterStage : public Pulling {
 public:
  using Pulling::Pulling;
  Ref next() override {
    while (Ref item = pull_item()) {
      if (vl::truthy(item)) return item;
    }
    return Ref();
  }
};

bool is_blank(string_view line) { return strip(line).empty(); }

// A line that ends a logical line without being one: blank, or a comment.
bool is_interlude(string_view line) {
  string_view stripped = strip(line);
  return stripped.empty() || stripped[0] == '*' || stripped[0] == '$';
}

// What a stripped physical line does to the logical line in hand, whose text
// so far is `current` (none before the first line). A "+" line continues it
// (one space, then the rest stripped) unless it is blank: before the first
// line with text there is nothing to continue, and a "+" line there starts a
// line of its own. Blank lines, and comment lines after a code line, are
// held back and come out after it, so that a continuation after them still
// belongs to the code. Any other line ends it and starts the next.
// `kBlanks`: whether blank lines come here at all.
enum class Joining { Start, Continue, Hold, Next };

template <bool kBlanks>
[[gnu::always_inline]] inline Joining joining(const string_view* current, bool current_is_code, string_view line) {
  if (current == nullptr) return Joining::Start;
  if (!line.empty() && line[0] == '+' && !(kBlanks && is_blank(*current))) return Joining::Continue;
  if ((kBlanks && is_blank(line)) || (current_is_code && is_interlude(line))) return Joining::Hold;
  return Joining::Next;
}

[[gnu::always_inline]] inline void continue_with(std::string& joined, string_view line) {
  joined += ' ';
  joined += strip(line.substr(1));
}

// `_join_continuations` over any iterator of str.
class JoinStage : public Stage {
 public:
  explicit JoinStage(PyObject* lines) : lines_(Ref::borrow(lines)) {}

  Ref next() override {
    while (out_next_ == out_.size()) {
      out_.clear();
      out_next_ = 0;
      if (done_) return Ref();
      step();
    }
    return std::move(out_[out_next_++]);
  }
  int traverse(const vl::Visit& visit) const override { return visit(lines_, current_, held_, out_); }

 private:
  Ref take() {
    Ref line = pull(lines_.get());
    if (line) require_text(line, VL_ID("startswith"));
    return line;
  }

  void step() {
    if (!started_) {
      if (!PyIter_Check(lines_.get())) {
        vl::raise(PyExc_TypeError, "%.200s object is not an iterator", vl::type_name(lines_));
      }
      started_ = true;
    }
    Ref line = take();
    if (!line) {
      finish();
      return;
    }
    Utf8 text(line);
    const string_view view = text.view();
    const string_view current = current_ ? joined_view() : string_view();
    switch (joining<true>(current_ ? &current : nullptr, current_is_code_, view)) {
      case Joining::Continue:
        if (!joined_) joined_.emplace(current);
        continue_with(*joined_, view);
        return;
      case Joining::Hold:
        held_.push_back(std::move(line));
        return;
      case Joining::Next:
        flush();
        [[fallthrough]];
      case Joining::Start:
        start(std::move(line), view);
    }
  }

  string_view joined_view() {
    if (joined_) return *joined_;
    if (!current_view_) current_view_.emplace(current_);
    return current_view_->view();
  }

  void start(Ref line, string_view view) {
    current_ = std::move(line);
    current_view_.reset();
    joined_.reset();
    current_is_code_ = !is_interlude(view);
  }

  void flush() {
    out_.push_back(joined_ ? str_of(*joined_) : std::move(current_));
    for (auto& held : held_) out_.push_back(std::move(held));
    held_.clear();
    current_ = Ref();
  }

  void finish() {
    if (current_) flush();
    done_ = true;
    lines_ = Ref();
  }

  Ref lines_;
  Ref current_;                         // the logical line as read
  std::optional<Utf8> current_view_;    // its text, once looked at
  std::optional<std::string> joined_;   // its text after continuation lines
  std::vector<Ref> held_;
  std::vector<Ref> out_;
  size_t out_next_ = 0;
  bool started_ = false;
  bool current_is_code_ = false;
  bool done_ = false;
};

// The whole pipeline of _iter_relevant_lines in one pass over the text's
// bytes, as the five stages give it, with no str made for a physical line.
class RelevantStage : public Stage {
 public:
  RelevantStage(PyObject* module, PyObject* content) : bindings_(module), content_(Ref::borrow(content)) {}

  Ref next() override {
    auto line = next_line();
    if (!line) return Ref();
    return line->object ? std::move(line->object) : str_of(line->text);
  }
  int traverse(const vl::Visit& visit) const override {
    if (const int answer = visit(content_)) return answer;
    return bindings_.traverse(visit);
  }

  // The next relevant line: its text, valid until the next call; or, once
  // the module's `re.sub` is replaced, the object the later stages made of
  // what the replacement gave.
  std::optional<RelevantLine> next_line() {
    while (true) {
      while (out_next_ < out_.size()) {
        const string_view logical = out_[out_next_++];
        if (!bindings_.own_re_sub()) {
          if (Ref line = substituted(logical)) return RelevantLine{{}, std::move(line)};
          continue;
        }
        string_view line = strip(standardize_spaces(logical, scratch_));
        if (!line.empty()) return RelevantLine{line, {}};
      }
      out_.clear();
      out_next_ = 0;
      if (done_) return std::nullopt;
      advance();
    }
  }

 private:
  // The last two stages on what a replaced `re.sub` makes of a logical line;
  // empty when the filter drops it.
  [[gnu::noinline]] Ref substituted(string_view logical) {
    Ref line = stripped(spaces_substituted(bindings_, str_of(logical)));
    return vl::truthy(line) ? line : Ref();
  }

  // Reads physical lines until a logical line is complete or the text ends.
  // Blank lines are held and then dropped by the pipeline, so they are
  // skipped here.
  void advance() {
    if (!started_) {
      text_ = Utf8(content_);
      started_ = true;
    }
    const string_view text = text_.view();
    while (pos_ < text.size()) {
      // Blank lines are dropped by the last stage whatever joining does with them.
      const string_view line = strip(physical_line(text));
      if (line.empty()) continue;
      switch (joining<false>(have_current_ ? &current_ : nullptr, current_is_code_, line)) {
        case Joining::Continue:
          if (!current_joined_) joined_.assign(current_.data(), current_.size());
          current_joined_ = true;
          continue_with(joined_, line);
          continue;
        case Joining::Hold:
          held_.push_back(line);
          continue;
        case Joining::Next:
          flush();
          start(line);
          return;
        case Joining::Start:
          start(line);
      }
    }
    if (have_current_) flush();
    done_ = true;
  }

  string_view physical_line(string_view text) {
    const size_t begin = pos_;
    for (size_t i = begin; i < text.size(); i += 8) {
      uint64_t candidates = bytes8::control_or_high(bytes8::load(text, i)) & bytes8::first_bytes(text.size() - i);
      for (; candidates != 0; candidates &= candidates - 1) {
        const size_t at = i + bytes8::first(candidates);
        if (!kMayBreak[static_cast<unsigned char>(text[at])]) continue;
        if (const size_t n = line_break_at(text, at)) {
          pos_ = at + n;
          return text.substr(begin, at - begin);
        }
      }
    }
    pos_ = text.size();
    return text.substr(begin);
  }

  void start(string_view line) {
    current_ = line;
    current_joined_ = false;
    current_is_code_ = !is_interlude(line);
    have_current_ = true;
  }

  // Gives out the logical line and the comment lines held behind it; the
  // joined text moves aside so that it stays valid until given out.
  void flush() {
    if (current_joined_) {
      flushed_.swap(joined_);
      out_.push_back(flushed_);
    } else {
      out_.push_back(current_);
    }
    out_.insert(out_.end(), held_.begin(), held_.end());
    held_.clear();
    have_current_ = false;
  }

  // Bytes that can start a line boundary of str.splitlines().
  static constexpr std::array<bool, 256> kMayBreak = [] {
    std::array<bool, 256> table{};
    for (int c : std::array<int, 9>{'\n', '\v', '\f', '\r', 0x1c, 0x1d, 0x1e, 0xC2, 0xE2}) table[c] = true;
    return table;
  }();

  Bindings bindings_;
  Ref content_;
  Utf8 text_;
  size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool have_current_ = false;
  bool current_joined_ = false;
  bool current_is_code_ = false;
  string_view current_;
  std::string joined_;
  std::string flushed_;
  std::vector<string_view> held_;
  std::vector<string_view> out_;
  size_t out_next_ = 0;
  std::string scratch_;
};

class WordsStage : public Stage {
 public:
  explicit WordsStage(PyObject* line) : line_(Ref::borrow(line)), text_(line) {}
  Ref next() override {
    if (done_) return Ref();
    const string_view text = text_.view();
    const size_t begin = pos_;
    pos_ = word_end(text, begin, state_);
    string_view word = text.substr(begin, pos_ - begin);
    if (pos_ == text.size()) done_ = true;
    else ++pos_;  // the separating space
    return str_of(word);
  }
  int traverse(const vl::Visit& visit) const override { return visit(line_); }

 private:
  Ref line_;
  Utf8 text_;
  size_t pos_ = 0;
  WordState state_ = WordState::Char;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// Module functions

constexpr Param strip_params[] = {{.name = "lines", .annotation = "Iterable[str]"}};
constexpr Param stage_params[] = {{.name = "lines", .annotation = "Generator[str]"}};
constexpr Param one_line[] = {{.name = "line", .type = Type::Str, .annotation = "str"}};
constexpr Param one_content[] = {{.name = "content", .type = Type::Str, .annotation = "str"}};
constexpr Param chain_params[] = {{.name = "funcs", .kind = Kind::VarArgs, .annotation = "Callable[[Any], Any]"}};
constexpr Param chained_params[] = {{.name = "x", .annotation = "Any"}};

// The body of `_strip_lines`, `_join_continuations`, `_standardize_spaces`
// and `_filter_empty`: a lazy stage of kind `S` over `lines`.
template <class S>
Ref line_stage(PyObject*, const Args& args) {
  PyObject* lines = args[0];
  return make_stage(std::make_unique<S>(lines));
}

Ref spaces_stage(PyObject* module, const Args& args) {
  PyObject* lines = args[0];
  return make_stage(std::make_unique<SpacesStage>(module, lines));
}

Ref split_words_fn(PyObject*, const Args& args) {
  PyObject* line = args[0];
  return make_stage(std::make_unique<WordsStage>(line));
}

Ref split_comments_fn(PyObject*, const Args& args) {
  PyObject* line = args[0];
  Utf8 text(line);
  auto parts = split_comments(text.view());
  if (!parts) return vl::check(PyTuple_Pack(2, line, VL_ID("")));
  Ref code = str_of(parts->first);
  Ref comment = str_of(parts->second);
  return vl::check(PyTuple_Pack(2, code.get(), comment.get()));
}

// The function `_chain` returns: the functions it was given, applied in order.
Ref chained(vl::FunctionObject* fn, const Args& args) {
  PyObject* funcs = fn->data;
  Ref x = Ref::borrow(args[0]);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(funcs); ++i) x = vl::call(PyTuple_GET_ITEM(funcs, i), {x});
  return x;
}

constexpr vl::FunctionSpec chained_spec{"f", "_chain.<locals>.f", nullptr, chained_params, chained, nullptr, "Any"};

Ref chain(PyObject* module, const Args& args) {
  PyObject* funcs = args.varargs();
  return vl::make_function(chained_spec, module, funcs);
}

constexpr const char* kStage = "Generator[str]";
constexpr vl::ModuleFunction chain_def{"_chain", nullptr, chain_params, chain, "Callable[[Any], Any]"};
constexpr vl::ModuleFunction strip_lines_def{"_strip_lines", nullptr, strip_params, line_stage<StripStage>, kStage};
constexpr vl::ModuleFunction join_def{"_join_continuations", nullptr, stage_params, line_stage<JoinStage>, kStage};
constexpr vl::ModuleFunction spaces_def{"_standardize_spaces", nullptr, stage_params, spaces_stage, kStage};
constexpr vl::ModuleFunction filter_def{"_filter_empty", nullptr, stage_params, line_stage<FilterStage>, kStage};
constexpr vl::ModuleFunction split_comments_def{"_split_comments", nullptr, one_line, split_comments_fn,
                                                "tuple[str, str]"};
constexpr vl::ModuleFunction split_words_def{"_split_words", nullptr, one_line, split_words_fn, kStage};

// Whether the five stages and `_chain` are still the module's own, so that
// the one-pass stage gives what their composition would.
bool own_pipeline(PyObject* module) {
  return vl::is_module_function<chain_def>(vl::global(module, VL_ID("_chain"))) &&
         vl::is_module_function<strip_lines_def>(vl::global(module, VL_ID("_strip_lines"))) &&
         vl::is_module_function<join_def>(vl::global(module, VL_ID("_join_continuations"))) &&
         vl::is_module_function<spaces_def>(vl::global(module, VL_ID("_standardize_spaces"))) &&
         vl::is_module_function<filter_def>(vl::global(module, VL_ID("_filter_empty")));
}

Ref iter_relevant_lines(PyObject* module, const Args& args) {
  PyObject* content = args[0];
  return relevant_lines(module, content);
}

constexpr vl::ModuleFunction relevant_def{"_iter_relevant_lines", nullptr, one_content, iter_relevant_lines,
                                          "Iterable[str]"};

}  // namespace

size_t word_end(string_view line, size_t begin, WordState& state) {
  for (size_t i = begin; i < line.size(); i += 8) {
    const uint64_t chunk = bytes8::load(line, i);
    uint64_t marks = bytes8::equal(chunk, ' ') | bytes8::equal(chunk, '"') | bytes8::equal(chunk, '\'');
    for (; marks != 0; marks &= marks - 1) {
      const size_t at = i + bytes8::first(marks);
      const char c = line[at];
      if (c == ' ') {
        if (state == WordState::Char) return at;
      } else if (c == '"') {
        if (state == WordState::Char) state = WordState::String;
        else if (state == WordState::String) state = WordState::Char;
      } else {
        if (state == WordState::Char) state = WordState::Eval;
        else if (state == WordState::Eval) state = WordState::Char;
      }
    }
  }
  return line.size();
}

void init_stage_type() {
  if (stage_type.tp_flags & Py_TPFLAGS_READY) return;
  vl::check(PyType_Ready(&stage_type));
}

std::optional<std::pair<string_view, string_view>> split_comments(string_view line) {
  size_t i = line.find('$');
  if (i == string_view::npos) i = line.find('*');
  if (i == string_view::npos) return std::nullopt;
  return std::pair{strip(line.substr(0, i)), strip(line.substr(i))};
}

void nonempty_words(string_view code, std::vector<string_view>& words) {
  words.clear();
  WordState state = WordState::Char;
  for (size_t begin = 0;;) {
    const size_t end = word_end(code, begin, state);
    if (end > begin) words.push_back(code.substr(begin, end - begin));
    if (end == code.size()) return;
    begin = end + 1;
  }
}

Ref relevant_lines(PyObject* module, Borrowed content) {
  if (own_pipeline(module)) return make_stage(std::make_unique<RelevantStage>(module, content.get()));
  Ref lines = vl::check(PyUnicode_Splitlines(content.get(), 0));
  Ref stages = vl::check(PyTuple_New(5));
  const char* names[] = {"_strip_lines", "_join_continuations", "_standardize_spaces", "_strip_lines", "_filter_empty"};
  for (Py_ssize_t i = 0; i < 5; ++i) PyTuple_SET_ITEM(stages.get(), i, vl::global(module, vl::str(names[i])).release());
  Ref pipeline = call_with(vl::global(module, VL_ID("_chain")), stages, nullptr);
  return vl::call(pipeline, {lines});
}

std::optional<RelevantLine> next_relevant_line(PyObject* lines, std::string& into) {
  if (!Py_IS_TYPE(lines, &stage_type)) return std::nullopt;
  auto* s = reinterpret_cast<StageObject*>(lines);
  if (s->stage == nullptr) return std::nullopt;
  // Only `_iter_relevant_lines` makes a stage of this kind, and a stage
  // never changes kind: the caller tested it with is_relevant_stage.
  auto line = run_stage(s, [](Stage* stage) { return static_cast<RelevantStage*>(stage)->next_line(); });
  if (!line || line->object) return line;
  // A copy: code that a caller's helper runs may pull from the same stage.
  into.assign(line->text);
  return RelevantLine{into, {}};
}

bool is_relevant_stage(PyObject* lines) {
  if (!Py_IS_TYPE(lines, &stage_type)) return false;
  auto* s = reinterpret_cast<StageObject*>(lines);
  return s->stage == nullptr || dynamic_cast<RelevantStage*>(s->stage) != nullptr;
}

bool own_relevant_lines(Borrowed function) { return vl::is_module_function<relevant_def>(function); }

bool own_split_comments(Borrowed function) { return vl::is_module_function<split_comments_def>(function); }

bool own_word_split(Borrowed chain_fn, Borrowed words_fn, Borrowed filter_fn) {
  return vl::is_module_function<chain_def>(chain_fn) && vl::is_module_function<split_words_def>(words_fn) &&
         vl::is_module_function<filter_def>(filter_fn);
}

void add_chain(PyObject* module) { vl::add_function<chain_def>(module); }
void add_strip_lines(PyObject* module) { vl::add_function<strip_lines_def>(module); }
void add_join_continuations(PyObject* module) { vl::add_function<join_def>(module); }
void add_standardize_spaces(PyObject* module) { vl::add_function<spaces_def>(module); }
void add_filter_empty(PyObject* module) { vl::add_function<filter_def>(module); }
void add_split_comments(PyObject* module) { vl::add_function<split_comments_def>(module); }
void add_split_words(PyObject* module) { vl::add_function<split_words_def>(module); }
void add_iter_relevant_lines(PyObject* module) { vl::add_function<relevant_def>(module); }

}  // namespace netreader
