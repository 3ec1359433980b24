#include "corvexa_core/ocr_extractor/internal/page_words.h"

#include <Annot.h>
#include <GfxFont.h>
#include <GfxState.h>
#include <Object.h>
#include <PDFDoc.h>
#include <Page.h>
#include <XRef.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvexa_core/ocr_extractor/extractor_client.h"
#include "corvexa_core/ocr_extractor/internal/poppler_compat.h"

namespace corvexa_core::text_layout {
namespace {

// Poppler's word-building parameters, as fractions of the font size.
constexpr double kMinWordBreakSpace = 0.1;   // gap that starts a new word
// At size 10, a character starting more than 2 points before the word's end breaks the word.
constexpr double kMinDupBreakOverlap = 0.2;  // overlap that starts a new word
// Measured along the writing direction between the near edges of the two characters;
// kDupMaxSecDelta is the matching limit between baselines.
constexpr double kDupMaxPriDelta = 0.1;      // a character drawn over the previous one
constexpr double kDupMaxSecDelta = 0.2;
constexpr double kCombMaxMidDelta = 0.3;  // accent over its letter
constexpr double kCombMaxBaseDelta = 0.4;
constexpr int kMaxTinyChars = 50000;  // characters under 3 points kept per page

// Poppler asks whether to stop after every this many operators of one
// content stream (not inside a form of fewer).
constexpr uint64_t kOperatorsPerAbortCheck = 11;

// The steps of looking up one soft mask among a graphics state's resources.
constexpr uint64_t kMaskLookupSteps = 50;

// Thrown from inside poppler's drawing when it goes on well past the budget
// (where poppler offers no point to stop, as in soft masks that draw soft
// masks); it ends the page's drawing at once.
struct DrawingCutOff {};

// A reference as one number.
uint64_t RefKey(const Ref& ref) {
  return (uint64_t{static_cast<uint32_t>(ref.num)} << 32) | static_cast<uint32_t>(ref.gen);
}

// The resources dictionary of `form` (a form's stream or an annotation's
// appearance), or a null object.
Object ResourcesOf(const Object& form) {
  if (!form.isStream()) return Object();
  Object resources = form.streamGetDict()->lookup("Resources");
  return resources.isDict() ? std::move(resources) : Object();
}

// The steps of making the fonts of the resources of `form` again.
uint64_t ResourceSteps(const Object& form) {
  const Object resources = ResourcesOf(form);
  if (!resources.isDict()) return 0;
  const Object fonts = resources.dictLookup("Font");
  if (!fonts.isDict()) return 0;
  return kFontSteps * static_cast<uint64_t>(std::max(fonts.dictGetLength(), 0));
}

bool IsWhitespace(Unicode u) {
  // Must stay in ascending order, because the lookup is a binary search.
  static constexpr Unicode kSpaces[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020,
                                        0x0085, 0x00A0, 0x2000, 0x2001, 0x2002, 0x2003,
                                        0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::binary_search(std::begin(kSpaces), std::end(kSpaces), u);
}

// The combining form of a spacing accent, or 0.
Unicode CombiningFor(Unicode u) {
  // Pairs of spacing accent and combining mark: 0x00B4 gives 0x0301. The scan is linear, so the
  // order is free.
  static constexpr Unicode kAccents[][2] = {{0x0060, 0x0300}, {0x00A8, 0x0308}, {0x00AF, 0x0304},
                                            {0x00B4, 0x0301}, {0x00B8, 0x0327}, {0x02C6, 0x0302},
                                            {0x02C7, 0x030C}, {0x02D8, 0x0306}, {0x02D9, 0x0307},
                                            {0x02DA, 0x030A}, {0x02DC, 0x0303}, {0x02DD, 0x030B}};
  for (const auto& accent : kAccents) {
    if (accent[0] == u) return accent[1];
  }
  return 0;
}

// Number punctuation has class '#', so it can carry an accent here just as a letter can.
bool IsLetterOrNumber(Unicode u) { return CharClass(u) != 'N'; }

// LayOutPage requires finite coordinates; EndWord uses this to leave out a word that breaks the
// rule.
bool Finite(const Word& w) {
  return std::isfinite(w.x_min) && std::isfinite(w.x_max) && std::isfinite(w.y_min) &&
         std::isfinite(w.y_max) && std::isfinite(w.base) && std::isfinite(w.font_size) &&
         std::isfinite(w.edge_end);
}

// An output device that keeps only the words of the text it is shown, as
// poppler's TextPage builds them, and counts the work of drawing them.
class WordCollector : public poppler_compat::OutputDevBase {
 public:
  WordCollector(const PageBudget& budget, const Dict* page_resources, PageWords* out)
      : max_chars_(budget.max_chars),
        max_steps_(budget.max_steps),
        max_saved_(budget.max_saved),
        page_resources_(page_resources),
        out_(out) {
    levels_.emplace_back();
  }

  PageRead result() const { return result_; }
  const PageWork& work() const { return work_; }

  // Poppler's checks: whether to stop drawing, whether to draw an annotation.
  static bool Abort(void* self) {
    auto* collector = static_cast<WordCollector*>(self);
    collector->Spend(kOperatorsPerAbortCheck);
    return collector->stopped();
  }
  static bool DrawAnnotation(Annot* annot, void* self) {
    auto* collector = static_cast<WordCollector*>(self);
    collector->Spend(kFormSteps);
    if (!collector->stopped() && annot != nullptr) {
      // Its appearance's resources are in force while it is drawn.
      collector->levels_.clear();
      collector->levels_.emplace_back();
      collector->levels_.back().appearance = annot->getAppearance();
      collector->Spend(ResourceSteps(collector->levels_.back().appearance));
    }
    return !collector->stopped();
  }

  // Puts the origin at the top left, so that y grows downwards as Word promises; the rotation
  // tests in BeginWord rely on it too.
  bool upsideDown() override { return true; }
  bool useDrawChar() override { return true; }
  // Type 3 glyphs then arrive through drawChar like those of other fonts instead of being run as
  // drawings, which is why DescribeFont has to estimate their scale.
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return false; }
  bool needCharCount() override { return true; }

  void startPage(int, GfxState* state, XRef* xref) override {
    xref_ = xref;
    page_width_ = state != nullptr ? state->getPageWidth() : 0;
    page_height_ = state != nullptr ? state->getPageHeight() : 0;
  }
  void endPage() override { EndWord(); }
  void saveState(GfxState*) override {
    ++saved_;
    work_.deepest = std::max(work_.deepest, saved_);
    if (saved_ > max_saved_) Stop(PageRead::kTooDeep);
    Spend(1);
  }
  void restoreState(GfxState* state) override {
    if (saved_ > 0) --saved_;
    UpdateFont(state);
  }
  void updateFont(GfxState* state) override { UpdateFont(state); }
  void incCharCount(int n) override { char_pos_ += n; }
  void updateTextShift(GfxState*, double) override { Spend(1); }

  // Once stopped, forms are passed to drawForm, which leaves them out.
  bool useDrawForm() override {
    Spend(kFormSteps);
    return stopped();
  }
  // What making the form's resources again costs, worked out once per form.
  void BeginForm(Ref id) override {
    if (xref_ == nullptr || id == Ref::INVALID()) return;
    auto [it, added] = form_steps_.emplace(RefKey(id), 0);
    if (added) it->second = ResourceSteps(xref_->fetch(id));
    levels_.emplace_back();
    levels_.back().form = id;
    Spend(it->second);
  }
  void EndForm(Ref id) override {
    if (levels_.size() > 1 && levels_.back().form == id) levels_.pop_back();
  }
  void beginTransparencyGroup(GfxState*, const double*, GfxColorSpace*, bool, bool,
                              bool for_soft_mask) override {
    // Poppler draws soft masks whatever this device says: once stopped, the
    // drawing is cut off at the next.
    if (for_soft_mask && stopped()) throw DrawingCutOff{};
    Spend(kFormSteps);
    if (for_soft_mask && !stopped()) Spend(MaskSteps(levels_.back()));
  }

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double, double,
                CharCode c, int n_bytes, const Unicode* u, int u_len) override {
    Spend(1);
    if (stopped()) return;
    if (++glyphs_ > max_chars_) {
      Stop(PageRead::kTooMuchText);
      return;
    }
    if (!in_actual_text_) {
      AddChar(state, x, y, dx, dy, c, n_bytes, u, u_len);
      return;
    }
    // Inside a span with replacement text: only its extent counts.
    if (actual_bytes_ == 0) {
      actual_x0_ = x;
      actual_y0_ = y;
    }
    actual_x1_ = x + dx;
    actual_y1_ = y + dy;
    actual_bytes_ += n_bytes;
  }

