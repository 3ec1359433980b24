#include "corvexa_core/platform/dotenv/dotenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"
#include "corvexa_core/platform/pytext/utf8.h"

namespace corvexa_core::dotenv {
namespace {

// One KEY=VALUE statement; a key without "=" has no value.
struct Binding {
  std::string key;
  std::optional<std::string> value;
};

// Reads statements one after another. Line breaks are "\n" only (the caller
// folds "\r\n" and "\r"). A statement that does not parse is skipped up to
// the end of the line where parsing stopped, and the next one starts there.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }

  // The next statement; nothing for blank space, a comment or a malformed line.
  std::optional<Binding> next() {
    skip_spaces(/*newlines=*/true);
    if (done()) return std::nullopt;
    skip_export();

    std::optional<std::string> key;
    if (peek() != '#' && !parse_key(key)) return skip_rest_of_line();
    skip_spaces(/*newlines=*/false);

    std::optional<std::string> value;
    if (peek() == '=') {
      ++pos_;
      const size_t after_equal = pos_;
      skip_spaces(/*newlines=*/false);
      value.emplace();
      if (!parse_value(/*after_space=*/pos_ > after_equal, *value)) return skip_rest_of_line();
    }

    skip_comment();
    if (!read_end_of_line()) return skip_rest_of_line();
    if (!key) return std::nullopt;
    return Binding{std::move(*key), std::move(value)};
  }

 private:
  char peek() const { return done() ? '\0' : text_[pos_]; }

  // Bytes of the white-space code point at `pos`, or 0 when there is none.
  size_t space_at(size_t pos, bool newlines) const {
    if (pos >= text_.size()) return 0;
    if (text_[pos] == '\n') return newlines ? 1 : 0;
    const py::utf8::Decoded d = py::utf8::decode(text_, pos);
    return d.code_point != py::utf8::kInvalid && py::is_space(d.code_point) ? d.size : 0;
  }

  void skip_spaces(bool newlines) {
    while (const size_t n = space_at(pos_, newlines)) pos_ += n;
  }

  size_t line_end(size_t from) const {
    const size_t nl = text_.find('\n', from);
    return nl == std::string_view::npos ? text_.size() : nl;
  }

  std::optional<Binding> skip_rest_of_line() {
    pos_ = std::min(line_end(pos_) + 1, text_.size());
    return std::nullopt;
  }

  // "export" followed by white space on the same line is dropped.
  void skip_export() {
    constexpr std::string_view kExport = "export";
    if (text_.substr(pos_, kExport.size()) != kExport) return;
    size_t p = pos_ + kExport.size();
    const size_t start = p;
    while (const size_t n = space_at(p, false)) p += n;
    if (p > start) pos_ = p;
  }

