#include "corvexa_core/ocr_extractor/internal/text_layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "corvexa_core/ocr_extractor/internal/poppler_compat.h"
#include "corvexa_core/platform/pytext/utf8.h"

namespace corvexa_core::text_layout {
namespace {

// Poppler's layout parameters, as fractions of the font size unless said
// otherwise.
constexpr double kBandStep = 4;                   // points of baseline per pool band
constexpr double kMaxLineSpacingDelta = 1.5;      // baselines of two lines of a block
constexpr double kMaxBlockFontSizeDelta1 = 0.05;  // lines above and below a block
constexpr double kMaxBlockFontSizeDelta2 = 0.6;   // text overlapping a block
constexpr double kMaxBlockFontSizeDelta3 = 0.2;   // text beside a block
constexpr double kMaxWordFontSizeDelta = 0.05;    // words merged into one
constexpr double kMaxIntraLineDelta = 0.5;        // baselines of one line (sub-, superscripts)
constexpr double kMaxWordSpacing = 1.5;           // gap between words of one line
constexpr double kMinColSpacing1 = 0.7;           // gap that pulls a word into a block
constexpr double kMinColSpacing2 = 1.0;           // gap between columns
constexpr double kMinCharSpacing = -0.5;          // overlap that ends a line
constexpr double kMaxCharSpacing = 0.03;          // gap inside a word
constexpr double kMaxWideCharSpacingMul = 1.3;
constexpr double kMaxWideCharSpacing = 0.4;
constexpr double kDupMaxPriDelta = 0.1;  // duplicated text (fake bold, shadows)
constexpr double kDupMaxSecDelta = 0.2;
constexpr int kMaxBlankLines = 5;  // line breaks for the widest vertical gap

// The work LayOutPage may spend before it gives up for LayOutRows: about
// a second in a release build (a unit is a step of a few nanoseconds);
// ordinary pages take about 10 units per character. The output may be a
// few MiB: poppler pads columns with spaces, which on some pages takes more
// than linear space.
constexpr size_t kWorkLimit = size_t{5} << 26;
constexpr size_t kOutputPerChar = 16;
constexpr size_t kOutputFloor = size_t{1} << 22;

struct TooCostly {};

class WorkMeter {
 public:
  explicit WorkMeter(size_t limit) : left_(limit) {}
  void Charge(size_t units) {
    if (units > left_) throw TooCostly{};
    left_ -= units;
  }
  // Charges `times` steps for each pair of n things.
  void ChargePairs(size_t n, size_t times) {
    if (n > (size_t{1} << 20)) throw TooCostly{};
    Charge(times * n * n);
  }