  void BeginActualText(GfxState*, const std::string& text) override {
    in_actual_text_ = true;
    actual_text_ = text;
    actual_bytes_ = 0;
  }

  void endActualText(GfxState* state) override {
    if (in_actual_text_ && actual_bytes_ != 0 && !stopped()) {
      const std::vector<Unicode> text = poppler_compat::TextToUcs4(actual_text_);
      AddChar(state, actual_x0_, actual_y0_, actual_x1_ - actual_x0_, actual_y1_ - actual_y0_, 0,
              actual_bytes_, text.data(), static_cast<int>(text.size()));
    }
    in_actual_text_ = false;
    actual_text_.clear();
    actual_bytes_ = 0;
  }

 private:
  struct FontInfo {
    double size_factor = 1;  // for Type 3 fonts, whose scale is a guess
    // Fractions of the font size from the baseline, descent being negative below it. These
    // defaults serve when there is no font.
    double ascent = 0.95, descent = -0.35;
    int wmode = 0;
  };

  // Where a form (or the page, or an annotation's appearance) is being
  // drawn, with its resources in force.
  struct Level {
    Ref form = Ref::INVALID();  // or the page's or the appearance's resources
    Object appearance;
    bool mask_known = false;
    uint64_t mask_steps = 0;
  };

  bool stopped() const { return result_ != PageRead::kDone; }

