/*
 * Reads a token list, one base64 token and its rank per line, into a table searchable by bytes.
 * Parsing appends the decoded tokens to one buffer and records where each ends, so a rank is
 * simply a position in the list. The index is built once the last line is in: a hash table over
 * all tokens, then direct tables for single bytes and byte pairs, filled by looking them up in it.
 * Malformed input throws std::runtime_error, so no partly filled table is returned.
 */
#include "corvexa_core/platform/tiktoken/internal/rank_table.h"

#include <cstring>
#include <stdexcept>

namespace corvexa_core::tiktoken {

namespace {

uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Copies through memcpy since tokens start at arbitrary, possibly unaligned, addresses in the
// buffer.
uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Base64 digit values; 64 marks '=', 0xFF anything else.
constexpr std::array<uint8_t, 256> kBase64 = [] {
  std::array<uint8_t, 256> table{};
  table.fill(0xFF);
  const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(digits[i])] = i;
  table['='] = 64;
  return table;
}();

// Appends the bytes of `text`, standard padded base64, to `out`.
bool decode_base64(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint8_t d[4];
    for (int k = 0; k < 4; ++k) d[k] = kBase64[static_cast<unsigned char>(text[i + k])];
    const bool last = i + 4 == text.size();
    if (d[0] >= 64 || d[1] >= 64) return false;
    out.push_back(static_cast<char>(d[0] << 2 | d[1] >> 4));
    // Padding may stand only in the last group: "YQ==" gives the one byte "a", and "YWI=" gives
    // "ab".
    if (d[2] == 64) {
      if (!last || d[3] != 64) return false;
      break;
    }
    if (d[2] > 64) return false;
    out.push_back(static_cast<char>((d[1] & 0xF) << 4 | d[2] >> 2));
    if (d[3] == 64) {
      if (!last) return false;
      break;
    }
    if (d[3] > 64) return false;
    out.push_back(static_cast<char>((d[2] & 0x3) << 6 | d[3]));
  }
  return true;
}

[[noreturn]] void fail(size_t line, const char* what) {
  throw std::runtime_error("tiktoken: malformed rank data at line " + std::to_string(line) + ": " +
                           what);
}

}  // namespace

uint64_t RankTable::hash(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t h = mix(n ^ 0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull);
  // Stops with 1 to 8 bytes left, so a nonempty token always has a tail to mix in below.
  for (; n > 8; n -= 8, p += 8) h = mix(h ^ load64(p), 0x94D049BB133111EBull);
  uint64_t tail;
  if (n >= 4) {
    // The two loads overlap below 8 bytes: for n = 5 they cover bytes 0-3 and 1-4.
    tail = static_cast<uint64_t>(load32(p)) << 32 | load32(p + n - 4);
  } else if (n > 0) {
    // "a" and "aa" give the same tail here; the length mixed in at the start tells them apart.
    tail = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
           static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8 |
           static_cast<unsigned char>(p[n - 1]);
  } else {
    tail = 0;
  }
  return mix(h ^ tail, 0x9E3779B97F4A7C15ull);
}

RankTable RankTable::parse(std::string_view text) {
  RankTable table;
  // About 0.39 bytes of token and one line per 17 bytes of text.
  table.bytes_.reserve(text.size() * 2 / 5);
  table.offsets_.reserve(text.size() / 16 + 2);
  table.offsets_.push_back(0);
  size_t line = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    ++line;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t space = entry.find(' ');
    if (space == std::string_view::npos) fail(line, "no space between token and rank");
    if (!decode_base64(entry.substr(0, space), table.bytes_)) fail(line, "bad base64 token");
    Rank rank = 0;
    const std::string_view digits = entry.substr(space + 1);
    if (digits.empty() || digits.size() > 9) fail(line, "bad rank");
    for (char c : digits) {
      if (c < '0' || c > '9') fail(line, "bad rank");
      rank = rank * 10 + static_cast<Rank>(c - '0');
    }
    // The offsets start with a 0, so their count less one is the number of tokens read: after
    // three tokens the next rank must be 3.
    if (rank != table.offsets_.size() - 1) fail(line, "ranks are not 0, 1, 2, ... in order");
    if (rank >= kRankMask) fail(line, "too many tokens");
    if (table.bytes_.size() - table.offsets_.back() > kMaxTokenSize) fail(line, "token too long");
    table.offsets_.push_back(static_cast<uint32_t>(table.bytes_.size()));
  }
  table.build_index();
  return table;
}

void RankTable::build_index() {
  // A power of two lets the mask replace a modulo, and at least half the slots stay empty, so
  // probing ends. 100,000 tokens get 262,144 slots.
  size_t capacity = 16;
  while (capacity < 2 * size()) capacity <<= 1;
  slots_.assign(capacity, kEmpty);
  mask_ = capacity - 1;
  for (Rank rank = 0; rank < size(); ++rank) {
    const std::string_view bytes = token(rank);
    const uint64_t h = hash(bytes);
    size_t i = h & mask_;
    while (slots_[i] != kEmpty) {
      const Rank other = slots_[i] & kRankMask;
      // Equal bytes hash alike and follow the same probe path, so a repeated token must meet its
      // earlier copy.
      if (token(other) == bytes) {
        throw std::runtime_error("tiktoken: malformed rank data: token of rank " +
                                 std::to_string(rank) + " repeats rank " + std::to_string(other));
      }
      i = (i + 1) & mask_;
    }
    // The top hash byte sits above the rank, while the low hash bits chose the slot.
    slots_[i] = static_cast<uint32_t>(h >> 56) << kRankBits | rank;
  }
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    byte_ranks_[b] = find_hashed(std::string_view(&c, 1));
    if (byte_ranks_[b] == kNoRank) {
      throw std::runtime_error("tiktoken: malformed rank data: byte " + std::to_string(b) +
                               " is no token");
    }
  }
  pair_ranks_.resize(size_t{1} << 16);
  // The first byte is the high one: "ab" is at 0x6162.
  for (size_t pair = 0; pair < pair_ranks_.size(); ++pair) {
    const char bytes[2] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF)};
    pair_ranks_[pair] = find_hashed(std::string_view(bytes, 2));
  }
}

}  // namespace corvexa_core::tiktoken