 private:
  size_t left_;
};

// Bidirectional classes of the Basic Multilingual Plane as poppler reads
// them: 'L' left-to-right letters, 'R' right-to-left letters, '#' numbers
// and number punctuation; everything else is neutral.
struct ClassRange {
  uint32_t first, last;
  char cls;
};
constexpr ClassRange kClassRanges[] = {
    {0x0023, 0x0025, '#'}, {0x002B, 0x003A, '#'}, {0x0041, 0x005A, 'L'}, {0x0061, 0x007A, 'L'},
    {0x00A0, 0x00A0, '#'}, {0x00A2, 0x00A5, '#'}, {0x00AA, 0x00AA, 'L'}, {0x00B0, 0x00B3, '#'},
    {0x00B5, 0x00B5, 'L'}, {0x00B9, 0x00B9, '#'}, {0x00BA, 0x00BA, 'L'}, {0x00C0, 0x00D6, 'L'},
    {0x00D8, 0x00F6, 'L'}, {0x00F8, 0x02B8, 'L'}, {0x02BB, 0x02C1, 'L'}, {0x02D0, 0x02D1, 'L'},
    {0x02E0, 0x02E4, 'L'}, {0x02EE, 0x02EE, 'L'}, {0x0376, 0x037A, 'L'}, {0x0386, 0x0386, 'L'},
    {0x0388, 0x03F5, 'L'}, {0x03F7, 0x0482, 'L'}, {0x048A, 0x0589, 'L'}, {0x05BE, 0x05BE, 'R'},
    {0x05C0, 0x05C0, 'R'}, {0x05C3, 0x05C3, 'R'}, {0x05C5, 0x0603, 'R'}, {0x0604, 0x060C, '#'},
    {0x060D, 0x060D, 'R'}, {0x0616, 0x064A, 'R'}, {0x0659, 0x066C, '#'}, {0x066D, 0x066F, 'R'},
    {0x0671, 0x06D5, 'R'}, {0x06DD, 0x06DD, 'R'}, {0x06E5, 0x06E6, 'R'}, {0x06EE, 0x06EF, 'R'},
    {0x06F0, 0x06F9, '#'}, {0x06FA, 0x070D, 'R'}, {0x0710, 0x0710, 'R'}, {0x0712, 0x072F, 'R'},
    {0x074B, 0x07A5, 'R'}, {0x07B1, 0x07B1, 'R'}, {0x0903, 0x0939, 'L'}, {0x093D, 0x0940, 'L'},
    {0x0949, 0x094C, 'L'}, {0x094E, 0x0950, 'L'}, {0x0955, 0x0961, 'L'}, {0x0964, 0x0970, 'L'},
    {0x0982, 0x09B9, 'L'}, {0x09BD, 0x09C0, 'L'}, {0x09C5, 0x09CC, 'L'}, {0x09CE, 0x09E1, 'L'},
    {0x09E4, 0x09F1, 'L'}, {0x09F2, 0x09F3, '#'}, {0x09F4, 0x09FA, 'L'}, {0x0A03, 0x0A39, 'L'},
    {0x0A3D, 0x0A40, 'L'}, {0x0A4E, 0x0A6F, 'L'}, {0x0A72, 0x0A74, 'L'}, {0x0A83, 0x0AB9, 'L'},
    {0x0ABD, 0x0AC0, 'L'}, {0x0AC9, 0x0ACC, 'L'}, {0x0ACE, 0x0AE1, 'L'}, {0x0AE4, 0x0AEF, 'L'},
    {0x0AF0, 0x0AF1, '#'}, {0x0B02, 0x0B39, 'L'}, {0x0B3D, 0x0B3E, 'L'}, {0x0B40, 0x0B40, 'L'},
    {0x0B44, 0x0B4C, 'L'}, {0x0B57, 0x0B71, 'L'}, {0x0B83, 0x0BBF, 'L'}, {0x0BC1, 0x0BCC, 'L'},
    {0x0BCE, 0x0BF2, 'L'}, {0x0BF9, 0x0BF9, '#'}, {0x0BFB, 0x0C39, 'L'}, {0x0C41, 0x0C44, 'L'},
    {0x0C57, 0x0CB9, 'L'}, {0x0CBD, 0x0CCB, 'L'}, {0x0CCE, 0x0D40, 'L'}, {0x0D44, 0x0D4C, 'L'},
    {0x0D4E, 0x0DC6, 'L'}, {0x0DCB, 0x0DD1, 'L'}, {0x0DD7, 0x0E30, 'L'}, {0x0E32, 0x0E33, 'L'},
    {0x0E3B, 0x0E3F, '#'}, {0x0E40, 0x0E46, 'L'}, {0x0E4F, 0x0EB0, 'L'}, {0x0EB2, 0x0EB3, 'L'},
    {0x0EBD, 0x0EC6, 'L'}, {0x0ECE, 0x0F17, 'L'}, {0x0F1A, 0x0F34, 'L'}, {0x0F36, 0x0F36, 'L'},
    {0x0F38, 0x0F38, 'L'}, {0x0F3E, 0x0F6A, 'L'}, {0x0F7F, 0x0F7F, 'L'}, {0x0F85, 0x0F85, 'L'},
    {0x0F88, 0x0F8B, 'L'}, {0x0FBD, 0x0FC5, 'L'}, {0x0FC7, 0x102C, 'L'}, {0x1031, 0x1031, 'L'},
    {0x1038, 0x1038, 'L'}, {0x103A, 0x1057, 'L'}, {0x105A, 0x1676, 'L'}, {0x1681, 0x169A, 'L'},
    {0x169D, 0x1711, 'L'}, {0x1715, 0x1731, 'L'}, {0x1735, 0x1751, 'L'}, {0x1754, 0x1770, 'L'},
    {0x1774, 0x17B6, 'L'}, {0x17BE, 0x17C5, 'L'}, {0x17C7, 0x17C8, 'L'}, {0x17D4, 0x17DA, 'L'},
    {0x17DB, 0x17DB, '#'}, {0x17DC, 0x17DC, 'L'}, {0x17DE, 0x17E9, 'L'}, {0x180F, 0x18A8, 'L'},
    {0x18AA, 0x191C, 'L'}, {0x1923, 0x1926, 'L'}, {0x192C, 0x1931, 'L'}, {0x1933, 0x1938, 'L'},
    {0x1946, 0x1974, 'L'}, {0x1A00, 0x1FBC, 'L'}, {0x1FBE, 0x1FBE, 'L'}, {0x1FC2, 0x1FCC, 'L'},
    {0x1FD0, 0x1FDB, 'L'}, {0x1FE0, 0x1FEC, 'L'}, {0x1FF0, 0x1FFC, 'L'}, {0x200E, 0x200E, 'L'},
    {0x200F, 0x200F, 'R'}, {0x202A, 0x202A, 'L'}, {0x202B, 0x202B, 'R'}, {0x202D, 0x202D, 'L'},
    {0x202E, 0x202E, 'R'}, {0x2030, 0x2034, '#'}, {0x2044, 0x2044, '#'}, {0x2070, 0x2070, '#'},
    {0x2071, 0x2071, 'L'}, {0x2072, 0x207B, '#'}, {0x207F, 0x207F, 'L'}, {0x2080, 0x208B, '#'},
    {0x208F, 0x20B1, '#'}, {0x2102, 0x2102, 'L'}, {0x2107, 0x2107, 'L'}, {0x210A, 0x2113, 'L'},
    {0x2115, 0x2115, 'L'}, {0x2119, 0x211D, 'L'}, {0x2124, 0x2124, 'L'}, {0x2126, 0x2126, 'L'},
    {0x2128, 0x2128, 'L'}, {0x212A, 0x212D, 'L'}, {0x212E, 0x212E, '#'}, {0x212F, 0x2131, 'L'},
    {0x2133, 0x2139, 'L'}, {0x213C, 0x213F, 'L'}, {0x2145, 0x2149, 'L'}, {0x2160, 0x2183, 'L'},
    {0x2212, 0x2213, '#'}, {0x2336, 0x237A, 'L'}, {0x2395, 0x2395, 'L'}, {0x2488, 0x249B, '#'},
    {0x249C, 0x24E9, 'L'}, {0x2800, 0x28FF, 'L'}, {0x3005, 0x3007, 'L'}, {0x3021, 0x3029, 'L'},
    {0x3031, 0x3035, 'L'}, {0x3038, 0x303C, 'L'}, {0x3040, 0x3096, 'L'}, {0x309D, 0x309F, 'L'},
    {0x30A1, 0x30FA, 'L'}, {0x30FC, 0x321C, 'L'}, {0x321F, 0x3243, 'L'}, {0x3260, 0x327B, 'L'},
    {0x327E, 0x32B0, 'L'}, {0x32C0, 0x32CB, 'L'}, {0x32D0, 0x3376, 'L'}, {0x337B, 0x33DD, 'L'},
    {0x33E0, 0x33FE, 'L'}, {0x3400, 0x4DB5, 'L'}, {0x4E00, 0xA48C, 'L'}, {0xA4C7, 0xFB17, 'L'},
    {0xFB18, 0xFB1D, 'R'}, {0xFB1F, 0xFB28, 'R'}, {0xFB29, 0xFB29, '#'}, {0xFB2A, 0xFD3D, 'R'},
    {0xFD40, 0xFDFC, 'R'}, {0xFE50, 0xFE50, '#'}, {0xFE52, 0xFE52, '#'}, {0xFE55, 0xFE55, '#'},
    {0xFE5F, 0xFE5F, '#'}, {0xFE62, 0xFE63, '#'}, {0xFE69, 0xFE6A, '#'}, {0xFE6C, 0xFEFC, 'R'},
    {0xFF03, 0xFF05, '#'}, {0xFF0B, 0xFF1A, '#'}, {0xFF21, 0xFF3A, 'L'}, {0xFF41, 0xFF5A, 'L'},
    {0xFF66, 0xFFDC, 'L'}, {0xFFDD, 0xFFE1, '#'}, {0xFFE5, 0xFFE6, '#'}, {0xFFFE, 0xFFFF, 'L'},
};

bool IsLeftToRight(uint32_t c) { return CharClass(c) == 'L'; }
bool IsRightToLeft(uint32_t c) { return CharClass(c) == 'R'; }
bool IsNumber(uint32_t c) { return CharClass(c) == '#'; }

// UTF-8 of one code point: none for U+0000 and beyond U+10FFFF, U+FFFD for
// a surrogate.
void AppendUtf8(uint32_t c, std::string& out) {
  if (c == 0 || c > 0x10FFFF) return;
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  py::utf8::append(out, c);
}

// Writes `text` in display order: right-to-left runs reversed and wrapped
// in RLE ... PDF marks (the whole line when the page reads right to left).
// Returns the number of characters written.
size_t AppendReordered(const uint32_t* text, size_t len, bool left_to_right, std::string& out) {
  constexpr uint32_t kLre = 0x202A, kRle = 0x202B, kPdf = 0x202C;
  size_t written = 0;
  auto put = [&](uint32_t c) {
    AppendUtf8(c, out);
    ++written;
  };
  if (left_to_right) {
    size_t i = 0;
    while (i < len) {
      size_t j = i;
      while (j < len && !IsRightToLeft(text[j])) ++j;
      for (size_t k = i; k < j; ++k) put(text[k]);
      i = j;
      while (j < len && !(IsLeftToRight(text[j]) || IsNumber(text[j]))) ++j;
      if (j > i) {
        AppendUtf8(kRle, out);
        for (size_t k = j; k > i; --k) put(text[k - 1]);
        AppendUtf8(kPdf, out);
        i = j;
      }
    }
  } else {
    AppendUtf8(kRle, out);
    size_t i = len;  // one past the next character to write
    while (i > 0) {
      size_t j = i;
      while (j > 0 && !(IsLeftToRight(text[j - 1]) || IsNumber(text[j - 1]))) --j;
      for (size_t k = i; k > j; --k) put(text[k - 1]);
      i = j;
      while (j > 0 && !IsRightToLeft(text[j - 1])) --j;
      if (j < i) {
        AppendUtf8(kLre, out);
        for (size_t k = j; k < i; ++k) put(text[k]);
        AppendUtf8(kPdf, out);
        i = j;
      }
    }
    AppendUtf8(kPdf, out);
  }
  return written;
}

int Sign(double v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// A box with a writing direction: words, lines and blocks.
struct Box {
  int rot = 0;
  double x_min = 0, x_max = -1, y_min = 0, y_max = -1;  // empty until the first Extend

  template <class Other>
  void Extend(const Other& o) {
    if (x_min > x_max) {
      x_min = o.x_min;
      x_max = o.x_max;
      y_min = o.y_min;
      y_max = o.y_max;
      return;
    }
    x_min = std::min(x_min, o.x_min);
    x_max = std::max(x_max, o.x_max);
    y_min = std::min(y_min, o.y_min);
    y_max = std::max(y_max, o.y_max);
  }
};

// Position along the writing direction: which of `a` and `b` starts first.
template <class A, class B>
int PrimaryCmp(const A& a, const B& b) {
  switch (a.rot) {
    case 0:
      return Sign(a.x_min - b.x_min);
    case 1:
      return Sign(a.y_min - b.y_min);
    case 2:
      return Sign(b.x_max - a.x_max);
    default:
      return Sign(b.y_max - a.y_max);
  }
}

// Gap from the end of `a` to the start of `b` along the writing direction.
template <class A, class B>
double PrimaryDelta(const A& a, const B& b) {
  switch (a.rot) {
    case 0:
      return b.x_min - a.x_max;
    case 1:
      return b.y_min - a.y_max;
    case 2:
      return a.x_min - b.x_max;
    default:
      return a.y_min - b.y_max;
  }
}

// Whether `w` overlaps `box` across the writing direction, widened by `slack`.
template <class A>
bool OverlapsAcross(const Word& w, const A& box, double slack) {
  if (box.rot == 0 || box.rot == 2)
    return w.x_min < box.x_max + slack && w.x_max > box.x_min - slack;
  return w.y_min < box.y_max + slack && w.y_max > box.y_min - slack;
}

// The pool band of a baseline (truncated, as poppler's (int) cast).
int BandOf(double base) {
  const double band = std::clamp(base / kBandStep, -1e9, 1e9);
  return static_cast<int>(band);
}

// Sorts as glibc's qsort does (a top-down merge sort), so that comparisons
// that are not a strict order (with tolerances) give the same result.
template <class T, class Cmp>
void MergeSort(T* items, size_t n, Cmp cmp, std::vector<T>& scratch) {
  if (n <= 1) return;
  const size_t n1 = n / 2, n2 = n - n1;
  MergeSort(items, n1, cmp, scratch);
  MergeSort(items + n1, n2, cmp, scratch);
  scratch.clear();
  size_t i = 0, j = n1;
  while (i < n1 && j < n) scratch.push_back(cmp(items[i], items[j]) <= 0 ? items[i++] : items[j++]);
  while (i < n1) scratch.push_back(items[i++]);
  std::copy(scratch.begin(), scratch.end(), items);
}

// Sorts as libstdc++'s std::sort does: quicksort with the median of three
// as pivot down to runs of 16, heapsort past a depth of twice log2(n), then
// one insertion sort over everything. Comparisons that are not a strict
// weak order (with tolerances) therefore give the same result; where
// std::sort would then step outside the range, this one stops at its ends.
// Indices are signed, as std::sort's iterator differences are.
template <class T, class Less>
class IntroSorter {
 public:
  IntroSorter(T* items, ptrdiff_t n, Less less) : a_(items), n_(n), less_(less) {}

  void Sort() {
    if (n_ < 2) return;
    int log2 = 0;
    for (ptrdiff_t m = n_; m > 1; m >>= 1) ++log2;
    Loop(0, n_, 2 * log2);
    if (n_ > kThreshold) {
      InsertionSort(0, kThreshold);
      for (ptrdiff_t i = kThreshold; i < n_; ++i) LinearInsert(i);
    } else {
      InsertionSort(0, n_);
    }
  }

 private:
  static constexpr ptrdiff_t kThreshold = 16;

  void Loop(ptrdiff_t first, ptrdiff_t last, int depth) {
    while (last - first > kThreshold) {
      if (depth == 0) {
        HeapSort(first, last);
        return;
      }
      --depth;
      const ptrdiff_t cut = PartitionAroundMedian(first, last);
      Loop(cut, last, depth);
      last = cut;
    }
  }

  ptrdiff_t PartitionAroundMedian(ptrdiff_t first, ptrdiff_t last) {
    const ptrdiff_t a = first + 1, b = first + (last - first) / 2, c = last - 1;
    ptrdiff_t median;
    if (less_(a_[a], a_[b])) {
      median = less_(a_[b], a_[c]) ? b : less_(a_[a], a_[c]) ? c : a;
    } else {
      median = less_(a_[a], a_[c]) ? a : less_(a_[b], a_[c]) ? c : b;
    }
    std::swap(a_[first], a_[median]);
    // The pivot stays at `first` while [first + 1, last) is partitioned.
    const ptrdiff_t pivot = first;
    ptrdiff_t lo = first + 1, hi = last;
    while (true) {
      while (lo < n_ && less_(a_[lo], a_[pivot])) ++lo;
      --hi;
      while (hi > 0 && less_(a_[pivot], a_[hi])) --hi;
      if (!(lo < hi)) return lo;
      std::swap(a_[lo], a_[hi]);
      ++lo;
    }
  }

  void InsertionSort(ptrdiff_t first, ptrdiff_t last) {
    for (ptrdiff_t i = first + 1; i < last; ++i) {
      if (less_(a_[i], a_[first])) {
        T value = std::move(a_[i]);
        std::move_backward(a_ + first, a_ + i, a_ + i + 1);
        a_[first] = std::move(value);
      } else {
        LinearInsert(i);
      }
    }
  }

  void LinearInsert(ptrdiff_t i) {
    T value = std::move(a_[i]);
    while (i > 0 && less_(value, a_[i - 1])) {
      a_[i] = std::move(a_[i - 1]);
      --i;
    }
    a_[i] = std::move(value);
  }

  void HeapSort(ptrdiff_t first, ptrdiff_t last) {
    T* const base = a_ + first;
    const ptrdiff_t len = last - first;
    for (ptrdiff_t parent = (len - 2) / 2;; --parent) {
      T value = std::move(base[parent]);
      AdjustHeap(base, parent, len, std::move(value));
      if (parent == 0) break;
    }
    for (ptrdiff_t end = len - 1; end > 0; --end) {
      T value = std::move(base[end]);
      base[end] = std::move(base[0]);
      AdjustHeap(base, 0, end, std::move(value));
    }
  }

  // Sifts the hole at `hole` down to a leaf, then `value` up from there.
  void AdjustHeap(T* base, ptrdiff_t hole, ptrdiff_t len, T value) {
    const ptrdiff_t top = hole;
    ptrdiff_t child = hole;
    while (child < (len - 1) / 2) {
      child = 2 * (child + 1);
      if (less_(base[child], base[child - 1])) --child;
      base[hole] = std::move(base[child]);
      hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
      child = 2 * (child + 1);
      base[hole] = std::move(base[child - 1]);
      hole = child - 1;
    }
    for (ptrdiff_t parent = (hole - 1) / 2; hole > top && less_(base[parent], value);
         parent = (hole - 1) / 2) {
      base[hole] = std::move(base[parent]);
      hole = parent;
    }
    base[hole] = std::move(value);
  }

  T* const a_;
  const ptrdiff_t n_;
  Less less_;
};

// Sorts as the installed poppler sorts its words, lines, blocks and line
// fragments. `cmp` returns a negative, zero or positive number.
template <class T, class Cmp>
void PopplerSort(T* items, size_t n, Cmp cmp, std::vector<T>& scratch) {
  if constexpr (poppler_compat::kLayoutSortsWithIntrosort) {
    auto less = [&](const T& a, const T& b) { return cmp(a, b) < 0; };
    IntroSorter<T, decltype(less)>(items, static_cast<ptrdiff_t>(n), less).Sort();
  } else {
    MergeSort(items, n, cmp, scratch);
  }
}

template <class T, class Cmp>
void PopplerSort(std::vector<T>& items, Cmp cmp) {
  std::vector<T> scratch;
  if (!poppler_compat::kLayoutSortsWithIntrosort) scratch.reserve(items.size());
  PopplerSort(items.data(), items.size(), cmp, scratch);
}

// Follows skip links to the first position at or past `i` that is still
// in use (link[k] == k), halving the path on the way, so that skipping
// positions taken out costs constant amortized time.
size_t FollowSkipLinks(std::vector<size_t>& link, size_t i) {
  while (link[i] != i) {
    link[i] = link[link[i]];
    i = link[i];
  }
  return i;
}

// Words of one rotation in bands of baseline (poppler's TextPool): only the
// bands that hold words, ascending; each band a list through `next`, in
// writing order. Bands left empty are skipped in constant amortized time.
//
// Words that start at the same point of one band keep poppler's order for
// the words added (`added`, in the order poppler adds them): the order
// they were added in where poppler sorts its pools stably; else as
// poppler's insertion leaves them, which puts a word before the equal ones
// already there unless the word added just before it is one of them, in
// which case it goes right after that one. So each run of equal words
// added one after the other stays together, and later runs come first.
class Pool {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  Pool(const Word* words, const std::vector<int>& added, std::vector<int>& next, WorkMeter& meter)
      : next_(next), meter_(meter) {
    struct Entry {
      int band;
      int word;
      size_t run;  // where its run of equal words starts in `added` (0 for all if appended)
    };
    std::vector<Entry> order;
    order.reserve(added.size());
    for (size_t k = 0; k < added.size(); ++k) {
      const int w = added[k];
      const int band = BandOf(words[w].base);
      size_t run = poppler_compat::kLayoutAppendsToPools ? 0 : k;
      if (!poppler_compat::kLayoutAppendsToPools && k > 0 && order.back().band == band &&
          PrimaryCmp(words[w], words[order.back().word]) == 0) {
        run = order.back().run;
      }
      order.push_back(Entry{band, w, run});
    }
    meter.Charge(order.size());
    std::stable_sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
      if (a.band != b.band) return a.band < b.band;
      const int cmp = PrimaryCmp(words[a.word], words[b.word]);
      if (cmp != 0) return cmp < 0;
      return a.run > b.run;
    });
    for (size_t i = 0; i < order.size(); ++i) {
      if (bands_.empty() || bands_.back() != order[i].band) {
        bands_.push_back(order[i].band);
        heads_.push_back(order[i].word);
      } else {
        next_[order[i - 1].word] = order[i].word;
      }
      next_[order[i].word] = -1;
    }
    up_.resize(bands_.size() + 1);
    down_.resize(bands_.size() + 1);
    for (size_t i = 0; i <= bands_.size(); ++i) up_[i] = down_[i] = i;
  }

