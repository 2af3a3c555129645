/*
 * Converts documents between nlohmann and the Value tree in both directions, and marshals nlohmann
 * documents by way of that tree. Both conversions walk the input depth first with an explicit
 * stack in place of recursion, one frame for each open container. A finished container is popped
 * and moved into the frame below it, and the last one popped is the result. Scalars never get a
 * frame and go straight into their parent.
 */
#include "internal/core/json_nlohmann.h"

#include <nlohmann/json.hpp>

#include "internal/core/json.h"

namespace vemo::core::json {

namespace {

// Converts iteratively: documents may be nested deeply.
template <class Doc>
Value fromDoc(const Doc& root, bool ordered) {
  // The key belongs to this container's child that is being built, not to the container itself; it
  // waits here until that child is finished.
  struct Frame {
    const Doc* doc;
    typename Doc::const_iterator it;
    Value v;
    std::string key;
  };
  std::vector<Frame> stack;
  auto leaf = [](const Doc& d) -> Value {
    switch (d.type()) {
      case nlohmann::json::value_t::boolean:
        return Value(d.template get<bool>());
      case nlohmann::json::value_t::number_integer:
        return Value(d.template get<int64_t>());
      case nlohmann::json::value_t::number_unsigned:
        return Value(d.template get<uint64_t>());
      case nlohmann::json::value_t::number_float:
        return Value(d.template get<double>());
      case nlohmann::json::value_t::string:
        return Value(d.template get_ref<const std::string&>());
      default:
        return Value();
    }
  };
  auto open = [&](const Doc& d) -> bool {
    if (d.is_array()) {
      stack.push_back(Frame{&d, d.begin(), Value::NewArray(), {}});
      return true;
    }
    if (d.is_object()) {
      // Both kinds take the same Set calls below; only the kind chosen here differs between the
      // two document types.
      stack.push_back(Frame{&d, d.begin(), ordered ? Value::NewRecord() : Value::NewMap(), {}});
      return true;
    }
    return false;
  };
  if (!open(root)) return leaf(root);
  for (;;) {
    Frame& f = stack.back();
    // For {"a":[1]} the root frame keeps "a" while the array's frame collects 1; the array is then
    // popped and set under "a", and the root is returned on the next pass.
    if (f.it == f.doc->end()) {
      Value done = std::move(f.v);
      stack.pop_back();
      if (stack.empty()) return done;
      Frame& p = stack.back();
      if (p.v.IsArray()) {
        p.v.Append(std::move(done));
      } else {
        p.v.Set(std::move(p.key), std::move(done));
      }
      continue;
    }
    const Doc& child = *f.it;
    // nlohmann's key() throws on array iterators, so it is asked for on objects only.
    std::string key = f.doc->is_object() ? f.it.key() : std::string();
    // The step comes before open(), whose push may reallocate the stack and leave f dangling. When
    // open() returns false nothing was pushed, and f can still be used.
    ++f.it;
    if (open(child)) {
      // The child's frame is now on top, so the parent is the one below it.
      stack[stack.size() - 2].key = std::move(key);
      continue;
    }
    if (f.v.IsArray()) {
      f.v.Append(leaf(child));
    } else {
      f.v.Set(std::move(key), leaf(child));
    }
  }
}

}  // namespace

Value FromNlohmann(const nlohmann::ordered_json& doc) { return fromDoc(doc, true); }
Value FromNlohmann(const nlohmann::json& doc) { return fromDoc(doc, false); }

Result<std::string> MarshalNlohmann(const nlohmann::ordered_json& doc) { return Marshal(FromNlohmann(doc)); }
Result<std::string> MarshalNlohmann(const nlohmann::json& doc) { return Marshal(FromNlohmann(doc)); }

Error UnmarshalNlohmann(std::string_view data, nlohmann::ordered_json& out) {
  Value v;
  // out is assigned only once a whole document is built, so a decoding error leaves it as it was.
  if (Error err = Unmarshal(data, v)) return err;
  // Build iteratively from the Value tree.
  struct Frame {
    // Points into v, which outlives the stack.
    const Value* v;
    size_t next;
    nlohmann::ordered_json doc;
    std::string key;
  };
  auto leaf = [](const Value& x) -> nlohmann::ordered_json {
    switch (x.kind()) {
      case Value::Kind::Bool:
        return x.Bool();
      case Value::Kind::Number:
        return x.Float64();
      case Value::Kind::String:
        return x.String();
      default:
        return nullptr;
    }
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& x) -> bool {
    if (x.IsArray()) {
      stack.push_back(Frame{&x, 0, nlohmann::ordered_json::array(), {}});
      return true;
    }
    if (x.IsObject()) {
      stack.push_back(Frame{&x, 0, nlohmann::ordered_json::object(), {}});
      return true;
    }
    return false;
  };
  try {
    if (!open(v)) {
      out = leaf(v);
      return {};
    }
    for (;;) {
      Frame& f = stack.back();
      size_t n = f.v->size();
      if (f.next == n) {
        nlohmann::ordered_json done = std::move(f.doc);
        stack.pop_back();
        if (stack.empty()) {
          out = std::move(done);
          return {};
        }
        Frame& p = stack.back();
        if (p.doc.is_array()) {
          p.doc.push_back(std::move(done));
        } else {
          p.doc[p.key] = std::move(done);
        }
        continue;
      }
      // As in fromDoc, the index moves on before open() can invalidate f.
      size_t i = f.next++;
      const Value& child = f.v->IsArray() ? f.v->Items()[i] : f.v->Fields()[i].second;
      std::string key = f.v->IsArray() ? std::string() : f.v->Fields()[i].first;
      if (open(child)) {
        stack[stack.size() - 2].key = std::move(key);
        continue;
      }
      if (f.doc.is_array()) {
        f.doc.push_back(leaf(child));
      } else {
        f.doc[key] = leaf(child);
      }
    }
  } catch (const std::exception& e) {
    // An exception thrown while building, such as a failed allocation, reaches the caller as an
    // Error.
    return NewError(std::string("json: ") + e.what());
  }
}

}  // namespace vemo::core::json
