// The export file: normalisation, the content fingerprint, the header
// lines, and POST /api/zu/export (Server::zuExport).
#include <cstdio>
#include <string>
#include <vector>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_documents.h"
#include "internal/server/guide/zu_portability.h"
#include "internal/server/server.h"

namespace vemo::server {

// Collects the guide's action records, learning counts and noticed events into one indented JSON
// document with a fingerprint of its content. zuExport gathers the base, zuExportHash puts its
// times in UTC and digests it, and zuEncodeExportFile writes out that same base, so hashing has to
// come before encoding. The fingerprint covers the base alone, not the header lines, the version
// or the export time. The export is also an action of its own: its ledger line is opened before
// the file is written and closed with what happened.
void zuExportNormalize(zuExportBase& base) {
  // One instant can be held at different offsets: 14:00 at +02:00 and 12:00 UTC are the same
  // moment. Bringing each to UTC keeps the encoded text, and so the fingerprint, independent of
  // the zone a time was held in.
  for (ZURecord& r : base.Records) r.At = r.At.UTC();
  zuLearning& l = base.Learning;
  for (zuLearnedCount& c : l.Kinds) {
    c.First = c.First.UTC();
    c.Last = c.Last.UTC();
  }
  for (zuDismissedCount& d : l.Dismissed) d.Last = d.Last.UTC();
  if (l.Since) l.Since = l.Since->UTC();
  for (ZUEvent& e : base.Events) e.At = e.At.UTC();
  // Lists are never absent here, and an empty facts, kinds or dismissed
  // list is left out by the encoding itself.
}

namespace {

// Feeds the compact encoding of the base to a digest in pieces of about
// 64 KiB, so that fingerprinting a large base never holds its encoding.
class canonicalDigest {
 public:
  // The room beyond one piece lets an append that crosses the 64 KiB mark usually fit without
  // growing the buffer.
  canonicalDigest() { buf_.reserve(kPiece + 4096); }

  void raw(std::string_view s) {
    buf_ += s;
    flushIfFull();
  }
  // Encodes straight into the buffer and looks at its size only afterwards, so the buffer may pass
  // 64 KiB by the length of one value. After an error the digest has to be given up, as
  // zuExportHash does by returning at once.
  template <class T>
  core::Error value(const T& v) {
    if (core::Error err = core::json::AppendMarshal(buf_, v)) return err;
    flushIfFull();
    return {};
  }
  template <class T>
  core::Error list(const std::vector<T>& items) {
    // Brackets and commas are written by hand so that elements can be encoded one at a time. An
    // empty list gives "[]", and two elements give "[a,b]" with no spaces.
    raw("[");
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) buf_ += ',';
      if (core::Error err = value(items[i])) return err;
    }
    raw("]");
    return {};
  }
  // Has to be the last call: whatever is still below the piece size sits in the buffer and enters
  // the digest only here.
  std::string sumHex() {
    h_.Write(buf_);
    buf_.clear();
    return h_.SumHex();
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  // Where the pieces are cut has no effect on the result, since SHA-256 depends only on the
  // sequence of bytes.
  void flushIfFull() {
    if (buf_.size() < kPiece) return;
    h_.Write(buf_);
    buf_.clear();
  }
  core::Sha256Hasher h_;
  std::string buf_;
};

}  // namespace

// Changes the caller's base by putting its times in UTC, which is why it takes a non-const
// reference. The caller should write out this same base, or the file's times may not be those that
// were hashed.
core::Result<std::string> zuExportHash(zuExportBase& base) {
  zuExportNormalize(base);
  canonicalDigest d;
  // The keys, their order and the lack of spaces are part of what is hashed. Changing any of them
  // changes the fingerprint of an unchanged base. The file itself is indented, so its raw bytes do
  // not hash to this value.
  d.raw(R"({"records":)");
  if (core::Error err = d.list(base.Records)) return std::unexpected(err);
  d.raw(R"(,"learning":)");
  if (core::Error err = d.value(base.Learning)) return std::unexpected(err);
  d.raw(R"(,"events":)");
  if (core::Error err = d.list(base.Events)) return std::unexpected(err);
  d.raw("}");
  return "sha256:" + d.sumHex();
}