  size_t size() const { return bands_.size(); }
  int band(size_t i) const { return bands_[i]; }
  int head(size_t i) const { return heads_[i]; }
  int next(int word) const { return next_[word]; }
  void set_next(int word, int next) { next_[word] = next; }
  void set_head(size_t i, int word) {
    heads_[i] = word;
    if (word < 0) {
      up_[i] = i + 1;
      down_[i + 1] = i;
    }
  }

  // The position of the first band at or above `band`.
  size_t Lower(int band) const {
    return std::lower_bound(bands_.begin(), bands_.end(), band) - bands_.begin();
  }
  // The first non-empty band at or after position i, or size().
  size_t First(size_t i) {
    meter_.Charge(1);
    return FollowSkipLinks(up_, i);
  }
  // The last non-empty band before position i, or kNone.
  size_t Last(size_t i) {
    meter_.Charge(1);
    const size_t k = FollowSkipLinks(down_, i);
    return k == 0 ? kNone : k - 1;
  }

 private:
  std::vector<int> bands_;
  std::vector<int> heads_;
  std::vector<size_t> up_;    // up_[i] == i: band i holds words (or i == size())
  std::vector<size_t> down_;  // down_[i] == i: band i - 1 holds words (or i == 0)
  std::vector<int>& next_;
  WorkMeter& meter_;
};

// A text line: characters in Layout::text_, their near edges (and the far
// edge of the last) in Layout::edges_, in columns col .. col + len.
struct Line : Box {
  double base = 0;
  double font_size = 0;  // of its first word
  uint32_t text = 0;     // its characters: text_[text, text + len)
  uint32_t len = 0;
  uint32_t edges = 0;  // its edges: edges_[edges, edges + len + 1)
  int col = 0;
};

// A text block: lines Layout::block_lines_[lines, lines + n_lines), top to
// bottom.
struct Block : Box {
  uint32_t lines = 0, n_lines = 0;
  int char_count = 0;
  int n_columns = 0;
  int col = 0;
  // For the reading order: the box widened to the table the block stands
  // in, or towards its neighbours; the table's number, or -1.
  double ex_min = 0, ex_max = 0, ey_min = 0, ey_max = 0;
  int table = -1;
};

// A line as placed in the output, with what ordering it needs: its top (or
// the page's equivalent along its rotation) and its start.
struct Frag {
  int line = 0;
  int col = 0, width = 0;
  double across = 0, along = 0, base = 0;
};

class Layout {
 public:
  explicit Layout(const PageWords& page)
      : page_(page),
        words_(page.words.data()),
        meter_(kWorkLimit),
        output_limit_(kOutputFloor + kOutputPerChar * page.chars.size()) {}

