// text.h: text helpers shared by debug texts: string escaping and float formatting.
#pragma once

#include <string>
#include <string_view>

namespace tav {

// Appends `text` between double quotes, escaped: \" \\ \t \r \n \0, and
// \u{hex} for characters that are not printable or are grapheme extenders.
// Bytes that are not valid UTF-8 are written as \x{hex}.
void append_quoted(std::string& out, std::string_view text);

// Appends a double the way debug texts write it: shortest round trip,
// exponent form at and above 1e16 and below 1e-4, "NaN", "inf", "-inf".
void append_float(std::string& out, double value);

}  // namespace tav
