// The HTTP front's parsers of outside input: route matching, path cleaning
// and escaping, forms and their redaction for the log. Inputs that the fuzz
// targets once found failing stay here as cases.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "appRoutes.h"
#include "httpProxy.h"
#include "httpProxy_form.h"
#include "httpProxy_router.h"

namespace korven {
namespace {

std::string VarsText(const RouteVars& vars) {
  std::string out;
  for (const auto& [k, v] : vars) out += k + "=" + v + ";";
  return out;
}

// The registered table with only the device routes besides the share: the
// share prefix is handler 0, "/proxy/" routes 1 to 7 and "/sync/" routes 8
// to 13, in the order of DeviceRoutes().
RouteTable DeviceTable() {
  AppHandlers h;
  h.device = [](HttpExchange&, DeviceForm, bool) -> boost::asio::awaitable<void> { co_return; };
  return AppRouteTable(h, "/nonexistent/web/", "/nonexistent/share/");
}
constexpr int kProxy = 1, kSync = 8;

TEST(RouterTest, DeviceRoutesTakeHugePathsSegmentBySegment) {
  const RouteTable table = DeviceTable();
  ASSERT_EQ(DeviceRoutes().size(), 7u);
  // Far beyond what one expression over the whole path survives.
  const size_t n = 300000;
  const std::string letters(n, 'a'), digits(n, '1');
  std::string deep;
  while (deep.size() < n) deep += "x/";
  struct Case {
    std::string path;
    int handler;             // -1: no route
    std::string var, value;  // one variable checked
  } cases[] = {
      {"/proxy/" + letters + "/10.0.0.5", kProxy + 1, "*path", letters},
      {"/proxy/start/10.0.0.5/" + letters, kProxy + 2, "name", letters},
      {"/proxy/start/10.0.0.5/abc/" + deep, kProxy + 3, "path", deep},
      {"/sync/dc_api/v1/" + letters + "/1.2.3.4/n/" + deep, kSync + 5, "*path", letters},
      {"/proxy/remove/1.2.3.4/" + letters, kProxy + 0, "name", letters},
      // An address segment too long for its expression matches no route.
      {"/proxy/start/" + digits, -1, "", ""},
      {"/proxy/start/" + digits + "/abc/x", -1, "", ""},
      {"/sync/dc_api/v1/android/" + digits, -1, "", ""},
      {"/proxy/" + deep, -1, "", ""},
      {"/" + letters, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40) + "... " + std::to_string(c.path.size()));
    auto m = table.router.Find(c.path);
    ASSERT_EQ(m ? m->handler : -1, c.handler);
    if (m && !c.var.empty()) {
      EXPECT_TRUE(m->vars[c.var] == c.value);
    }
  }
}

TEST(RouterTest, TemplateRules) {
  Router r;
  r.Exact("/exact", 0);
  r.Template("/v/", "/file-{n:[0-9]{3}}.txt", 1);  // sub-router prefix, mixed segment
  r.Template("", "/a/{x}/{y:[a-c]+}", 2);
  r.Template("", "/tail/{rest:[a-z/]+}", 3);  // an expression at the end spans slashes
  r.Template("", "/any/{p:.*}", 4);
  r.Prefix("/pre", 5);
  r.Template("", "/pre/{never}", 6);  // shadowed by the prefix
  r.Template("", "/{a}/{a}", 7);      // the later value of a name wins
  struct Case {
    const char* path;
    int handler;
    const char* vars;
  } cases[] = {
      {"/exact", 0, ""},
      {"/exact/", -1, ""},  // "{a}" never matches an empty segment
      {"/v/file-123.txt", 1, "n=123;"},
      {"/v/file-1234.txt", 7, "a=file-1234.txt;"},  // falls through to the last route
      {"/v/file-12.txt", 7, "a=file-12.txt;"},
      {"/vfile-123.txt", -1, ""},
      {"/a/b/abc", 2, "x=b;y=abc;"},
      {"/a/b/abd", -1, ""},
      {"/a//abc", -1, ""},
      {"/a/b/c/abc", -1, ""},
      {"/tail/x/y/z", 3, "rest=x/y/z;"},
      {"/tail/x/Y", -1, ""},
      {"/any/", 4, "p=;"},
      {"/any/x/y/", 4, "p=x/y/;"},
      {"/any/x\ny", 7, "a=x\ny;"},  // the dot takes no line break; "{a}" does
      {"/pre/x", 5, ""},
      {"/prelude", 5, ""},
      {"/one/two", 7, "a=two;"},
      {"/one/two/three", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = r.Find(c.path);
    EXPECT_EQ(m ? m->handler : -1, c.handler);
    if (m) {
      EXPECT_EQ(VarsText(m->vars), c.vars);
    }
  }
}

TEST(PathCleaningTest, CanonicalFormIsAFixedPoint) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/../", "/"},
      {"//", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
    EXPECT_EQ(CleanPath(c.out), c.out) << c.out;
  }
}

TEST(PathCleaningTest, EscapingRoundTrips) {
  const std::string all_bytes = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  for (const std::string& p : {std::string("/a b/ç?#%/x"), all_bytes}) {
    auto back = DecodePath(EscapePath(p));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == p);
  }
  EXPECT_EQ(EscapePath("/a b?c#d%\r\n"), "/a%20b%3Fc%23d%25%0D%0A");
  for (const char* bad : {"%", "%4", "/%zz", "/a%4"}) EXPECT_FALSE(DecodePath(bad)) << bad;
  EXPECT_EQ(DecodePath("/%41%2f"), "/A/");
}

// Media types ignore case, and parameters after ";" do not matter (the form
// fuzz target's first finding was its own model forgetting this).
TEST(FormParseTest, BodyTypeIgnoresCaseAndParameters) {
  for (const char* type :
       {"application/x-www-form-urlencoDed;ainnabc:x", "Application/X-WWW-Form-Urlencoded",
        "application/x-www-form-urlencoded ;", " application/x-www-form-urlencoded\t; q=1"}) {
    EXPECT_EQ(Form::Parse("c=q", "POST", type, "c=b").Values("c"),
              (std::vector<std::string>{"b", "q"}))
        << type;
  }
  // A blank inside the media type makes it another one (found by fuzzing).
  for (const char* type : {"application/x-www-form-urlencodedx", "text/plain", "",
                           "application/x-www-form-u rlencoded; charset=UTF-7"}) {
    EXPECT_EQ(Form::Parse("c=q", "POST", type, "c=b").Values("c"), (std::vector<std::string>{"q"}))
        << type;
  }
}

}  // namespace
}  // namespace korven
