// HTTP header fields as Go's http.Header: keys compared without regard to
// case and stored in canonical form ("content-type" → "Content-Type"), each
// key with its values in the order they were added.
//
// A plain value type: read from many threads at once, never written
// concurrently.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::httpserver {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // Every value of key, in order; empty when absent.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with value.
  void Set(std::string_view key, std::string value);
  // Appends a value to key.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  // All fields in the order they were added; names in canonical form.
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  // Go's textproto.CanonicalMIMEHeaderKey: upper case at the start and after
  // each '-', lower case elsewhere; a key holding a space or a byte that is
  // not a token character is returned unchanged.
  static std::string CanonicalKey(std::string_view key);

 private:
  std::vector<Field> fields_;
};

}  // namespace vemo::httpserver
