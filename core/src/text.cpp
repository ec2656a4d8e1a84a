// text.cpp: escaping of text and formatting of floats for debug texts.
#include "tav/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tav {
namespace {

struct CodeRange {
  char32_t lo, hi;
};
#include "unicode_tables.inc"

// Finds the first range that starts after cp, so only the range before it can hold cp. This needs
// kEscapedRanges sorted by lo and free of overlaps.
bool needs_escape(char32_t cp) noexcept {
  const auto* end = std::end(kEscapedRanges);
  const auto* it = std::upper_bound(std::begin(kEscapedRanges), end, cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(kEscapedRanges) && cp <= (it - 1)->hi;
}

void append_hex_escape(std::string& out, char lead, std::uint32_t v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\%c{%x}", lead, v);
  out.append(buf, static_cast<std::size_t>(n));
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 if invalid.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop: a sequence cut short by the end of the text is invalid, not read
  // past it.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    char32_t cp;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // The cast stops sign extension, so byte FF gives \x{ff}. Only this byte is consumed;
      // decoding resumes at the next.
      append_hex_escape(out, 'x', static_cast<unsigned char>(c));
      ++i;
    } else {
      if (needs_escape(cp)) {
        append_hex_escape(out, 'u', cp);
      } else {
        out.append(text.substr(i, len));
      }
      i += len;
    }
  }
  out += '"';
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-05".
  std::array<char, 64> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                           std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  // The sign comes from the text, so negative zero keeps it and gives "-0.0".
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits += ch;
  }
  int exponent = 0;
  // std::from_chars accepts a minus but no plus, so a '+' is skipped first.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(),
                  exponent);

  if (negative) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return;
  }
  // For 1.5e-03, digits "15" and exponent -3 give two zeros: "0.0015".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // For 1.5e+02, int_len is 3, so "15" is padded to "150.0"; 1.2345e+02 splits into "123.45".
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

}  // namespace tav
