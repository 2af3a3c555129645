/*
 * Turns bytes into hex or base64 text and back. Encoders size their output up front and cannot
 * reject input; decoders build the output as they scan and return an error at the first problem,
 * discarding what was decoded so far. Both base64 directions work on groups of three bytes and
 * four symbols, packed into a 24-bit integer. The alphabet and the padding flag of the encoding
 * object are the only settings, and the decoder derives its reverse table from that alphabet on
 * each call.
 */
#include "internal/core/encoding.h"

#include <array>

#include <fmt/format.h>

namespace vemo::core {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Value of a hex digit of either case, or 0xff.
uint8_t hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0xff;
}

// Go's strconv.IsPrint restricted to U+0000..U+00FF, the only code points a
// single byte can name.
bool isPrintLatin1(uint8_t b) { return (b >= 0x20 && b <= 0x7e) || (b >= 0xa1 && b != 0xad); }

// Go's InvalidByteError text: the byte as a code point in %#U form.
Error hexInvalidByte(uint8_t b) {
  // A byte that is not printable gets only the code point, so 0x0a ends in "U+000A"; a printable
  // one is followed by the quoted character.
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
  if (isPrintLatin1(b)) {
    text += " '";
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      // Code points from 0x80 up need two bytes in UTF-8: 0xe9 becomes 0xc3 0xa9.
      text += static_cast<char>(0xc0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3f));
    }
    text += "'";
  }
  return NewTypedError(HexInvalidByteError{b}, std::move(text));
}

Error corruptInput(int64_t offset) {
  return NewTypedError(Base64CorruptInputError{offset}, fmt::format("illegal base64 data at input byte {}", offset));
}

template <class Bytes>
std::string hexEncode(const Bytes& data) {
  std::string out;
  out.resize(data.size() * 2);
  size_t j = 0;
  for (auto c : data) {
    // char may be signed; without this cast a byte from 0x80 up could give a negative index into
    // hexDigits.
    uint8_t b = static_cast<uint8_t>(c);
    out[j++] = hexDigits[b >> 4];
    out[j++] = hexDigits[b & 0x0f];
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view data) { return hexEncode(data); }
std::string HexEncode(std::span<const uint8_t> data) { return hexEncode(data); }

Result<std::string> HexDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  // j is the index of a pair's second digit, so the loop stops before an incomplete pair. For
  // "abc" it ends at 3, and s[j - 1] is the leftover 'c'.
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    uint8_t p = static_cast<uint8_t>(s[j - 1]);
    uint8_t q = static_cast<uint8_t>(s[j]);
    uint8_t a = hexValue(p);
    uint8_t b = hexValue(q);
    // The first digit is tested before the second so that the leftmost bad byte is the one
    // reported.
    if (a > 0x0f) return std::unexpected(hexInvalidByte(p));
    if (b > 0x0f) return std::unexpected(hexInvalidByte(q));
    out += static_cast<char>((a << 4) | b);
  }
  if (s.size() % 2 == 1) {
    // An invalid last byte is an earlier problem than the odd length.
    uint8_t last = static_cast<uint8_t>(s[j - 1]);
    if (hexValue(last) > 0x0f) return std::unexpected(hexInvalidByte(last));
    return std::unexpected(ErrHexLength);
  }
  return out;
}

size_t Base64Encoding::EncodedLen(size_t n) const {
  // A remainder of 1 or 2 bytes takes 2 or 3 symbols. Four bytes give 4 + (8 + 5) / 6 = 6
  // unpadded, but 8 when padded.
  if (!padded_) return n / 3 * 4 + (n % 3 * 8 + 5) / 6;
  return (n + 2) / 3 * 4;
}

size_t Base64Encoding::DecodedLen(size_t n) const {
  // Six unpadded symbols give 3 + 12 / 8 = 4 bytes. The result is an upper bound, since newlines
  // and padding are counted as if they were symbols.
  if (!padded_) return n / 4 * 3 + n % 4 * 6 / 8;
  return n / 4 * 3;
}

