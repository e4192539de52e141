// Small text helpers whose exact bytes other modules rely on: UTF-8 scanning with the service's
// notion of a character, ASCII case mapping, the URL escapes used in queries, form bodies and
// signatures, Base64 and hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace base::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point and the number of bytes it took.
struct Rune {
  char32_t value;
  size_t size;
};

// Decodes the code point at the start of `s`. A byte that does not begin a well-formed UTF-8
// sequence (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated
// sequence) gives {kReplacementChar, 1}, so each bad byte stands for one character. An empty
// `s` gives {kReplacementChar, 0}.
Rune DecodeRune(std::string_view s);

// Number of characters in `s`; each invalid byte counts as one character.
size_t RuneCount(std::string_view s);

// True when `s` is well-formed UTF-8 throughout (as DecodeRune reads it).
bool ValidUTF8(std::string_view s);

// `s` between double quotes, safe to show and to put into any text field: '"' and '\\' are
// escaped, control characters become \n, \t and the like or \xNN, each byte that is not
// UTF-8 becomes \xNN, and the invisible characters that change how text around them is shown
// (C1 controls, zero-width and direction marks) become \uNNNN. The result is valid UTF-8 and
// holds no NUL, whatever `s` holds.
std::string Quote(std::string_view s);
// Quote of at most the first `maxBytes` bytes of `s` (cut at a character boundary), with
// "..." after the closing quote when something was cut: for error texts that name a value the
// caller sent, however long it was.
std::string QuotePrefix(std::string_view s, size_t maxBytes = 48);

// ASCII-only case mapping; other bytes are left as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under ASCII case folding ("Content-Length" and "content-length"); other bytes compare
// as they are. Independent of the locale.
bool EqualFold(std::string_view a, std::string_view b);

// Form encoding of one query or form component: a blank becomes '+', every byte other than
// ASCII letters, digits, '-', '_', '.' and '~' becomes '%' and two upper-case hex digits.
std::string QueryEscape(std::string_view s);
// The reverse: '+' becomes a blank, "%XX" (either case) that byte. A '%' not followed by two
// hex digits fails, naming the bad escape.
Result<std::string> QueryUnescape(std::string_view s);

// Percent-encoding of one URL path segment (RFC 3986): ASCII letters, digits, '-', '_', '.',
// '~' and '$', '&', '+', ':', '=', '@' stay; every other byte ('/', '?', ';', ',' and the
// blank among them) becomes '%' and two upper-case hex digits.
std::string PathEscape(std::string_view s);

// Base64, standard alphabet with '=' padding.
std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// Padding required; '\r' and '\n' are skipped (as in wrapped PEM-style text); any other byte
// outside the alphabet, or a bad length or padding, fails.
Result<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const uint8_t> data);
inline std::string HexEncode(std::string_view data) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace base::text
