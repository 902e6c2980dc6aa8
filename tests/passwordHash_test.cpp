#include "passwordHash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace korven {
namespace {

// A cheap cost keeps the cases quick; the default is checked on its own.
constexpr ScryptCost kCheap{10, 8, 1};

TEST(PasswordHashTest, NewDigestsAreSaltedScryptInTheirTextForm) {
  auto a = HashPassword("correct horse", kCheap);
  auto b = HashPassword("correct horse", kCheap);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::regex form(R"(\$scrypt\$ln=10,r=8,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b) << "every digest has its own salt";
  for (const std::string* d : {&*a, &*b}) {
    PasswordCheck right = CheckPassword("correct horse", *d, "salt", kCheap);
    EXPECT_TRUE(right.match);
    EXPECT_FALSE(right.stale);
    EXPECT_FALSE(CheckPassword("correct horsf", *d, "salt", kCheap).match);
    EXPECT_FALSE(CheckPassword("", *d, "salt", kCheap).match);
  }
  // A digest of another cost still verifies, and asks to be replaced.
  PasswordCheck other = CheckPassword("correct horse", *a, "salt", ScryptCost{11, 8, 1});
  EXPECT_TRUE(other.match);
  EXPECT_TRUE(other.stale);
}

TEST(PasswordHashTest, DefaultCostTakesTensOfMilliseconds) {
  auto start = std::chrono::steady_clock::now();
  auto d = HashPassword("pw");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->rfind("$scrypt$ln=14,r=8,p=1$", 0), 0u) << *d;
  // Far below the bound, guessing is cheap; the upper bound is loose for
  // busy or instrumented test machines.
  EXPECT_GT(took, std::chrono::milliseconds(10));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Vectors of the scrypt paper's RFC, written in the text form: the cost
// fields are read in the right order and the hash length is the stored one.
TEST(PasswordHashTest, KnownAnswers) {
  struct Case {
    const char* password;
    const char* stored;
  };
  const Case cases[] = {
      {"password",
       "$scrypt$ln=10,r=8,p=16$TmFDbA$/bq+HJ00cgB4VucZDQHp/nxq18vII3gw53N2Y0s3MWIurzDZLiKjiG/"
       "xCSedmDDaxyevuUqD7m2DYMvfoswGQA"},
      {"pleaseletmein",
       "$scrypt$ln=14,r=8,p=1$U29kaXVtQ2hsb3JpZGU$cCO9yzr9c0hGHAbNgf046/2o+7qQT44+qbVD9lRdofLVQylVYT8Pz2LUlwUkKpr55h6F3A1lHkDfzwF7RVdYhw"},
  };
  for (const auto& c : cases) {
    PasswordCheck check = CheckPassword(c.password, c.stored, "", ScryptCost{});
    EXPECT_TRUE(check.match) << c.stored;
    EXPECT_TRUE(check.stale) << "not korven's salt and hash lengths: " << c.stored;
    EXPECT_FALSE(CheckPassword(std::string(c.password) + "x", c.stored, "", ScryptCost{}).match);
  }
}

TEST(PasswordHashTest, OldDigestsVerifyWithTheInstallationSaltAndAreStale) {
  const std::string old = LegacyPasswordDigest("a", "bc");
  EXPECT_EQ(old, "900150983cd24fb0d6963f7d28e17f72");  // MD5("abc")
  PasswordCheck right = CheckPassword("a", old, "bc", kCheap);
  EXPECT_TRUE(right.match);
  EXPECT_TRUE(right.stale);
  std::string upper = "900150983CD24FB0D6963F7D28E17F72";
  EXPECT_TRUE(CheckPassword("a", upper, "bc", kCheap).match);
  EXPECT_FALSE(CheckPassword("a", old, "other-salt", kCheap).match);
  EXPECT_FALSE(CheckPassword("b", old, "bc", kCheap).match);
}

TEST(PasswordHashTest, MalformedOrHostileDigestsMatchNothing) {
  auto good = HashPassword("pw", kCheap);
  ASSERT_TRUE(good.ok());
  const std::string salt_and_hash = good->substr(good->find("$", 8));
  const std::string cases[] = {
      "",
      "pw",
      "x",
      "900150983cd24fb0d6963f7d28e17f7",    // 31 digits
      "900150983cd24fb0d6963f7d28e17f72a",  // 33 digits
      "900150983cd24fb0d6963f7d28e17g72",
      "$scrypt$",
      "$scrypt$ln=10,r=8,p=1",
      "$scrypt$ln=10,r=8,p=1$$",
      "$scrypt$ln=10,r=8" + salt_and_hash,
      "$scrypt$ln=10,r=8,p=1,x=2" + salt_and_hash,
      "$scrypt$r=8,ln=10,p=1" + salt_and_hash,
      "$scrypt$ln=010,r=8,p=1" + salt_and_hash,
      "$scrypt$ln=-1,r=8,p=1" + salt_and_hash,
      "$scrypt$ln=0,r=8,p=1" + salt_and_hash,
      // Costs that would take minutes or gigabytes.
      "$scrypt$ln=30,r=8,p=1" + salt_and_hash,
      "$scrypt$ln=20,r=32,p=1" + salt_and_hash,
      "$scrypt$ln=16,r=8,p=99" + salt_and_hash,
      "$scrypt$ln=18,r=8,p=16" + salt_and_hash,
      *good + "$",
      *good + "=",
      good->substr(0, good->size() - 1) + "!",
      "$SCRYPT" + good->substr(7),
      "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA",
  };
  for (const auto& stored : cases) {
    EXPECT_FALSE(CheckPassword("pw", stored, "", kCheap).match) << stored;
  }
  EXPECT_TRUE(CheckPassword("pw", *good, "", kCheap).match);
}

}  // namespace
}  // namespace korven
