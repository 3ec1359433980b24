// Reports the top-level namespaces that C++ headers open, other than the
// allowed ones, and braces that do not balance.
//
//   namespace_check --allow=NAME[,NAME...] FILE...
//
// A namespace is top level when no brace other than an `extern "C" {` block
// encloses it; `namespace a::b {` counts as `a`. Braces are followed through
// the tokens of the file: comments, string, character and raw string
// literals, digit separators and preprocessor lines (with their line
// splices) are read past. Both branches of an #if are read, so a header
// that opens a namespace in each one is reported as unbalanced.
//
// Prints "FILE:LINE: ..." for each finding. Exits 0 when there is none,
// 1 when there is one, 2 on a usage error or a file that cannot be read.

#include <cstddef>
#include <exception>
#include <fstream>
#include <ios>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The text after line splicing (backslash-newline removed), with the line
// of the original file for each byte.
struct Spliced {
  std::string text;
  std::vector<int> line;
};

Spliced splice(std::string_view raw) {
  Spliced out;
  out.text.reserve(raw.size());
  out.line.reserve(raw.size());
  int line = 1;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      ++i;
      ++line;
      continue;
    }
    out.text += raw[i];
    out.line.push_back(line);
    if (raw[i] == '\n') ++line;
  }
  return out;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Kind { kIdentifier, kLiteral, kPunctuation };

struct Token {
  Kind kind;
  std::string_view text;
  int line;
};

// Splits a spliced text into the tokens that matter for braces, leaving out
// comments, white space and preprocessor lines.
class Lexer {
 public:
  explicit Lexer(const Spliced& source) : text_(source.text), line_(source.line) {}

  std::vector<Token> tokens() {
    std::vector<Token> out;
    bool line_start = true;
    bool directive = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        line_start = true;
        directive = false;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        pos_ = until(pos_, "\n");
      } else if (text_.substr(pos_, 2) == "/*") {
        const size_t close = text_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? text_.size() : close + 2;
      } else {
        if (line_start && c == '#') directive = true;
        line_start = false;
        const size_t start = pos_;
        const Kind kind = next_token();
        if (!directive) out.push_back({kind, text_.substr(start, pos_ - start), line_[start]});
      }
    }
    return out;
  }

 private:
  // Reads one token at pos_ and moves past it.
  Kind next_token() {
    const char c = text_[pos_];
    if (is_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) {
      read_number();
      return Kind::kLiteral;
    }
    if (is_identifier_char(c)) {
      const size_t start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      const std::string_view word = text_.substr(start, pos_ - start);
      if (pos_ < text_.size() && text_[pos_] == '"' && is_raw_prefix(word)) {
        read_raw_string();
        return Kind::kLiteral;
      }
      if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'') &&
          (word == "u8" || word == "u" || word == "U" || word == "L")) {
        read_quoted(text_[pos_]);
        return Kind::kLiteral;
      }
      return Kind::kIdentifier;
    }
    if (c == '"' || c == '\'') {
      read_quoted(c);
      return Kind::kLiteral;
    }
    pos_ += text_.substr(pos_, 2) == "::" ? 2 : 1;
    return Kind::kPunctuation;
  }

  static bool is_raw_prefix(std::string_view word) {
    return word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
  }

  // A preprocessing number: digits, letters, '.', exponent signs and digit
  // separators ("1'000'000", "0x1p-3").
  void read_number() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if ((c == '+' || c == '-') && pos_ > 0 &&
          (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E' || text_[pos_ - 1] == 'p' ||
           text_[pos_ - 1] == 'P')) {
        ++pos_;
      } else if (c == '\'' && pos_ + 1 < text_.size() && is_identifier_char(text_[pos_ + 1])) {
        pos_ += 2;
      } else if (is_identifier_char(c) || c == '.') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // "..." or '...' with backslash escapes; a literal never runs past its line.
  void read_quoted(char quote) {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != quote && text_[pos_] != '\n') {
      pos_ += text_[pos_] == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n' ? 2 : 1;
    }
    if (pos_ < text_.size() && text_[pos_] == quote) ++pos_;
  }

  // R"delim( ... )delim", at the opening quote.
  void read_raw_string() {
    const size_t open = text_.find('(', pos_ + 1);
    if (open == std::string_view::npos || open - pos_ - 1 > 16) {
      read_quoted('"');  // not a raw string after all
      return;
    }
    const std::string close = ")" + std::string(text_.substr(pos_ + 1, open - pos_ - 1)) + "\"";
    pos_ = until(open + 1, close);
    if (pos_ < text_.size()) pos_ += close.size();
  }

  // Where `what` next starts at or after `from`, or the end of the text.
  size_t until(size_t from, std::string_view what) const {
    const size_t at = text_.find(what, from);
    return at == std::string_view::npos ? text_.size() : at;
  }

  std::string_view text_;
  const std::vector<int>& line_;
  size_t pos_ = 0;
};

