/*
 * Turns texts or ready-made content streams into a complete PDF, assembled as one byte string and
 * written in a single pass. Text pages go through LayOutPage, which splits, converts and sizes
 * them into PdfPage values; content pages arrive as such values already. Both kinds end in
 * WritePdf, which fixes the object numbers first, appends the objects in exactly that order, then
 * adds the cross-reference table and trailer. For an encrypted file, MakeEncryption derives the
 * keys beforehand and WritePdf encrypts each stream under the number its object is about to get.
 */
#include "tests/support/pdf_writer.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {
namespace {

// Sizes are in points; the page size in LayOutPage and the text operators it emits both use them,
// so they stay consistent.
constexpr int kFontSize = 12;
constexpr int kLeading = 14;
constexpr int kMargin = 72;

// Key material of the standard security handler, revision 2.
struct Encryption {
  // Raw bytes that may include zeros, hence strings handled by size and printed through Hex.
  std::string file_key;  // 5 bytes
  std::string o_entry;   // 32 bytes
  std::string u_entry;   // 32 bytes
  // Feeds the file key as well as the /P entry, so both must come from this one value.
  int32_t permissions = -4;
};

// The first element of the file identifier; the key derivation reads it.
const std::string kFileId = "corvexa-test-pdf";  // 16 bytes

// Fills passwords up to 32 bytes, and is also the plaintext of the /U entry.
const unsigned char kPasswordPadding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Returns the 16 raw digest bytes, not hex; callers cut them to the key length they need.
std::string Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// RC4 is its own inverse, so the same call encrypts and decrypts, and the output is as long as the
// input. The key must not be empty, because the key schedule takes an index modulo its size. The
// state is rebuilt on each call, so each string starts a fresh keystream.
std::string Rc4(const std::string& key, const std::string& data) {
  std::array<unsigned char, 256> s;
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    // The cast keeps key bytes of 0x80 and above from being added as negative numbers where char
    // is signed.
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out(data.size(), '\0');
  for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(static_cast<unsigned char>(data[n]) ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

// The result is exactly 32 bytes: "owner" gives its 5 bytes and the first 27 of the padding, an
// empty password gives the whole padding, and bytes past the 32nd are ignored.
std::string PadPassword(const std::string& password) {
  std::string padded = password.substr(0, 32);
  padded.append(reinterpret_cast<const char*>(kPasswordPadding), 32 - padded.size());
  return padded;
}

// The order matters: the file key hashes the /O entry, and the /U entry is encrypted under the
// file key. A reader repeats this from the user password and compares its result with /U; from the
// owner password it first decrypts /O to get the padded user password.
Encryption MakeEncryption(const std::string& user_password, const std::string& owner_password) {
  Encryption e;
  std::string owner_key = Md5(PadPassword(owner_password)).substr(0, 5);
  e.o_entry = Rc4(owner_key, PadPassword(user_password));
  uint32_t p = static_cast<uint32_t>(e.permissions);
  // Low byte first, whatever the host's byte order: -4 is 0xFFFFFFFC and gives FC FF FF FF.
  std::string p_bytes = {static_cast<char>(p & 0xFF), static_cast<char>((p >> 8) & 0xFF),
                         static_cast<char>((p >> 16) & 0xFF), static_cast<char>((p >> 24) & 0xFF)};
  e.file_key = Md5(PadPassword(user_password) + e.o_entry + p_bytes + kFileId).substr(0, 5);
  e.u_entry = Rc4(e.file_key, std::string(reinterpret_cast<const char*>(kPasswordPadding), 32));
  return e;
}

// The RC4 key of one object (generation 0).
std::string ObjectKey(const Encryption& e, int object_number) {
  // The file key is followed by the low three bytes of the object number and two zero bytes for
  // the generation. With a 5-byte file key the object key is 10 bytes long.
  std::string seed = e.file_key;
  seed += static_cast<char>(object_number & 0xFF);
  seed += static_cast<char>((object_number >> 8) & 0xFF);
  seed += static_cast<char>((object_number >> 16) & 0xFF);
  seed += '\0';
  seed += '\0';
  return Md5(seed).substr(0, e.file_key.size() + 5);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// UTF-8 to Latin-1 bytes; anything outside Latin-1 (or malformed) becomes '?'.
std::string ToLatin1(const std::string& utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or an
    // impossible lead.
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || i + length > utf8.size()) {
      out += '?';
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) |
    // 0x29 is 0xE9, the Latin-1 code of é.
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    i += length;
    out += code <= 0xFF ? static_cast<char>(code) : '?';
  }
  return out;
}

// One line as a PDF literal string, Latin-1 text in WinAnsi glyphs.
std::string PdfString(const std::string& latin1) {
  std::string out = "(";
  for (unsigned char c : latin1) {
    // An unescaped parenthesis or backslash could end the string early or change the character
    // after it.
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      // Control characters have no glyph; 0x80-0x9F differ between Latin-1 and WinAnsi.
      out += '?';
    } else if (c >= 0x80) {
      // A backslash, three digits and the terminator fill the five bytes; 0xE9 becomes \351. With
      // three digits, a digit that follows in the text cannot be read as part of the escape.
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + ")";
}

// A final line break adds no empty line, but inner ones are kept: "a\n\nb" gives three lines and
// "a\n" one. Empty text gives one empty line, so the result is never empty. Carriage returns are
// dropped.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

PdfPage LayOutPage(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  size_t widest = 0;
  for (std::string& line : lines) {
    // Converting before measuring makes one byte equal one glyph, so size() counts characters.
    line = ToLatin1(line);
    widest = std::max(widest, line.size());
  }
  // A Helvetica glyph is at most one em wide, so no line runs off the page.
  PdfPage page;
  // Up to 39 characters fit the minimum width, as 144 + 39 * 12 = 612; a 40th widens the page to
  // 624. Likewise 46 lines fit in 792 points and 47 need 802.
  page.width = std::max(612, 2 * kMargin + static_cast<int>(widest) * kFontSize);
  page.height = std::max(792, 2 * kMargin + static_cast<int>(lines.size()) * kLeading);
  page.content = "BT\n/F1 " + std::to_string(kFontSize) + " Tf\n" + std::to_string(kLeading) +
                 " TL\n" + std::to_string(kMargin) + " " +
                 std::to_string(page.height - kMargin - kFontSize) + " Td\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    // The move to the next line is emitted for empty lines too, which keeps blank lines as
    // vertical space.
    if (i > 0) page.content += "T*\n";
    if (!lines[i].empty()) page.content += PdfString(lines[i]) + " Tj\n";
  }
  page.content += "ET\n";
  return page;
}

void WritePdf(const std::string& path, const std::vector<PdfPage>& pages,
              const std::vector<std::string>& forms, int spare_fonts,
              const std::optional<Encryption>& encryption) {
  // Objects: 1 catalog, 2 page tree, 3 to 5 fonts, 6 the resources, then
  // the forms, then the forms again as soft-mask groups, then per page the
  // page, its content and its annotations (an annotation and its
  // appearance), then the encryption dictionary.
  constexpr int kResources = 6;
  constexpr int kFirstForm = 7;
  // With one form, the form is object 7, its mask copy 8 and the first page 9. If that page has
  // one annotation it takes 9 to 12, and the next page starts at 13. Objects refer to each other
  // by these numbers before they exist, so any change to the order of the pushes below must be
  // matched here.
  const int first_mask = kFirstForm + static_cast<int>(forms.size());
  const int first_page = first_mask + static_cast<int>(forms.size());
  std::vector<int> page_numbers;
  for (size_t i = 0, next = first_page; i < pages.size(); ++i) {
    page_numbers.push_back(static_cast<int>(next));
    next += 2 + 2 * pages[i].annotations.size();
  }
  std::vector<std::string> objects;
  // A stream object, encrypted when the document is.
  auto add_stream = [&](const std::string& dict, const std::string& content) {
    // Must equal the number the object gets in the file, since the key depends on it; nothing may
    // be pushed between this line and the push at the end.
    const int number = static_cast<int>(objects.size()) + 1;
    std::string data = content;
    if (encryption) data = Rc4(ObjectKey(*encryption, number), data);
    std::string object = "<< ";
    object.append(dict).append(" /Length ").append(std::to_string(data.size()));
    object.append(" >>\nstream\n").append(data).append("\nendstream");
    objects.push_back(std::move(object));
  };
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) kids += ' ';
    kids += std::to_string(page_numbers[i]) + " 0 R";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  for (const char* font : {"Helvetica", "Times-Bold", "Courier"}) {
    objects.push_back(std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + font +
                      " /Encoding /WinAnsiEncoding >>");
  }
  std::string xobjects, states;
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string n = std::to_string(i);
    xobjects += " /Fm" + n + " " + std::to_string(kFirstForm + i) + " 0 R";
    states += " /Sm" + n + " << /Type /ExtGState /SMask << /S /Luminosity /G " +
              std::to_string(first_mask + i) + " 0 R >> >>";
  }
  // These fonts are written directly into the resource dictionary, so they take no object numbers
  // and shift nothing.
  std::string spares;
  for (int i = 0; i < spare_fonts; ++i) {
    spares += " /G" + std::to_string(i) + " << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  }
  objects.push_back(
      "<< /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R /F4 << /Type /Font /Subtype /Type1 "
      "/BaseFont /Helvetica /Encoding /WinAnsiEncoding >>" +
      spares + " >> /XObject <<" + xobjects + " >> /ExtGState <<" + states + " >> >>");
  const std::string form_dict =
      "/Type /XObject /Subtype /Form /BBox [-10000 -10000 10000 10000] "
      "/Resources " +
      std::to_string(kResources) + " 0 R";
  for (const std::string& form : forms) add_stream(form_dict, form);
  // A soft mask needs a transparency group, so each form is written a second time with a /Group
  // entry, leaving the copy drawn with Do an ordinary form.
  for (const std::string& form : forms) {
    add_stream(form_dict + " /Group << /S /Transparency /CS /DeviceGray >>", form);
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& page = pages[i];
    const int content_number = page_numbers[i] + 1;
    std::string annots;
    for (size_t a = 0; a < page.annotations.size(); ++a) {
      // Annotations and appearances alternate after the content stream: with content 10, the first
      // pair is 11 and 12, the second 13 and 14.
      annots.append(" ").append(std::to_string(content_number + 1 + 2 * a)).append(" 0 R");
    }
    const std::string box =
        "[0 0 " + std::to_string(page.width) + " " + std::to_string(page.height) + "]";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + box + " /Rotate " +
                      std::to_string(page.rotate) + " /Resources " + std::to_string(kResources) +
                      " 0 R /Contents " + std::to_string(content_number) + " 0 R" +
                      (annots.empty() ? "" : " /Annots [" + annots + " ]") + " >>");
    add_stream("", page.content);
    for (size_t a = 0; a < page.annotations.size(); ++a) {
      const int appearance = content_number + 2 + 2 * static_cast<int>(a);
      objects.push_back("<< /Type /Annot /Subtype /Square /Rect " + box + " /AP << /N " +
                        std::to_string(appearance) + " 0 R >> >>");
      add_stream("/Type /XObject /Subtype /Form /BBox " + box + " /Resources " +
                     std::to_string(kResources) + " 0 R",
                 page.annotations[a]);
    }
  }
  std::string trailer_extra;
  // Pushed last, so that the object count is its number and the other numbers are the same with or
  // without encryption. It bypasses add_stream because a reader needs it in the clear to derive
  // the key.
  if (encryption) {
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + Hex(encryption->o_entry) + "> /U <" +
                      Hex(encryption->u_entry) + "> /P " + std::to_string(encryption->permissions) +
                      " >>");
    trailer_extra = " /Encrypt " + std::to_string(objects.size()) + " 0 R";
  }

  std::string file = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Offsets are byte positions from the start of the file; object 1 begins at 15, right after
    // the two header lines.
    offsets.push_back(file.size());
    file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref_offset = file.size();
  file += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    // Each cross-reference entry has to be exactly 20 bytes, including the space before the line
    // feed, because readers find entries by multiplication; the 21st byte is the terminator.
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    file += entry;
  }
  file += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /ID [<" +
          Hex(kFileId) + "> <" + Hex(kFileId) + ">]" + trailer_extra + " >>\nstartxref\n" +
          std::to_string(xref_offset) + "\n%%EOF\n";

  // Binary mode keeps line feeds from being translated, which would shift the recorded offsets.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  // Closing flushes the buffer, so a failure that only shows at that point is still caught by the
  // check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write PDF file: " + path);
}

