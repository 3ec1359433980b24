#include "corvexa_core/corvexa/internal/question_paper_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvexa_core/corvexa/errors.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"
#include "corvexa_core/platform/pytext/utf8.h"

namespace corvexa_core::internal {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Raised where Python runs out of recursion depth while taking a text form.
class RecursionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text the model holds that is not UTF-8 (only a caller-built document can
// carry one: the reader refuses such text).
class UnicodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) { throw ValidationError(message); }

// The digits of the integers in a document read from text that are too large
// for its integer types (it holds them as floating-point numbers), by the
// address of their value. Empty for a document built by the caller.
using LiteralDigits = std::unordered_map<const void*, std::string>;

// ---------------------------------------------------------------------------
// Reading JSON text

// Builds an ordered document from the reader's events. Unlike the stock
// builder of ordered objects, a key is found in constant time (objects with
// many keys stay linear), and nesting is bounded. A repeated key keeps its
// first position and takes the last value. The digits of integers too large
// for the document's integer types are kept (literal_digits()).
class OrderedBuilder {
 public:
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  explicit OrderedBuilder(OrderedJson& root) : root_(root) {}

  bool null() { return insert(OrderedJson(nullptr)); }
  bool boolean(bool value) { return insert(OrderedJson(value)); }
  bool number_integer(OrderedJson::number_integer_t value) { return insert(OrderedJson(value)); }
  bool number_unsigned(OrderedJson::number_unsigned_t value) { return insert(OrderedJson(value)); }
  bool number_float(OrderedJson::number_float_t value, const string_t& lexeme) {
    // An integer beyond the integer types comes as a float with its digits.
    if (lexeme.find_first_of(".eE") != string_t::npos) return insert(OrderedJson(value));
    const Placed placed = place(OrderedJson(value));
    record_path();
    add_record(Record{parent_record(), placed.position, Record::kDigits, lexeme},
               frames_.empty() ? nullptr : &frames_.back());
    return true;
  }
  bool string(string_t& value) { return insert(OrderedJson(std::move(value))); }
  bool binary(binary_t& value) { return insert(OrderedJson::binary(std::move(value))); }
  bool start_object(std::size_t /*size*/) { return open(OrderedJson::object()); }
  bool key(string_t& value) {
    key_ = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(OrderedJson::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  bool depth_exceeded() const { return depth_exceeded_; }
  const std::string& error() const { return error_; }

  // The digits of the large integers, by the address of their value in the
  // finished document (addresses move while it is built).
  LiteralDigits literal_digits() {
    LiteralDigits digits;
    // Each container that stands, once found; the records inside one that
    // does not stand do not count either.
    std::vector<OrderedJson*> containers(records_.size(), nullptr);
    for (size_t i = 0; i < records_.size(); ++i) {
      Record& record = records_[i];
      if (!record.stands) continue;
      OrderedJson* value = &root_;
      if (record.parent != kRoot) {
        OrderedJson* parent = containers[record.parent];
        if (parent == nullptr) continue;
        if (parent->is_array()) {
          value = &parent->get_ref<OrderedJson::array_t&>()[record.position];
        } else {
          Entries& entries = parent->get_ref<OrderedJson::object_t&>();
          value = &entries[record.position].second;
        }
      }
      if (record.kind == Record::kContainer) {
        containers[i] = value;
      } else {
        digits.emplace(value, std::move(record.digits));
      }
    }
    return digits;
  }

 private:
  using Entries = OrderedJson::object_t::Container;
  static constexpr size_t kIndexFrom = 8;  // smaller objects are searched in place
  static constexpr size_t kRoot = static_cast<size_t>(-1);

  // Where a value went, and its position in the open container (0 for the root).
  struct Placed {
    OrderedJson* value;
    size_t position;
  };

  struct Frame {
    OrderedJson* container;
    std::unordered_map<std::string, size_t> index;  // key -> position, from kIndexFrom keys on
    size_t position;                                // in the enclosing container
    size_t record = kRoot;                          // its record, once it holds a large integer
    // In an object: position -> the record of the value there, for a
    // repeated key to void.
    std::unordered_map<size_t, size_t> records_at;
  };

  // A value on the way to a large integer (a container) or a large integer,
  // by its container's record and its position there. It stands unless a
  // repeated key replaced it.
  struct Record {
    enum Kind { kContainer, kDigits };
    size_t parent;
    size_t position;
    Kind kind;
    std::string digits;
    bool stands = true;
  };

  size_t parent_record() const { return frames_.empty() ? kRoot : frames_.back().record; }

  // Adds `record` for a value of the open container `frame` (null for the root).
  void add_record(Record record, Frame* frame) {
    if (frame != nullptr && frame->container->is_object()) {
      frame->records_at[record.position] = records_.size();
    }
    records_.push_back(std::move(record));
  }

  // Gives every open container a record, outermost first. The containers
  // that have one are always the outermost ones.
  void record_path() {
    size_t first = frames_.size();
    while (first > 0 && frames_[first - 1].record == kRoot) --first;
    for (size_t i = first; i < frames_.size(); ++i) {
      const size_t record = records_.size();
      Frame* parent = i == 0 ? nullptr : &frames_[i - 1];
      add_record(
          Record{parent ? parent->record : kRoot, frames_[i].position, Record::kContainer, {}},
          parent);
      frames_[i].record = record;
    }
  }

  // Stores `value` where the reader stands.
  Placed place(OrderedJson&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return {&root_, 0};
    }
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      auto& array = frame.container->get_ref<OrderedJson::array_t&>();
      array.push_back(std::move(value));
      return {&array.back(), array.size() - 1};
    }
    Entries& entries = frame.container->get_ref<OrderedJson::object_t&>();
    size_t found = entries.size();
    if (entries.size() < kIndexFrom) {
      for (size_t i = 0; i < entries.size() && found == entries.size(); ++i) {
        if (entries[i].first == key_) found = i;
      }
    } else if (auto it = frame.index.find(key_); it != frame.index.end()) {
      found = it->second;
    }
    if (found < entries.size()) {
      entries[found].second = std::move(value);
      // What an earlier value left at this place no longer stands.
      if (auto it = frame.records_at.find(found); it != frame.records_at.end()) {
        records_[it->second].stands = false;
        frame.records_at.erase(it);
      }
      return {&entries[found].second, found};
    }
    entries.emplace_back(key_, std::move(value));
    if (entries.size() == kIndexFrom) {
      for (size_t i = 0; i < entries.size(); ++i) frame.index.emplace(entries[i].first, i);
    } else if (entries.size() > kIndexFrom) {
      frame.index.emplace(std::move(key_), entries.size() - 1);
    }
    return {&entries.back().second, entries.size() - 1};
  }

