/*
 * Rewrites the white-space escapes of a pattern, compiles the result once with PCRE2, then finds
 * one piece per call of next(). The constructor runs translate(), compiles, and records whether
 * JIT code is available; next() chooses its matcher by that flag. The compiled code is only read
 * while matching, and everything a match writes goes into a per-thread MatchState, which is what
 * lets threads share one pattern.
 */
#include "platform/tiktoken/split_pattern.h"

// Must come before pcre2.h: it maps the unsuffixed PCRE2 names to the 8-bit library, so code units
// and offsets are bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace tiktoken {

namespace {

// The Unicode White_Space property as class members.
constexpr std::string_view kWhiteSpace =
    "\\t\\n\\x0B\\f\\r\\x20\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

std::string error_text(int error) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(error, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// Per-thread match state, shared by every pattern: the patterns have no
// capture groups, so one ovector pair is enough.
class MatchState {
 public:
  MatchState()
      : data_(pcre2_match_data_create(1, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        stack_(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr)) {
    if (data_ == nullptr || context_ == nullptr || stack_ == nullptr) {
      throw std::bad_alloc();
    }
    // With a null callback, the last argument is itself the stack to use. The context only points
    // to it, so the stack has to live as long as matches use the context. It starts at 32 KiB and
    // can grow to 1 MiB.
    pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~MatchState() {
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;

  pcre2_match_data* data() { return data_; }
  pcre2_match_context* context() { return context_; }

 private:
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* stack_;
};

// Built at a thread's first match and reused after that. Each match overwrites the previous
// result, so callers copy out what they need.
MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

}  // namespace

std::string SplitPattern::translate(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 256);
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escape is consumed as a pair, so `\\s` stays a backslash and a plain s, and `\]` does not
    // end a class. A lone backslash at the end is copied as it is.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 's') {
        // Inside a class the members are spliced in bare, since brackets there would not nest:
        // `[^\s]` becomes `[^` + set + `]`, while `\s+` becomes `[` + set + `]+`.
        if (in_class) {
          out += kWhiteSpace;
        } else {
          out += '[';
          out += kWhiteSpace;
          out += ']';
        }
      } else if (e == 'S') {
        // A complement cannot be written as members of a surrounding class.
        if (in_class) throw std::runtime_error("tiktoken: \\S inside a class is not supported");
        out += "[^";
        out += kWhiteSpace;
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A ']' or '^]' right after the opening bracket is a member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

SplitPattern::SplitPattern(std::string_view pattern) {
  const std::string translated = translate(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                    PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) {
    throw std::runtime_error("tiktoken: split pattern does not compile at offset " +
                             std::to_string(offset) + ": " + error_text(error));
  }
  code_ = code;
  // A JIT failure is not an error: next() then uses the interpreter.
  jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
}

SplitPattern::~SplitPattern() { pcre2_code_free(as_code(code_)); }

bool SplitPattern::next(std::string_view text, size_t from, size_t* begin, size_t* end) const {
  if (from >= text.size()) return false;
  MatchState& state = match_state();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // Neither path checks the UTF-8, hence the precondition on `text`. The whole text is passed with
  // a start offset, so the offsets found count from its beginning, not from `from`.
  const int rc = jit_ ? pcre2_jit_match(as_code(code_), subject, text.size(), from, 0, state.data(),
                                        state.context())
                      : pcre2_match(as_code(code_), subject, text.size(), from, PCRE2_NO_UTF_CHECK,
                                    state.data(), state.context());
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw std::runtime_error("tiktoken: split pattern match failed: " + error_text(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data());
  *begin = ovector[0];
  *end = ovector[1];
  return true;
}

}  // namespace tiktoken