  // The steps of a soft mask drawn at `level`, worked out once per level
  // (and per form).
  uint64_t MaskSteps(Level& level) {
    if (level.mask_known) return level.mask_steps;
    level.mask_known = true;
    if (level.form != Ref::INVALID()) {
      auto [it, added] = form_mask_steps_.emplace(RefKey(level.form), 0);
      if (added && xref_ != nullptr) {
        const Object resources = ResourcesOf(xref_->fetch(level.form));
        if (resources.isDict()) it->second = LargestMaskSteps(resources.getDict());
      }
      level.mask_steps = it->second;
    } else if (level.appearance.isStream()) {
      const Object resources = ResourcesOf(level.appearance);
      if (resources.isDict()) level.mask_steps = LargestMaskSteps(resources.getDict());
    } else {
      level.mask_steps = LargestMaskSteps(page_resources_);
    }
    return level.mask_steps;
  }

  // The steps of the fonts of the largest resources among the soft masks
  // that `resources` may set, and those that these may set in turn. Each
  // soft mask looked at is work too.
  uint64_t LargestMaskSteps(const Dict* resources) {
    uint64_t largest = 0;
    std::vector<Object> pending;        // resources still to look through
    std::unordered_set<uint64_t> seen;  // soft masks looked at
    Object current;
    while (resources != nullptr && !stopped()) {
      const Object states = resources->lookup("ExtGState");
      const int count = states.isDict() ? states.dictGetLength() : 0;
      for (int i = 0; i < count && !stopped(); ++i) {
        Spend(1);
        const Object state = states.dictGetVal(i);
        const Object mask = state.isDict() ? state.dictLookup("SMask") : Object();
        if (!mask.isDict()) continue;
        const Object& group_ref = mask.dictLookupNF("G");
        if (!group_ref.isRef() || !seen.insert(RefKey(group_ref.getRef())).second) continue;
        Spend(kMaskLookupSteps);
        const Object group = mask.dictLookup("G");
        largest = std::max(largest, ResourceSteps(group));
        Object group_resources = ResourcesOf(group);
        if (group_resources.isDict()) pending.push_back(std::move(group_resources));
      }
      if (pending.empty()) break;
      current = std::move(pending.back());
      pending.pop_back();
      resources = current.getDict();
    }
    return largest;
  }
  void Stop(PageRead why) {
    if (!stopped()) result_ = why;
  }

  // Counts `steps` of work. Past the budget the drawing is stopped; far past
  // it, where poppler went on regardless, it is cut off.
  void Spend(uint64_t steps) {
    work_.steps += steps;
    if (work_.steps <= max_steps_) return;
    Stop(PageRead::kTooMuchWork);
    if (work_.steps / 2 > max_steps_) throw DrawingCutOff{};
  }

