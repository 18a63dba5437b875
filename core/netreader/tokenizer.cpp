// The line pipeline: lazy stages from physical lines to relevant lines, and
// the splitting of one line into code, comment and words.
#include "netreader/netreader.hpp"

#include <deque>
#include <memory>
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
    } catch (...) {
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

void stage_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<StageObject*>(self);
  delete_stage(std::exchange(s->stage, nullptr));
  PyObject_Free(self);
}

PyObject* stage_iternext(PyObject* self) {
  auto* s = reinterpret_cast<StageObject*>(self);
  if (s->stage == nullptr) return nullptr;
  if (s->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  s->running = true;
  PyObject* result = vl::boundary([&] {
    // A stage over a stage over ... pulls through one C++ call per level.
    vl::RecursionGuard guard(" while reading lines");
    return s->stage->next();
  });
  s->running = false;
  // The stage is detached before it is deleted: code run by the deletion (a
  // finaliser of its input) may ask this iterator for its next item again.
  if (result == nullptr) delete_stage(std::exchange(s->stage, nullptr));
  return result;
}

PyTypeObject stage_type = [] {
  PyTypeObject t = vl::static_type("vorlane.core.netreader.generator", sizeof(StageObject));
  t.tp_dealloc = stage_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "A lazy stage of the SPICE line pipeline.";
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = stage_iternext;
  return t;
}();

Ref make_stage(std::unique_ptr<Stage> stage) {
  auto* s = PyObject_New(StageObject, &stage_type);
  if (s == nullptr) vl::throw_error();
  s->stage = stage.release();
  s->running = false;
  return Ref::steal(reinterpret_cast<PyObject*>(s));
}

// The next item of an iterator, or an empty Ref at its end.
Ref pull(PyObject* iterator) {
  Ref item = Ref::steal(PyIter_Next(iterator));
  if (!item && PyErr_Occurred()) vl::throw_error();
  return item;
}

// Items that are not text fail the way the text method would.
void require_text(PyObject* item, PyObject* method) {
  if (PyUnicode_Check(item)) return;
  vl::getattr(item, method);
  vl::raise(PyExc_TypeError, "expected str, got %.200s", vl::type_name(item));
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
  Ref source_;
  Ref iterator_;
};

class StripStage : public Pulling {
 public:
  using Pulling::Pulling;
  Ref next() override {
    Ref line = pull_item();
    if (!line) return line;
    if (!PyUnicode_Check(line.get())) return vl::call_method(line.get(), VL_ID("strip"));
    return from_text(strip(to_text(line.get())));
  }
};

class SpacesStage : public Pulling {
 public:
  using Pulling::Pulling;
  Ref next() override {
    Ref line = pull_item();
    if (!line) return line;
    if (!PyUnicode_Check(line.get())) {
      vl::raise(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", vl::type_name(line.get()));
    }
    Text text = to_text(line.get());
    Text out;
    out.reserve(text.size());
    bool in_run = false;
    for (char32_t c : text) {
      if (is_space(c)) {
        if (!in_run) out.push_back(U' ');
        in_run = true;
      } else {
        out.push_back(c);
        in_run = false;
      }
    }
    return from_text(out);
  }
};

class FilterStage : public Pulling {
 public:
  using Pulling::Pulling;
  Ref next() override {
    while (Ref item = pull_item()) {
      if (vl::check(PyObject_IsTrue(item.get()))) return item;
    }
    return Ref();
  }
};

bool is_blank(const Text& line) { return strip(line).empty(); }

// A line that ends a logical line without being one: blank, or a comment.
bool is_interlude(const Text& line) {
  Text stripped = strip(line);
  return stripped.empty() || stripped[0] == U'*' || stripped[0] == U'$';
}

// Joins "+" continuation lines onto their logical line. Blank and comment
// lines between a code line and its continuation are held back and come out
// after the joined line, so that the continuation still belongs to the code.
// Blank lines are held after any line, so that a continuation never becomes
// a line of its own because of a blank line before it.
class JoinStage : public Stage {
 public:
  explicit JoinStage(PyObject* lines) : lines_(Ref::borrow(lines)) {}

  Ref next() override {
    while (true) {
      if (!out_.empty()) {
        Ref line = from_text(out_.front());
        out_.pop_front();
        return line;
      }
      if (done_) return Ref();
      step();
    }
  }

 private:
  Ref take() {
    Ref line = pull(lines_.get());
    if (line) require_text(line.get(), VL_ID("startswith"));
    return line;
  }

  void step() {
    if (!started_) {
      if (!PyIter_Check(lines_.get())) {
        vl::raise(PyExc_TypeError, "%.200s object is not an iterator", vl::type_name(lines_.get()));
      }
      started_ = true;
      Ref first = take();
      if (!first) {
        finish();
        return;
      }
      current_ = to_text(first.get());
      current_is_code_ = !is_interlude(current_);
      have_current_ = true;
      return;
    }
    Ref line = take();
    if (!line) {
      finish();
      return;
    }
    Text text = to_text(line.get());
    if (!text.empty() && text[0] == U'+') {
      current_ += U' ';
      current_ += strip(text.substr(1));
    } else if (is_blank(text) || (current_is_code_ && is_interlude(text))) {
      held_.push_back(std::move(text));
    } else {
      flush();
      current_ = std::move(text);
      current_is_code_ = !is_interlude(current_);
    }
  }

  void flush() {
    out_.push_back(std::move(current_));
    for (auto& held : held_) out_.push_back(std::move(held));
    held_.clear();
  }

  void finish() {
    if (have_current_) flush();
    done_ = true;
    lines_ = Ref();
  }

  Ref lines_;
  Text current_;
  std::deque<Text> held_;
  std::deque<Text> out_;
  bool started_ = false;
  bool current_is_code_ = false;
  bool have_current_ = false;
  bool done_ = false;
};

class WordsStage : public Stage {
 public:
  explicit WordsStage(Text line) : line_(std::move(line)) {}
  Ref next() override {
    if (done_) return Ref();
    Text word;
    while (pos_ < line_.size()) {
      char32_t c = line_[pos_++];
      if (c == U' ' && state_ == State::Char) return from_text(word);
      advance(c);
      word.push_back(c);
    }
    done_ = true;
    return from_text(word);
  }

  enum class State { Char, String, Eval };
  static void advance_state(State& state, char32_t c) {
    if (c == U'"') {
      if (state == State::Char) state = State::String;
      else if (state == State::String) state = State::Char;
    } else if (c == U'\'') {
      if (state == State::Char) state = State::Eval;
      else if (state == State::Eval) state = State::Char;
    }
  }

 private:
  void advance(char32_t c) { advance_state(state_, c); }
  Text line_;
  size_t pos_ = 0;
  State state_ = State::Char;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// Module functions

constexpr Param one_lines[] = {{"lines"}};
constexpr Param one_line[] = {{"line", Kind::Positional, Type::Str}};
constexpr Param one_content[] = {{"content", Kind::Positional, Type::Str}};
constexpr Param chain_params[] = {{"funcs", Kind::VarArgs}};
constexpr Param chained_params[] = {{"x"}};

Ref strip_lines(PyObject*, const Args& args) { return make_stage(std::make_unique<StripStage>(args[0])); }
Ref join_continuations(PyObject*, const Args& args) { return make_stage(std::make_unique<JoinStage>(args[0])); }
Ref standardize_spaces(PyObject*, const Args& args) { return make_stage(std::make_unique<SpacesStage>(args[0])); }
Ref filter_empty(PyObject*, const Args& args) { return make_stage(std::make_unique<FilterStage>(args[0])); }
Ref split_words_fn(PyObject*, const Args& args) { return make_stage(std::make_unique<WordsStage>(to_text(args[0]))); }

Ref split_comments_fn(PyObject*, const Args& args) {
  Text line = to_text(args[0]);
  if (line.find(U'$') == Text::npos && line.find(U'*') == Text::npos) {
    return vl::check(PyTuple_Pack(2, args[0], VL_ID("")));
  }
  auto [code, comment] = split_comments(line);
  Ref code_text = from_text(code);
  Ref comment_text = from_text(comment);
  return vl::check(PyTuple_Pack(2, code_text.get(), comment_text.get()));
}

Ref chained(vl::FunctionObject* fn, const Args& args) {
  Ref x = Ref::borrow(args[0]);
  PyObject* funcs = fn->data;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(funcs); ++i) x = vl::call(PyTuple_GET_ITEM(funcs, i), {x.get()});
  return x;
}

constexpr vl::FunctionSpec chained_spec{"f", "_chain.<locals>.f", nullptr, chained_params, chained};

Ref chain(PyObject* module, const Args& args) {
  Ref f = vl::make_function(chained_spec, module, args.varargs());
  Ref any = vl::global(module, VL_ID("Any"));
  Ref annotations = vl::check(PyDict_New());
  vl::check(PyDict_SetItem(annotations.get(), VL_ID("x"), any.get()));
  vl::check(PyDict_SetItem(annotations.get(), VL_ID("return"), any.get()));
  vl::setattr(f.get(), VL_ID("__annotations__"), annotations.get());
  return f;
}

Ref iter_relevant_lines(PyObject* module, const Args& args) {
  Ref lines = vl::check(PyUnicode_Splitlines(args[0], 0));
  Ref stages = vl::check(PyTuple_New(5));
  const char* names[] = {"_strip_lines", "_join_continuations", "_standardize_spaces", "_strip_lines", "_filter_empty"};
  for (Py_ssize_t i = 0; i < 5; ++i) {
    PyTuple_SET_ITEM(stages.get(), i, vl::global(module, vl::str(names[i]).get()).release());
  }
  Ref pipeline = call_with(vl::global(module, VL_ID("_chain")).get(), stages.get(), nullptr);
  return vl::call(pipeline.get(), {lines.get()});
}

constexpr vl::ModuleFunction chain_def{"_chain", nullptr, chain_params, chain};
constexpr vl::ModuleFunction strip_lines_def{"_strip_lines", nullptr, one_lines, strip_lines};
constexpr vl::ModuleFunction join_def{"_join_continuations", nullptr, one_lines, join_continuations};
constexpr vl::ModuleFunction spaces_def{"_standardize_spaces", nullptr, one_lines, standardize_spaces};
constexpr vl::ModuleFunction filter_def{"_filter_empty", nullptr, one_lines, filter_empty};
constexpr vl::ModuleFunction split_comments_def{"_split_comments", nullptr, one_line, split_comments_fn};
constexpr vl::ModuleFunction split_words_def{"_split_words", nullptr, one_line, split_words_fn};
constexpr vl::ModuleFunction relevant_def{"_iter_relevant_lines", nullptr, one_content, iter_relevant_lines};

}  // namespace

void init_stage_type() {
  if (stage_type.tp_flags & Py_TPFLAGS_READY) return;
  vl::check(PyType_Ready(&stage_type));
}

std::pair<Text, Text> split_comments(const Text& line) {
  size_t i = line.find(U'$');
  if (i == Text::npos) i = line.find(U'*');
  if (i == Text::npos) return {line, Text()};
  return {strip(line.substr(0, i)), strip(line.substr(i))};
}

std::vector<Text> split_words(const Text& line) {
  std::vector<Text> words(1);
  auto state = WordsStage::State::Char;
  for (char32_t c : line) {
    if (c == U' ' && state == WordsStage::State::Char) {
      words.emplace_back();
      continue;
    }
    WordsStage::advance_state(state, c);
    words.back().push_back(c);
  }
  return words;
}

std::pair<Ref, Ref> comments_of(PyObject* module, PyObject* line) {
  Ref function = vl::global(module, VL_ID("_split_comments"));
  if (vl::is_module_function<split_comments_def>(function.get()) && PyUnicode_CheckExact(line)) {
    auto [code, comment] = split_comments(to_text(line));
    return {from_text(code), from_text(comment)};
  }
  auto parts = unpack(vl::call(function.get(), {line}).get(), 2);
  return {parts[0], parts[1]};
}

Ref words_of(PyObject* module, PyObject* code) {
  Ref chain_fn = vl::global(module, VL_ID("_chain"));
  Ref words_fn = vl::global(module, VL_ID("_split_words"));
  Ref filter_fn = vl::global(module, VL_ID("_filter_empty"));
  if (vl::is_module_function<chain_def>(chain_fn.get()) && vl::is_module_function<split_words_def>(words_fn.get()) &&
      vl::is_module_function<filter_def>(filter_fn.get()) && PyUnicode_CheckExact(code)) {
    Ref list = vl::check(PyList_New(0));
    for (const Text& word : split_words(to_text(code))) {
      if (!word.empty()) vl::check(PyList_Append(list.get(), from_text(word).get()));
    }
    return list;
  }
  Ref f = vl::call(chain_fn.get(), {words_fn.get(), filter_fn.get()});
  return vl::check(PySequence_List(vl::call(f.get(), {code}).get()));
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
