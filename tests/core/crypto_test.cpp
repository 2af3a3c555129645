/*
 * Checks hashing, keyed hashing, random data and comparison against published vectors or
 * properties that must hold for any correct result. Digests are compared as lower-case hex text,
 * so a failure prints something readable. The incremental hasher is held to the one-shot function,
 * which is itself pinned by the known vectors.
 */
#include "internal/core/crypto.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/core/encoding.h"
#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

std::string hex(const Digest256& d) { return HexEncode(std::span<const uint8_t>(d)); }

TEST(Crypto, SHA256KnownVectors) {
  struct Case {
    std::string in, want;
  };
  // The 56-byte message leaves no room in its 64-byte block for the padding and length, which
  // forces a second one. A million bytes fill exactly 15625 blocks, so there the padding gets a
  // block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Only the first 10 characters are printed, or a failure would dump the million-byte input.
    EXPECT_EQ(SHA256Hex(c.in), c.want) << c.in.substr(0, 10);
    EXPECT_EQ(hex(SHA256(c.in)), c.want);
  }
}

TEST(Crypto, HasherMatchesOneShotAcrossSplits) {
  const std::string data = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The text has 56 bytes, so cuts fall at 0, 7 and so on up to 56; the two ends make one of the
  // writes empty.
  for (size_t cut = 0; cut <= data.size(); cut += 7) {
    Sha256Hasher h;
    h.Write(std::string_view(data).substr(0, cut));
    h.Write(std::string_view(data).substr(cut));
    EXPECT_EQ(h.SumHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << cut;
    EXPECT_EQ(h.Size(), data.size());
  }
  // Sum leaves the state usable; Reset starts over.
  Sha256Hasher h;
  h.Write(std::string_view("ab"));
  EXPECT_EQ(hex(h.Sum()), SHA256Hex("ab"));
  h.Write(std::string_view("c"));
  EXPECT_EQ(h.SumHex(), SHA256Hex("abc"));
  h.Reset();
  EXPECT_EQ(h.SumHex(), SHA256Hex(""));
  EXPECT_EQ(h.Size(), 0u);
  // A moved-from hasher is usable again.
  Sha256Hasher moved = std::move(h);
  h.Write(std::string_view("abc"));
  EXPECT_EQ(h.SumHex(), SHA256Hex("abc"));
}

// RFC 4231 test cases 1, 2 and 6.
TEST(Crypto, HMACSHA256RFC4231) {
  EXPECT_EQ(hex(HMACSHA256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The 131-byte key exceeds the 64-byte block, so it must be hashed before use.
  EXPECT_EQ(hex(HMACSHA256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key is valid.
  EXPECT_EQ(hex(HMACSHA256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, RandomBytesAndNewID) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Asking for zero bytes succeeds with an empty result; it is no error.
  auto none = RandomBytes(0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewID();
    ASSERT_OK(id);
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // The explicit length keeps the bytes after the zero. Without it both views would end at "a",
  // and the unequal pair below would compare equal.
  EXPECT_TRUE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace vemo::core