  // Fonts are told apart by their poppler ID (a reference, or one poppler
  // makes up for a font written in place), which stays the same when a
  // form draws them again; the null font has an index of its own.
  void UpdateFont(GfxState* state) {
    const std::shared_ptr<GfxFont>& font = state->getFont();
    const uint64_t key =
        font != nullptr ? RefKey(*font->getID()) : std::numeric_limits<uint64_t>::max();
    auto [it, added] = font_ids_.emplace(key, static_cast<int>(fonts_.size()));
    if (added) fonts_.push_back(DescribeFont(font.get()));
    cur_font_ = it->second;
    cur_font_size_ = state->getTransformedFontSize() * fonts_[cur_font_].size_factor;
  }

  static FontInfo DescribeFont(const GfxFont* font) {
    FontInfo info;
    if (font == nullptr) return info;
    info.ascent = font->getAscent();
    info.descent = font->getDescent();
    info.wmode = poppler_compat::WritingMode(*font);
    if (font->getType() != fontType3) return info;
    // A Type 3 font's glyph space is known only by drawing it: guess its
    // scale from the width of an 'm' (0.6 em), else of a letter or of any
    // glyph (0.5 em).
    const auto* font8 = static_cast<const Gfx8BitFont*>(font);
    int m_code = -1, letter_code = -1, any_code = -1;
    for (int code = 0; code < 256; ++code) {
      const char* name = font8->getCharName(code);
      const size_t name_len = name != nullptr ? std::strlen(name) : 0;
      const bool one_char = name_len == 1;
      if (one_char && name[0] == 'm') m_code = code;
      if (letter_code < 0 && one_char &&
          ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        letter_code = code;
      }
      if (any_code < 0 && name != nullptr &&
          font8->getWidth(static_cast<unsigned char>(code)) > 0) {
        any_code = code;
      }
    }
    auto width = [&](int code) {
      return code >= 0 ? font8->getWidth(static_cast<unsigned char>(code)) : 0.0;
    };
    if (width(m_code) > 0) {
      info.size_factor = width(m_code) / 0.6;
    } else if (width(letter_code) > 0) {
      info.size_factor = width(letter_code) / 0.5;
    } else if (width(any_code) > 0) {
      info.size_factor = width(any_code) / 0.5;
    }
    const std::array<double, 6> matrix = poppler_compat::FontMatrix(*font);
    if (matrix[0] != 0) info.size_factor *= std::fabs(matrix[3] / matrix[0]);
    return info;
  }

  // The reference may point into fonts_, so it must not be held across UpdateFont, which can
  // reallocate the vector.
  const FontInfo& CurFont() const {
    static const FontInfo kNone;
    return cur_font_ >= 0 ? fonts_[cur_font_] : kNone;
  }

