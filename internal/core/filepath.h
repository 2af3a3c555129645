// Lexical path handling and pattern matching with the rules of Go's
// path/filepath on Linux, plus Go's Windows-style Clean/Join as pure text.
// Everything here works on the text alone and never asks the file system
// (Abs, EvalSymlinks and Glob, which do, are in internal/platform/filepath.h).
// Pure functions, safe to call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/core/error.h"

namespace vemo::core::filepath {

// The shortest equivalent path by lexical processing: repeated '/' collapse,
// "." elements drop, "x/.." pairs cancel, ".." at the root drops, the trailing
// '/' goes; an empty result is ".".
//   "a//b/./c/.." → "a/b", "/../x" → "/x", "a/../../b" → "../b", "" → "."
std::string Clean(std::string_view path);

// The non-empty elements joined by '/' and cleaned; "" when all are empty.
//   Join({"a", "../b"}) → "b", Join({"/a", "/b"}) → "/a/b"
std::string Join(const std::vector<std::string_view>& elems);
std::string Join(const std::vector<std::string>& elems);
std::string Join(std::initializer_list<std::string_view> elems);
template <class... S>
requires(sizeof...(S) > 0 && (std::is_convertible_v<const S&, std::string_view> && ...)) std::string
    Join(const S&... elems) {
  return Join({std::string_view(elems)...});
}

// The last element after trailing slashes are removed; "" → ".", "///" → "/".
std::string Base(std::string_view path);
// All but the last element, cleaned: "a/b" → "a", "a" → ".", "/a" → "/".
std::string Dir(std::string_view path);
// The suffix from the final '.' of the last element, or "".
//   "a/b.tar.gz" → ".gz", "a.d/b" → "", ".bashrc" → ".bashrc"
std::string Ext(std::string_view path);

// Splits after the last '/': dir keeps its trailing slash, dir+file == path.
struct SplitResult {
  std::string_view dir;
  std::string_view file;
};
SplitResult Split(std::string_view path);

bool IsAbs(std::string_view path);

// Not empty, not absolute, and Clean does not begin with "..":
// "a/../b" is local, "a/../.." and "" are not.
bool IsLocal(std::string_view path);

// targ expressed relative to base, both cleaned first. Both must be absolute
// or both relative, and base must not need unknown ".." elements, else
// "Rel: can't make <targ> relative to <base>" (texts as given).
Result<std::string> Rel(std::string_view base, std::string_view targ);

// Go's path.Match: '*' is any run of non-'/' bytes, '?' one non-'/' code
// point, "[...]" a class with ranges ('^' negates), '\' escapes. A malformed
// pattern gives ErrBadPattern even when an earlier mismatch decided.
inline const Error ErrBadPattern = NewError("syntax error in pattern");
Result<bool> Match(std::string_view pattern, std::string_view name);

// Windows-style paths as plain text, on every system, following Go's Windows
// rules: '/' and '\' both separate and the result uses '\'; a volume ("C:",
// "\\server\share", "\\?\…", "\\.\…") is kept as a prefix.
//   WindowsClean("C:/a/../b/") → "C:\b", WindowsClean("C:") → "C:."
std::string WindowsClean(std::string_view path);
std::string WindowsJoin(const std::vector<std::string_view>& elems);
// The leading volume name with its slashes written as '\' (Go's
// VolumeName on Windows): "C:", "\\host\share", "\\.\C:", or "".
//   WindowsVolumeName("//host/share/foo") → "\\host\share"
std::string WindowsVolumeName(std::string_view path);
bool WindowsIsAbs(std::string_view path);

}  // namespace vemo::core::filepath
