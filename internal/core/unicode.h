// Unicode 15.0 character properties and simple case mappings with Go's
// semantics (package unicode), from tables generated out of the Unicode
// Character Database and committed with their generator (tools/unicode).
//
// All functions are pure and safe from any thread. Values outside
// 0..U+10FFFF have no properties and map to themselves.
#pragma once

namespace vemo::core {

bool IsLetter(char32_t r);    // L: Lu Ll Lt Lm Lo
bool IsUpper(char32_t r);     // Lu
bool IsLower(char32_t r);     // Ll
bool IsTitle(char32_t r);     // Lt
bool IsDigit(char32_t r);     // Nd
bool IsNumber(char32_t r);    // N: Nd Nl No
bool IsMark(char32_t r);      // M
bool IsPunct(char32_t r);     // P
bool IsSymbol(char32_t r);    // S
bool IsControl(char32_t r);   // Cc
bool IsFormat(char32_t r);    // Cf
bool IsSpace(char32_t r);     // White_Space property
bool IsPrint(char32_t r);     // L M N P S and U+0020 only
bool IsGraphic(char32_t r);   // L M N P S Zs
bool IsCyrillic(char32_t r);  // Script=Cyrillic
bool IsLatin(char32_t r);     // Script=Latin

// IsLetter of a single byte read as Latin-1 (Go's unicode.IsLetter(rune(b))):
// 0xAA, 0xB5, 0xBA, 0xC0-0xD6, 0xD8-0xF6 and 0xF8-0xFF are letters.
bool IsLetterByte(unsigned char b);

// Simple, per-code-point mappings (UnicodeData fields 12-14): no context, no
// language rules. ToLower(U+0130) is 'i'; ToUpper(U+00DF) is U+00DF.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
char32_t ToTitle(char32_t r);

// The next code point, upward with wrap-around, in r's simple case-folding
// orbit (Go's unicode.SimpleFold): 'A'→'a', 'a'→'A', 'K'→'k', 'k'→U+212A,
// U+212A→'K'. A code point without case folds to itself.
char32_t SimpleFold(char32_t r);

}  // namespace vemo::core
