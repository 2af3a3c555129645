/*
 * Case-insensitive operations on an ordered list of name/value pairs, searched from front to back.
 * Names are stored as given and folded only while comparing, so their spelling survives. Lookup,
 * deletion and replacement share one ASCII comparison and therefore agree on which fields match.
 */
#include "internal/httpclient/httpclient.h"

#include <algorithm>

namespace vemo::httpclient {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  // Del has to read name before Add moves it away. The new field goes to the end, so a replaced
  // name loses its old position.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFoldASCII(f.first, name)) return f.second;
  }
  // An absent name and a field with an empty value look the same here; Has tells them apart.
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (equalFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

}  // namespace vemo::httpclient