std::string Base64Encoding::EncodeToString(std::string_view data) const {
  return EncodeToString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Base64Encoding::EncodeToString(std::span<const uint8_t> src) const {
  std::string out;
  out.reserve(EncodedLen(src.size()));
  size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | uint32_t(src[i + 2]);
    out += alphabet_[v >> 18 & 0x3f];
    out += alphabet_[v >> 12 & 0x3f];
    out += alphabet_[v >> 6 & 0x3f];
    out += alphabet_[v & 0x3f];
  }
  size_t rest = src.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left; the absent ones stay zero. The single byte 'M' (0x4d) gives symbols
  // 19 and 16, "TQ" in the standard alphabet, then "==" if padded.
  uint32_t v = uint32_t(src[i]) << 16;
  if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
  out += alphabet_[v >> 18 & 0x3f];
  out += alphabet_[v >> 12 & 0x3f];
  if (rest == 2) {
    out += alphabet_[v >> 6 & 0x3f];
    if (padded_) out += '=';
  } else if (padded_) {
    out += "==";
  }
  return out;
}

// Decodes one quantum of up to four symbols at a time, exactly as Go's
// decodeQuantum does, so that error offsets agree byte for byte.
Result<std::string> Base64Encoding::DecodeString(std::string_view src) const {
  std::array<uint8_t, 256> decodeMap;
  // Symbol values stop at 63, so 0xff can mark bytes outside the alphabet.
  decodeMap.fill(0xff);
  for (int k = 0; k < 64; ++k) decodeMap[static_cast<uint8_t>(alphabet_[k])] = static_cast<uint8_t>(k);

  auto isNewline = [](char c) { return c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(DecodedLen(src.size()));
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool trailingGarbage = false;
    size_t garbageAt = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between groups is complete, even if newlines followed the last group.
        if (j == 0) return out;
        // One symbol carries only 6 bits, too few for a byte, so it is refused even without
        // padding. The offset steps back by the j symbols already read: padded "TQ" reports 0.
        if (j == 1 || padded_) return std::unexpected(corruptInput(static_cast<int64_t>(si - j)));
        dlen = j;
        break;
      }
      uint8_t in = static_cast<uint8_t>(src[si]);
      ++si;
      uint8_t sym = decodeMap[in];
      if (sym != 0xff) {
        dbuf[j] = sym;
        continue;
      }
      if (isNewline(static_cast<char>(in))) {
        // Cancels the loop's ++j so a newline takes no slot. At j == 0 the unsigned value wraps
        // around and the increment brings it back to 0.
        --j;
        continue;
      }
      // si has already moved past the byte just read, hence si - 1.
      if (!padded_ || in != '=') return std::unexpected(corruptInput(static_cast<int64_t>(si - 1)));
      // Padding: only after two or three symbols.
      if (j < 2) return std::unexpected(corruptInput(static_cast<int64_t>(si - 1)));
      if (j == 2) {
        // "==" expected; the first '=' is consumed.
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return std::unexpected(corruptInput(static_cast<int64_t>(src.size())));
        // The offset is that of the byte before the one that should have been '=': "TQ=A" reports
        // 2.
        if (src[si] != '=') return std::unexpected(corruptInput(static_cast<int64_t>(si - 1)));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Only newlines may follow the padding. If nothing else does, si is at the end and the outer
      // loop stops after this group.
      if (si < src.size()) {
        trailingGarbage = true;
        garbageAt = si;
      }
      dlen = j;
      break;
    }
    if (trailingGarbage) return std::unexpected(corruptInput(static_cast<int64_t>(garbageAt)));
    // Slots that were not filled are zero, and dlen symbols yield dlen - 1 bytes. "TQ==" gives
    // 0x4d0000 and so only 'M'. Bits left over below the last byte are dropped.
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | uint32_t(dbuf[3]);
    out += static_cast<char>(val >> 16);
    if (dlen >= 3) out += static_cast<char>(val >> 8 & 0xff);
    if (dlen == 4) out += static_cast<char>(val & 0xff);
  }
  return out;
}

}  // namespace vemo::core