  // 'quoted key' (anything but a quote, at least one character) or a run of
  // characters other than "=", "#" and white space.
  bool parse_key(std::optional<std::string>& key) {
    if (peek() == '\'') {
      const size_t close = text_.find('\'', pos_ + 1);
      if (close == std::string_view::npos || close == pos_ + 1) return false;
      key.emplace(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return true;
    }
    size_t p = pos_;
    while (p < text_.size() && text_[p] != '=' && text_[p] != '#' && space_at(p, true) == 0) {
      p += py::utf8::decode(text_, p).size;
    }
    if (p == pos_) return false;
    key.emplace(text_.substr(pos_, p - pos_));
    pos_ = p;
    return true;
  }

  bool parse_value(bool after_space, std::string& value) {
    const char c = peek();
    if (c == '\'' || c == '"') {
      std::string_view raw;
      if (!read_quoted(c, raw)) return false;
      value = unescape(raw, c == '"' ? std::string_view("\\'\"abfnrtv") : "\\'");
      return true;
    }
    if (done() || c == '\n') {
      value.clear();
      return true;
    }
    const size_t end = line_end(pos_);
    const std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end;
    // A value that is only a comment ("KEY=  # note") is empty, while
    // "KEY=#value" keeps its "#".
    if (after_space && line.front() == '#') {
      value.clear();
      return true;
    }
    value = py::rstrip(line.substr(0, inline_comment_start(line)));
    return true;
  }

  // Where white space followed by "#" begins in an unquoted value, or its size.
  static size_t inline_comment_start(std::string_view line) {
    size_t run = std::string_view::npos;
    for (size_t p = 0; p < line.size();) {
      const py::utf8::Decoded d = py::utf8::decode(line, p);
      if (d.code_point != py::utf8::kInvalid && py::is_space(d.code_point)) {
        if (run == std::string_view::npos) run = p;
      } else if (line[p] == '#' && run != std::string_view::npos) {
        return run;
      } else {
        run = std::string_view::npos;
      }
      p += d.size;
    }
    return line.size();
  }

  // A value in `quote`s, which may span lines; a backslash before the quote
  // keeps it inside. The value ends at the first quote with no backslash
  // before it; failing that, at the last escaped quote.
  bool read_quoted(char quote, std::string_view& raw) {
    const size_t begin = pos_ + 1;
    size_t close = std::string_view::npos;
    size_t last_escaped = std::string_view::npos;
    for (size_t p = begin; p < text_.size(); ++p) {
      if (text_[p] != quote) continue;
      if (p == begin || text_[p - 1] != '\\') {
        close = p;
        break;
      }
      last_escaped = p;
    }
    if (close == std::string_view::npos) close = last_escaped;
    if (close == std::string_view::npos) return false;
    raw = text_.substr(begin, close - begin);
    pos_ = close + 1;
    return true;
  }

  // Replaces a backslash and one of `escapable` by the character it stands for.
  static std::string unescape(std::string_view raw, std::string_view escapable) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 == raw.size() ||
          escapable.find(raw[i + 1]) == std::string_view::npos) {
        out += raw[i];
        continue;
      }
      switch (raw[++i]) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        default:
          out += raw[i];  // \\ \' \"
      }
    }
    return out;
  }

  // Optional white space and "#" up to the end of the line.
  void skip_comment() {
    size_t p = pos_;
    while (const size_t n = space_at(p, false)) p += n;
    if (p < text_.size() && text_[p] == '#') pos_ = line_end(p);
  }

  // Optional white space, then a line break or the end of the text.
  bool read_end_of_line() {
    size_t p = pos_;
    while (const size_t n = space_at(p, false)) p += n;
    if (p < text_.size() && text_[p] != '\n') return false;
    pos_ = std::min(p + 1, text_.size());
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The file's text with "\r\n" and "\r" read as "\n" and a byte-order mark dropped.
std::string normalized(std::string raw) {
  std::string_view text = raw;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// A name the process environment can hold.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

// The process environment, read once: variables by name, and new ones added
// in one step. getenv and setenv search the whole environment on each call,
// so a file of many keys set one by one would take quadratic time.
class ProcessEnvironment {
 public:
  ProcessEnvironment() {
    const std::lock_guard lock(mutex());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const size_t equal = text.find('=');
      if (equal == std::string_view::npos) continue;
      // A name set twice reads as its first entry, as in getenv.
      by_name_.emplace(text.substr(0, equal), *entry + equal + 1);
    }
  }

  const char* find(std::string_view name) const {
    if (!valid_name(name)) return nullptr;
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

  // Sets `name` at install() unless the environment has it then.
  void add_unset(std::string_view name, std::string_view value) {
    if (find(name) != nullptr) return;
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    added_.push_back({std::move(entry), name.size()});
  }

  // Points `environ` at a copy of it with the added entries at its end, where
  // setenv would have put them; a name that another load set meanwhile is
  // left as it is. As with setenv, the storage is never freed: a caller may
  // still hold what getenv returned, or read the previous array.
  void install() {
    if (added_.empty()) return;
    static auto* kept = new std::vector<std::unique_ptr<char[]>>;
    static auto* kept_arrays = new std::vector<std::unique_ptr<char*[]>>;
    const std::lock_guard lock(mutex());

    std::unordered_set<std::string_view> present;
    size_t count = 0;
    for (; environ != nullptr && environ[count] != nullptr; ++count) {
      const std::string_view text(environ[count]);
      present.insert(text.substr(0, text.find('=')));
    }
    size_t bytes = 0;
    for (const Entry& entry : added_) bytes += entry.text.size() + 1;
    auto block = std::make_unique<char[]>(bytes);
    auto array = std::make_unique<char*[]>(count + added_.size() + 1);
    if (count > 0) std::copy(environ, environ + count, array.get());
    char* at = block.get();
    for (const Entry& entry : added_) {
      if (present.contains(std::string_view(entry.text).substr(0, entry.name_size))) continue;
      array[count++] = at;
      at = std::copy(entry.text.begin(), entry.text.end(), at);
      *at++ = '\0';
    }
    array[count] = nullptr;
    environ = array.get();
    kept->push_back(std::move(block));
    kept_arrays->push_back(std::move(array));
    added_.clear();
  }

 private:
  // Orders the loads of several threads.
  static std::mutex& mutex() {
    static std::mutex mutex;
    return mutex;
  }

  struct Entry {
    std::string text;  // NAME=VALUE
    size_t name_size;
  };

  std::unordered_map<std::string_view, const char*> by_name_;
  std::vector<Entry> added_;
};

// The values read so far, in the order their keys first appeared.
class Values {
 public:
  void set(const std::string& key, std::optional<std::string> value) {
    auto [it, inserted] = values_.insert_or_assign(key, std::move(value));
    if (inserted) order_.push_back(&*it);
  }
  const std::optional<std::string>* find(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  bool empty() const { return order_.empty(); }
  const auto& in_order() const { return order_; }

 private:
  std::map<std::string, std::optional<std::string>> values_;
  std::vector<const std::pair<const std::string, std::optional<std::string>>*> order_;
};

// The next of `chars` at or after a position, for positions that only grow:
// a search is reused while it is still ahead, so all searches together read
// the text once.
class NextOf {
 public:
  NextOf(std::string_view text, std::string_view chars) : text_(text), chars_(chars) {}
  size_t at_or_after(size_t pos) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < pos)) {
      found_ = text_.find_first_of(chars_, pos);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view chars_;
  bool searched_ = false;
  size_t found_ = std::string_view::npos;
};

// How much the expansions of one file may add to its values in all.
constexpr size_t kMaxExpansionGrowth = size_t{1} << 20;

// ${NAME} and ${NAME:-default}: the environment first, then the file's earlier
// keys, then the default, else nothing. Other "$" text stays as it is.
// `*budget` is what expansions may still add; past it, std::runtime_error.
// Linear in the value and what is put in.
std::string expand(std::string_view value, const ProcessEnvironment& environment,
                   const Values& values, const std::string& key, const std::string& path,
                   size_t* budget) {
  const auto resolve = [&](const std::string& name, std::string_view fallback) -> std::string {
    if (const char* env = environment.find(name)) return env;
    if (const std::optional<std::string>* known = values.find(name)) return known->value_or("");
    return std::string(fallback);
  };
  NextOf name_stop(value, "}:");
  NextOf close_brace(value, "}");
  std::string out;
  size_t i = 0;
  while (true) {
    const size_t start = value.find("${", i);
    if (start == std::string_view::npos) break;
    const size_t name_end = name_stop.at_or_after(start + 2);
    size_t end = std::string_view::npos;
    std::string_view fallback;
    if (name_end != std::string_view::npos && value[name_end] == '}') {
      end = name_end + 1;
    } else if (name_end != std::string_view::npos && value.substr(name_end, 2) == ":-") {
      const size_t close = close_brace.at_or_after(name_end + 2);
      if (close != std::string_view::npos) {
        fallback = value.substr(name_end + 2, close - name_end - 2);
        end = close + 1;
      }
    }
    if (end == std::string_view::npos) {  // not a reference: keep the "$", look further
      out.append(value, i, start + 1 - i);
      i = start + 1;
      continue;
    }
    out.append(value, i, start - i);
    const std::string resolved =
        resolve(std::string(value.substr(start + 2, name_end - start - 2)), fallback);
    const size_t reference = end - start;
    if (resolved.size() > reference) {
      if (resolved.size() - reference > *budget) {
        throw std::runtime_error("Expanding the variables of " + py::repr(path) +
                                 " adds more than " + std::to_string(kMaxExpansionGrowth) +
                                 " bytes (at key " + py::repr(key) + ")");
      }
      *budget -= resolved.size() - reference;
    }
    out += resolved;
    i = end;
  }
  out.append(value, i);
  return out;
}

}  // namespace

bool load_dotenv(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) {
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int error = errno;
    throw std::runtime_error(py::os_error_text(error, path));
  }
  std::ostringstream raw;
  raw << file.rdbuf();
  const std::string text = normalized(std::move(raw).str());

  ProcessEnvironment environment;
  Values values;
  Parser parser(text);
  size_t budget = kMaxExpansionGrowth;
  while (!parser.done()) {
    std::optional<Binding> binding = parser.next();
    if (!binding) continue;
    if (binding->value) {
      binding->value = expand(*binding->value, environment, values, binding->key, path, &budget);
    }
    values.set(binding->key, std::move(binding->value));
  }

  for (const auto* entry : values.in_order()) {
    const auto& [key, value] = *entry;
    if (!value || !valid_name(key) || value->find('\0') != std::string::npos) continue;
    environment.add_unset(key, *value);  // the environment wins
  }
  environment.install();
  return !values.empty();
}

}  // namespace corvexa_core::dotenv