  bool insert(OrderedJson&& value) {
    place(std::move(value));
    return true;
  }

  bool open(OrderedJson&& container) {
    if (frames_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      depth_exceeded_ = true;
      return false;
    }
    const Placed placed = place(std::move(container));
    frames_.push_back(Frame{placed.value, {}, placed.position, kRoot, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  OrderedJson& root_;
  std::vector<Frame> frames_;  // the open containers, outermost first
  std::vector<Record> records_;
  std::string key_;  // the key of the value read next
  std::string error_;
  bool depth_exceeded_ = false;
};

// The reader's message without its "[json.exception...] " tag, with a long
// quoted token cut to its last characters and malformed bytes written \xNN.
std::string tidy_reader_message(std::string message) {
  if (message.rfind("[json.exception.", 0) == 0) {
    if (size_t end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  // The token stands after "last read: '" (up to "'; expected" or the end)
  // or after "parsing '" (up to the end).
  constexpr size_t kTokenLimit = 40;
  size_t open = std::string::npos, close = std::string::npos;
  for (const char* marker : {"last read: '", "parsing '"}) {
    if (size_t at = message.find(marker); at != std::string::npos) {
      open = at + std::string_view(marker).size();
      close = message.find("'; expected", open);
      if (close == std::string::npos) close = message.rfind('\'');
      break;
    }
  }
  if (open != std::string::npos && close != std::string::npos && close >= open &&
      close - open > kTokenLimit) {
    size_t keep_from = close - kTokenLimit;
    while (keep_from < close && (static_cast<unsigned char>(message[keep_from]) & 0xC0) == 0x80) {
      ++keep_from;
    }
    message = message.substr(0, open) + "..." + message.substr(keep_from);
  }
  std::string out;
  out.reserve(message.size());
  for (size_t pos = 0; pos < message.size();) {
    py::utf8::Decoded decoded = py::utf8::decode(message, pos);
    if (decoded.code_point == py::utf8::kInvalid) {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(message[pos]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out.append(message, pos, decoded.size);
    }
    pos += decoded.size;
  }
  return out;
}

// Reads `text` into `document`; returns the digits of its large integers.
LiteralDigits read_json_text(std::string_view text, OrderedJson& document) {
  OrderedBuilder builder(document);
  if (!OrderedJson::sax_parse(text.begin(), text.end(), &builder)) {
    if (builder.depth_exceeded()) {
      fail("Invalid JSON format: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    fail("Invalid JSON format: " + tidy_reader_message(builder.error()));
  }
  return builder.literal_digits();
}

// The digits of `value` when it is a large integer of the document.
const std::string* digits_of(const void* value, const LiteralDigits& digits) {
  if (digits.empty()) return nullptr;
  auto found = digits.find(value);
  return found == digits.end() ? nullptr : &found->second;
}

// ---------------------------------------------------------------------------
// Python's view of a decoded value

// type(value).__name__
template <class Json>
std::string type_name(const Json& value, const LiteralDigits& digits) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "dict";
    case nlohmann::json::value_t::array:
      return "list";
    case nlohmann::json::value_t::string:
      return "str";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "int";
    case nlohmann::json::value_t::number_float:
      return digits_of(&value, digits) ? "int" : "float";
    case nlohmann::json::value_t::binary:
      return "bytes";
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    default:
      return "NoneType";
  }
}

// The truth test: null, false, zero and empty texts, lists and objects are
// empty. NaN is not.
template <class Json>
bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return !value.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.template get<int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.template get<uint64_t>() == 0;
    case nlohmann::json::value_t::number_float:
      return value.template get<double>() == 0.0;
    case nlohmann::json::value_t::string:
      return value.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::binary:
      return value.get_binary().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return value.empty();
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    default:
      return true;
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// float() of a text: a decimal number, optionally signed, with optional
// fraction and exponent, white space around it allowed. Words (inf, nan),
// digit separators and non-ASCII digits are not numbers here. A value beyond
// the double range is refused; one below it becomes a signed zero.
std::optional<double> parse_decimal(std::string_view raw) {
  const std::string stripped = py::strip(raw);
  std::string_view text = stripped;
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const size_t number_start = pos;
  size_t int_digits = 0, int_leading_zeros = 0, frac_leading_zeros = 0;
  bool seen_nonzero = false;
  for (; pos < text.size() && is_ascii_digit(text[pos]); ++pos, ++int_digits) {
    if (text[pos] != '0') seen_nonzero = true;
    if (!seen_nonzero) ++int_leading_zeros;
  }
  size_t frac_digits = 0;
  if (pos < text.size() && text[pos] == '.') {
    for (++pos; pos < text.size() && is_ascii_digit(text[pos]); ++pos, ++frac_digits) {
      if (text[pos] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++frac_leading_zeros;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      exponent_negative = text[pos++] == '-';
    }
    if (pos >= text.size() || !is_ascii_digit(text[pos])) return std::nullopt;
    for (; pos < text.size() && is_ascii_digit(text[pos]); ++pos) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[pos] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (pos != text.size()) return std::nullopt;

  double value = 0;
  const char* first = text.data() + number_start;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    if (!seen_nonzero) return negative ? -0.0 : 0.0;
    // Position of the leading significant digit relative to the point.
    const int64_t magnitude = int_digits > int_leading_zeros
                                  ? static_cast<int64_t>(int_digits - int_leading_zeros)
                                  : -static_cast<int64_t>(frac_leading_zeros);
    if (exponent + magnitude > 0) return std::nullopt;  // too large for a double
    return negative ? -0.0 : 0.0;
  }
  if (error != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

// float(value) for the values that the import counts as numbers: numbers,
// true and false, and decimal text. Non-finite numbers (only a caller-built
// document holds them) do not count.
template <class Json>
std::optional<double> numeric_value(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>() ? 1.0 : 0.0;
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(value.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(value.template get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double number = value.template get<double>();
      if (!std::isfinite(number)) return std::nullopt;
      return number;
    }
    case nlohmann::json::value_t::string:
      return parse_decimal(value.template get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

void require_utf8(std::string_view text) {
  const size_t bad = py::utf8::find_invalid(text);
  if (bad != text.size()) {
    throw UnicodeError("text is not valid UTF-8 (byte " + std::to_string(bad) + ")");
  }
}

// repr() of bytes: b'...' with \\, the quote, \t \n \r and other bytes
// outside printable ASCII escaped.
std::string bytes_repr(const std::vector<std::uint8_t>& bytes) {
  bool has_single = false, has_double = false;
  for (std::uint8_t byte : bytes) {
    has_single |= byte == '\'';
    has_double |= byte == '"';
  }
  const char quote = has_single && !has_double ? '"' : '\'';
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b";
  out += quote;
  for (std::uint8_t byte : bytes) {
    if (byte == '\\' || byte == static_cast<std::uint8_t>(quote)) {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += quote;
  return out;
}

// Appends repr(value). Nesting is bounded by kMaxJsonDepth.
template <class Json>
void append_repr(std::string& out, const Json& value, int depth, const LiteralDigits& digits) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "True" : "False";
      return;
    case nlohmann::json::value_t::number_integer:
      out += py::repr(value.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      if (const std::string* literal = digits_of(&value, digits)) {
        out += *literal;
      } else {
        out += py::repr(value.template get<double>());
      }
      return;
    case nlohmann::json::value_t::string: {
      const auto& text = value.template get_ref<const std::string&>();
      require_utf8(text);
      out += py::repr(std::string_view(text));
      return;
    }
    case nlohmann::json::value_t::binary:
      out += bytes_repr(value.get_binary());
      return;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    default:
      out += "None";
      return;
  }
  if (depth >= kMaxJsonDepth) {
    throw RecursionError("maximum recursion depth exceeded while getting the repr of an object");
  }
  const bool is_array = value.is_array();
  out += is_array ? '[' : '{';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    if (!is_array) {
      require_utf8(it.key());
      out += py::repr(std::string_view(it.key()));
      out += ": ";
    }
    append_repr(out, it.value(), depth + 1, digits);
  }
  out += is_array ? ']' : '}';
}

// str(value): a text unchanged, every other value as repr().
template <class Json>
std::string text_form(const Json& value, const LiteralDigits& digits) {
  if (value.is_string()) {
    const auto& text = value.template get_ref<const std::string&>();
    require_utf8(text);
    return text;
  }
  std::string out;
  append_repr(out, value, 0, digits);
  return out;
}

// A text attribute of the paper: none for null, else str(value).
template <class Json>
std::optional<std::string> text_or_none(const Json& value, const LiteralDigits& digits) {
  if (value.is_null()) return std::nullopt;
  return text_form(value, digits);
}

// The value under `key` of an object, or null when absent.
template <class Json>
const Json* find_key(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// `key in document` for any decoded value, as Python evaluates it.
template <class Json>
bool has_key(const Json& document, const std::string& key, const LiteralDigits& digits) {
  switch (document.type()) {
    case nlohmann::json::value_t::object:
      return document.contains(key);
    case nlohmann::json::value_t::array:
      for (const Json& element : document) {
        if (element.is_string() && element.template get_ref<const std::string&>() == key) {
          return true;
        }
      }
      return false;
    case nlohmann::json::value_t::string:
      return document.template get_ref<const std::string&>().find(key) != std::string::npos;
    case nlohmann::json::value_t::binary:
      throw py::TypeError("a bytes-like object is required, not 'str'");
    default:
      throw py::TypeError("argument of type '" + type_name(document, digits) + "' is not iterable");
  }
}

// `document[key]` for a value that passed has_key.
template <class Json>
const Json& subscript(const Json& document, const char* key) {
  switch (document.type()) {
    case nlohmann::json::value_t::object:
      return document.at(key);
    case nlohmann::json::value_t::array:
      throw py::TypeError("list indices must be integers or slices, not str");
    case nlohmann::json::value_t::string:
      throw py::TypeError("string indices must be integers, not 'str'");
    default:
      throw py::TypeError("byte indices must be integers or slices, not str");
  }
}

// ---------------------------------------------------------------------------
// The import

template <class Json>
bool is_non_blank_text(const Json& value) {
  return value.is_string() && !py::strip(value.template get_ref<const std::string&>()).empty();
}

template <class Json>
void validate_question(const Json& entry, const LiteralDigits& digits) {
  if (!entry.is_object()) {
    throw py::TypeError("argument 'q_data' must be a dict, not " + type_name(entry, digits));
  }
  for (const char* key : {"q_id", "question_text", "max_marks"}) {
    if (!entry.contains(key)) fail(std::string("Question missing required field: ") + key);
  }
  if (!is_non_blank_text(entry.at("q_id"))) fail("q_id must be a non-empty string");
  if (!is_non_blank_text(entry.at("question_text"))) {
    fail("question_text must be a non-empty string");
  }
  const std::optional<double> max_marks = numeric_value(entry.at("max_marks"));
  if (!max_marks || *max_marks <= 0) fail("max_marks must be a positive number");
}

template <class Json>
Rubric rubric_from_import(const Json& rubric_data, const LiteralDigits& digits) {
  if (!rubric_data.is_object()) {
    throw py::TypeError("argument 'rubric_data' must be a dict, not " +
                        type_name(rubric_data, digits));
  }
  const Json* criteria_data = find_key(rubric_data, "criteria");
  if (criteria_data == nullptr) fail("Rubric must contain 'criteria' field");
  if (!criteria_data->is_array()) fail("Rubric criteria must be a list");
  std::vector<Criterion> criteria;
  criteria.reserve(criteria_data->size());
  for (const Json& item : *criteria_data) {
    if (!item.is_object()) fail("Each criterion must be a dictionary");
    const Json* statement = find_key(item, "statement");
    const Json* mark_value = find_key(item, "mark");
    if (statement == nullptr || mark_value == nullptr) {
      fail("Each criterion must have 'statement' and 'mark' fields");
    }
    const std::optional<double> mark = numeric_value(*mark_value);
    if (!mark || *mark < 0) fail("Criterion mark must be a non-negative number");
    criteria.emplace_back(text_form(*statement, digits), *mark);
  }
  return Rubric(std::move(criteria));
}

template <class Json>
std::shared_ptr<QuestionPaper> build_question_paper(const Json& document,
                                                    const LiteralDigits& digits) {
  for (const char* key : {"subject", "class_level", "questions"}) {
    if (!has_key(document, key, digits)) fail(std::string("Missing required field: ") + key);
  }
  const Json& questions = subscript(document, "questions");
  if (!questions.is_array() || questions.empty()) fail("Questions must be a non-empty list");

  std::cout << "Creating QuestionPaper from JSON...\n";
  const Json* language = find_key(document, "language");
  auto paper = std::make_shared<QuestionPaper>(
      text_or_none(document.at("subject"), digits),
      language ? text_or_none(*language, digits) : std::optional<std::string>("English"),
      text_or_none(document.at("class_level"), digits));
  for (const Json& entry : questions) {
    validate_question(entry, digits);
    Question question(entry.at("q_id").template get<std::string>(),
                      entry.at("question_text").template get<std::string>(),
                      *numeric_value(entry.at("max_marks")));
    require_utf8(question.q_id);
    require_utf8(question.text);
    if (const Json* rubric = find_key(entry, "rubric"); rubric && !is_empty_value(*rubric)) {
      question.rubric = rubric_from_import(*rubric, digits);
    }
    if (const Json* answer = find_key(entry, "reference_answer");
        answer && !is_empty_value(*answer)) {
      question.reference_answer = text_form(*answer, digits);
    }
    paper->add_question(std::move(question));
  }

  std::cout << "QuestionPaper created successfully from JSON!\n";
  std::cout << ("Created " + std::to_string(paper->get_question_ids().size()) + " questions\n");
  std::cout << ("Total marks: " + py::repr(paper->get_total_marks()) + "\n");
  return paper;
}

template <class Json>
std::shared_ptr<QuestionPaper> import_document(const Json& document,
                                               const LiteralDigits& digits = {}) {
  try {
    return build_question_paper(document, digits);
  } catch (const ValidationError&) {
    throw;
  } catch (const std::exception& error) {
    throw ValidationError(std::string("Failed to create QuestionPaper from JSON: ") + error.what());
  }
}

template <class Json>
Rubric rubric_from_list(const Json& criteria_data) {
  if (!criteria_data.is_array()) {
    throw py::TypeError("argument 'criteria_data' must be a list, not " +
                        type_name(criteria_data, LiteralDigits()));
  }
  try {
    std::vector<Criterion> criteria;
    criteria.reserve(criteria_data.size());
    for (size_t i = 0; i < criteria_data.size(); ++i) {
      const Json& item = criteria_data[i];
      const std::string position = "Criterion " + std::to_string(i);
      if (!item.is_object()) fail(position + " must be a dictionary");
      const Json* statement = find_key(item, "statement");
      const Json* mark_value = find_key(item, "mark");
      if (statement == nullptr || mark_value == nullptr) {
        fail(position + " must have 'statement' and 'mark' fields");
      }
      const std::optional<double> mark = numeric_value(*mark_value);
      if (!mark || *mark < 0) fail(position + " mark must be a non-negative number");
      criteria.emplace_back(text_form(*statement, LiteralDigits()), *mark);
    }
    return Rubric(std::move(criteria));
  } catch (const ValidationError&) {
    throw;
  } catch (const std::exception& error) {
    throw ValidationError(std::string("Failed to create rubric: ") + error.what());
  }
}

}  // namespace

std::shared_ptr<QuestionPaper> question_paper_from_json_text(std::string_view json_text) {
  OrderedJson document;
  const LiteralDigits digits = read_json_text(json_text, document);
  return import_document(document, digits);
}

std::shared_ptr<QuestionPaper> question_paper_from_json_document(
    const nlohmann::ordered_json& document) {
  return import_document(document);
}

std::shared_ptr<QuestionPaper> question_paper_from_json_document(const nlohmann::json& document) {
  return import_document(document);
}

Rubric rubric_from_data(const nlohmann::ordered_json& criteria_data) {
  return rubric_from_list(criteria_data);
}

Rubric rubric_from_data(const nlohmann::json& criteria_data) {
  return rubric_from_list(criteria_data);
}

}  // namespace corvexa_core::internal
