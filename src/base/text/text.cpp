/*
 * Scans UTF-8, quotes values for display, maps ASCII case and converts bytes to and from percent,
 * Base64 and hexadecimal forms. DecodeRune carries the UTF-8 half: RuneCount, ValidUTF8, Quote and
 * QuotePrefix step through the text by the size it returns, which is at least 1 for non-empty
 * input, so their loops end. The two escape functions differ by one flag to percentEscape. The
 * state kept between calls is Base64Decode's lookup table, which is constant once built.
 */
#include "base/text/text.h"

#include <array>

namespace base::text {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c) {
  return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

// Gives -1 for a character that is no hex digit; QueryUnescape uses the same value for a digit
// missing at the end of the input.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Query components write a blank as '+'; path segments keep the reserved characters that
// mean nothing inside one segment.
std::string percentEscape(std::string_view s, bool pathSegment) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char may be signed, so the byte is made unsigned first; 0xC3 could otherwise be negative and
    // index kUpperHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep =
        isUnreserved(c) ||
        (pathSegment && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@'));
    if (keep) {
      out += ch;
    } else if (c == ' ' && !pathSegment) {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The size is 1 however many bytes were looked at, so callers go on at the very next byte:
  // "\xe4\xb8" gives two bad characters, not one.
  const Rune bad{kReplacementChar, 1};
  size_t need;
  // Bounds of the second byte; they exclude overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could start only overlong forms. They reach the last
  // branch together with stray continuation bytes and 0xF5 and above.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // Must come before s[1] and the later bytes are read.
  if (s.size() < need) return bad;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return bad;
  // Keeps the payload bits of the lead byte. For E2 82 AC need is 3 and the mask 0x0F, so v goes
  // from 0x2 to 0x82 to 0x20AC.
  char32_t v = b0 & (0xFF >> (need + 1));
  v = (v << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return bad;
    v = (v << 6) | (b & 0x3F);
  }
  return {v, need};
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    // A real U+FFFD takes three bytes; a bad byte decodes to it with a size of 1.
    if (r.value == kReplacementChar && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

namespace {

// Characters that are printable by their code but change or hide what is shown around them.
bool isInvisible(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  auto hexByte = [&out](unsigned char b) {
    out += "\\x";
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
  };
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    const auto b = static_cast<unsigned char>(s[0]);
    // Tested before the plain one-byte case: a bad byte has size 1 too and would be copied as it
    // is, leaving the result invalid UTF-8.
    if (r.value == kReplacementChar && r.size == 1) {
      hexByte(b);
    } else if (r.size == 1) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            hexByte(b);
          } else {
            out += static_cast<char>(b);
          }
      }
    } else if (isInvisible(r.value)) {
      out += "\\u";
      // Four digits are enough, since the largest value isInvisible accepts is 0xFEFF; 0x202E
      // gives "202e".
      for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r.value >> shift) & 0xF];
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

std::string QuotePrefix(std::string_view s, size_t maxBytes) {
  size_t cut = 0;
  while (cut < s.size()) {
    const size_t next = cut + DecodeRune(s.substr(cut)).size;
    // Leaves out a character that would pass the limit: after 47 one-byte characters, a two-byte
    // one makes next 49 against a limit of 48, so cut stays at 47.
    if (next > maxBytes) break;
    cut = next;
  }
  std::string out = Quote(s.substr(0, cut));
  if (cut < s.size()) out += "...";
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different sizes cannot be equal, and b[i] below
  // stays in range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return percentEscape(s, false); }

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A digit past the end counts as -1, so "%2" fails in the same way as "%zz".
      const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      // Together with the loop's own step this passes the whole three-byte escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) { return percentEscape(s, true); }

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 0x3F];
    out += kBase64[(v >> 6) & 0x3F];
    out += kBase64[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left and go to the top of the 24-bit group, with zeros below. "f" gives
    // 0x660000, whose first two sextets, 25 and 32, become "Zg", followed by "==".
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Filled on the first call. -1 marks the bytes outside the alphabet, '=' among them, so padding
  // in a wrong place ends at the d < 0 check.
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Line breaks are gone by now, so this length and the byte position in the later error count the
  // text without them.
  if (clean.size() % 4 != 0) {
    return Fail(Errorf("illegal base64 data: length {} is not a multiple of 4", clean.size()));
  }
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      int d;
      if (c == '=' && last && j >= 2) {
        d = 0;
        ++pad;
      } else {
        // After the first '=' only another '=' may follow: in "Zg=a" the 'a' gets -1 although it
        // belongs to the alphabet.
        d = pad > 0 ? -1 : table[static_cast<unsigned char>(c)];
      }
      if (d < 0) return Fail(Errorf("illegal base64 data at input byte {}", i + j));
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Bits that the padding drops are ignored, as peers that decode leniently do.
    out += static_cast<char>(v >> 16);
    // Each '=' takes one byte off the group: "Zm8=" has pad 1 and yields the two bytes "fo".
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
  }
  return out;
}

}  // namespace base::text