  void AddChar(const GfxState* state, double x, double y, double dx, double dy, CharCode c,
               int n_bytes, const Unicode* u, int u_len) {
    // Character and word spacing are not part of the glyph.
    double sp = state->getCharSpace();
    if (c == 0x20) sp += state->getWordSpace();
    double dx2, dy2, w1, h1, x1, y1;
    state->textTransformDelta(sp * state->getHorizScaling(), 0, &dx2, &dy2);
    dx -= dx2;
    dy -= dy2;
    state->transformDelta(dx, dy, &w1, &h1);

    // Off the page, or not a number.
    state->transform(x, y, &x1, &y1);
    if (x1 + w1 < 0 || x1 > page_width_ || y1 + h1 < 0 || y1 > page_height_ || std::isnan(x1) ||
        std::isnan(y1) || std::isnan(w1) || std::isnan(h1)) {
      char_pos_ += n_bytes;
      return;
    }
    if (std::fabs(w1) < 3 && std::fabs(h1) < 3 && ++tiny_chars_ > kMaxTinyChars) {
      char_pos_ += n_bytes;
      return;
    }
    if (u_len == 1 && IsWhitespace(u[0])) {
      char_pos_ += n_bytes;
      EndWord();
      return;
    }
    if (u_len == 1 && u[0] == 0) {
      char_pos_ += n_bytes;
      return;
    }
    if (have_word_ && u_len == 1 && AddCombining(x1, y1, w1, h1, n_bytes, u[0])) {
      char_pos_ += n_bytes;
      return;
    }

    // A new word when this character is not where the word's next one
    // would be, overlaps the previous one (duplicated text), follows an
    // overlap, or changes the font size or writing mode.
    if (have_word_ && word_.length > 0) {
      double base = 0, space = 0, delta = 0;
      const double last_edge = out_->chars.back().edge;
      switch (word_.rot) {
        case 0:
          base = y1, space = x1 - word_.x_max, delta = x1 - last_edge;
          break;
        case 1:
          base = x1, space = y1 - word_.y_max, delta = y1 - last_edge;
          break;
        case 2:
          base = y1, space = word_.x_min - x1, delta = last_edge - x1;
          break;
        default:
          base = x1, space = word_.y_min - y1, delta = last_edge - y1;
          break;
      }
      const double size = word_.font_size;
      const bool overlap = std::fabs(delta) < kDupMaxPriDelta * size &&
                           std::fabs(base - word_.base) < kDupMaxSecDelta * size;
      if (overlap || last_char_overlap_ || space < -kMinDupBreakOverlap * size ||
          space > kMinWordBreakSpace * size || std::fabs(base - word_.base) > 0.5 ||
          cur_font_size_ != size || CurFont().wmode != word_wmode_) {
        EndWord();
      }
      last_char_overlap_ = overlap;
    } else {
      last_char_overlap_ = false;
    }

    if (u_len > 0) {
      if (!have_word_) BeginWord(state);
      // Text drawn backwards: a word of its own, running forwards.
      if ((word_.rot == 0 && w1 < 0) || (word_.rot == 1 && h1 < 0) || (word_.rot == 2 && w1 > 0) ||
          (word_.rot == 3 && h1 > 0)) {
        EndWord();
        BeginWord(state);
        x1 += w1;
        y1 += h1;
        w1 = -w1;
        h1 = -h1;
      }
      w1 /= u_len;
      h1 /= u_len;
      for (int i = 0; i < u_len && !stopped(); ++i) {
        AppendChar(x1 + i * w1, y1 + i * h1, w1, h1, n_bytes, u[i]);
      }
    }
    char_pos_ += n_bytes;
  }

  void BeginWord(const GfxState* state) {
    double m[4];
    state->getFontTransMat(&m[0], &m[1], &m[2], &m[3]);
    const std::shared_ptr<GfxFont>& font = state->getFont();
    if (font != nullptr && font->getType() == fontType3) {
      const std::array<double, 6> f = poppler_compat::FontMatrix(*font);
      const double m2[4] = {f[0] * m[0] + f[1] * m[2], f[0] * m[1] + f[1] * m[3],
                            f[2] * m[0] + f[3] * m[2], f[2] * m[1] + f[3] * m[3]};
      std::copy(std::begin(m2), std::end(m2), std::begin(m));
    }
    int rot;
    if (std::fabs(m[0] * m[3]) > std::fabs(m[1] * m[2])) {
      rot = (m[0] > 0 || m[3] < 0) ? 0 : 2;
    } else {
      rot = (m[2] > 0) ? 1 : 3;
    }
    // Vertical writing turns the lines a quarter.
    if (font != nullptr && poppler_compat::WritingMode(*font) != 0) rot = (rot + 1) & 3;
    word_ = Word();
    word_.rot = rot;
    word_.font_size = cur_font_size_;
    word_.first = static_cast<uint32_t>(out_->chars.size());
    word_wmode_ = 0;
    have_word_ = true;
  }

  // Harmless when no word is open. An empty or non-finite word is not recorded, and characters it
  // stored stay in chars without a word pointing to them.
  void EndWord() {
    if (!have_word_) return;
    have_word_ = false;
    if (word_.length > 0 && Finite(word_)) out_->words.push_back(word_);
  }