// Both counts are the sizes of the lists that go into the file, not the tallies kept in Learning,
// so the text agrees with what a reader can count below it.
std::vector<std::string> zuExportHeader(int64_t lines, int64_t noticed, const core::Time& moment) {
  return {
      "This is ZU's own record from VE MO, written on this computer on " + zuDate(moment) + ".",
      "It holds " + zuCount(lines, "line", "lines") + " of what ZU did and what you decided, and " +
          zuCount(noticed, "line", "lines") +
          " ZU noticed about how you work — each one its kind, its words and the moment it happened.",
      "It does not hold your documents, your notes, your instructions or your settings. Not one word of any source "
      "you added is in this file.",
      "It holds no embeddings: the numbers ZU searches its own record with are rebuilt by the model on the computer "
      "this file is imported into, from the lines below.",
      "Nothing was sent anywhere to make this file, and nothing sends it anywhere. It stays on this computer unless "
      "you move, copy or mail it yourself.",
      "To bring it back: open ZU, then \"What ZU has learned about me\", then Import. ZU reads this file, shows you "
      "what is in it, and adds nothing until you confirm.",
      "Erasing what ZU learned does not remove this file. It is yours now, and only you can delete it.",
  };
}

// A blank version leaves the bare name, without a trailing space; " 1.2 " gives "VE MO 1.2".
std::string zuExportWrittenBy(std::string_view version) {
  std::string_view v = core::TrimSpace(version);
  if (v.empty()) return "VE MO";
  return "VE MO " + std::string(v);
}

// Uses local time down to the second, so 9 March 2031 at 08:05:07 gives
// zu-base-20310309-080507.json. Two exports within the same second ask for the same name.
std::string zuExportName(const core::Time& moment) {
  core::Time t = moment.Local();
  core::CivilDate d = t.Date();
  char name[64];
  std::snprintf(name, sizeof name, "zu-base-%04lld%02d%02d-%02d%02d%02d.json", static_cast<long long>(d.year), d.month,
                d.day, t.Hour(), t.Minute(), t.Second());
  return name;
}

namespace {

// Appends the list indented at the depth of a list inside "base", one
// element at a time: the same bytes as indenting the whole document, without
// ever holding its compact form.
template <class T>
core::Error appendIndentedList(std::string& out, const std::vector<T>& items, std::string& scratch) {
  // An empty list stays on one line, the same form that zuEncodeExportFile looks for in its head.
  if (items.empty()) {
    out += "[]";
    return {};
  }
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    // The base's keys stand at four spaces, so elements stand at six. The first line's indent is
    // written here, and the prefix given to Indent covers the element's later lines.
    out += i == 0 ? "\n      " : ",\n      ";
    scratch.clear();
    if (core::Error err = core::json::AppendMarshal(scratch, items[i])) return err;
    if (core::Error err = core::json::Indent(out, scratch, "      ", "  ")) return err;
  }
  out += "\n    ]";
  return {};
}

}  // namespace

// Encodes a copy of the file with an empty base, cuts that text where the base begins, and appends
// the real lists piece by piece. This relies on the base being the last field and records the
// first key inside it.
core::Result<std::string> zuEncodeExportFile(const zuExportFile& file) {
  zuExportFile head;
  // Fields are copied one by one to avoid copying the base. A new field of zuExportFile has to be
  // added here too, or it is written with its default value.
  head.WhatThisIs = file.WhatThisIs;
  head.SchemaVersion = file.SchemaVersion;
  head.LedgerSchemaVersion = file.LedgerSchemaVersion;
  head.WrittenBy = file.WrittenBy;
  head.ExportedAt = file.ExportedAt;
  head.ContentHash = file.ContentHash;
  core::Result<std::string> top = core::json::MarshalIndent(head, "", "  ");
  if (!top) return top;
  // The empty base closes the head: cut there and write the real base.
  const std::string_view emptyBase = "\"base\": {\n    \"records\": [],";
  // If the encoder's layout or the field order changes, the marker is not found and the export
  // fails instead of producing a broken document.
  const size_t cut = top->rfind(emptyBase);
  if (cut == std::string::npos) return std::unexpected(core::NewError("the export file's head has no base"));
  top->resize(cut);

  std::string out;
  // A rough estimate to limit regrowth, not a bound: 10 records and 20 events reserve 600 * 11 +
  // 300 * 20 = 12,600 bytes beyond the head.
  out.reserve(top->size() + 600 * (file.Base.Records.size() + 1) + 300 * file.Base.Events.size());
  out += *top;
  out += "\"base\": {\n    \"records\": ";
  std::string scratch;
  if (core::Error err = appendIndentedList(out, file.Base.Records, scratch)) return std::unexpected(err);
  out += ",\n    \"learning\": ";
  scratch.clear();
  if (core::Error err = core::json::AppendMarshal(scratch, file.Base.Learning)) return std::unexpected(err);
  if (core::Error err = core::json::Indent(out, scratch, "    ", "  ")) return std::unexpected(err);
  out += ",\n    \"events\": ";
  if (core::Error err = appendIndentedList(out, file.Base.Events, scratch)) return std::unexpected(err);
  out += "\n  }\n}\n";
  return out;
}