struct Finding {
  int line;
  std::string text;
};

// Follows the braces of `tokens` and reports top-level namespaces whose first
// name is not in `allowed`.
std::vector<Finding> check(const std::vector<Token>& tokens, const std::set<std::string>& allowed) {
  enum class Scope { kNamespace, kLinkage, kOther };
  struct Open {
    Scope scope;
    int line;
  };
  std::vector<Open> open;
  std::vector<Finding> findings;
  size_t linkage_blocks = 0;  // the `extern "C" {` blocks among `open`

  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.text == "namespace" && (i == 0 || tokens[i - 1].text != "using")) {
      // namespace [inline] [[attributes]] a::b [[attributes]] { ... }
      std::string name;
      size_t j = i + 1;
      int brackets = 0;
      for (; j < tokens.size(); ++j) {
        const std::string_view t = tokens[j].text;
        if (t == "[") {
          ++brackets;
        } else if (t == "]") {
          --brackets;
        } else if (brackets > 0) {
          continue;
        } else if (t == "::") {
          name += "::";
        } else if (tokens[j].kind == Kind::kIdentifier && t != "inline") {
          name += t;
        } else if (tokens[j].kind != Kind::kIdentifier) {
          break;
        }
      }
      if (j == tokens.size() || tokens[j].text != "{") continue;  // an alias or a using directive
      const std::string first = name.substr(0, name.find("::"));
      if (open.size() == linkage_blocks && !allowed.contains(first)) {
        findings.push_back({token.line, "opens the top-level namespace " +
                                            (name.empty() ? std::string("(anonymous)") : name)});
      }
      open.push_back({Scope::kNamespace, tokens[j].line});
      i = j;
    } else if (token.text == "{") {
      const bool linkage = i >= 2 && tokens[i - 1].kind == Kind::kLiteral &&
                           tokens[i - 2].text == "extern" && open.size() == linkage_blocks;
      open.push_back({linkage ? Scope::kLinkage : Scope::kOther, token.line});
      if (linkage) ++linkage_blocks;
    } else if (token.text == "}") {
      if (open.empty()) {
        findings.push_back({token.line, "unbalanced '}': nothing is open here"});
        continue;
      }
      if (open.back().scope == Scope::kLinkage) --linkage_blocks;
      open.pop_back();
    }
  }
  for (const Open& o : open) findings.push_back({o.line, "unbalanced '{': never closed"});
  return findings;
}

std::set<std::string> split_names(std::string_view list) {
  std::set<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    out.emplace(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kAllow = "--allow=";
  std::set<std::string> allowed;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kAllow)) {
      allowed.merge(split_names(arg.substr(kAllow.size())));
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    std::cerr << "usage: namespace_check --allow=NAME[,NAME...] FILE...\n";
    return 2;
  }
  bool found = false;
  for (const std::string& file : files) {
    std::string raw;
    try {
      std::ifstream in(file, std::ios::binary);
      raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!in.is_open() || in.bad()) throw std::ios_base::failure("read error");
    } catch (const std::exception&) {
      std::cerr << "namespace_check: cannot read " << file << "\n";
      return 2;
    }
    const Spliced source = splice(raw);
    for (const Finding& f : check(Lexer(source).tokens(), allowed)) {
      std::cout << file << ":" << f.line << ": " << f.text << "\n";
      found = true;
    }
  }
  return found ? 1 : 0;
}