  // Box and baseline from the first character of a word.
  void SetInitialBounds(double x, double y) {
    const FontInfo& font = CurFont();
    const double size = word_.font_size;
    const double ascent = font.ascent * size, descent = font.descent * size;
    word_wmode_ = font.wmode;
    Word& w = word_;
    // In vertical writing the box is a square of one font size that ends at the drawing origin
    // along the line.
    if (word_wmode_ != 0) {
      switch (w.rot) {
        case 0:
          w.x_min = x - size, w.y_min = y - size, w.y_max = y, w.base = y;
          break;
        case 1:
          w.x_min = x, w.y_min = y - size, w.x_max = x + size, w.base = x;
          break;
        case 2:
          w.y_min = y, w.x_max = x + size, w.y_max = y + size, w.base = y;
          break;
        default:
          w.x_min = x - size, w.x_max = x, w.y_max = y + size, w.base = x;
          break;
      }
      return;
    }
    // Sets the near edge and the two sides; the far edge is left to ExtendTo. At size 10 with
    // ascent 0.95, descent -0.35 and baseline 700, the box runs from y 690.5 to 703.5. A box
    // without thickness gets 1 point.
    switch (w.rot) {
      case 0:
        w.x_min = x, w.y_min = y - ascent, w.y_max = y - descent, w.base = y;
        if (w.y_min == w.y_max) w.y_min = y, w.y_max = y + 1;
        break;
      case 1:
        w.x_min = x + descent, w.y_min = y, w.x_max = x + ascent, w.base = x;
        if (w.x_min == w.x_max) w.x_min = x, w.x_max = x + 1;
        break;
      case 2:
        w.y_min = y + descent, w.x_max = x, w.y_max = y + ascent, w.base = y;
        if (w.y_min == w.y_max) w.y_min = y, w.y_max = y + 1;
        break;
      default:
        w.x_min = x - ascent, w.x_max = x - descent, w.y_max = y, w.base = x;
        if (w.x_min == w.x_max) w.x_min = x, w.x_max = x + 1;
        break;
    }
  }

  // Moves the end of the word to the far edge of a character at (x, y)
  // running (dx, dy); returns the character's near edge.
  double ExtendTo(double x, double y, double dx, double dy) {
    Word& w = word_;
    const bool vertical = word_wmode_ != 0;
    const double size = w.font_size;
    switch (w.rot) {
      case 0:
        // The end is overwritten, not widened, so it follows the latest character. Drawn at x 100
        // with advance 6, the word ends at 106 and the near edge is 100; in vertical mode at size
        // 12 they are 100 and 88.
        w.x_max = w.edge_end = vertical ? x : x + dx;
        return vertical ? x - size : x;
      case 1:
        w.y_max = w.edge_end = vertical ? y : y + dy;
        return vertical ? y - size : y;
      case 2:
        w.x_min = w.edge_end = vertical ? x : x + dx;
        return vertical ? x + size : x;
      default:
        w.y_min = w.edge_end = vertical ? y : y + dy;
        return vertical ? y + size : y;
    }
  }

  bool Keep(Unicode u, int font, double edge) {
    if (out_->chars.size() >= max_chars_) {
      Stop(PageRead::kTooMuchText);
      return false;
    }
    out_->chars.push_back(Char{u, font, edge});
    ++word_.length;
    return true;
  }

  void AppendChar(double x, double y, double dx, double dy, int n_bytes, Unicode u) {
    if (word_.length == 0) {
      SetInitialBounds(x, y);
      // char_pos_ moves on only after AddChar's loop, so characters from one glyph share the same
      // byte range.
      word_.pos_begin = char_pos_;
    }
    const double edge = ExtendTo(x, y, dx, dy);
    if (Keep(u, cur_font_, edge)) word_.pos_end = char_pos_ + n_bytes;
  }

