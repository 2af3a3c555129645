/*
 * Stores header fields as a list of key and value pairs in the order added, with repeats allowed.
 * Keys are put in canonical form when written, and lookups ignore ASCII case, so a key kept as
 * given is still found.
 */
#include "internal/net/header.h"

#include "internal/core/strings.h"

#include <algorithm>

namespace vemo::net {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string Header::CanonicalKey(std::string_view key) {
  for (unsigned char c : key) {
    // One byte outside the token set, such as a space, leaves the whole key as given.
    if (!isTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter after a hyphen starts a new word: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (core::EqualFoldASCII(k, key)) return v;
  }
  // A present field with an empty value gives the same result; Has tells the two apart.
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (core::EqualFoldASCII(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return core::EqualFoldASCII(f.first, key); });
}

void Header::Set(std::string_view key, std::string value) {
  // Removes every match first, so one field remains, at the end of the list.
  Del(key);
  fields_.emplace_back(CanonicalKey(key), std::move(value));
}

void Header::Add(std::string_view key, std::string value) { fields_.emplace_back(CanonicalKey(key), std::move(value)); }

void Header::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return core::EqualFoldASCII(f.first, key); });
}

}  // namespace vemo::net