core::Result<ZUExport> Server::zuExport() {
  std::shared_ptr<zuLedger> ledger = zuRecords();
  if (core::Error err = ledger->Err()) {
    return std::unexpected(zuRefuse(
        503, "I cannot read my own record just now, so I will not write a file claiming to be it. %s", err.message()));
  }
  core::Result<std::string> folder = zuDocumentFolder();
  if (!folder) return std::unexpected(zuRefuse(503, "%s", folder.error().message()));

  zuExportBase base;
  base.Learning = ledger->Learning();
  // The sum over all kinds tells whether there should be any noticed lines to read. If there
  // should be and they cannot be read, the export is refused rather than written incomplete.
  int64_t counted = 0;
  for (const zuLearnedCount& c : base.Learning.Kinds) counted += c.Count;
  // Nothing counted: the recall store is not asked, so an export works with
  // no vector store and no model.
  if (counted > 0) {
    core::Result<std::vector<ZUEvent>> lines = zuRecalls()->List("");
    if (!lines) {
      return std::unexpected(
          zuRefuse(503,
                   "my record says %s noticed, and I could not read %s just now. I will not write a file that claims "
                   "to be your whole record when part of it is missing from it. %s",
                   zuCount(counted, "line was", "lines were"), counted == 1 ? "it" : "them", lines.error().message()));
    }
    base.Events = std::move(*lines);
  }
  // One moment serves the header, the export time, the file name and the reply, so they cannot
  // disagree.
  const core::Time moment = zuNow();
  // Listed before this export's own line is opened below, so the file does not contain the record
  // of its own making.
  base.Records = ledger->List();

  core::Result<std::string> hash = zuExportHash(base);
  if (!hash) {
    return std::unexpected(
        zuRefuse(503, "I could not work out this file's own fingerprint, so I wrote nothing: %s", hash.error().message()));
  }
  // The counts are taken now because the base is moved into the file record further down.
  const auto records = static_cast<int64_t>(base.Records.size());
  const auto events = static_cast<int64_t>(base.Events.size());
  const auto kinds = static_cast<int64_t>(base.Learning.Kinds.size());

  zuExportFile file;
  file.WhatThisIs = zuExportHeader(records, events, moment);
  file.SchemaVersion = zuExportSchemaVersion;
  file.LedgerSchemaVersion = zuRecordSchemaVersion;
  file.WrittenBy = zuExportWrittenBy(Version);
  file.ExportedAt = moment.UTC();
  file.ContentHash = *hash;
  file.Base = std::move(base);
  core::Result<std::string> bytes = zuEncodeExportFile(file);
  // Releases the records once they are encoded, so they and the full text are not both held while
  // the file is written.
  file = {};
  if (!bytes) {
    return std::unexpected(zuRefuse(503, "I could not write that out as a file: %s", bytes.error().message()));
  }

  const std::string name = zuExportName(moment);
  const std::string path = core::filepath::Join(*folder, name);

  ZURecord line;
  line.Action = "export";
  line.What = name;
  line.Why = "you asked for a copy of everything ZU has: " + zuCount(records, "line", "lines") +
             " of what it did and " + zuCount(events, "line", "lines") + " it noticed";
  line.Decision = "confirmed";
  // Opened before the write: if the ledger cannot take the line, no file is made. From here on, a
  // failed write closes the line with its reason.
  core::Result<std::string> id = ledger->Open(line);
  if (!id) return std::unexpected(zuCannotRecord(id.error()));

  core::Result<std::string> written = zuWriteDocumentFile(*folder, path, *bytes);
  if (!written) {
    (void)ledger->Close(*id, "Nothing was written: " + written.error().message());
    return std::unexpected(zuRefuse(503, "%s", written.error().message()));
  }

  ZUExport out;
  // The path comes from the writer's answer, and the name reported to the person is taken from it
  // rather than from the name proposed above.
  out.Path = *written;
  out.Name = core::filepath::Base(out.Path);
  out.Folder = *folder;
  out.Bytes = static_cast<int64_t>(bytes->size());
  out.Records = records;
  out.Events = events;
  out.Kinds = kinds;
  out.ContentHash = *hash;
  out.ExportedAt = moment.Local();
  out.RecordID = *id;
  out.Note = std::string(zuExportNote);
  out.Route = std::string(zuExportRoute);
  out.Outcome = zuCloseWithOutcome(
      *ledger, *id,
      "Wrote " + out.Name + " (" + zuDocSize(out.Bytes) + ") into " + out.Folder + ". It holds " +
          zuCount(records, "line", "lines") + " of what ZU did and " + zuCount(events, "line", "lines") +
          " it noticed. " + out.Note);
  return out;
}

}  // namespace vemo::server
