// Shared libraries opened on first use instead of at start: a library the
// program needs only for rare work (a backup's archive) costs its loading
// and relocation on every start when linked. Stateless; safe from any thread
// (the dynamic loader serialises itself).
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::platform {

// Opens the library by its file name (searched as the dynamic loader does),
// its symbols kept local; the handle stays open for the life of the process.
// The error reads "load <label>: <the loader's reason>", the label being the
// file name unless one is given.
core::Result<void*> OpenSharedLibrary(const std::string& name, std::string_view label = {});

// The address of symbol in an opened library; nullptr when it has none.
void* SharedLibrarySymbol(void* library, const char* symbol);

// Sets fn to symbol's address in library; a symbol it lacks leaves fn
// nullptr and, when missing is still empty, names it there, so a table of
// functions is filled in a row of calls and checked once.
template <class Fn>
void FindSymbol(void* library, Fn& fn, const char* symbol, std::string& missing) {
  fn = reinterpret_cast<Fn>(SharedLibrarySymbol(library, symbol));
  if (fn == nullptr && missing.empty()) missing = symbol;
}

}  // namespace vemo::platform
