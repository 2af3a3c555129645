/*
 * Builds the display form of one stored link and judges on the way whether the evidence behind it
 * still holds. PresentMachineConnection copies the link through copyValue, overwrites the keys it
 * computes itself, and walks the evidence entries, looking up each document in the manifest. The
 * checks report through one shared reason that keeps its first value, so their order decides which
 * text is shown. The outdated flag is derived from that reason alone.
 */
#include "internal/agent/machine_connection.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/strings.h"

namespace vemo::agent {
namespace {

using core::json::Value;

// A deep copy that keeps nesting on the heap: stored links may nest far
// deeper than the stack allows a recursive copy to go.
Value copyValue(const Value& from) {
  if (!from.IsArray() && !from.IsObject()) return from;
  Value root = from.IsArray() ? Value::NewArray() : (from.IsRecord() ? Value::NewRecord() : Value::NewMap());
  // Each task fills one container of the copy from the matching original.
  struct Task {
    // Points into the original, while to points into the tree under root. Both addresses must stay
    // valid until the task is taken from the list.
    const Value* from;
    Value* to;
  };
  std::vector<Task> work = {{&from, &root}};
  while (!work.empty()) {
    Task task = work.back();
    work.pop_back();
    auto shallow = [](const Value& v) {
      if (v.IsArray()) return Value::NewArray();
      if (v.IsObject()) return v.IsRecord() ? Value::NewRecord() : Value::NewMap();
      return v;
    };
    if (task.from->IsArray()) {
      const Value::Array& items = task.from->Items();
      Value::Array& out = task.to->Items();
      out.reserve(items.size());
      for (const Value& item : items) out.push_back(shallow(item));
      // Addresses into out are taken only in this second loop, once it holds all its items,
      // because a growing array can move them. For [[1],[]] the copy gets two empty arrays and a
      // single task, the one for [1].
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].size() > 0) work.push_back({&items[i], &out[i]});
      }
      continue;
    }
    const Value::Members& fields = task.from->Fields();
    Value::Members members;
    members.reserve(fields.size());
    for (const Value::Member& m : fields) members.emplace_back(m.first, shallow(m.second));
    // Keys of a decoded object are unique, so building it at once keeps
    // their order and costs no search per key.
    *task.to = task.from->IsRecord() ? Value::NewRecord(std::move(members)) : Value::NewMap(std::move(members));
    const Value::Members& built = task.to->Fields();
    // Original and copy are paired by position, which works because the order of the keys is kept.
    // The cast is needed because built is a const view of a copy that is still being filled.
    for (size_t i = 0; i < fields.size() && i < built.size(); ++i) {
      if (fields[i].second.size() > 0) work.push_back({&fields[i].second, const_cast<Value*>(&built[i].second)});
    }
  }
  return root;
}

std::string textOf(const Value* v) { return v != nullptr && v->IsString() ? v->String() : std::string(); }

bool isBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

}  // namespace

Value PresentMachineConnection(const indexer::Manifest* manifest, std::string_view sourceID, const Value& edge) {
  static const Value kEmptyLink = Value::NewMap();
  const Value& link = edge.IsObject() ? edge : kEmptyLink;
  std::string_view reason;
  // Later reasons are dropped once one is set. Among evidence entries the earlier entry decides: a
  // gone document listed before a changed one gives connectionReasonGone.
  auto note = [&reason](std::string_view r) {
    if (reason.empty()) reason = r;
  };

  Value out = Value::NewMap();
  {
    Value::Members members;
    members.reserve(link.size() + 3);
    for (const Value::Member& m : link.Fields()) members.emplace_back(m.first, copyValue(m.second));
    out = Value::NewMap(std::move(members));
  }

  const Value* generated = link.Find("machine_generated");
  // Only a real boolean true counts; a text "true" or a number is treated as missing. The output
  // says true either way.
  if (generated == nullptr || !generated->IsBool() || !generated->Bool()) note(connectionReasonNoCreation);
  out.Set("machine_generated", Value(true));

  const Value* created = link.Find("created_at");
  if (created == nullptr || !created->IsString() || isBlank(created->String())) note(connectionReasonNoCreation);

  const Value* evidence = link.Find("evidence");
  // One entry that is not an object rejects the whole list. An empty list is usable, but it
  // records no version, so it ends as connectionReasonIncomplete further down.
  bool usable = evidence != nullptr && evidence->IsArray();
  if (usable) {
    for (const Value& entry : evidence->Items()) {
      if (!entry.IsObject()) {
        usable = false;
        break;
      }
    }
  }
  if (!usable) note(connectionReasonNoEvidence);

  const std::string targetID = textOf(link.Find("doc_id"));
  std::unordered_map<std::string, bool> recorded;
  Value::Array presented;
  if (usable) {
    presented.reserve(evidence->size());
    for (const Value& entry : evidence->Items()) {
      Value copy = copyValue(entry);
      const std::string docID = textOf(entry.Find("doc_id"));
      const std::string hash = textOf(entry.Find("content_hash"));
      // With a repeated doc_id the last entry wins, so a later blank hash cancels an earlier
      // recorded one.
      recorded[docID] = !isBlank(hash);
      std::optional<indexer::DocRecord> doc;
      if (manifest != nullptr) doc = manifest->Get(docID);
      if (doc) {
        copy.Set("title", Value(doc->Title));
        copy.Set("current_content_hash", Value(doc->Hash));
        if (isBlank(hash)) {
          note(connectionReasonMissingVersion);
        } else if (hash != doc->Hash) {
          note(connectionReasonChanged);
        }
      } else {
        // A gone target can still be named from the link's own title, or null without one; other
        // gone documents keep what their entry stored.
        if (docID == targetID) {
          const Value* title = link.Find("title");
          copy.Set("title", title != nullptr ? copyValue(*title) : Value());
        }
        note(connectionReasonGone);
      }
      presented.push_back(std::move(copy));
    }
  }

  auto hasVersion = [&recorded](const std::string& id) {
    auto it = recorded.find(id);
    return it != recorded.end() && it->second;
  };
  if (!hasVersion(std::string(sourceID)) || !hasVersion(targetID)) note(connectionReasonIncomplete);

  out.Set("evidence", Value::NewArray(std::move(presented)));
  out.Set("outdated", Value(!reason.empty()));
  if (reason.empty()) {
    // The copied link may still carry a reason stored earlier, which would contradict outdated
    // being false.
    out.Erase("outdated_reason");
  } else {
    out.Set("outdated_reason", Value(reason));
  }
  return out;
}

}  // namespace vemo::agent