  std::string Run() {
    int counts[4] = {0, 0, 0, 0};
    {
      std::vector<int> next(page_.words.size(), -1);
      std::vector<int> added;
      for (int rot = 0; rot < 4; ++rot) {
        added.clear();
        for (size_t i = 0; i < page_.words.size(); ++i) {
          if (page_.words[i].rot == rot) added.push_back(static_cast<int>(i));
        }
        Pool pool(words_, added, next, meter_);
        counts[rot] = GrowBlocks(rot, pool);
        if (counts[rot] > counts[primary_rot_]) primary_rot_ = rot;
      }
    }
    block_next_ = std::vector<int>();
    int lr_count = 0;
    meter_.Charge(text_.size());
    for (uint32_t c : text_) lr_count += IsLeftToRight(c) ? 1 : IsRightToLeft(c) ? -1 : 0;
    primary_lr_ = lr_count >= 0;
    // Blocks are compared pair by pair: once for their columns, three times
    // for the reading order (but for its last step).
    meter_.ChargePairs(blocks_.size(), 4);
    AssignBlockColumns();
    SortBlocksInReadingOrder();
    return Dump();
  }

 private:
  const Word& W(int i) const { return words_[i]; }
  double Edge(const Line& line, size_t k) const { return edges_[line.edges + k]; }

  // Takes the words of `pool` into blocks (poppler's TextPage::coalesce);
  // returns their characters.
  int GrowBlocks(int rot, Pool& pool) {
    int chars = 0;
    while (true) {
      const size_t first = pool.First(0);
      if (first == pool.size()) break;
      const size_t start = LeftmostNear(pool, first);
      const int seed = pool.head(start);
      pool.set_head(start, pool.next(seed));
      Block blk;
      blk.rot = rot;
      block_words_.clear();
      Add(blk, seed);

      const double font_size = W(seed).font_size;
      double min_base = W(seed).base, max_base = W(seed).base;
      const double col_space1 = kMinColSpacing1 * font_size;
      const double col_space2 = kMinColSpacing2 * font_size;
      const double line_space = kMaxLineSpacingDelta * font_size;
      const double intra_line_space = kMaxIntraLineDelta * font_size;
      auto size_near = [&](const Word& w, double delta) {
        return std::fabs(w.font_size - font_size) < delta * font_size;
      };
      // The bands of the block's lines, give or take a sub- or superscript.
      auto for_block_bands = [&](auto visit) {
        for (size_t i = pool.First(pool.Lower(BandOf(min_base - intra_line_space)));
             i < pool.size() && pool.band(i) <= BandOf(max_base + intra_line_space);
             i = pool.First(i + 1)) {
          visit(i);
        }
      };
      bool found;
      do {
        found = false;
        // Lines just above the block that overlap it.
        double new_min_base = min_base;
        for (size_t i = pool.Last(pool.Lower(BandOf(min_base) + 1));
             i != Pool::kNone && pool.band(i) >= BandOf(min_base - line_space); i = pool.Last(i)) {
          TakeWhere(
              pool, i, blk,
              [&](const Word& w) {
                return w.base < min_base && w.base >= min_base - line_space &&
                       OverlapsAcross(w, blk, 0) && size_near(w, kMaxBlockFontSizeDelta1);
              },
              [&](const Word& w) {
                found = true;
                new_min_base = w.base;
              });
        }
        min_base = new_min_base;
        // Lines just below it.
        double new_max_base = max_base;
        for (size_t i = pool.First(pool.Lower(BandOf(max_base)));
             i < pool.size() && pool.band(i) <= BandOf(max_base + line_space);
             i = pool.First(i + 1)) {
          TakeWhere(
              pool, i, blk,
              [&](const Word& w) {
                return w.base > max_base && w.base <= max_base + line_space &&
                       OverlapsAcross(w, blk, 0) && size_near(w, kMaxBlockFontSizeDelta1);
              },
              [&](const Word& w) {
                found = true;
                new_max_base = w.base;
              });
        }
        max_base = new_max_base;
        // Words on the block's lines close to it.
        for_block_bands([&](size_t i) {
          TakeWhere(
              pool, i, blk,
              [&](const Word& w) {
                return w.base >= min_base - intra_line_space &&
                       w.base <= max_base + intra_line_space &&
                       OverlapsAcross(w, blk, col_space1) && size_near(w, kMaxBlockFontSizeDelta2);
              },
              [&](const Word&) { found = true; });
        });
        if (found) continue;
        // Up to three outlying words just before the block, then after it:
        // the first of each band.
        for (int side = 0; side < 2; ++side) {
          auto beside = [&](const Word& w) {
            if (!(w.base >= min_base - intra_line_space && w.base <= max_base + intra_line_space &&
                  size_near(w, kMaxBlockFontSizeDelta3))) {
              return false;
            }
            const bool across_x = rot == 0 || rot == 2;
            const double lo = across_x ? w.x_min : w.y_min, hi = across_x ? w.x_max : w.y_max;
            const double blk_lo = across_x ? blk.x_min : blk.y_min;
            const double blk_hi = across_x ? blk.x_max : blk.y_max;
            return side == 0 ? hi <= blk_lo && hi > blk_lo - col_space2
                             : lo >= blk_hi && lo < blk_hi + col_space2;
          };
          int n = 0;
          for_block_bands([&](size_t i) {
            for (int w = pool.head(i); w >= 0; w = pool.next(w)) {
              meter_.Charge(1);
              if (beside(W(w))) {
                ++n;
                break;
              }
            }
          });
          if (n == 0 || n > 3) continue;
          // (The bands' end moves with the words taken.)
          for_block_bands([&](size_t i) {
            for (int prev = -1, w = pool.head(i); w >= 0; prev = w, w = pool.next(w)) {
              meter_.Charge(1);
              if (!beside(W(w))) continue;
              Unlink(pool, i, prev, w);
              Add(blk, w);
              if (W(w).base < min_base) {
                min_base = W(w).base;
              } else if (W(w).base > max_base) {
                max_base = W(w).base;
              }
              found = true;
              break;
            }
          });
        }
      } while (found);

      CoalesceBlock(blk);
      chars += blk.char_count;
      blocks_.push_back(blk);
    }
    return chars;
  }

  // The band (of `first` and the three above it) whose first word starts
  // furthest back, which keeps a superscript from starting a block or line.
  size_t LeftmostNear(Pool& pool, size_t first) {
    size_t start = first;
    for (size_t i = pool.First(first + 1); i < pool.size() && pool.band(i) < pool.band(first) + 4;
         i = pool.First(i + 1)) {
      if (PrimaryCmp(W(pool.head(i)), W(pool.head(start))) < 0) start = i;
    }
    return start;
  }

  static void Unlink(Pool& pool, size_t band, int prev, int w) {
    if (prev >= 0) {
      pool.set_next(prev, pool.next(w));
    } else {
      pool.set_head(band, pool.next(w));
    }
    pool.set_next(w, -1);
  }

  // Moves every word of `band` that `wanted` accepts into `blk`, in order.
  template <class Wanted, class Taken>
  void TakeWhere(Pool& pool, size_t band, Block& blk, Wanted wanted, Taken taken) {
    int prev = -1;
    int w = pool.head(band);
    while (w >= 0) {
      meter_.Charge(1);
      const int after = pool.next(w);
      if (wanted(W(w))) {
        Unlink(pool, band, prev, w);
        Add(blk, w);
        taken(W(w));
      } else {
        prev = w;
      }
      w = after;
    }
  }

  void Add(Block& blk, int w) {
    block_words_.push_back(w);
    blk.Extend(W(w));
  }

  bool SameText(const Word& a, const Word& b) {
    if (a.length != b.length) return false;
    meter_.Charge(a.length);
    for (uint32_t i = 0; i < a.length; ++i) {
      if (page_.chars[a.first + i].code_point != page_.chars[b.first + i].code_point) return false;
    }
    return true;
  }

