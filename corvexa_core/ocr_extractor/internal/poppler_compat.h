// The parts of poppler's core interface that the page reader uses, in one
// form for every poppler release it builds against (Debian 12's 22.12,
// Debian 13's 25.03, and the releases after them as far as 26.x).
//
// The build sets CORVEXA_POPPLER_VERSION to the release found at configure
// time, as major * 100 + minor (25.03 is 2503). Only this header looks at it.
#ifndef CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_POPPLER_COMPAT_H_
#define CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_POPPLER_COMPAT_H_

#include <CharTypes.h>
#include <GfxFont.h>
#include <Object.h>
#include <OutputDev.h>
#include <UTF.h>
#include <goo/GooString.h>
#include <goo/gmem.h>

#include <array>
#include <string>
#include <vector>

#ifndef CORVEXA_POPPLER_VERSION
#error "CORVEXA_POPPLER_VERSION is set by the build (poppler's major * 100 + minor)"
#endif

namespace corvexa_core::poppler_compat {

inline constexpr int kVersion = CORVEXA_POPPLER_VERSION;

// The code points of a PDF text string (PDFDocEncoding, or UTF-16 after a
// byte order mark). Since 24.02 poppler returns them as a vector.
inline std::vector<Unicode> TextToUcs4(const std::string& text) {
#if CORVEXA_POPPLER_VERSION >= 2402
  return TextStringToUCS4(text);
#else
  Unicode* ucs4 = nullptr;
  const int length = TextStringToUCS4(text, &ucs4);
  std::vector<Unicode> out(ucs4, ucs4 + (length > 0 ? length : 0));
  gfree(ucs4);
  return out;
#endif
}

// How poppler's text layout (TextOutputDev) orders and cleans up what it
// lays out. Until 24.12 it sorts with qsort (glibc's merge sort), inserts
// each word into its baseline pool where it belongs, and drops a word drawn
// again over an equal one. From 25.01 it sorts with std::sort (libstdc++'s
// introsort, not stable), appends words to their pools and sorts each pool
// stably, and also cuts from a word the part drawn again over another.
inline constexpr bool kLayoutSortsWithIntrosort = kVersion >= 2501;
inline constexpr bool kLayoutAppendsToPools = kVersion >= 2501;
inline constexpr bool kLayoutTrimsOverdrawnWords = kVersion >= 2501;

// The font's matrix, from glyph space to text space (a pointer to six
// numbers until 25.09, a std::array since).
inline std::array<double, 6> FontMatrix(const GfxFont& font) {
  const auto& m = font.getFontMatrix();
  return {m[0], m[1], m[2], m[3], m[4], m[5]};
}

// The font's writing mode: 0 horizontal, 1 vertical (an int until 26.02, an
// enumeration since).
inline int WritingMode(const GfxFont& font) { return static_cast<int>(font.getWMode()); }

// Whether the device's hook for the start of a form XObject is told the
// form's object too (newer releases) or only its reference.
template <typename Dev>
inline constexpr bool kBeginFormTakesObject = requires(Dev& dev, Object* form, Ref id) {
  dev.beginForm(form, id);
};

// An output device whose hooks for the start and end of a form XObject
// have one signature on every release.
template <typename Dev, bool kTakesObject = kBeginFormTakesObject<Dev>>
class FormHooks : public Dev {
 public:
  void beginForm(Ref id) override { BeginForm(id); }
  void endForm(Ref id) override { EndForm(id); }

  // Form `id` is about to be drawn (an invalid reference for a form written
  // in place), or has been.
  virtual void BeginForm(Ref id) = 0;
  virtual void EndForm(Ref id) = 0;
};

template <typename Dev>
class FormHooks<Dev, true> : public Dev {
 public:
  void beginForm(Object*, Ref id) override { BeginForm(id); }
  void endForm(Object*, Ref id) override { EndForm(id); }

  virtual void BeginForm(Ref id) = 0;
  virtual void EndForm(Ref id) = 0;
};

// An output device whose replacement-text hook has one signature on every
// release (a GooString until 26.04, a std::string since), and whose form
// hooks are FormHooks'. Devices derive from it and override
// BeginActualText, BeginForm and EndForm.
class OutputDevBase : public FormHooks<OutputDev> {
 public:
#if CORVEXA_POPPLER_VERSION >= 2604
  void beginActualText(GfxState* state, const std::string& text) override {
    BeginActualText(state, text);
  }
#else
  void beginActualText(GfxState* state, const GooString* text) override {
    BeginActualText(state, text != nullptr ? text->toStr() : std::string());
  }
#endif

  // A marked-content span with replacement text `text` begins.
  virtual void BeginActualText(GfxState* state, const std::string& text) = 0;
};

}  // namespace corvexa_core::poppler_compat

#endif  // CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_POPPLER_COMPAT_H_
