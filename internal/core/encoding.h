// Hexadecimal and base64 encodings with the rules and error texts of Go's
// encoding/hex and encoding/base64: lower-case hex out, either case in;
// standard and URL alphabets, padded or raw. Pure functions and immutable
// encoding objects, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::core {

// Lower-case hex of the bytes.
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const uint8_t> data);

// Decodes hex digits of either case. Errors:
//   "encoding/hex: invalid byte: U+0067 'g'" (payload HexInvalidByteError)
//   "encoding/hex: odd length hex string"    (ErrHexLength)
// An invalid byte is reported before an odd length, as Go does.
Result<std::string> HexDecode(std::string_view s);

inline const Error ErrHexLength = NewError("encoding/hex: odd length hex string");
struct HexInvalidByteError {
  uint8_t Byte = 0;
};

// Payload of "illegal base64 data at input byte N": N is the offset in the
// encoded input of the first byte found wrong.
struct Base64CorruptInputError {
  int64_t Offset = 0;
};

// A base64 alphabet with or without '=' padding (Go's *base64.Encoding).
class Base64Encoding {
 public:
  constexpr Base64Encoding(const char (&alphabet)[65], bool padded) : alphabet_(alphabet), padded_(padded) {}

  std::string EncodeToString(std::string_view data) const;
  std::string EncodeToString(std::span<const uint8_t> data) const;

  // Decodes s. '\r' and '\n' anywhere are skipped. A padded encoding needs
  // complete padding; an unpadded one refuses '='. Bytes after the padding
  // are an error. Errors read "illegal base64 data at input byte N".
  Result<std::string> DecodeString(std::string_view s) const;

  // Encoded length of n bytes, and the largest decoded length of n bytes.
  size_t EncodedLen(size_t n) const;
  size_t DecodedLen(size_t n) const;

 private:
  const char* alphabet_;
  bool padded_;
};

inline constexpr char base64StdAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char base64URLAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// RFC 4648 standard alphabet, '=' padded (Go's base64.StdEncoding).
inline constexpr Base64Encoding Base64StdEncoding{base64StdAlphabet, true};
// Standard alphabet, no padding (Go's base64.RawStdEncoding).
inline constexpr Base64Encoding Base64RawStdEncoding{base64StdAlphabet, false};
// URL and file-name safe alphabet, '=' padded (Go's base64.URLEncoding).
inline constexpr Base64Encoding Base64URLEncoding{base64URLAlphabet, true};
// URL and file-name safe alphabet, no padding (Go's base64.RawURLEncoding).
inline constexpr Base64Encoding Base64RawURLEncoding{base64URLAlphabet, false};

}  // namespace vemo::core