  // Duplicated text (fake boldface, drop shadows): of equal words at about
  // the same place, later copies go.
  void DropDuplicatedWords(Pool& pool, int rot) {
    for (size_t i0 = pool.First(0); i0 < pool.size(); i0 = pool.First(i0 + 1)) {
      int w0 = pool.head(i0);
      while (w0 >= 0) {
        const double pri_delta = kDupMaxPriDelta * W(w0).font_size;
        const double sec_delta = kDupMaxSecDelta * W(w0).font_size;
        const double delta_x = rot == 0 || rot == 2 ? pri_delta : sec_delta;
        const double delta_y = rot == 0 || rot == 2 ? sec_delta : pri_delta;
        const int max_band = BandOf(W(w0).base + sec_delta);
        bool found = false;
        size_t i1 = i0;
        int w1 = -1, w2 = -1;
        for (; i1 < pool.size() && pool.band(i1) <= max_band; i1 = pool.First(i1 + 1)) {
          w1 = i1 == i0 ? w0 : -1;
          w2 = i1 == i0 ? pool.next(w0) : pool.head(i1);
          for (; w2 >= 0; w1 = w2, w2 = pool.next(w2)) {
            meter_.Charge(1);
            const Word& a = W(w0);
            const Word& b = W(w2);
            if (!SameText(a, b)) continue;
            found =
                std::fabs(a.x_min - b.x_min) < delta_x && std::fabs(a.x_max - b.x_max) < delta_x &&
                std::fabs(a.y_min - b.y_min) < delta_y && std::fabs(a.y_max - b.y_max) < delta_y;
            if (found) break;
          }
          if (found) break;
        }
        if (found) {
          Unlink(pool, i1, w1, w2);
        } else {
          w0 = pool.next(w0);
        }
      }
    }
  }

  // Text drawn over other text (fake boldface, drop shadows), as poppler
  // from 25.01 finds it. Of two words over one another, the second in the
  // pool goes where it repeats the first or the first's start, and loses
  // its start where that repeats the first or the first's end.
  void TrimOverdrawnWords(Pool& pool) {
    for (size_t i0 = pool.First(0); i0 < pool.size(); i0 = pool.First(i0 + 1)) {
      for (int w0 = pool.head(i0); w0 >= 0; w0 = pool.next(w0)) {
        const double sec_delta = kDupMaxSecDelta * W(w0).font_size;
        const int max_band = BandOf(W(w0).base + sec_delta);
        for (size_t i1 = i0; i1 < pool.size() && pool.band(i1) <= max_band;
             i1 = pool.First(i1 + 1)) {
          // The band's words after w0 (or after its first word), then its
          // first word.
          int prev = i1 == i0 ? w0 : pool.head(i1);
          for (int w1 = pool.next(prev); w1 >= 0;) {
            meter_.Charge(1);
            const KeptPart keep = KeptOfSecond(W(w0), W(w1));
            if (keep.from == keep.to) {
              Unlink(pool, i1, prev, w1);
              w1 = pool.next(prev);
              continue;
            }
            if (keep.from != 0) CutStart(w1, keep.from, W(w0), W(w1).rot);
            prev = w1;
            w1 = pool.next(w1);
          }
          if (i1 == i0) continue;
          const int w1 = pool.head(i1);
          meter_.Charge(1);
          const KeptPart keep = KeptOfSecond(W(w0), W(w1));
          if (keep.from == keep.to) {
            Unlink(pool, i1, -1, w1);
          } else if (keep.from != 0) {
            CutStart(w1, keep.from, W(w0), 0);  // (as poppler: along x whatever the rotation)
          }
        }
      }
    }
  }

  // The characters [from, to) of `b` that stay when `b` is drawn after `a`.
  struct KeptPart {
    uint32_t from, to;
  };
  KeptPart KeptOfSecond(const Word& a, const Word& b) {
    const KeptPart all{0, b.length};
    if (a.x_min > b.x_max || a.x_max < b.x_min || a.y_min > b.y_max || a.y_max < b.y_min) {
      return all;
    }
    const double pri_delta = kDupMaxPriDelta * a.font_size;
    const double sec_delta = kDupMaxSecDelta * a.font_size;
    const Char* ca = &page_.chars[a.first];
    const Char* cb = &page_.chars[b.first];
    // Whether len characters of a from `offset` equal the first of b, in
    // text and (for edges) at the ends.
    auto equal_text = [&](uint32_t len, uint32_t offset) {
      meter_.Charge(len);
      for (uint32_t i = 0; i < len; ++i) {
        if (ca[offset + i].code_point != cb[i].code_point) return false;
      }
      return true;
    };
    auto match_edges = [&](uint32_t len, uint32_t offset) {
      return std::fabs(ca[offset].edge - cb[0].edge) < pri_delta &&
             std::fabs(ca[offset + len - 1].edge - cb[len - 1].edge) < pri_delta;
    };
    auto match_base_top = [&] {
      if (a.rot == 0 || a.rot == 2) {
        return std::fabs(a.y_min - b.y_min) < sec_delta && std::fabs(a.y_max - b.y_max) < sec_delta;
      }
      return std::fabs(a.x_min - b.x_min) < sec_delta && std::fabs(a.x_max - b.x_max) < sec_delta;
    };
    if (a.length == b.length && equal_text(a.length, 0)) {
      return match_edges(a.length, 0) && match_base_top() ? KeptPart{0, 0} : all;
    }
    if (a.length < b.length && equal_text(a.length, 0)) {
      if (match_edges(a.length, 0) && match_base_top()) return KeptPart{a.length, b.length};
    } else if (a.length > b.length && equal_text(b.length, 0)) {
      if (match_edges(b.length, 0) && match_base_top()) return KeptPart{0, 0};
    }
    // The end of a repeated at the start of b (a quoted word set bold).
    for (uint32_t offset = 1; offset < a.length; ++offset) {
      const uint32_t len = std::min(a.length - offset, b.length);
      if (equal_text(len, offset) && match_edges(len, offset)) return KeptPart{len, b.length};
    }
    return all;
  }

  // Cuts the first `count` characters from word `w`, which then starts
  // where `a` ends along rotation `rot`.
  void CutStart(int w, uint32_t count, const Word& a, int rot) {
    if (edited_words_.empty()) {
      edited_words_ = page_.words;
      words_ = edited_words_.data();
    }
    Word& word = edited_words_[w];
    word.first += count;
    word.length -= count;
    // Where the rest starts in the content stream is not known: it joins
    // no word before it.
    word.pos_begin = -1;
    switch (rot) {
      case 0:
        word.x_min = a.x_max;
        break;
      case 1:
        word.y_min = a.y_max;
        break;
      case 2:
        word.x_max = a.x_min;
        break;
      default:
        word.y_max = a.y_min;
        break;
    }
  }

  // Drops duplicated words, gathers the rest into lines and gives every
  // character of the block a column (poppler's TextBlock::coalesce).
  void CoalesceBlock(Block& blk) {
    if (block_next_.size() < page_.words.size()) block_next_.resize(page_.words.size(), -1);
    Pool pool(words_, block_words_, block_next_, meter_);
    const int rot = blk.rot;

    if constexpr (poppler_compat::kLayoutTrimsOverdrawnWords) {
      TrimOverdrawnWords(pool);
    } else {
      DropDuplicatedWords(pool, rot);
    }

    // Lines: start at the top-left word, then take the nearest word ahead on
    // a close baseline until none is close enough.
    const uint32_t first_line = static_cast<uint32_t>(lines_.size());
    while (true) {
      const size_t first = pool.First(0);
      if (first == pool.size()) break;
      const size_t start = LeftmostNear(pool, first);
      int last = pool.head(start);
      pool.set_head(start, pool.next(last));
      Line line;
      line.rot = rot;
      line.base = W(last).base;
      line.font_size = W(last).font_size;
      line.Extend(W(last));
      line_words_.clear();
      line_words_.push_back(last);

      const double font_size = W(last).font_size;
      const double min_base = W(last).base - kMaxIntraLineDelta * font_size;
      const double max_base = W(last).base + kMaxIntraLineDelta * font_size;
      const int min_band = BandOf(min_base), max_band = BandOf(max_base);
      const double word_spacing = kMaxWordSpacing * font_size;
      while (true) {
        // Of each band, the first word on the line's baseline counts.
        size_t best_band = 0;
        int best_prev = -1, best = -1;
        bool overlap = false;
        for (size_t i = pool.First(pool.Lower(min_band));
             !overlap && i < pool.size() && pool.band(i) <= max_band; i = pool.First(i + 1)) {
          for (int prev = -1, w = pool.head(i); w >= 0; prev = w, w = pool.next(w)) {
            meter_.Charge(1);
            if (W(w).base < min_base || W(w).base > max_base) continue;
            const double delta = PrimaryDelta(W(last), W(w));
            if (delta < kMinCharSpacing * font_size) {
              overlap = true;
            } else if (delta < word_spacing && (best < 0 || PrimaryCmp(W(w), W(best)) < 0)) {
              best_band = i;
              best_prev = prev;
              best = w;
            }
            break;
          }
        }
        if (overlap || best < 0) break;
        Unlink(pool, best_band, best_prev, best);
        line_words_.push_back(best);
        line.Extend(W(best));
        last = best;
      }
      CoalesceLine(line);
      blk.char_count += static_cast<int>(line.len);
      lines_.push_back(line);
    }

    // Top to bottom, then along the line; of equal lines the later first.
    blk.lines = static_cast<uint32_t>(block_lines_.size());
    blk.n_lines = static_cast<uint32_t>(lines_.size()) - first_line;
    for (uint32_t l = static_cast<uint32_t>(lines_.size()); l > first_line; --l) {
      block_lines_.push_back(static_cast<int>(l - 1));
    }
    meter_.Charge(blk.n_lines);
    MergeSort(
        block_lines_.data() + blk.lines, blk.n_lines,
        [&](int a, int b) { return CmpYX(lines_[a], lines_[b]); }, scratch_);
    AssignLineColumns(blk);
  }

