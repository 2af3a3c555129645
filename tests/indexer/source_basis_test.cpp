/*
 * Checks the text that tells a reader what a stored passage rests on, built from its payload map.
 * The wording is chosen by level first and by origin second, and a category and an owner
 * confidence are appended after middle dots when they are usable. The confidence wording and the
 * conversion of a JSON value to an integer are tested on their own as well.
 */
#include "internal/indexer/source_basis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vemo::indexer {
namespace {

using core::json::Value;

TEST(SourceBasis, Labels) {
  struct Case {
    const char* name;
    store::PayloadMap payload;
    std::string want;
  };
  // A confidence of 79.9 is cut to 79, which misses the 80 band and prints as a plain 79%. A
  // category is trimmed, so a blank one adds nothing, and a negative or textual confidence is
  // dropped.
  const std::vector<Case> cases = {
      {"no level", {}, "Original source"},
      {"leaf", {{"level", "leaf"}}, "Original source"},
      {"level not text", {{"level", 3.0}}, "Original source"},
      {"summary", {{"level", "doc_summary"}, {"origin", "connected_model"}}, "AI summary of your sources (derived)"},
      {"note, connected, category, 80",
       {{"level", "pattern"}, {"origin", "connected_model"}, {"category", " Finance "}, {"owner_confidence", 80.0}},
       "Human-approved Connected AI knowledge \u00B7 Finance \u00B7 owner validation 60-80%"},
      {"note, source derived", {{"level", "pattern"}, {"origin", "source_derived"}}, "Approved working knowledge"},
      {"note, local, 55",
       {{"level", "pattern"}, {"origin", "local_model"}, {"owner_confidence", int64_t{55}}},
       "Human-approved local-model knowledge \u00B7 owner validation 55%"},
      {"origin compared exactly", {{"level", "pattern"}, {"origin", "Local_model"}}, "Approved working knowledge"},
      {"confidence 0, negative, text, blank category",
       {{"level", "pattern"}, {"owner_confidence", -20.0}, {"category", " \t"}},
       "Approved working knowledge"},
      {"confidence as text", {{"level", "pattern"}, {"owner_confidence", "100"}}, "Approved working knowledge"},
      {"confidence 79.9",
       {{"level", "pattern"}, {"owner_confidence", 79.9}},
       "Approved working knowledge \u00B7 owner validation 79%"},
      {"verified",
       {{"level", "pattern"}, {"owner_confidence", 100.0}},
       "Approved working knowledge \u00B7 owner verified"},
  };
  for (const Case& c : cases) EXPECT_EQ(sourceBasis(c.payload), c.want) << c.name;
}

// Each multiple of 20 below 100 names the band that ends at it, while a number between them, such
// as 55, is printed as it stands.
TEST(SourceBasis, OwnerValidationBands) {
  EXPECT_EQ(ownerValidationBasis(20), "owner validation 0-20%");
  EXPECT_EQ(ownerValidationBasis(40), "owner validation 20-40%");
  EXPECT_EQ(ownerValidationBasis(60), "owner validation 40-60%");
  EXPECT_EQ(ownerValidationBasis(80), "owner validation 60-80%");
  EXPECT_EQ(ownerValidationBasis(100), "owner verified");
  EXPECT_EQ(ownerValidationBasis(55), "owner validation 55%");
}

// Fractions are cut toward zero, and numbers above the int64 range clamp to its maximum. NaN,
// text, booleans and an empty Value give 0.
TEST(SourceBasis, PayloadInt) {
  EXPECT_EQ(payloadInt(Value(int64_t{-7})), -7);
  EXPECT_EQ(payloadInt(Value(uint64_t{18446744073709551615ULL})), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(payloadInt(Value(79.9)), 79);
  EXPECT_EQ(payloadInt(Value(-79.9)), -79);
  EXPECT_EQ(payloadInt(Value(1e300)), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(payloadInt(Value(std::nan(""))), 0);
  EXPECT_EQ(payloadInt(Value("42")), 0);
  EXPECT_EQ(payloadInt(Value(true)), 0);
  EXPECT_EQ(payloadInt(Value()), 0);
}

}  // namespace
}  // namespace vemo::indexer
