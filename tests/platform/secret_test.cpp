/*
 * Checks a protector that seals text under a master key kept in a folder. The main test follows
 * one protector in order, and the order matters: opening before a key exists, sealing, which
 * creates folder and key, then altered text, a foreign key, and a key file with loosened
 * permissions. A short second test checks the ending of the per-user folder's path.
 */
#include "internal/platform/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::platform {
namespace {

TEST(FileSecretProtector, SealsOpensAndRefusesWhatItCannotOpen) {
  vemo::testing::TempDir dir;
  auto p = NewFileSecretProtector(dir / "keys");
  EXPECT_ERR(p->Unprotect(std::string(kFileSecretTag) + std::string(40, 'x')));
  EXPECT_FALSE(Stat(dir / "keys").has_value()) << "opening never creates the master key";

  auto sealed = p->Protect("sk-secret-value");
  ASSERT_OK(sealed);
  EXPECT_TRUE(p->Recognizes(*sealed));
  EXPECT_EQ(sealed->find("sk-secret-value"), std::string::npos);
  EXPECT_EQ(Stat(dir / "keys")->Perm(), 0700u);
  EXPECT_EQ(Stat(dir / "keys/secret.key")->Perm(), 0600u);
  auto opened = p->Unprotect(*sealed);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, "sk-secret-value");
  auto again = p->Protect("sk-secret-value");
  ASSERT_OK(again);
  EXPECT_NE(*again, *sealed) << "a fresh nonce each time";

  // Every byte after the form tag is covered: flipping any one fails.
  for (size_t i = kFileSecretTag.size(); i < sealed->size(); i++) {
    std::string t = *sealed;
    // Flipping the lowest bit always changes the byte, and the copy is fresh each round, so
    // exactly one byte differs.
    t[i] ^= 1;
    EXPECT_ERR(p->Unprotect(t)) << "byte " << i;
  }
  EXPECT_ERR(p->Unprotect(sealed->substr(0, sealed->size() - 1)));
  EXPECT_FALSE(p->Recognizes("sk-secret-value"));

  // Another user's folder (another master key) cannot open it.
  vemo::testing::TempDir other;
  auto q = NewFileSecretProtector(other / "keys");
  // Sealing first gives q a master key of its own; otherwise the next failure could just mean that
  // none exists.
  ASSERT_OK(q->Protect("x"));
  EXPECT_ERR(q->Unprotect(*sealed));

  // A master key others may read is refused, for opening and sealing.
  ASSERT_EQ(::chmod((dir / "keys/secret.key").c_str(), 0644), 0);
  EXPECT_ERR(p->Unprotect(*sealed));
  EXPECT_ERR(p->Protect("y"));
  ASSERT_EQ(::chmod((dir / "keys/secret.key").c_str(), 0600), 0);
  // Restoring the mode is enough: the refusals left the key itself unchanged.
  EXPECT_OK(p->Unprotect(*sealed));
}

TEST(FileSecretProtector, UserFolder) {
  auto f = UserSecretFolder();
  ASSERT_OK(f);
  EXPECT_TRUE(f->ends_with("/vemo")) << *f;
}

}  // namespace
}  // namespace vemo::platform