  static int SecondaryCmp(const Line& a, const Line& b) {
    return Sign(a.rot == 0 || a.rot == 3 ? a.base - b.base : b.base - a.base);
  }
  static int CmpYX(const Line& a, const Line& b) {
    const int cmp = SecondaryCmp(a, b);
    return cmp != 0 ? cmp : PrimaryCmp(a, b);
  }

  // Joins the line's words (line_words_): a space where they stand apart,
  // one word where they run on in one font (poppler's TextLine::coalesce).
  void CoalesceLine(Line& line) {
    const std::vector<int>& ws = line_words_;
    meter_.Charge(ws.size());
    const Word& w0 = W(ws[0]);
    double space = kMaxCharSpacing * w0.font_size;
    if (ws.size() > 1 && w0.length == 1 && W(ws[1]).length == 1) {
      // Letters set one by one: the narrowest gap tells the spacing.
      double min_space = PrimaryDelta(w0, W(ws[1]));
      for (size_t i = 1; i + 1 < ws.size() && min_space > 0; ++i) {
        if (W(ws[i + 1]).length > 1) min_space = 0;
        min_space = std::min(min_space, PrimaryDelta(W(ws[i]), W(ws[i + 1])));
      }
      if (min_space > 0) {
        space = std::min(kMaxWideCharSpacingMul * min_space, kMaxWideCharSpacing * w0.font_size);
      }
    }

    line.text = static_cast<uint32_t>(text_.size());
    line.edges = static_cast<uint32_t>(edges_.size());
    // The word (with the words merged into it) being written.
    Box run;
    run.rot = line.rot;
    int32_t run_font = 0;
    int64_t run_end = 0;
    double run_size = 0;
    for (size_t i = 0; i < ws.size(); ++i) {
      const Word& w = W(ws[i]);
      if (i > 0) {
        if (PrimaryDelta(run, w) >= space) {
          edges_.push_back(W(ws[i - 1]).edge_end);
          text_.push_back(0x20);
          run = Box();
          run.rot = line.rot;
        } else if (!(run_font == page_.chars[w.first].font &&
                     std::fabs(run_size - w.font_size) < kMaxWordFontSizeDelta * w0.font_size &&
                     w.pos_begin == run_end)) {
          run = Box();
          run.rot = line.rot;
        }
      }
      if (run.x_min > run.x_max) run_size = w.font_size;  // a new word
      run.Extend(w);
      run_font = page_.chars[w.first + w.length - 1].font;
      run_end = w.pos_end;
      meter_.Charge(w.length);
      for (uint32_t k = 0; k < w.length; ++k) {
        text_.push_back(page_.chars[w.first + k].code_point);
        edges_.push_back(page_.chars[w.first + k].edge);
      }
    }
    edges_.push_back(W(ws.back()).edge_end);
    line.len = static_cast<uint32_t>(text_.size()) - line.text;
  }

  // Gives each line of `blk` its first column (poppler's column assignment,
  // without comparing every pair of lines): taking the lines along the
  // writing direction, a line starts right of every earlier line that ends
  // before it, and under the character it starts at of every other earlier
  // line.
  void AssignLineColumns(Block& blk) {
    const int rot = blk.rot;
    by_x_.assign(block_lines_.begin() + blk.lines, block_lines_.begin() + blk.lines + blk.n_lines);
    PopplerSort(by_x_, [&](int a, int b) {
      const int cmp = PrimaryCmp(lines_[a], lines_[b]);
      return cmp != 0 ? cmp : SecondaryCmp(lines_[a], lines_[b]);
    });
    // Positions along the writing direction, growing forwards.
    const bool forwards = rot == 0 || rot == 1;
    auto start_of = [&](const Line& l) {
      return rot == 0 ? l.x_min : rot == 1 ? l.y_min : rot == 2 ? -l.x_max : -l.y_max;
    };
    auto end_of = [&](const Line& l) {
      return rot == 0 ? l.x_max : rot == 1 ? l.y_max : rot == 2 ? -l.x_min : -l.y_min;
    };
    // Only marks that some line starts at or past matter: the middles of
    // characters (as a running maximum, since a line that starts past
    // character k starts past every one before it) and the ends of lines.
    const double last_start = start_of(lines_[by_x_.back()]);
    auto for_each_mark = [&](const Line& l, auto visit) {
      double top = 0;
      for (size_t k = 0; k < l.len; ++k) {
        meter_.Charge(1);
        double mid = 0.5 * (Edge(l, k) + Edge(l, k + 1));
        if (!forwards) mid = -mid;
        top = k == 0 ? mid : std::max(top, mid);
        if (top > last_start) break;
        visit(top, static_cast<int>(k) + 1);
      }
      if (end_of(l) <= last_start) visit(end_of(l), static_cast<int>(l.len) + 1);
    };
    marks_.clear();
    for (int l : by_x_) for_each_mark(lines_[l], [&](double mark, int) { marks_.push_back(mark); });
    meter_.Charge(marks_.size());
    std::sort(marks_.begin(), marks_.end());
    marks_.erase(std::unique(marks_.begin(), marks_.end()), marks_.end());
    // reach_[i]: the greatest column reached at marks up to i, a Fenwick
    // tree of maxima.
    reach_.assign(marks_.size() + 1, 0);
    auto raise = [&](double mark, int col) {
      for (size_t i = std::lower_bound(marks_.begin(), marks_.end(), mark) - marks_.begin() + 1;
           i < reach_.size(); i += i & (~i + 1)) {
        reach_[i] = std::max(reach_[i], col);
      }
    };
    auto reached = [&](double at) {
      int col = 0;
      for (size_t i = std::upper_bound(marks_.begin(), marks_.end(), at) - marks_.begin(); i > 0;
           i -= i & (~i + 1)) {
        col = std::max(col, reach_[i]);
      }
      return col;
    };
    int first_max = 0;  // the greatest first column of the earlier lines
    for (int l : by_x_) {
      Line& line = lines_[l];
      line.col = std::max(first_max, reached(start_of(line)));
      first_max = std::max(first_max, line.col);
      for_each_mark(line, [&](double mark, int offset) { raise(mark, line.col + offset); });
      blk.n_columns = std::max(blk.n_columns, line.col + static_cast<int>(line.len));
    }
  }

  // Gives every block a first column: right of each block further back that
  // ends before it, or in proportion inside one it overlaps.
  void AssignBlockColumns() {
    order_.resize(blocks_.size());
    for (size_t i = 0; i < blocks_.size(); ++i) order_[i] = static_cast<int>(i);
    meter_.Charge(order_.size());
    PopplerSort(order_, [&](int a, int b) {
      const Block& b1 = blocks_[a];
      const Block& b2 = blocks_[b];
      double cmp;
      switch (primary_rot_) {
        case 0:
          cmp = b1.x_min - b2.x_min;
          if (cmp == 0) cmp = b1.y_min - b2.y_min;
          break;
        case 1:
          cmp = b1.y_min - b2.y_min;
          if (cmp == 0) cmp = b2.x_max - b1.x_max;
          break;
        case 2:
          cmp = b2.x_max - b1.x_max;
          if (cmp == 0) cmp = b2.y_min - b1.y_min;
          break;
        default:
          cmp = b2.y_max - b1.y_max;
          if (cmp == 0) cmp = b1.x_max - b2.x_max;
          break;
      }
      return Sign(cmp);
    });
    for (size_t i = 0; i < order_.size(); ++i) {
      Block& blk0 = blocks_[order_[i]];
      int col1 = 0;
      for (size_t j = 0; j < i; ++j) {
        const Block& blk1 = blocks_[order_[j]];
        // Along the page's writing direction: where blk0 starts, where blk1
        // starts and ends.
        double start0, start1, end1;
        bool after;
        switch (primary_rot_) {
          case 0:
            start0 = blk0.x_min, start1 = blk1.x_min, end1 = blk1.x_max;
            after = start0 > end1;
            break;
          case 1:
            start0 = blk0.y_min, start1 = blk1.y_min, end1 = blk1.y_max;
            after = start0 > end1;
            break;
          case 2:
            start0 = blk0.x_max, start1 = blk1.x_max, end1 = blk1.x_min;
            after = start0 < end1;
            break;
          default:
            start0 = blk0.y_max, start1 = blk1.y_max, end1 = blk1.y_min;
            after = start0 < end1;
            break;
        }
        int col2;
        if (after) {
          col2 = blk1.col + blk1.n_columns + 3;
        } else if (end1 == start1) {
          col2 = blk1.col;
        } else {
          const double share = (start0 - start1) / (end1 - start1) * blk1.n_columns;
          col2 = blk1.col + static_cast<int>(std::clamp(share, -1e9, 1e9));
        }
        col1 = std::max(col1, col2);
      }
      blk0.col = col1;
      meter_.Charge(blk0.n_lines);
      for (uint32_t k = 0; k < blk0.n_lines; ++k) lines_[block_lines_[blk0.lines + k]].col += col1;
    }
  }

