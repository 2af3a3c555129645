// Strict reading of one JSON record: keys the record does not have are
// refused, and after the one value only white space may follow. Shared by
// the installer's records so that each refuses the same way. Safe from any
// thread on distinct data.
#pragma once

#include <string_view>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vemo::installer {

// Decodes contents into `into`. Errors, with `what` naming the record:
// "decode <what>: %w", "<what> contains a second JSON value",
// "decode <what> trailer: %w".
template <class T>
core::Error decodeStrictSingle(std::string_view contents, T& into, std::string_view what) {
  core::json::Decoder decoder(contents);
  decoder.DisallowUnknownFields();
  if (auto err = decoder.Decode(into)) return core::Errorf("decode {}: {}", what, err);
  core::json::Value rest;
  core::Error trailer = decoder.Decode(rest);
  if (trailer.Is(core::json::ErrEOF)) return {};
  if (!trailer) return core::Errorf("{} contains a second JSON value", what);
  return core::Errorf("decode {} trailer: {}", what, trailer);
}

}  // namespace vemo::installer