  // Merges an accent drawn as a character of its own with the letter it
  // sits on, the accent after the letter; false when they are apart.
  bool AddCombining(double x, double y, double dx, double dy, int n_bytes, Unicode u) {
    Word& w = word_;
    if (w.length == 0 || word_wmode_ != 0 || CurFont().wmode != 0) return false;
    std::vector<Char>& chars = out_->chars;
    Char& last = chars.back();
    const Unicode current = CombiningFor(u);
    const Unicode previous = CombiningFor(last.code_point);
    // Middle of the last stored character, which reaches from its near edge to the word's end.
    const double edge_mid = (last.edge + w.edge_end) / 2;
    const bool along_x = w.rot == 0 || w.rot == 2;
    const double char_mid = along_x ? x + dx / 2 : y + dy / 2;
    const double char_base = along_x ? y : x;

    if (current != 0 && IsLetterOrNumber(last.code_point)) {
      // For a letter from 100 to 106 the middle is 103 and the limit 1.8, so the accent's middle
      // must lie between 101.2 and 104.8.
      const double max_mid_delta = std::fabs(w.edge_end - last.edge) * kCombMaxMidDelta;
      const double max_base_delta =
          (along_x ? w.y_max - w.y_min : w.x_max - w.x_min) * kCombMaxBaseDelta;
      if (std::fabs(char_mid - edge_mid) >= max_mid_delta ||
          std::fabs(char_base - w.base) >= max_base_delta) {
        return false;
      }
      // The accent keeps the box as it is.
      const double edge = (w.edge_end + last.edge) / 2;
      if (Keep(current, cur_font_, edge)) w.pos_end = char_pos_ + n_bytes;
      return true;
    }
    if (previous != 0 && IsLetterOrNumber(u)) {
      const FontInfo& font = CurFont();
      const double max_base_delta =
          (font.ascent - font.descent) * cur_font_size_ * kCombMaxBaseDelta;
      // The letter's own advance sets the limit here, since the character already stored is the
      // accent.
      const double max_mid_delta = std::fabs((along_x ? dx : dy) * kCombMaxMidDelta);
      if (std::fabs(char_mid - edge_mid) >= max_mid_delta ||
          std::fabs(char_base - w.base) >= max_base_delta) {
        return false;
      }
      // The letter takes the accent's place, the accent moves after it.
      w.font_size = cur_font_size_;
      // Saved before the letter overwrites the entry, because the accent is appended again with
      // its own font.
      const int accent_font = last.font;
      last.code_point = u;
      last.font = cur_font_;
      // Only when the accent opened the word does the box have to be rebuilt from the letter;
      // otherwise just its far end moves.
      if (w.length == 1) SetInitialBounds(x, y);
      last.edge = ExtendTo(x, y, dx, dy);
      const double edge = (w.edge_end + chars.back().edge) / 2;
      if (Keep(previous, accent_font, edge)) w.pos_end = char_pos_ + n_bytes;
      return true;
    }
    return false;
  }

  const size_t max_chars_;
  const uint64_t max_steps_;
  const size_t max_saved_;
  const Dict* const page_resources_;
  PageWords* const out_;
  XRef* xref_ = nullptr;
  double page_width_ = 0, page_height_ = 0;
  size_t glyphs_ = 0;
  PageRead result_ = PageRead::kDone;
  PageWork work_;
  size_t saved_ = 0;                                        // graphics states saved now
  std::unordered_map<uint64_t, uint64_t> form_steps_;       // by form reference
  std::unordered_map<uint64_t, uint64_t> form_mask_steps_;  // by form reference
  std::vector<Level> levels_;                               // the page's (or an annotation's) first

  std::vector<FontInfo> fonts_;
  std::unordered_map<uint64_t, int> font_ids_;
  int cur_font_ = -1;
  double cur_font_size_ = 0;

  Word word_;  // the word being drawn, its characters at the end of out_->chars
  bool have_word_ = false;
  int word_wmode_ = 0;
  bool last_char_overlap_ = false;
  // Running count of string bytes, including those of dropped characters.
  int64_t char_pos_ = 0;
  int tiny_chars_ = 0;

  bool in_actual_text_ = false;
  std::string actual_text_;
  double actual_x0_ = 0, actual_y0_ = 0, actual_x1_ = 0, actual_y1_ = 0;
  int actual_bytes_ = 0;
};

}  // namespace

PageRead ReadPage(PDFDoc& doc, int page, const PageBudget& budget, PageWords* out, PageWork* work) {
  *out = PageWords();
  Page* const drawn = doc.getPage(page);
  WordCollector collector(budget, drawn != nullptr ? drawn->getResourceDict() : nullptr, out);
  try {
    doc.displayPage(&collector, page, 72, 72, 0, /*useMediaBox=*/false, /*crop=*/true,
                    /*printing=*/false, &WordCollector::Abort, &collector,
                    &WordCollector::DrawAnnotation, &collector);
  } catch (const DrawingCutOff&) {
    // The collector has stopped already.
  }
  if (work != nullptr) *work = collector.work();
  return collector.result();
}

bool ReadPageWords(PDFDoc& doc, int page, size_t max_chars, PageWords* out) {
  const PageBudget budget{max_chars, ExtractorClient::kMaxPageSteps,
                          ExtractorClient::kMaxSavedStates};
  return ReadPage(doc, page, budget, out) == PageRead::kDone;
}

}  // namespace corvexa_core::text_layout
