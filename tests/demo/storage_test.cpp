// The Qdrant stand-in program's kept storage (QdrantStorage) over an
// in-process stand-in: damaged log records dropped alone and told, the log
// folded into checkpoints while serving, and a kill at every durable step of
// a checkpoint (a child process, kill_child.h) losing no answered point.
// Ending a kept index without its checkpoint stands for a kill: every
// answered change is in the log by then.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/demo/http.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/kill_points.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "internal/demo/qdrant_storage.h"

namespace vemo::demo {
namespace {

namespace fs = std::filesystem;

// A stand-in whose changes storage keeps, loaded from it.
struct keptQdrantIndex {
  std::unique_ptr<QdrantStorage> storage;
  std::unique_ptr<demo::QdrantStandIn> q;
  ~keptQdrantIndex() {
    if (storage) storage->StopCheckpoints();
    q.reset();
  }
  std::string points() const { return q->URL() + "/collections/vemo/points"; }
};

std::unique_ptr<keptQdrantIndex> openKeptQdrantIndex(const std::string& dir,
                                                     const persist::fileOps& ops = persist::osFileOps()) {
  auto out = std::make_unique<keptQdrantIndex>();
  auto storage = QdrantStorage::Open(dir, ops);
  EXPECT_OK(storage);
  if (!storage) return nullptr;
  out->storage = std::move(*storage);
  demo::QdrantStandIn::Options o;
  o.OnChange = out->storage->ChangeHook();
  auto q = demo::QdrantStandIn::Start(o);
  EXPECT_OK(q);
  if (!q) return nullptr;
  out->q = std::move(*q);
  EXPECT_OK(out->storage->Load(*out->q));
  return out;
}

int createKeptCollection(const keptQdrantIndex& k) {
  return call("PUT", k.q->URL() + "/collections/vemo", R"({"vectors": {"size": 4, "distance": "Cosine"}})")
      .StatusCode;
}

// Point id with the vector [1, 0, 0, id], each in a request (and a log
// record) of its own.
int upsertKeptPoint(const keptQdrantIndex& k, int id) {
  return call("PUT", k.points() + "?wait=true",
                           fmt::format(R"({{"points":[{{"id":{},"vector":[1,0,0,{}]}}]}})", id, id))
      .StatusCode;
}

using keptUpsert = std::function<int(const keptQdrantIndex&, int id)>;

// A kept index at dir with a collection whose points 1 to checkpointed
// (each upserted by upsert, in a request of its own) are folded into a
// checkpoint, and whose points up to logged come after it in the log only.
// The index stays open; nullptr after a failure, which is reported.
std::unique_ptr<keptQdrantIndex> keptIndexWithCheckpoint(const fs::path& dir, int checkpointed, int logged,
                                                         const keptUpsert& upsert = upsertKeptPoint) {
  auto k = openKeptQdrantIndex(dir);
  if (!k) return nullptr;
  if (createKeptCollection(*k) != 200) {
    ADD_FAILURE() << "the collection was not made";
    return nullptr;
  }
  for (int id = 1; id <= logged; ++id) {
    if (upsert(*k, id) != 200) {
      ADD_FAILURE() << "point " << id << " was not upserted";
      return nullptr;
    }
    if (id == checkpointed) {
      if (core::Error err = k->storage->Checkpoint(*k->q)) {
        ADD_FAILURE() << "checkpoint: " << err.message();
        return nullptr;
      }
    }
  }
  return k;
}

// The ids the index holds, each checked to hold its own vector.
std::set<int> keptPointIds(const keptQdrantIndex& k) {
  auto res = call("POST", k.points() + "/scroll", R"({"limit":1000,"with_vector":true})");
  auto body = parse(res.Body);
  std::set<int> ids;
  const core::json::Value list = at(body, "result.points");
  for (const core::json::Value& p : list.Items()) {
    const int id = static_cast<int>(at(p, "id").Int64());
    const double last = at(p, "vector.3").Float64();
    const double first = at(p, "vector.0").Float64();
    EXPECT_NEAR(last / first, id, 1e-3) << "point " << id << " came back with another vector";
    ids.insert(id);
  }
  return ids;
}

std::vector<fs::path> keptFilesNamed(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

std::string readKeptFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A byte garbled in one record of the log (its head, its body, or a byte
// lost) drops that record alone: the records after it are made again, the
// point it held is not replayed with another vector, and the load says what
// it dropped. Changes answered after that start are kept after the damage
// too. A record cut off at the end (never answered) goes quietly.
TEST(QdrantStorageLog, ADamagedRecordIsDroppedAloneAndTold) {
  struct Case {
    const char* what;
    std::function<void(std::string& log, size_t body)> damage;  // body: where point 3's body begins
    std::set<int> left;
    bool told;
  } cases[] = {
      {"a garbled byte at the head of the record",
       [](std::string& log, size_t body) {
         size_t head = log.rfind("\n#vq ", body);
         if (head == std::string::npos) head = log.rfind("\nR ", body);
         log[head + 1] = '?';
       },
       {1, 2, 4, 5},
       true},
      {"a changed digit in the record's vector",
       [](std::string& log, size_t body) { log[log.find("[1,0,0,3]", body) + 7] = '7'; },
       {1, 2, 4, 5},
       true},
      {"a byte lost from the record's body",
       [](std::string& log, size_t body) { log.erase(log.find("\"vector\"", body), 1); },
       {1, 2, 4, 5},
       true},
      {"the last record cut off while it was written",
       [](std::string& log, size_t) { log.resize(log.rfind("[1,0,0,5]")); },
       {1, 2, 3, 4},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vemo::testing::TempDir dir;
    {
      auto k = openKeptQdrantIndex(dir.path());
      ASSERT_NE(k, nullptr);
      ASSERT_EQ(createKeptCollection(*k), 200);
      for (int id = 1; id <= 5; ++id) ASSERT_EQ(upsertKeptPoint(*k, id), 200);
    }
    const auto logs = keptFilesNamed(dir.path(), "journal-");
    ASSERT_EQ(logs.size(), 1u);
    std::string log = readKeptFile(logs[0]);
    const size_t body = log.find(R"({"points":[{"id":3,)");
    ASSERT_NE(body, std::string::npos);
    c.damage(log, body);
    std::ofstream(logs[0], std::ios::binary | std::ios::trunc) << log;

    {
      auto k = openKeptQdrantIndex(dir.path());
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(keptPointIds(*k), c.left);
      std::string notes;
      for (const std::string& n : k->storage->LoadNotes()) notes += n + "\n";
      EXPECT_EQ(notes.find("dropped a damaged record") != std::string::npos, c.told) << notes;
      ASSERT_EQ(upsertKeptPoint(*k, 6), 200);
    }
    auto k = openKeptQdrantIndex(dir.path());
    ASSERT_NE(k, nullptr);
    std::set<int> after = c.left;
    after.insert(6);
    EXPECT_EQ(keptPointIds(*k), after) << "a change answered after the damage was lost";
  }
}

// A log written before records carried their check is read as it was, and
// the records appended after it with their check are read with it.
TEST(QdrantStorageLog, ALogOfAnEarlierVersionIsReadAndLoggedOn) {
  vemo::testing::TempDir dir;
  const std::string create = R"({"vectors": {"size": 4, "distance": "Cosine"}})";
  std::string log = fmt::format("R PUT /collections/vemo {}\n{}\n", create.size(), create);
  for (int id = 1; id <= 2; ++id) {
    const std::string body = fmt::format(R"({{"points":[{{"id":{},"vector":[1,0,0,{}]}}]}})", id, id);
    log += fmt::format("R PUT /collections/vemo/points?wait=true {}\n{}\n", body.size(), body);
  }
  std::ofstream(dir / "journal-0", std::ios::binary) << log;
  {
    auto k = openKeptQdrantIndex(dir.path());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(keptPointIds(*k), (std::set<int>{1, 2}));
    EXPECT_TRUE(k->storage->LoadNotes().empty());
    ASSERT_EQ(upsertKeptPoint(*k, 3), 200);
  }
  auto k = openKeptQdrantIndex(dir.path());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(keptPointIds(*k), (std::set<int>{1, 2, 3}));
}

// While serving, a log that grew long, or that waited idle, is folded into
// a checkpoint: a start after a kill then replays only what came since.
TEST(QdrantStorageCheckpoint, ALongOrIdleLogIsFoldedWhileServing) {
  struct Case {
    const char* what;
    QdrantStorage::CheckpointPolicy policy;
    int points;
    int64_t left;  // the log's bytes a start replays, at most (exclusive)
  } cases[] = {
      {"a long log", {.LongLogBytes = 1500, .Idle = std::chrono::hours(1)}, 40, 1500},
      {"an idle log", {.LongLogBytes = int64_t{1} << 40, .Idle = std::chrono::milliseconds(200)}, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vemo::testing::TempDir dir;
    int64_t written = 0;
    {
      auto k = openKeptQdrantIndex(dir.path());
      ASSERT_NE(k, nullptr);
      k->storage->KeepLogShort(*k->q, c.policy, [](const core::Error& err) { ADD_FAILURE() << err.message(); });
      ASSERT_EQ(createKeptCollection(*k), 200);
      for (int id = 1; id <= c.points; ++id) {
        ASSERT_EQ(upsertKeptPoint(*k, id), 200);
        written += 100;  // each record is longer than that
      }
      // A checkpoint was written, and the log after it is short.
      ASSERT_TRUE(vemo::testing::WaitUntil(
          [&] {
            bool checkpoint = false;
            for (const auto& g : keptFilesNamed(dir.path(), "gen-"))
              checkpoint = checkpoint || g.extension() != ".tmp";
            int64_t gen = -1;
            fs::path log;
            for (const auto& j : keptFilesNamed(dir.path(), "journal-")) {
              const int64_t n = std::stoll(j.filename().string().substr(8));
              if (n > gen) gen = n, log = j;
            }
            std::error_code ec;
            const auto size = log.empty() ? 0 : fs::file_size(log, ec);
            return checkpoint && !ec && static_cast<int64_t>(size) < c.left;
          },
          std::chrono::seconds(60)))
          << "no checkpoint was written while serving";
      k->storage->StopCheckpoints();
    }
    auto k = openKeptQdrantIndex(dir.path());
    ASSERT_NE(k, nullptr);
    EXPECT_LT(k->storage->LoadedLogBytes(), std::min<int64_t>(c.left, written));
    std::set<int> all;
    for (int id = 1; id <= c.points; ++id) all.insert(id);
    EXPECT_EQ(keptPointIds(*k), all);
  }
}

// The checkpoint's collection file of the newest checkpoint in dir.
fs::path newestKeptCheckpointFile(const fs::path& dir) {
  fs::path newest;
  int64_t gen = -1;
  for (const auto& g : keptFilesNamed(dir, "gen-")) {
    if (g.extension() == ".tmp") continue;
    const int64_t n = std::stoll(g.filename().string().substr(4));
    if (n > gen) gen = n, newest = g / "vemo.points";
  }
  return newest;
}

// Where point id's record begins in a checkpoint file: after its mark, the
// body's length and check come, then the id's kind and its number.
size_t keptRecordOfPoint(const std::string& file, uint64_t id) {
  for (size_t at = file.find("#vqp"); at != std::string::npos; at = file.find("#vqp", at + 1)) {
    uint64_t num = 0;
    if (at + 21 > file.size()) break;
    std::memcpy(&num, file.data() + at + 13, sizeof num);
    if (file[at + 12] == 0 && num == id) return at;
  }
  return std::string::npos;
}

// A checkpoint damaged on disk or cut short is found by its checks: the
// points whose records are whole are loaded, the change log after it is
// made again over them, the load says what was lost, and a change answered
// after that start is kept. A changed letter in the head (the collection's
// config) costs no point: the records say the config.
TEST(QdrantStorageCheckpoint, ADamagedOrCutCheckpointIsToldAndTheLogStillReplays) {
  struct Case {
    const char* what;
    std::function<void(std::string& file)> damage;
    std::set<int> left;
    bool told;
  } cases[] = {
      {"nothing damaged", [](std::string&) {}, {1, 2, 3, 4, 5, 6, 7}, false},
      {"a changed byte in point 3's vector",
       [](std::string& file) { file[keptRecordOfPoint(file, 3) + 12 + 29 + 6] ^= 0x40; },
       {1, 2, 4, 5, 6, 7},
       true},
      {"a byte lost from point 2's record",
       [](std::string& file) { file.erase(keptRecordOfPoint(file, 2) + 30, 1); },
       {1, 3, 4, 5, 6, 7},
       true},
      {"the file cut short inside point 5's record",
       [](std::string& file) { file.resize(keptRecordOfPoint(file, 5) + 20); },
       {1, 2, 3, 4, 6, 7},
       true},
      {"the file cut short after point 4's record",
       [](std::string& file) { file.resize(keptRecordOfPoint(file, 5)); },
       {1, 2, 3, 4, 6, 7},
       true},
      {"a changed letter in the head",
       [](std::string& file) { file[file.find("Cosine")] = 'c'; },
       {1, 2, 3, 4, 5, 6, 7},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vemo::testing::TempDir dir;
    ASSERT_NE(keptIndexWithCheckpoint(dir.path(), 5, 7), nullptr);
    const fs::path checkpoint = newestKeptCheckpointFile(dir.path());
    ASSERT_TRUE(fs::exists(checkpoint)) << "no checkpoint file " << checkpoint;
    std::string file = readKeptFile(checkpoint);
    for (int id = 1; id <= 5; ++id) ASSERT_NE(keptRecordOfPoint(file, id), std::string::npos) << "point " << id;
    c.damage(file);
    std::ofstream(checkpoint, std::ios::binary | std::ios::trunc) << file;

    {
      auto k = openKeptQdrantIndex(dir.path());
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(keptPointIds(*k), c.left);
      std::string notes;
      for (const std::string& n : k->storage->LoadNotes()) notes += n + "\n";
      EXPECT_EQ(notes.find("vemo.points") != std::string::npos, c.told) << notes;
      ASSERT_EQ(upsertKeptPoint(*k, 8), 200);
    }
    auto k = openKeptQdrantIndex(dir.path());
    ASSERT_NE(k, nullptr);
    std::set<int> after = c.left;
    after.insert(8);
    EXPECT_EQ(keptPointIds(*k), after) << "a change answered after the damage was lost";
  }
}

// CRC-32C, as a checkpoint file checks its head and its records with: the
// cases below write a head or a record whose own check is sound.
uint32_t keptTestCrc32c(std::string_view bytes) {
  uint32_t crc = ~0u;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

// Where field i of a checkpoint file's head line begins: 0 its version,
// 1 the vector size, 2 the distance, 3 the next operation, 4 the point
// count, 5 the line's own check.
size_t keptHeadField(const std::string& file, int i) {
  size_t at = file.find(' ') + 1;
  for (int k = 0; k < i; ++k) at = file.find(' ', at) + 1;
  return at;
}

// A whole point record, sound by its own check, of point id with vector.
std::string keptPointRecordOf(uint64_t id, const std::vector<float>& vector) {
  std::string body(1, '\0');
  auto put = [&body](const auto& v) { body.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(id);
  put(uint64_t{0});
  put(uint64_t{1});
  put(static_cast<uint32_t>(vector.size()));
  for (float f : vector) put(f);
  body += "{}";
  std::string rec = "#vqp";
  const uint32_t length = static_cast<uint32_t>(body.size()), check = keptTestCrc32c(body);
  rec.append(reinterpret_cast<const char*>(&length), sizeof length);
  rec.append(reinterpret_cast<const char*>(&check), sizeof check);
  return rec + body;
}

void damageEveryKeptRecord(std::string& file) {
  for (int id = 1; id <= 5; ++id) file[keptRecordOfPoint(file, id) + 12 + 29 + 6] ^= 0x40;
}

// A checkpoint whose head line (the collection's config and point count)
// is damaged, cut short or of a version this build does not know is read
// from its point records, each whole by its own check: the vector size they
// have (the size most of them have), the distance as far as the head still
// names it, the points counted as read. The log is made again over them,
// the load says what happened, and the checkpoint written at once is whole.
// When nothing can be read the file is kept aside unchanged and the index
// starts without the collection (or with it empty when its head is sound),
// and the load says so in a person's words.
TEST(QdrantStorageCheckpoint, ADamagedHeadIsToldFromThePointRecords) {
  const std::set<int> all{1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* what;
    std::function<void(std::string& file)> damage;
    std::optional<std::set<int>> left;  // nullopt: the collection is left out
    std::vector<std::string> told;
    bool setAside;
  } cases[] = {
      {"a changed digit in the point count",
       [](std::string& file) { file[keptHeadField(file, 4)] = '9'; },
       all,
       {"its head line is damaged; 5 points were read", "vectors of 4 numbers, distance Cosine"},
       false},
      {"a changed digit in the vector size",
       [](std::string& file) { file[keptHeadField(file, 1)] = '7'; },
       all,
       {"its head line is damaged; 5 points were read", "vectors of 4 numbers"},
       false},
      {"a changed version",
       [](std::string& file) { file[keptHeadField(file, 0)] = '2'; },
       all,
       {"its head line is damaged; 5 points were read"},
       false},
      {"another version under a sound check",
       [](std::string& file) {
         const size_t from = keptHeadField(file, 0), check = keptHeadField(file, 5);
         file[from] = '2';
         file.replace(check, 8, fmt::format("{:08x}", keptTestCrc32c(file.substr(from, check - 1 - from))));
       },
       all,
       {"its head names version 2, which this build does not know, but its point records read in the known form"},
       false},
      {"a changed letter in the distance",
       [](std::string& file) { file[keptHeadField(file, 2) + 3] = 'a'; },
       all,
       {"5 points were read", "distance Cosine"},
       false},
      {"a changed digit in the line's own check",
       [](std::string& file) {
         char& c = file[keptHeadField(file, 5)];
         c = c == '0' ? '1' : '0';
       },
       all,
       {"its head line is damaged; 5 points were read"},
       false},
      {"the head's line feed changed",
       [](std::string& file) { file[file.find('\n')] = ' '; },
       all,
       {"5 points were read"},
       false},
      {"a line feed inside the head",
       [](std::string& file) { file[keptHeadField(file, 2) + 2] = '\n'; },
       all,
       {"5 points were read", "distance Cosine"},
       false},
      {"bytes lost from the head line",
       [](std::string& file) { file.erase(keptHeadField(file, 3), 3); },
       all,
       {"its head line is damaged; 5 points were read"},
       false},
      {"a head and one record damaged",
       [](std::string& file) {
         file[keptRecordOfPoint(file, 3) + 12 + 29 + 6] ^= 0x40;
         file[keptHeadField(file, 4)] = '9';
       },
       std::set<int>{1, 2, 4, 5, 6, 7},
       {"4 points were read", "damaged bytes after its head were dropped"},
       false},
      {"a head damaged and point 1's record mark damaged",
       [](std::string& file) {
         file[keptRecordOfPoint(file, 1) + 2] = 'x';
         file[keptHeadField(file, 4)] = '9';
       },
       std::set<int>{2, 3, 4, 5, 6, 7},
       {"4 points were read", "damaged bytes after its head were dropped"},
       false},
      {"a damaged head before a record of another vector size",
       [](std::string& file) {
         file.insert(file.find('\n') + 1, keptPointRecordOf(100, {1, 0, 0}));
         file[keptHeadField(file, 4)] = '9';
       },
       all,
       {"5 points were read", "1 point record(s) whose vectors are not of 4 numbers, as the 5 others are"},
       false},
      {"the head cut short",
       [](std::string& file) { file.resize(keptHeadField(file, 3)); },
       std::nullopt,
       {"could not be read from gen-1/vemo.points: the file ends inside its head line",
        "starts with that collection left out", "set-aside/vemo-gen-1.points",
        "VE MO's start finds the passages the index no longer holds"},
       true},
      {"a damaged head and every record damaged",
       [](std::string& file) {
         damageEveryKeptRecord(file);
         file[keptHeadField(file, 4)] = '9';
       },
       std::nullopt,
       {"its head line is damaged and none of its point records is whole", "left out", "set-aside/vemo-gen-1.points"},
       true},
      {"every record damaged under a sound head",
       damageEveryKeptRecord,
       std::set<int>{6, 7},
       {"none of its 5 point records is whole", "starts with that collection empty", "set-aside/vemo-gen-1.points"},
       true},
  };
  // Each case in a function of its own: a case that cannot go on ends
  // alone, and the others still run.
  auto check = [](const Case& c) {
    vemo::testing::TempDir dir;
    ASSERT_NE(keptIndexWithCheckpoint(dir.path(), 5, 7), nullptr);
    const fs::path checkpoint = newestKeptCheckpointFile(dir.path());
    ASSERT_EQ(checkpoint.parent_path().filename(), "gen-1");
    std::string file = readKeptFile(checkpoint);
    for (int id = 1; id <= 5; ++id) ASSERT_NE(keptRecordOfPoint(file, id), std::string::npos) << "point " << id;
    c.damage(file);
    std::ofstream(checkpoint, std::ios::binary | std::ios::trunc) << file;

    std::set<int> after = c.left.value_or(std::set<int>{});
    after.insert(8);
    const fs::path aside = fs::path(dir.path()) / "set-aside" / "vemo-gen-1.points";
    {
      auto k = openKeptQdrantIndex(dir.path());
      ASSERT_NE(k, nullptr);
      std::string notes;
      for (const std::string& n : k->storage->LoadNotes()) notes += n + "\n";
      for (const std::string& words : c.told) EXPECT_NE(notes.find(words), std::string::npos) << words << "\n" << notes;
      if (c.left) {
        EXPECT_EQ(keptPointIds(*k), *c.left);
      } else {
        EXPECT_EQ(call("GET", k->q->URL() + "/collections/vemo").StatusCode, 404);
        // The client makes its collection again, as VE MO's start does.
        ASSERT_EQ(createKeptCollection(*k), 200);
      }
      EXPECT_EQ(fs::exists(aside), c.setAside);
      if (c.setAside) {
        EXPECT_EQ(readKeptFile(aside), file) << "the file set aside was changed";
      }
      ASSERT_EQ(upsertKeptPoint(*k, 8), 200);
      // The checkpoint the load asked for comes at once.
      k->storage->KeepLogShort(*k->q, {.LongLogBytes = int64_t{1} << 40, .Idle = std::chrono::hours(1)},
                               [](const core::Error& err) { ADD_FAILURE() << err.message(); });
      ASSERT_TRUE(vemo::testing::WaitUntil([&] { return fs::exists(fs::path(dir.path()) / "gen-2" / "vemo.points"); },
                                           std::chrono::seconds(60)))
          << "no checkpoint followed the load";
      k->storage->StopCheckpoints();
    }
    // The checkpoint written then is whole: the next load has nothing to
    // tell and holds every point.
    auto k = openKeptQdrantIndex(dir.path());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->storage->LoadNotes(), std::vector<std::string>{});
    EXPECT_EQ(keptPointIds(*k), after);
    EXPECT_EQ(fs::exists(aside), c.setAside);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

// The child: loads the storage at the first word of arg under an address
// space of 2.5 GiB (as a small machine or a limited service gives it), and
// writes the ids it then holds and the load's notes to the file named by
// the second word. A load that reserves more than that dies of bad_alloc.
const bool kLimitedLoadChild = testsupport::RegisterKillChild("qdrant-limited-load", [](std::string_view arg) {
  const auto space = arg.find(' ');
  const std::string dir(arg.substr(0, space));
  const rlimit limit{size_t{5} << 29, size_t{5} << 29};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
  auto k = openKeptQdrantIndex(dir);
  if (!k) ::_exit(4);
  std::ofstream out{std::string(arg.substr(space + 1)), std::ios::trunc};
  for (int id : keptPointIds(*k)) out << "point " << id << "\n";
  for (const std::string& n : k->storage->LoadNotes()) out << n << "\n";
});

// Where the log record holding point id's upsert begins (its "#vq " line).
size_t keptLogRecordOfPoint(const std::string& log, int id) {
  const size_t body = log.find(fmt::format(R"({{"points":[{{"id":{},)", id));
  if (body == std::string::npos) return body;
  return log.rfind("#vq ", body);
}

// One garbled length in a checkpoint's point record or in a log record
// (a length that claims about 4 GB, or only a byte more than the record
// holds) loses that record alone, under an address space of 2.5 GiB: the
// length is checked against what the file holds before anything is read
// for it. The load says what it dropped, also for the log's last record,
// whose whole change under a garbled length is damage, not a write cut off.
TEST(QdrantStorageCheckpoint, AGarbledRecordLengthLosesThatRecordAloneInLimitedMemory) {
  struct Case {
    const char* what;
    std::function<void(std::string& checkpoint, std::string& log)> damage;
    std::set<int> left;
    const char* told;
  } cases[] = {
      {"point 3's checkpoint record claims 4 GB",
       [](std::string& file, std::string&) {
         const uint32_t huge = 0xFFFFFFF0u;
         std::memcpy(file.data() + keptRecordOfPoint(file, 3) + 4, &huge, sizeof huge);
       },
       {1, 2, 4, 5, 6, 7, 8, 9},
       "6 of its 7 points are whole"},
      {"point 3's checkpoint record claims a byte more than it holds",
       [](std::string& file, std::string&) {
         uint32_t length = 0;
         const size_t at = keptRecordOfPoint(file, 3) + 4;
         std::memcpy(&length, file.data() + at, sizeof length);
         ++length;
         std::memcpy(file.data() + at, &length, sizeof length);
       },
       {1, 2, 4, 5, 6, 7, 8, 9},
       "6 of its 7 points are whole"},
      {"the last point's checkpoint record claims 4 GB",
       [](std::string& file, std::string&) {
         const uint32_t huge = 0xFFFFFFF0u;
         std::memcpy(file.data() + keptRecordOfPoint(file, 7) + 4, &huge, sizeof huge);
       },
       {1, 2, 3, 4, 5, 6, 8, 9},
       "6 of its 7 points are whole"},
      {"a log record in the middle claims about 10 GB",
       [](std::string&, std::string& log) {
         const size_t at = keptLogRecordOfPoint(log, 8) + 4;
         log.insert(at, "99999999");
       },
       {1, 2, 3, 4, 5, 6, 7, 9},
       "dropped a damaged record"},
      {"the log's last record claims a byte more than it holds",
       [](std::string&, std::string& log) {
         const size_t at = keptLogRecordOfPoint(log, 9) + 4;
         const size_t end = log.find(' ', at);
         log.replace(at, end - at, std::to_string(std::stoull(log.substr(at, end - at)) + 1));
       },
       {1, 2, 3, 4, 5, 6, 7, 8},
       "dropped a damaged record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vemo::testing::TempDir dir;
    const fs::path storage = dir / "storage";
    ASSERT_NE(keptIndexWithCheckpoint(storage, 7, 9), nullptr);
    const fs::path checkpoint = newestKeptCheckpointFile(storage);
    const auto logs = keptFilesNamed(storage, "journal-");
    ASSERT_EQ(logs.size(), 1u);
    std::string file = readKeptFile(checkpoint), log = readKeptFile(logs[0]);
    for (int id = 1; id <= 7; ++id) ASSERT_NE(keptRecordOfPoint(file, id), std::string::npos) << "point " << id;
    for (int id = 8; id <= 9; ++id) ASSERT_NE(keptLogRecordOfPoint(log, id), std::string::npos) << "point " << id;
    c.damage(file, log);
    std::ofstream(checkpoint, std::ios::binary | std::ios::trunc) << file;
    std::ofstream(logs[0], std::ios::binary | std::ios::trunc) << log;

    const fs::path result = dir / "result";
    const pid_t pid = testsupport::StartKillChild("qdrant-limited-load", storage.string() + " " + result.string());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the load under the limit ended with status " << status
        << (WIFSIGNALED(status) ? fmt::format(" (signal {})", WTERMSIG(status)) : std::string());
    std::set<int> held;
    std::string notes;
    std::ifstream in(result);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("point ")) {
        held.insert(std::stoi(line.substr(6)));
      } else {
        notes += line + "\n";
      }
    }
    EXPECT_EQ(held, c.left);
    EXPECT_NE(notes.find(c.told), std::string::npos) << notes;
  }
}

// A checkpoint that holds a point's record twice (a block of it written
// twice) loads whole: the later record of the point is kept, as a later
// write would win, the earlier copy is dropped and said, and a fresh
// checkpoint is written at once.
TEST(QdrantStorageCheckpoint, APointKeptTwiceKeepsItsLaterRecord) {
  auto upsertTagged = [](const keptQdrantIndex& k, int id, int tag) {
    return call("PUT", k.points() + "?wait=true",
                             fmt::format(R"({{"points":[{{"id":{},"vector":[1,0,0,{}],"payload":{{"tag":{}}}}}]}})",
                                         id, id, tag))
        .StatusCode;
  };
  auto tagOf = [](const keptQdrantIndex& k, int id) {
    return at(parse(call("GET", k.points() + "/" + std::to_string(id)).Body),
                           "result.payload.tag")
        .Int64();
  };
  auto recordAt = [](const std::string& file, uint64_t id) {
    const size_t at = keptRecordOfPoint(file, id);
    uint32_t length = 0;
    std::memcpy(&length, file.data() + at + 4, sizeof length);
    return std::pair{at, file.substr(at, 12 + length)};
  };
  struct Case {
    const char* what;
    // first: the checkpoint with point 6 tagged 1; second: tagged 2.
    std::function<std::string(const std::string& first, const std::string& second)> build;
    int tag6;
  } cases[] = {
      {"the records of points 4 to 6 written again after point 7",
       [&](const std::string& first, const std::string&) {
         const size_t from = recordAt(first, 4).first, to = recordAt(first, 7).first;
         return first + first.substr(from, to - from);
       },
       1},
      {"point 6's newer record written after its older one",
       [&](const std::string& first, const std::string& second) {
         auto [at, older] = recordAt(first, 6);
         return first.substr(0, at + older.size()) + recordAt(second, 6).second + first.substr(at + older.size());
       },
       2},
      {"point 6's newer record written before its older one",
       [&](const std::string& first, const std::string& second) {
         const size_t at = recordAt(first, 6).first;
         return first.substr(0, at) + recordAt(second, 6).second + first.substr(at);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vemo::testing::TempDir dir;
    std::string first, second;
    {
      auto k = keptIndexWithCheckpoint(dir.path(), 7, 7,
                                       [&](const keptQdrantIndex& index, int id) { return upsertTagged(index, id, 1); });
      ASSERT_NE(k, nullptr);
      first = readKeptFile(newestKeptCheckpointFile(dir.path()));
      ASSERT_EQ(upsertTagged(*k, 6, 2), 200);
      ASSERT_OK(k->storage->Checkpoint(*k->q));
      second = readKeptFile(newestKeptCheckpointFile(dir.path()));
    }
    for (int id = 1; id <= 7; ++id) ASSERT_NE(keptRecordOfPoint(first, id), std::string::npos) << "point " << id;
    ASSERT_NE(keptRecordOfPoint(second, 6), std::string::npos);
    const fs::path checkpoint = newestKeptCheckpointFile(dir.path());
    std::ofstream(checkpoint, std::ios::binary | std::ios::trunc) << c.build(first, second);

    {
      auto k = openKeptQdrantIndex(dir.path());
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(keptPointIds(*k), (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
      EXPECT_EQ(tagOf(*k, 6), c.tag6);
      std::string notes;
      for (const std::string& n : k->storage->LoadNotes()) notes += n + "\n";
      EXPECT_NE(notes.find("kept twice"), std::string::npos) << notes;
      EXPECT_NE(notes.find("vemo.points"), std::string::npos) << notes;
      // The damage goes with the next checkpoint, written at once.
      k->storage->KeepLogShort(*k->q, {.LongLogBytes = int64_t{1} << 40, .Idle = std::chrono::hours(1)},
                               [](const core::Error& err) { ADD_FAILURE() << err.message(); });
      ASSERT_TRUE(vemo::testing::WaitUntil([&] { return newestKeptCheckpointFile(dir.path()) != checkpoint; },
                                           std::chrono::seconds(60)))
          << "no checkpoint followed the damage";
      k->storage->StopCheckpoints();
    }
    auto k = openKeptQdrantIndex(dir.path());
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(k->storage->LoadNotes().empty());
    EXPECT_EQ(keptPointIds(*k), (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(tagOf(*k, 6), c.tag6);
  }
}

// A checkpoint of an earlier version (a snapshot archive) is loaded, and
// written again in the current form once serving, keeping every point.
TEST(QdrantStorageCheckpoint, ACheckpointOfAnEarlierVersionIsWrittenAgain) {
  vemo::testing::TempDir dir;
  {
    auto q = demo::QdrantStandIn::Start();
    ASSERT_OK(q);
    ASSERT_OK((*q)->CreateCollection("vemo", 4));
    for (int id = 1; id <= 3; ++id) {
      ASSERT_EQ(call("PUT", (*q)->URL() + "/collections/vemo/points?wait=true",
                                  fmt::format(R"({{"points":[{{"id":{},"vector":[1,0,0,{}]}}]}})", id, id))
                    .StatusCode,
                200);
    }
    fs::create_directories(dir / "gen-4");
    ASSERT_OK((*q)->SaveSnapshot("vemo", dir / "gen-4/vemo.snapshot", 0));
    std::ofstream(dir / "journal-4", std::ios::binary);
  }
  {
    auto k = openKeptQdrantIndex(dir.path());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(keptPointIds(*k), (std::set<int>{1, 2, 3}));
    k->storage->KeepLogShort(*k->q, {.LongLogBytes = int64_t{1} << 40, .Idle = std::chrono::hours(1)},
                             [](const core::Error& err) { ADD_FAILURE() << err.message(); });
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return fs::exists(dir / "gen-5/vemo.points"); },
                                         std::chrono::seconds(60)))
        << "the earlier checkpoint was not written again";
    k->storage->StopCheckpoints();
  }
  EXPECT_FALSE(fs::exists(dir / "gen-4"));
  auto k = openKeptQdrantIndex(dir.path());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(keptPointIds(*k), (std::set<int>{1, 2, 3}));
}

// The child: opens the storage at arg's folder, killing itself at the given
// durable step, makes two changes (each written to the answered file once
// answered) around a checkpoint, and ends.
const bool kCheckpointKillChild = testsupport::RegisterKillChild("qdrant-checkpoint", [](std::string_view arg) {
  const auto space = arg.find(' ');
  const std::string dir(arg.substr(0, space));
  const int step = std::stoi(std::string(arg.substr(space + 1)));
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto k = openKeptQdrantIndex(dir + "/storage", testsupport::KillAtFileStep(persist::osFileOps(), step, counter));
  if (!k) ::_exit(3);
  auto answered = [&](int id) {
    if (upsertKeptPoint(*k, id) != 200) ::_exit(4);
    std::ofstream(dir + "/answered", std::ios::app) << id << "\n";
  };
  answered(11);
  if (k->storage->Checkpoint(*k->q)) ::_exit(5);
  answered(12);
  if (k->storage->Checkpoint(*k->q)) ::_exit(5);
  answered(13);
});

// A kill at every durable step of a checkpoint (its folder, each file, the
// flushes, the new log, the rename, the removal of the previous one) loses
// no point that was answered before it, and the next start still logs on.
TEST(QdrantStorageCheckpoint, AKillAtAnyStepLosesNoAnsweredPoint) {
  vemo::testing::TempDir base;
  // The storage each kill starts from: a checkpoint and a log after it.
  ASSERT_NE(keptIndexWithCheckpoint(base / "storage", 5, 10), nullptr);
  bool finished = false;
  for (int step = 1; step <= 200 && !finished; ++step) {
    SCOPED_TRACE(fmt::format("killed at step {}", step));
    vemo::testing::TempDir run;
    fs::copy(base / "storage", run / "storage", fs::copy_options::recursive);
    const pid_t pid = testsupport::StartKillChild("qdrant-checkpoint", run.path() + " " + std::to_string(step));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    finished = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (finished) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    std::set<int> want;
    for (int id = 1; id <= 10; ++id) want.insert(id);
    std::ifstream answered(run / "answered");
    for (int id = 0; answered >> id;) want.insert(id);
    auto k = openKeptQdrantIndex(run / "storage");
    ASSERT_NE(k, nullptr);
    std::set<int> held = keptPointIds(*k);
    for (int id : want) EXPECT_TRUE(held.contains(id)) << "answered point " << id << " was lost";
    ASSERT_EQ(upsertKeptPoint(*k, 20), 200);
    k.reset();
    k = openKeptQdrantIndex(run / "storage");
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(keptPointIds(*k).contains(20)) << "the start after the kill does not log on";
  }
  EXPECT_TRUE(finished) << "the child never got through its checkpoints";
}

}  // namespace
}  // namespace vemo::demo
