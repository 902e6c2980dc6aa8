// Where each route finds the login token a request carries.
#include "sessionToken.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "httpProxy_form.h"

namespace korven {
namespace {

constexpr std::nullopt_t kNone = std::nullopt;

// The head of a request (query and Authorization header), read by both
// rules: a blank query token left to the header, or taken as sent.
TEST(SessionTokenTest, HeadTokenTakesTheQueryBeforeTheBearerHeader) {
  struct Case {
    const char* query;
    const char* authorization;
    std::optional<std::string> blank_is_absent;
    std::optional<std::string> blank_is_token;
  } cases[] = {
      // One source, in any letter case.
      {"token=AbC", "", "abc", "abc"},
      {"x=1&token=%41b", "", "ab", "ab"},
      {"tok%65n=Q", "", "q", "q"},
      {"", "Bearer XyZ", "xyz", "xyz"},
      {"", "BEARER xyz", "xyz", "xyz"},
      {"", "bearer   x y  ", "x y", "x y"},
      // The query comes first; its first value counts.
      {"token=q", "Bearer h", "q", "q"},
      {"token=A&token=B", "Bearer h", "a", "a"},
      {"token=a+b", "", "a b", "a b"},
      // A blank query token: the one difference between the rules.
      {"token=", "Bearer H", "h", ""},
      {"token", "Bearer H", "h", ""},
      {"token=", "", kNone, ""},
      // Headers that carry no bearer token.
      {"", "", kNone, kNone},
      {"x=1", "Basic abc", kNone, kNone},
      {"", "Bearer", kNone, kNone},
      {"", "Bearer ", kNone, kNone},
      {"", "Bearerabc", kNone, kNone},
      {"", " Bearer abc", kNone, kNone},
      {"", "Bearer    ", "", ""},
      // A query that does not decode loses only the broken pair.
      {"token=%zz", "Bearer h", "h", "h"},
      {"a=%zz&token=T", "", "t", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " | " + c.authorization);
    EXPECT_EQ(HeadToken(c.query, c.authorization, BlankQueryToken::kIsAbsent), c.blank_is_absent);
    EXPECT_EQ(HeadToken(c.query, c.authorization, BlankQueryToken::kIsToken), c.blank_is_token);
  }
}

// A form's token: the body's field before the query's, lower-cased.
TEST(SessionTokenTest, FormTokenPrefersTheBodyAndLowerCases) {
  const char* kForm = "application/x-www-form-urlencoded";
  struct Case {
    const char* query;
    const char* method;
    const char* body;
    const char* want;
  } cases[] = {
      {"token=QUERY", "GET", "", "query"},
      {"token=QUERY", "POST", "token=BODY", "body"},
      {"token=QUERY", "GET", "token=BODY", "query"},  // a GET's body holds no fields
      {"", "POST", "x=1&token=Mixed%43ase", "mixedcase"},
      {"token=", "POST", "", ""},
      {"", "POST", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.query + " | " + c.body);
    EXPECT_EQ(FormToken(Form::Parse(c.query, c.method, kForm, c.body)), c.want);
  }
}

}  // namespace
}  // namespace korven
