// Number and boolean conversions with the rules and error texts of Go's
// strconv package, plus fmt's %v form of a float64.
//
// Parsing never throws; a failure is an Error whose text reads like Go's
// ("strconv.ParseInt: parsing \"1.0\": invalid syntax"), which Is() ErrSyntax
// or ErrRange and carries a NumError payload. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::core {

inline const Error ErrRange = NewError("value out of range");
inline const Error ErrSyntax = NewError("invalid syntax");

// Payload of every conversion error: the function ("ParseInt"), the input and
// the cause (ErrSyntax, ErrRange, or an invalid base / bit size).
struct NumError {
  std::string Func;
  std::string Num;
  Error Err;
};

// Go's ParseInt / ParseUint: optional sign (ParseInt only), digits of the base
// (2..36; base 0 takes 0b/0o/0x/0 prefixes and '_' separators), no spaces.
// bitSize 0 means 64. Values beyond bitSize fail with ErrRange.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bitSize = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bitSize = 64);
// ParseInt(s, 10, 64) reported as "strconv.Atoi" (Go's int is 64 bits here).
Result<int64_t> Atoi(std::string_view s);

// "1 t T TRUE true True" and "0 f F FALSE false False"; nothing else.
Result<bool> ParseBool(std::string_view s);

// Go's ParseFloat: decimal ("1", "-.5", "1_000.5", "3e2") and hexadecimal
// ("0x1.8p3", exponent required) forms, "inf"/"infinity"/"nan" in any case
// (signed for inf), correctly rounded to bitSize 32 or 64. Overflow fails with
// ErrRange; underflow gives zero without error.
Result<double> ParseFloat(std::string_view s, int bitSize = 64);

// Lower-case digits; a base outside 2..36 (where Go panics) formats in base 10.
std::string FormatInt(int64_t i, int base = 10);
std::string FormatUint(uint64_t i, int base = 10);
std::string Itoa(int64_t i);
std::string FormatBool(bool b);

// Go's FormatFloat for the formats 'e', 'E', 'f', 'g' and 'G'; prec -1 gives
// the fewest digits that read back to the same value (for bitSize 32, the
// same float). Infinities print as "+Inf"/"-Inf", NaN as "NaN". Another
// format character gives "%" followed by it, as Go does for unknown formats.
// Precisions above 65536 are treated as 65536.
std::string FormatFloat(double f, char fmt, int prec, int bitSize = 64);

// fmt's %v of a float64: FormatFloat(f, 'g', -1, 64). The shortest digits
// are shown in exponent form when the decimal exponent is below -4 or at
// least 6: 0.35 → "0.35", 100000 → "100000", 1e6 → "1e+06",
// 123456789 → "1.23456789e+08", 0.0001 → "0.0001", 0.00001 → "1e-05".
std::string FormatFloatV(double f);

// fmt.Sscanf(name, "v%d.json", &n): literal 'v', optional white space,
// optional sign, decimal digits, then literal ".json"; anything after is
// ignored ("v7.json.old" gives 7). Fails for "V7.json", "v7.jso", "vx.json".
Result<int64_t> ScanVersionFileName(std::string_view name);

}  // namespace vemo::core