  // Puts the blocks in poppler's reading order (the topological sort of
  // TextPage::coalesce): blocks that form a table read row by row; others
  // after the blocks above them that they overlap across, and after those
  // before them along the line unless a block lies between.
  void SortBlocksInReadingOrder() {
    const size_t n = blocks_.size();
    FindTables();
    WidenBoxes();

    reading_order_.clear();
    reading_order_.reserve(n);
    // Skip links over the visited blocks (unvisited_[i] == i: block i is
    // not visited yet, or i == n).
    unvisited_.resize(n + 1);
    for (size_t i = 0; i <= n; ++i) unvisited_[i] = i;
    auto next_unvisited = [&](size_t i) { return FollowSkipLinks(unvisited_, i); };
    auto visit = [&](size_t i) { unvisited_[i] = i + 1; };
    struct Visit {
      int block;
      size_t next;  // the next block to look at
    };
    std::vector<Visit> stack;
    for (size_t start = 0; start < n; ++start) {
      if (next_unvisited(start) != start) continue;
      // Blocks found between two others, most recently used first.
      std::array<int, 4> cache = {-1, -1, -1, -1};
      visit(start);
      stack.push_back(Visit{static_cast<int>(start), 0});
      while (!stack.empty()) {
        const int b1 = stack.back().block;
        size_t p = next_unvisited(stack.back().next);
        for (; p < n; p = next_unvisited(p + 1)) {
          meter_.Charge(1);
          if (ComesBefore(static_cast<int>(p), b1, cache)) break;
        }
        if (p < n) {
          stack.back().next = p + 1;
          visit(p);
          stack.push_back(Visit{static_cast<int>(p), 0});
        } else {
          reading_order_.push_back(b1);
          stack.pop_back();
        }
      }
    }
    unvisited_ = std::vector<size_t>();
  }

  // The font size of the block's first word.
  double FirstFontSize(const Block& blk) const { return lines_[block_lines_[blk.lines]].font_size; }

  // Marks as a table each group of four blocks that stand in two rows and
  // two columns, aligned.
  void FindTables() {
    const size_t n = blocks_.size();
    int tables = 0;
    for (size_t i = 0; i < n; ++i) {
      Block& b1 = blocks_[i];
      b1.ex_min = b1.x_min, b1.ex_max = b1.x_max, b1.ey_min = b1.y_min, b1.ey_max = b1.y_max;
      // The nearest blocks right of it, under it, and right of and under it.
      constexpr double kFar = std::numeric_limits<double>::max();
      double right_x = kFar, under_y = kFar, diag_x = kFar, diag_y = kFar;
      int right = -1, under = -1, diag = -1;
      for (size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        const Block& b2 = blocks_[j];
        if (b2.y_min <= b1.y_max && b2.y_max >= b1.y_min && b2.x_min > b1.x_max &&
            b2.x_min < right_x) {
          right_x = b2.x_min;
          right = static_cast<int>(j);
        } else if (b2.x_min <= b1.x_max && b2.x_max >= b1.x_min && b2.y_min > b1.y_max &&
                   b2.y_min < under_y) {
          under_y = b2.y_min;
          under = static_cast<int>(j);
        } else if (b2.x_min > b1.x_max && b2.x_min < diag_x && b2.y_min > b1.y_max &&
                   b2.y_min < diag_y) {
          diag_x = b2.x_min;
          diag_y = b2.y_min;
          diag = static_cast<int>(j);
        }
      }
      if (right < 0 || under < 0 || diag < 0) continue;
      const Block& f2 = blocks_[right];
      const Block& f3 = blocks_[under];
      const Block& f4 = blocks_[diag];
      if ((f3.x_min <= f4.x_max && f3.x_max >= f4.x_min) ||
          (f2.y_min <= f4.y_max && f2.y_max >= f4.y_min) ||
          (f2.x_min <= f3.x_max && f2.x_max >= f3.x_min) ||
          (f2.y_min <= f3.y_max && f2.y_max >= f3.y_min) ||
          !(f4.x_min <= f2.x_max && f4.x_max >= f2.x_min && f4.y_min <= f3.y_max &&
            f4.y_max >= f3.y_min)) {
        continue;
      }
      const double size =
          std::min({FirstFontSize(b1), FirstFontSize(f2), FirstFontSize(f3), FirstFontSize(f4)});
      const double dx = size * kMinColSpacing1, dy = size * kMaxIntraLineDelta;
      auto mid = [](double lo, double hi) { return (hi + lo) / 2.0; };
      int along_x = 0, along_y = 0;
      if (std::fabs(mid(b1.x_min, b1.x_max) - mid(f3.x_min, f3.x_max)) <= dx &&
          std::fabs(mid(f2.x_min, f2.x_max) - mid(f4.x_min, f4.x_max)) <= dx) {
        ++along_x;
      }
      if (std::fabs(mid(b1.y_min, b1.y_max) - mid(f2.y_min, f2.y_max)) <= dy &&
          std::fabs(mid(f3.y_min, f3.y_max) - mid(f4.y_min, f4.y_max)) <= dy) {
        ++along_y;
      }
      if (std::fabs(b1.x_min - f3.x_min) <= dx && std::fabs(f2.x_min - f4.x_min) <= dx) ++along_x;
      if (std::fabs(b1.x_max - f3.x_max) <= dx && std::fabs(f2.x_max - f4.x_max) <= dx) ++along_x;
      if (std::fabs(b1.y_min - f2.y_min) <= dy && std::fabs(f3.y_min - f4.y_min) <= dy) ++along_y;
      if (std::fabs(b1.y_max - f2.y_max) <= dy && std::fabs(f3.y_max - f4.y_max) <= dy) ++along_y;
      if (along_x == 0 || along_y == 0) continue;
      int table = std::max({-1, f4.table, f3.table, f2.table, b1.table});
      if (table < 0) table = tables++;
      b1.table = blocks_[right].table = blocks_[under].table = blocks_[diag].table = table;
    }
    // A table's blocks take the box of the whole table. (The smallest
    // positive double starts the far ends, as in poppler.)
    struct Envelope {
      double x1 = std::numeric_limits<double>::max(), x2 = std::numeric_limits<double>::min();
      double y1 = std::numeric_limits<double>::max(), y2 = std::numeric_limits<double>::min();
    };
    std::vector<Envelope> envelopes(static_cast<size_t>(tables));
    for (const Block& b : blocks_) {
      if (b.table < 0) continue;
      Envelope& e = envelopes[b.table];
      if (b.ex_min < e.x1) e.x1 = b.ex_min;
      if (b.ex_max > e.x2) e.x2 = b.ex_max;
      if (b.ey_min < e.y1) e.y1 = b.ey_min;
      if (b.ey_max > e.y2) e.y2 = b.ey_max;
    }
    for (Block& b : blocks_) {
      if (b.table < 0) continue;
      const Envelope& e = envelopes[b.table];
      b.ex_min = e.x1, b.ex_max = e.x2, b.ey_min = e.y1, b.ey_max = e.y2;
    }
  }

  // Widens each block outside a table along x, to the blocks under it that
  // stay clear of its neighbours on its rows.
  void WidenBoxes() {
    const size_t n = blocks_.size();
    for (size_t i = 0; i < n; ++i) {
      Block& b1 = blocks_[i];
      if (b1.table >= 0) continue;
      double x_max = std::numeric_limits<double>::max();
      double x_min = std::numeric_limits<double>::min();
      for (size_t j = 0; j < n; ++j) {
        const Block& b2 = blocks_[j];
        if (j == i || !(b1.y_min <= b2.y_max && b1.y_max >= b2.y_min)) continue;
        if (b2.x_min < x_max && b2.x_min > b1.x_max) x_max = b2.x_min;
        if (b2.x_max > x_min && b2.x_max < b1.x_min) x_min = b2.x_max;
      }
      for (size_t j = 0; j < n; ++j) {
        const Block& b2 = blocks_[j];
        if (j == i) continue;
        if (b2.x_max > b1.ex_max && b2.x_max <= x_max && b2.y_min >= b1.y_max) b1.ex_max = b2.x_max;
        if (b2.x_min < b1.ex_min && b2.x_min >= x_min && b2.y_min >= b1.y_max) b1.ex_min = b2.x_min;
      }
    }
  }

  // Whether block a comes before block b by overlapping it across the
  // page's writing direction and standing above it.
  bool AboveOverlapping(const Block& a, const Block& b) const {
    const bool across_x = primary_rot_ == 0 || primary_rot_ == 2;
    const double a_lo = across_x ? a.ex_min : a.ey_min, a_hi = across_x ? a.ex_max : a.ey_max;
    const double b_lo = across_x ? b.ex_min : b.ey_min, b_hi = across_x ? b.ex_max : b.ey_max;
    const bool overlap = (a_lo <= b_lo && b_lo <= a_hi) || (b_lo <= a_lo && a_lo <= b_hi);
    switch (primary_rot_) {
      case 0:
        return overlap && a.ey_min < b.ey_min;
      case 1:
        return overlap && a.ex_max > b.ex_max;
      case 2:
        return overlap && a.ey_max > b.ey_max;
      default:
        return overlap && a.ex_min < b.ex_min;
    }
  }

  // Whether block a ends before block b starts along a's reading direction.
  bool EndsBefore(const Block& a, const Block& b) const {
    switch (primary_lr_ ? a.rot : (a.rot + 2) % 4) {
      case 0:
        return a.ex_max - b.ex_min <= 0;
      case 1:
        return a.ey_min - b.ey_max <= 0;
      case 2:
        return b.ex_max - a.ex_min <= 0;
      default:
        return b.ey_min - a.ey_max <= 0;
    }
  }

