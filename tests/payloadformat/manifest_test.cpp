// The payload manifest: package shapes, the identity digest, path rules and
// the ordered checks of a manifest.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "internal/core/crypto.h"
#include "internal/payloadformat/payloadformat.h"
#include "internal/payloadformat/payloadformat_json.h"
#include "tests/payloadformat/fixture.h"
#include "tests/support/assertions.h"

namespace vemo::payloadformat {
namespace {

TEST(PayloadShape, LinuxAndWindowsShapesOtherSystemsRefused) {
  auto linux = ExpectedFiles("linux");
  ASSERT_OK(linux);
  EXPECT_EQ(linux->size(), 20u);
  std::vector<std::string> executables;
  for (const auto& [path, executable] : *linux) {
    if (executable) executables.push_back(path);
  }
  EXPECT_EQ(executables, (std::vector<std::string>{"VEMO", "bin/qdrant", "runtime/pdftext-linux-amd64/pdftotext"}));
  EXPECT_TRUE(linux->contains("INFO/LINUX-NOTES.txt"));
  EXPECT_TRUE(linux->contains("third_party/cxx/PATENTS.txt"));
  EXPECT_FALSE(linux->contains("START HERE.txt"));

  auto windows = ExpectedFiles("windows");
  ASSERT_OK(windows);
  EXPECT_EQ(windows->size(), 21u);
  for (const auto& [path, executable] : *windows) EXPECT_FALSE(executable) << path;

  // Each call gives a map of its own.
  (*linux)["VEMO"] = false;
  EXPECT_TRUE(ExpectedFiles("linux")->at("VEMO"));

  for (std::string_view goos : {"darwin", "plan9", "", "Linux"}) {
    auto shape = ExpectedFiles(goos);
    ASSERT_ERR(shape);
    EXPECT_EQ(shape.error().message(), "unsupported payload operating system \"" + std::string(goos) + "\"");
  }
  EXPECT_EQ(*QdrantPath("windows"), "bin/qdrant.exe");
  EXPECT_EQ(*QdrantPath("linux"), "bin/qdrant");
  EXPECT_EQ(*QdrantPath("darwin"), "bin/qdrant");
  EXPECT_EQ(QdrantPath("freebsd").error().message(), "unsupported payload operating system \"freebsd\"");
}

TEST(PayloadShape, LowerHex) {
  EXPECT_TRUE(IsLowerHex("0123456789ab", 12));
  EXPECT_FALSE(IsLowerHex("0123456789AB", 12));
  EXPECT_FALSE(IsLowerHex("0123456789a", 12));
  EXPECT_FALSE(IsLowerHex("0123456789abc", 12));
  EXPECT_FALSE(IsLowerHex("0123456789ag", 12));
  EXPECT_TRUE(IsLowerHex("", 0));
}

// The identity's byte layout written out independently: each field as an
// 8-byte big-endian length and its bytes.
std::string field(std::string_view s) {
  std::string out(8, '\0');
  uint64_t n = s.size();
  for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
  return out + std::string(s);
}

TEST(PayloadIdentity, MatchesTheLengthPrefixedLayout) {
  Manifest m;
  m.Schema = 1;
  m.Format = "vemo-b2-directory-v1";
  m.GOOS = "linux";
  m.GOARCH = "amd64";
  m.AppCommit = "0123456789ab";
  m.InstallerVersion = "0.13.0";
  m.InstallerBuild = "b2-technical-preview";
  m.FileCount = 3;
  m.TotalSize = 0 + 7 + 1234567;
  m.Files = {{"INFO/VERSION", 0, std::string(64, 'a'), false},
             {"VEMO", 7, std::string(64, 'b'), true},
             {"bin/qdrant", 1234567, std::string(64, 'c'), true}};
  std::string bytes = field("VEMO-PAYLOAD-ID1") + field("1") + field("vemo-b2-directory-v1") + field("linux") +
                      field("amd64") + field("0123456789ab") + field("0.13.0") + field("b2-technical-preview") +
                      field("3") + field("1234574") + field("INFO/VERSION") + field("0") + field(std::string(64, 'a')) +
                      field("data") + field("VEMO") + field("7") + field(std::string(64, 'b')) + field("executable") +
                      field("bin/qdrant") + field("1234567") + field(std::string(64, 'c')) + field("executable");
  EXPECT_EQ(ComputeIdentity(m), core::SHA256Hex(bytes));
  // The identity field itself is not an input.
  m.PayloadIdentity = std::string(64, 'f');
  EXPECT_EQ(ComputeIdentity(m), core::SHA256Hex(bytes));
  // The flag is covered.
  m.Files[0].Executable = true;
  EXPECT_NE(ComputeIdentity(m), core::SHA256Hex(bytes));
}

TEST(PayloadPath, RulesInOrder) {
  const std::string long241 = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(39, 'c');
  struct Case {
    std::string path;
    std::string want;  // empty: valid
  } cases[] = {
      {"START HERE.txt", ""},
      {"runtime/pdftext-linux-amd64/pdftotext", ""},
      {"COM0", ""},
      {"LPT10", ""},
      {"CONSOLE", ""},
      {std::string(100, 'a'), ""},
      {"", "payload path is empty"},
      {long241, "payload path \"" + long241 + "\" exceeds 240 bytes"},
      {"a//b", "payload path \"a//b\" is not a clean relative slash path"},
      {"./a", "payload path \"./a\" is not a clean relative slash path"},
      {".", "payload path \".\" is not a clean relative slash path"},
      {"a/", "payload path \"a/\" is not a clean relative slash path"},
      {"/a", "payload path \"/a\" is not a clean relative slash path"},
      {"a/../b", "payload path \"a/../b\" is not a clean relative slash path"},
      {"a\xff", "payload path \"a\\xff\" is not a clean relative slash path"},
      {"bin\\qdrant.exe", "payload path \"bin\\\\qdrant.exe\" contains a backslash, colon, or alternate-data-stream syntax"},
      {"C:x", "payload path \"C:x\" contains a backslash, colon, or alternate-data-stream syntax"},
      {"caf\xc3\xa9", "payload path \"café\" contains a non-ASCII or control character"},
      {"a\tb", "payload path \"a\\tb\" contains a non-ASCII or control character"},
      {"a\x7f", "payload path \"a\\x7f\" contains a non-ASCII or control character"},
      {std::string(101, 'x'), "payload path component \"" + std::string(101, 'x') + "\" exceeds 100 bytes"},
      {"dir/file.", "payload path component \"file.\" has a platform-colliding suffix"},
      {"dir /f", "payload path component \"dir \" has a platform-colliding suffix"},
      {"a<b", "payload path component \"a<b\" contains a reserved platform character"},
      {"a\"b", "payload path component \"a\\\"b\" contains a reserved platform character"},
      {"x/aux.txt", "payload path component \"aux.txt\" is a reserved Windows device name"},
      {"nul.txt", "payload path component \"nul.txt\" is a reserved Windows device name"},
      {"Aux", "payload path component \"Aux\" is a reserved Windows device name"},
      {"com7.log", "payload path component \"com7.log\" is a reserved Windows device name"},
      {"LPT9", "payload path component \"LPT9\" is a reserved Windows device name"},
  };
  for (const Case& c : cases) {
    core::Error err = ValidatePath(c.path);
    if (c.want.empty()) {
      EXPECT_OK(err) << c.path;
    } else {
      ASSERT_ERR(err) << c.path;
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(PayloadManifest, ValidLinuxManifestAndItsJSONForm) {
  Manifest m = testfixture::validLinuxManifest();
  ASSERT_OK(ValidateManifest(m));
  auto written = MarshalManifest(m);
  ASSERT_OK(written);
  EXPECT_TRUE(written->starts_with("{\n  \"schema\": 1,\n  \"format\": \"vemo-b2-directory-v1\",\n  \"goos\": \"linux\","));
  EXPECT_TRUE(written->ends_with("\"\n}\n"));
  EXPECT_NE(written->find("\n  \"files\": [\n    {\n      \"path\": \"INFO/BUILD-INFO.txt\",\n      \"size\": "),
            std::string::npos);
  auto read = DecodeManifest(*written);
  ASSERT_OK(read);
  EXPECT_EQ(*read, m);

  // Strict reading: an extra key and a second value are refused.
  std::string extra = *written;
  extra.insert(2, "\"extra\": 1,");
  EXPECT_EQ(DecodeManifest(extra).error().message(), "json: unknown field \"extra\"");
  EXPECT_ERR(DecodeManifest(*written + "{}"));
}

// A mutation of the valid Linux manifest and the message it must give; the
// identity is recomputed after the mutation unless keepIdentity is set.
struct Mutation {
  std::string name;
  std::function<void(Manifest&)> change;
  std::string want;
  bool keepIdentity = false;
};

void expectMutations(const std::vector<Mutation>& mutations) {
  for (const Mutation& mu : mutations) {
    Manifest m = testfixture::validLinuxManifest();
    mu.change(m);
    if (!mu.keepIdentity) m.PayloadIdentity = ComputeIdentity(m);
    core::Error err = ValidateManifest(m);
    if (mu.want.empty()) {
      EXPECT_OK(err) << mu.name;
      continue;
    }
    ASSERT_ERR(err) << mu.name;
    EXPECT_EQ(err.message(), mu.want) << mu.name;
  }
}

int indexOf(const Manifest& m, std::string_view path) {
  for (size_t i = 0; i < m.Files.size(); ++i) {
    if (m.Files[i].Path == path) return static_cast<int>(i);
  }
  return -1;
}

void setSize(Manifest& m, std::string_view path, int64_t size) {
  File& f = m.Files[static_cast<size_t>(indexOf(m, path))];
  m.TotalSize += size - f.Size;
  f.Size = size;
}

TEST(PayloadManifest, OrderedChecksOfTheBuildIdentity) {
  expectMutations({
      {"schema", [](Manifest& m) { m.Schema = 2; }, "payload schema must be 1, got 2"},
      {"format", [](Manifest& m) { m.Format = "other"; }, "payload format must be \"vemo-b2-directory-v1\""},
      {"target", [](Manifest& m) { m.GOARCH = "arm64"; }, "unsupported payload target linux/arm64"},
      {"darwin is a target without a shape", [](Manifest& m) { m.GOOS = "darwin"; m.GOARCH = "arm64"; },
       "unsupported payload operating system \"darwin\""},
      {"commit upper", [](Manifest& m) { m.AppCommit = "0123456789AB"; },
       "payload app_commit must be exactly 12 lowercase hexadecimal characters"},
      {"commit short", [](Manifest& m) { m.AppCommit = "0123456789a"; },
       "payload app_commit must be exactly 12 lowercase hexadecimal characters"},
      {"empty build", [](Manifest& m) { m.InstallerBuild = ""; }, "installer_build must contain 1..64 characters"},
      {"long version", [](Manifest& m) { m.InstallerVersion = std::string(65, '1'); },
       "installer_version must contain 1..64 characters"},
      {"version first", [](Manifest& m) { m.InstallerVersion = "0 1"; m.InstallerBuild = ""; },
       "installer_version contains unsupported character ' '"},
      {"build space", [](Manifest& m) { m.InstallerBuild = "b2 preview"; },
       "installer_build contains unsupported character ' '"},
      {"build non-ASCII", [](Manifest& m) { m.InstallerBuild = "b\xc3\xa9"; },
       "installer_build contains unsupported character 'é'"},
      {"plus build value", [](Manifest& m) { m.InstallerBuild = "0.13.0+local"; }, ""},
      {"64-character value", [](Manifest& m) { m.InstallerBuild = std::string(64, 'Z'); }, ""},
  });
}

TEST(PayloadManifest, OrderedChecksOfTheRecords) {
  expectMutations({
      {"count field", [](Manifest& m) { m.FileCount = 19; }, "payload file_count is 19, but manifest contains 20 files"},
      {"one record short",
       [](Manifest& m) {
         m.TotalSize -= m.Files.back().Size;
         m.Files.pop_back();
         m.FileCount = 19;
       },
       "payload has 19 files, exact linux package shape requires 20"},
      {"129 records",
       [](Manifest& m) {
         while (m.Files.size() < 129) m.Files.push_back(m.Files.back());
         m.FileCount = 129;
       },
       "payload has 129 files, exact linux package shape requires 20"},
      {"bad path", [](Manifest& m) { m.Files[3].Path = "a//b"; },
       "payload files[3]: payload path \"a//b\" is not a clean relative slash path"},
      {"duplicate before order", [](Manifest& m) { m.Files[5].Path = m.Files[4].Path; },
       "payload contains duplicate path \"INFO/QDRANT_RELEASE_METADATA.md\""},
      {"case collision before order or shape", [](Manifest& m) { m.Files[0].Path = "CONFIG.json"; },
       "payload paths \"CONFIG.json\" and \"config.json\" collide on a case-insensitive platform"},
      {"order", [](Manifest& m) { std::swap(m.Files[0], m.Files[1]); },
       "payload file records must be in strictly increasing path order"},
      {"negative size", [](Manifest& m) { setSize(m, "INFO/EULA.txt", -1); },
       "payload file \"INFO/EULA.txt\" size -1 is outside the 0..134217728 bound"},
      {"file one byte over", [](Manifest& m) { setSize(m, "VEMO", MaxFileBytes + 1); },
       "payload file \"VEMO\" size 134217729 is outside the 0..134217728 bound"},
      {"file at the bound", [](Manifest& m) { setSize(m, "VEMO", MaxFileBytes); }, ""},
      {"digest", [](Manifest& m) { m.Files[2].SHA256[0] = 'G'; },
       "payload file \"INFO/LINUX-NOTES.txt\" has an invalid SHA-256"},
      {"payload at the bound",
       [](Manifest& m) {
         for (auto& f : m.Files) setSize(m, f.Path, 0);
         for (auto p : {"VEMO", "bin/qdrant", "bin/policy.json", "config.json"}) setSize(m, p, MaxFileBytes);
       },
       ""},
      {"payload one byte over",
       [](Manifest& m) {
         for (auto& f : m.Files) setSize(m, f.Path, 0);
         for (auto p : {"VEMO", "bin/qdrant", "bin/policy.json", "config.json"}) setSize(m, p, MaxFileBytes);
         setSize(m, "third_party/qdrant/NOTICE.md", 1);
       },
       "payload total size exceeds the configured bound"},
      {"outside the shape",
       [](Manifest& m) {
         m.Files[indexOf(m, "INFO/LINUX-NOTES.txt")].Path = "INFO/MORE-NOTES.txt";
       },
       "payload path \"INFO/MORE-NOTES.txt\" is not part of the exact linux package shape"},
      {"executable flag", [](Manifest& m) { m.Files[indexOf(m, "VEMO")].Executable = false; },
       "payload path \"VEMO\" executable=false, want true"},
      {"data flag", [](Manifest& m) { m.Files[0].Executable = true; },
       "payload path \"INFO/BUILD-INFO.txt\" executable=true, want false"},
      {"total", [](Manifest& m) { m.TotalSize += 1; }, "payload total_size is " + std::to_string(testfixture::validLinuxManifest().TotalSize + 1) + ", calculated " + std::to_string(testfixture::validLinuxManifest().TotalSize)},
      {"identity form", [](Manifest& m) { m.PayloadIdentity = std::string(64, 'A'); },
       "payload_identity must be a lowercase SHA-256", true},
  });
}

TEST(PayloadManifest, WindowsRecordMarkedExecutable) {
  Manifest m = testfixture::manifestFor("windows");
  ASSERT_OK(ValidateManifest(m));
  m.Files[indexOf(m, "VE MO.exe")].Executable = true;
  m.PayloadIdentity = ComputeIdentity(m);
  EXPECT_EQ(ValidateManifest(m).message(), "payload path \"VE MO.exe\" executable=true, want false");
  // Windows sorts "START HERE.txt" before "VE MO.exe", both before "bin/…".
  Manifest w = testfixture::manifestFor("windows");
  EXPECT_LT(indexOf(w, "START HERE.txt"), indexOf(w, "VE MO.exe"));
  EXPECT_LT(indexOf(w, "VE MO.exe"), indexOf(w, "bin/policy.json"));
}

TEST(PayloadManifest, IdentityCoversEveryField) {
  std::vector<Mutation> changes = {
      {"digest", [](Manifest& m) { m.Files[4].SHA256 = std::string(64, '9'); }, ""},
      {"build", [](Manifest& m) { m.InstallerBuild = "b3"; }, ""},
      {"commit", [](Manifest& m) { m.AppCommit = "ffffffffffff"; }, ""},
  };
  for (Mutation& c : changes) {
    Manifest m = testfixture::validLinuxManifest();
    std::string before = m.PayloadIdentity;
    c.change(m);
    std::string calculated = ComputeIdentity(m);
    EXPECT_EQ(ValidateManifest(m).message(),
              "payload identity mismatch: got " + before + ", calculated " + calculated)
        << c.name;
  }
}

}  // namespace
}  // namespace vemo::payloadformat
