/*
 * Keeps fields in one flat list and scans it for each lookup, folding ASCII case as it compares.
 * Names are put in canonical form when stored, and lookups fold case again, so a caller may pass a
 * key in any case. Repeated names stay as separate entries.
 */
#include "internal/httpserver/header.h"

#include <algorithm>

namespace vemo::httpserver {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string Header::CanonicalKey(std::string_view key) {
  for (unsigned char c : key) {
    // One byte outside the token set stops the rewriting altogether: "my key" is stored as "my
    // key", and equalFold still finds it.
    if (!isTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A dash makes the next byte upper case, so "x-request-ID" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, key); });
}

void Header::Set(std::string_view key, std::string value) {
  // Old values go first, so the new field lands at the end of the list, not where the old one
  // stood.
  Del(key);
  fields_.emplace_back(CanonicalKey(key), std::move(value));
}

void Header::Add(std::string_view key, std::string value) { fields_.emplace_back(CanonicalKey(key), std::move(value)); }

void Header::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, key); });
}

}  // namespace vemo::httpserver