  // Whether block i2 must be read before block i1.
  bool ComesBefore(int i2, int i1, std::array<int, 4>& cache) {
    const Block& b1 = blocks_[i1];
    const Block& b2 = blocks_[i2];
    if (b1.table >= 0 && b1.table == b2.table) {
      const bool beside = primary_lr_ ? b2.x_max <= b1.x_min : b2.x_min >= b1.x_max;
      return (beside && b2.y_min <= b1.y_max && b2.y_max >= b1.y_min) || b2.y_max <= b1.y_min;
    }
    if (AboveOverlapping(b2, b1)) return true;
    if (!EndsBefore(b2, b1)) return false;
    // Not when a block stands between: under b1 and above b2.
    auto between = [&](int i3) {
      return AboveOverlapping(b1, blocks_[i3]) && AboveOverlapping(blocks_[i3], b2);
    };
    for (size_t k = 0; k < cache.size() && cache[k] >= 0; ++k) {
      if (between(cache[k])) {
        std::rotate(cache.begin(), cache.begin() + k, cache.begin() + k + 1);
        return false;
      }
    }
    const int n = static_cast<int>(blocks_.size());
    for (int i3 = 0; i3 < n; ++i3) {
      if (i3 == i1 || i3 == i2) continue;
      if (between(i3)) {
        meter_.Charge(static_cast<size_t>(i3) + 1);
        std::copy_backward(cache.begin(), cache.end() - 1, cache.end());
        cache[0] = i3;
        return false;
      }
    }
    meter_.Charge(blocks_.size());
    return true;
  }

  // The text, line by line: fragments on one baseline side by side at their
  // columns (poppler's TextPage::dump with the physical layout).
  std::string Dump() {
    std::vector<Frag> frags;
    frags.reserve(lines_.size());
    const int rot = primary_rot_;
    for (int b : reading_order_) {
      const Block& blk = blocks_[b];
      for (uint32_t k = 0; k < blk.n_lines; ++k) {
        const int l = block_lines_[blk.lines + k];
        const Line& line = lines_[l];
        // The line's box, its ends along its own direction from its edges.
        double x_min = line.x_min, x_max = line.x_max, y_min = line.y_min, y_max = line.y_max;
        const double first = Edge(line, 0), last = Edge(line, line.len);
        switch (line.rot) {
          case 0:
            x_min = first, x_max = last;
            break;
          case 1:
            y_min = first, y_max = last;
            break;
          case 2:
            x_min = last, x_max = first;
            break;
          default:
            y_min = last, y_max = first;
            break;
        }
        Frag f;
        f.line = l;
        f.col = line.col;
        f.width = static_cast<int>(line.len);
        f.base = line.base;
        switch (rot) {
          case 0:
            f.across = y_min, f.along = x_min;
            break;
          case 1:
            f.across = -x_max, f.along = y_min;
            break;
          case 2:
            f.across = -y_min, f.along = -x_max;
            break;
          default:
            f.across = x_max, f.along = -y_max;
            break;
        }
        frags.push_back(f);
      }
    }
    ReleaseBlocks();
    meter_.Charge(frags.size());
    PopplerSort(frags, [](const Frag& a, const Frag& b) {
      const double cmp = a.across - b.across;
      return Sign(std::fabs(cmp) < 0.01 ? a.along - b.along : cmp);
    });
    std::vector<Frag> scratch;
    for (size_t i = 0; i < frags.size();) {
      const double delta = kMaxIntraLineDelta * lines_[frags[i].line].font_size;
      size_t j = i + 1;
      while (j < frags.size() && std::fabs(frags[j].base - frags[i].base) < delta) ++j;
      meter_.Charge(j - i);
      PopplerSort(
          frags.data() + i, j - i,
          [](const Frag& a, const Frag& b) {
            // Overlapping columns: the upper first; else by column.
            if (a.col < b.col + b.width && b.col < a.col + a.width)
              return Sign(a.across - b.across);
            return a.col < b.col ? -1 : a.col > b.col ? 1 : 0;
          },
          scratch);
      i = j;
    }

    std::string out;
    int col = 0;
    for (size_t i = 0; i < frags.size(); ++i) {
      const Frag& frag = frags[i];
      if (frag.col > col) {
        const size_t pad = static_cast<size_t>(frag.col - col);
        meter_.Charge(pad);
        if (out.size() + pad > output_limit_) throw TooCostly{};
        out.append(pad, ' ');
        col = frag.col;
      }
      const Line& line = lines_[frag.line];
      meter_.Charge(line.len);
      col += static_cast<int>(AppendReordered(&text_[line.text], line.len, primary_lr_, out));
      const bool last = i + 1 == frags.size();
      if (last || frags[i + 1].col < col ||
          std::fabs(frags[i + 1].base - frag.base) > kMaxIntraLineDelta * line.font_size) {
        int breaks = 1;
        if (!last) {
          const double d = (frags[i + 1].base - frag.base) / line.font_size;
          breaks = d >= kMaxBlankLines ? kMaxBlankLines : d >= 1 ? static_cast<int>(d) : 1;
        }
        out.append(static_cast<size_t>(breaks), '\n');
        col = 0;
      }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // What the output needs no more.
  void ReleaseBlocks() {
    edges_ = std::vector<double>();
    blocks_ = std::vector<Block>();
    block_lines_ = std::vector<int>();
  }

  const PageWords& page_;
  const Word* words_;  // page_.words, or edited_words_ once one is cut
  std::vector<Word> edited_words_;
  WorkMeter meter_;
  const size_t output_limit_;
  int primary_rot_ = 0;
  bool primary_lr_ = true;

  std::vector<Block> blocks_;
  std::vector<int> order_;          // blocks_ along the page's writing direction
  std::vector<int> reading_order_;  // blocks_ in reading order
  std::vector<Line> lines_;
  std::vector<int> block_lines_;  // each block's lines, top to bottom
  std::vector<uint32_t> text_;    // the lines' characters
  std::vector<double> edges_;     // the lines' edges

  // Scratch space, kept between blocks.
  std::vector<int> block_next_;
  std::vector<int> block_words_;
  std::vector<int> line_words_;
  std::vector<int> by_x_;
  std::vector<int> scratch_;
  std::vector<double> marks_;
  std::vector<int> reach_;
  std::vector<size_t> unvisited_;
};

// The row layout's order: by rotation, rows along the reading direction,
// words along the writing direction.
double Across(const Word& w) { return w.rot == 0 || w.rot == 3 ? w.base : -w.base; }
double Along(const Word& w) {
  switch (w.rot) {
    case 0:
      return w.x_min;
    case 1:
      return w.y_min;
    case 2:
      return -w.x_max;
    default:
      return -w.y_max;
  }
}

}  // namespace

char CharClass(uint32_t code_point) {
  auto look_up = [](uint32_t c) {
    const ClassRange* it =
        std::upper_bound(std::begin(kClassRanges), std::end(kClassRanges), c,
                         [](uint32_t v, const ClassRange& r) { return v < r.first; });
    if (it == std::begin(kClassRanges)) return 'N';
    --it;
    return c <= it->last ? it->cls : 'N';
  };
  static const std::array<char, 256> kLatin1 = [&] {
    std::array<char, 256> table{};
    for (uint32_t c = 0; c < table.size(); ++c) table[c] = look_up(c);
    return table;
  }();
  return code_point < kLatin1.size() ? kLatin1[code_point] : look_up(code_point);
}

std::string LayOutRows(const PageWords& page) {
  std::vector<int> order(page.words.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const Word& wa = page.words[a];
    const Word& wb = page.words[b];
    if (wa.rot != wb.rot) return wa.rot < wb.rot;
    return Across(wa) < Across(wb);
  });
  std::string out;
  std::vector<int> row;
  auto flush = [&] {
    std::stable_sort(row.begin(), row.end(),
                     [&](int a, int b) { return Along(page.words[a]) < Along(page.words[b]); });
    for (size_t i = 0; i < row.size(); ++i) {
      const Word& w = page.words[row[i]];
      if (i > 0 && PrimaryDelta(page.words[row[i - 1]], w) >= kMaxCharSpacing * w.font_size)
        out += ' ';
      for (uint32_t k = 0; k < w.length; ++k) AppendUtf8(page.chars[w.first + k].code_point, out);
    }
    row.clear();
  };
  const Word* row_start = nullptr;
  for (int i : order) {
    const Word& w = page.words[i];
    if (row_start != nullptr &&
        (w.rot != row_start->rot ||
         Across(w) - Across(*row_start) > kMaxIntraLineDelta * row_start->font_size)) {
      flush();
      const double d = (Across(w) - Across(*row_start)) / row_start->font_size;
      const int breaks = w.rot != row_start->rot ? 1
                         : d >= kMaxBlankLines   ? kMaxBlankLines
                         : d >= 1                ? static_cast<int>(d)
                                                 : 1;
      out.append(static_cast<size_t>(breaks), '\n');
      row_start = &w;
    }
    if (row_start == nullptr) row_start = &w;
    row.push_back(i);
  }
  flush();
  return out;
}

std::string LayOutPage(const PageWords& page) {
  try {
    return Layout(page).Run();
  } catch (const TooCostly&) {
    return LayOutRows(page);
  }
}

}  // namespace corvexa_core::text_layout