std::vector<PdfPage> LayOutPages(const std::vector<std::string>& texts) {
  std::vector<PdfPage> pages;
  for (const std::string& text : texts) pages.push_back(LayOutPage(text));
  return pages;
}

}  // namespace

void write_pdf(const std::string& path, const std::vector<std::string>& pages) {
  WritePdf(path, LayOutPages(pages), {}, 0, std::nullopt);
}

void write_content_pdf(const std::string& path, const std::vector<PdfPage>& pages,
                       const std::vector<std::string>& forms, int spare_fonts) {
  WritePdf(path, pages, forms, spare_fonts, std::nullopt);
}

void write_encrypted_pdf(const std::string& path, const std::vector<std::string>& pages,
                         const std::string& user_password, const std::string& owner_password) {
  WritePdf(path, LayOutPages(pages), {}, 0, MakeEncryption(user_password, owner_password));
}

// An empty TMPDIR counts as unset.
std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvexa_test_XXXXXX";
  // mkdtemp replaces the trailing X characters in place, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory from " + pattern + ": " +
                             std::strerror(errno));
  }
  return std::string(buffer.data());
}

// With three levels the result is "/Fm1 Do /Fm1 Do", "/Fm2 Do /Fm2 Do" and the leaf, which is
// reached four times from /Fm0. One level or fewer gives just the leaf.
std::vector<std::string> fan_out_forms(int levels, const std::string& leaf, bool soft_masks) {
  std::vector<std::string> forms;
  for (int i = 0; i + 1 < levels; ++i) {
    const std::string next =
        (soft_masks ? "/Sm" : "/Fm") + std::to_string(i + 1) + (soft_masks ? " gs" : " Do");
    forms.push_back(next + " " + next);
  }
  forms.push_back(leaf);
  return forms;
}

}  // namespace testing_support
