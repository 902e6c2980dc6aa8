#include "httpProxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <regex>
#include <thread>

#include "config.h"
#include "httpProxy_conn.h"
#include "httpProxy_form.h"
#include "sse.h"
#include "test_http_client.h"
#include "test_util.h"

namespace korven {
namespace {

using boost::asio::awaitable;
using testing::RawHttpClient;
using testing::RawResponse;
using testing::TempDir;
using testing::WriteFile;

std::string VarsText(const RouteVars& vars) {
  std::string out;
  for (const auto& [k, v] : vars) out += k + "=" + v + ";";
  return out;
}

// A server on a free loopback port whose handlers answer their own names.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_web_ = VESTRAL_ROOT;
    saved_share_ = SHARE_ROOT;
    VESTRAL_ROOT = web_.path() + "/";
    SHARE_ROOT = share_.path() + "/";
    RouteHandlers h;
    h.ajax = [this](HttpExchange& ex) -> awaitable<void> {
      ++ajax_calls_;
      auto body = co_await ex.ReadBody(1 << 20);
      std::string text = "ajax:" + ex.raw_query() + ":" + (body.ok() ? *body : "?");
      co_await ex.Send(200, std::move(text));
    };
    h.events = [this](HttpExchange& ex) { return hub_.SSEHandler(ex); };
    h.device = [](HttpExchange& ex, const std::string& format, bool sync) -> awaitable<void> {
      std::string text = "device:" + format + ":" + (sync ? "sync" : "bg") + ":" + VarsText(ex.vars());
      co_await ex.Send(200, std::move(text));
    };
    server_ = std::make_unique<HttpServer>(BuildRouteTable(h), HttpServer::Options{2});
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  void TearDown() override {
    server_.reset();
    VESTRAL_ROOT = saved_web_;
    SHARE_ROOT = saved_share_;
  }
  RawResponse Get(const std::string& target, const std::string& extra = "") {
    RawHttpClient c(server_->port());
    return c.Request(RawHttpClient::Get(target, extra));
  }

  TempDir web_, share_;
  std::string saved_web_, saved_share_;
  std::atomic<int> ajax_calls_{0};
  Hub hub_{[](const std::string& token) -> Result<std::string> {
    if (token == "t1" || token == "t2") return std::string("alice");
    if (token == "t3") return std::string("bob");
    return Error("Token error");
  }};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ServerFixture, RoutesInOrder) {
  WriteFile(web_ / "index.html", "<html>home</html>");
  struct Case {
    const char* target;
    int status;
    std::string body;  // prefix
  } cases[] = {
      {"/ajax.php?c=home", 200, "ajax:c=home:"},
      {"/ajax.php/x", 404, "404 page not found"},
      {"/proxy/remove/10.0.0.5/n1", 200, "device:remove:bg:ip=10.0.0.5;name=n1;"},
      {"/sync/remove/10.0.0.5/n1", 200, "device:path_ip_name:sync:*path=remove;ip=10.0.0.5;name=n1;"},
      {"/proxy/abc", 404, "404 page not found"},
      {"/proxy/start/10.0.0.5", 200, "device:no_name:bg:*path=start;ip=10.0.0.5;"},
      {"/proxy/start/10.0.0.5/abc", 200, "device:path_ip_name:bg:*path=start;ip=10.0.0.5;name=abc;"},
      {"/proxy/start/10.0.0.5/abc/x/y", 200,
       "device:path_ip_name_path:bg:*path=start;ip=10.0.0.5;name=abc;path=x/y;"},
      {"/proxy/dc_api/v1/android/10.0.0.5", 200, "device:no_name:bg:*path=android;ip=10.0.0.5;"},
      {"/proxy/dc_api/v1/android/10.0.0.5/abc", 200,
       "device:dc_api_v1_path_ip_name:bg:*path=android;ip=10.0.0.5;name=abc;"},
      {"/sync/dc_api/v1/android/10.0.0.5/abc/p/q", 200,
       "device:dc_api_v1_path_ip_name_path:sync:*path=android;ip=10.0.0.5;name=abc;path=p/q;"},
      {"/sync/x/1.2.3.4/", 404, "404 page not found"},
      {"/", 200, "<html>home</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, std::string(c.body).size()), c.body);
  }
}

TEST_F(ServerFixture, NonCanonicalPathsAreRedirected) {
  struct Case {
    const char *target, *location;
  } cases[] = {
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../ajax.php?c=x&d=1", "/ajax.php?c=x&d=1"},
      {"//ajax.php", "/ajax.php"},
      {"/share/..%2F..%2Fetc%2Fpasswd", "/etc/passwd"},
      {"/x/%2e%2e/y", "/y"},
  };
  for (const auto& c : cases) {
    RawResponse r = Get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("location"), c.location) << c.target;
  }
  EXPECT_EQ(ajax_calls_, 0);
}

TEST_F(ServerFixture, CrossOriginHeadersAndPreflight) {
  RawHttpClient c(server_->port());
  RawResponse pre = c.Request("OPTIONS /ajax.php HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(pre.Header("access-control-allow-headers"), "Origin, Content-Type, Accept, Authorization");
  EXPECT_EQ(pre.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(ajax_calls_, 0);
  // The same connection carries a POST next.
  RawResponse post = c.Request(
      "POST /ajax.php?q=1 HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 9\r\n\r\nc=home&a=");
  EXPECT_EQ(post.body, "ajax:q=1:c=home&a=");
  EXPECT_EQ(ajax_calls_, 1);

  WriteFile(web_ / "page.html", "p");
  WriteFile(share_ / "f.txt", "f");
  EXPECT_FALSE(Get("/page.html").HasHeader("access-control-allow-origin"));
  EXPECT_EQ(Get("/share/f.txt").Header("access-control-allow-origin"), "*");
  EXPECT_FALSE(Get("/missing").HasHeader("access-control-allow-origin"));
}

TEST_F(ServerFixture, StaticFileRules) {
  WriteFile(share_ / "docs/readme.txt", "0123456789");
  WriteFile(share_ / "a&b.bin", std::string("\x00\x01", 2));
  WriteFile(share_ / "site/index.html", "<p>site</p>");
  WriteFile(web_ / "js/app.js", "run()");
  WriteFile(web_ / "noext", "<!DOCTYPE html><html></html>");
  struct Case {
    const char* target;
    int status;
    const char* location;  // null: no redirect
    const char* type;      // null: not checked
    std::string body;      // "*": not checked
  } cases[] = {
      {"/share", 301, "/share/", nullptr, ""},
      {"/share/docs", 301, "docs/", nullptr, ""},
      {"/share/docs/readme.txt/", 301, "../readme.txt", nullptr, ""},
      {"/share/site/index.html", 301, "./", nullptr, ""},
      {"/share/site/", 200, nullptr, "text/html; charset=utf-8", "<p>site</p>"},
      {"/share/docs/readme.txt", 200, nullptr, "text/plain; charset=utf-8", "0123456789"},
      {"/sharedocs/readme.txt", 200, nullptr, nullptr, "0123456789"},
      {"/share/", 200, nullptr, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a&amp;b.bin\">a&amp;b.bin</a>\n<a href=\"docs/\">docs/</a>\n"
       "<a href=\"site/\">site/</a>\n</pre>\n"},
      {"/share/a&b.bin", 200, nullptr, "application/octet-stream", "*"},
      {"/js/app.js", 200, nullptr, "text/javascript; charset=utf-8", "run()"},
      {"/noext", 200, nullptr, "text/html; charset=utf-8", "*"},
      {"/js", 301, "js/", nullptr, ""},
      {"/nothing.html", 404, nullptr, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/share/nothing", 404, nullptr, nullptr, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.location) EXPECT_EQ(r.Header("location"), c.location);
    if (c.type) EXPECT_EQ(r.Header("content-type"), c.type);
    if (c.body != "*") EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(ServerFixture, RangesAndModificationTimes) {
  WriteFile(share_ / "r.txt", "0123456789");
  struct utimbuf times {1700000000, 1700000000};
  ::utime((share_ / "r.txt").c_str(), &times);

  RawResponse whole = Get("/share/r.txt");
  EXPECT_EQ(whole.Header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(whole.Header("accept-ranges"), "bytes");

  RawResponse one = Get("/share/r.txt", "Range: bytes=2-4\r\n");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("content-range"), "bytes 2-4/10");
  EXPECT_EQ(one.body, "234");
  EXPECT_EQ(Get("/share/r.txt", "Range: bytes=-3\r\n").body, "789");
  EXPECT_EQ(Get("/share/r.txt", "Range: bytes=7-\r\n").body, "789");

  RawResponse multi = Get("/share/r.txt", "Range: bytes=0-1,8-9\r\n");
  EXPECT_EQ(multi.status, 206);
  std::smatch m;
  std::string type = multi.Header("content-type");
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=(\\w+)"))) << type;
  std::string b = m[1];
  EXPECT_EQ(multi.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                        "\r\n--" + b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"
                        "\r\n--" + b + "--\r\n");

  RawResponse bad = Get("/share/r.txt", "Range: bytes=20-30\r\n");
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.Header("content-range"), "bytes */10");
  // An If-Range for another version ignores the range.
  EXPECT_EQ(Get("/share/r.txt", "Range: bytes=2-4\r\nIf-Range: Wed, 15 Nov 2023 00:00:00 GMT\r\n").status, 200);

  EXPECT_EQ(Get("/share/r.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n").status, 304);
  EXPECT_EQ(Get("/share/r.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n").status, 200);

  RawHttpClient c(server_->port());
  RawResponse head = c.Request("HEAD /share/r.txt HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "10");
  // Nothing but the next answer follows a HEAD answer on the connection.
  EXPECT_EQ(c.Request(RawHttpClient::Get("/share/r.txt")).body, "0123456789");
}

TEST_F(ServerFixture, LargeFileStreamsWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(share_ / "big.bin", big);
  RawResponse r = Get("/share/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
}

TEST(HttpFormTest, BodyFirstAndFirstValues) {
  Error err;
  Form f = Form::Parse("c=Query&x=1&x=2&sp=a+b&bad=%zz&ok=%E4%B8%AD", "POST",
                       "application/x-www-form-urlencoded; charset=UTF-8", "c=Body&y=", &err);
  EXPECT_EQ(f.Get("c"), "Body");
  EXPECT_EQ(f.Values("c"), (std::vector<std::string>{"Body", "Query"}));
  EXPECT_EQ(f.Get("x"), "1");
  EXPECT_EQ(f.Get("sp"), "a b");
  EXPECT_EQ(f.Get("ok"), "中");
  EXPECT_TRUE(f.Has("y"));
  EXPECT_FALSE(f.Has("bad"));
  EXPECT_TRUE(err);
  // A GET body, or a body of another type, is not read.
  EXPECT_FALSE(Form::Parse("", "GET", "application/x-www-form-urlencoded", "c=x").Has("c"));
  EXPECT_FALSE(Form::Parse("", "POST", "multipart/form-data; boundary=x", "c=x").Has("c"));
  EXPECT_TRUE(Form::Parse("", "GET", "", "").empty());
}

TEST(HttpFormTest, SecretsAreRedactedInLoggedUris) {
  EXPECT_EQ(RedactUri("/ajax.php?c=home&a=login&adminname=root&password=p%40ss&TOKEN=abc&x"),
            "/ajax.php?c=home&a=login&adminname=root&password=***&TOKEN=***&x");
  EXPECT_EQ(RedactUri("/ajax.php?oldpwd=a&newpwd=b&token"), "/ajax.php?oldpwd=***&newpwd=***&token");
  EXPECT_EQ(RedactUri("/plain/path"), "/plain/path");
}

// ---- Event streams ---------------------------------------------------------

// Opens a stream and reads its response head once the first frame arrives.
struct Stream {
  RawHttpClient client;
  Stream(int port, const std::string& token) : client(port) {
    client.Send(RawHttpClient::Get("/events?token=" + token));
  }
  std::string NextFrame(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (!head_read) {
      if (!client.ReadHead(head)) return "";
      head_read = true;
    }
    std::string chunk;
    return client.ReadChunk(chunk, wait) ? chunk : "";
  }
  RawResponse head;
  bool head_read = false;
};

TEST_F(ServerFixture, EventStreamsPerAccount) {
  RawResponse refused = Get("/events");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Token error\n");
  EXPECT_EQ(Get("/events?token=nope").status, 401);

  Stream a1(server_->port(), "t1"), a2(server_->port(), "T2"), b(server_->port(), "t3");
  ASSERT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 3; }));
  hub_.SendToAccount("alice", "expire", R"({"id":"x1"})");
  hub_.Broadcast("update", R"({"data":{},"pid":"p"})");
  const std::string expire = "event: expire\ndata: {\"id\":\"x1\"}\n\n";
  const std::string update = "event: update\ndata: {\"data\":{},\"pid\":\"p\"}\n\n";
  EXPECT_EQ(a1.NextFrame(), expire);
  EXPECT_EQ(a1.head.status, 200);
  EXPECT_EQ(a1.head.Header("content-type"), "text/event-stream");
  EXPECT_EQ(a1.head.Header("cache-control"), "no-cache");
  EXPECT_EQ(a1.head.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(a2.NextFrame(), expire);
  EXPECT_EQ(b.NextFrame(), update);  // bob never saw alice's frame
  EXPECT_EQ(a1.NextFrame(), update);

  // A browser that leaves is unregistered at once.
  b.client.Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 2; }));

  // A server that stops leaves no stream behind in the hub, which outlives it.
  server_.reset();
  EXPECT_EQ(hub_.ClientCount(), 0u);
}

TEST_F(ServerFixture, StreamThatStopsReadingIsDropped) {
  Stream stuck(server_->port(), "t1");
  Stream live(server_->port(), "t3");
  ASSERT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 2; }));
  const std::string data = "\"" + std::string(64 * 1024, 'x') + "\"";
  std::atomic<int> received{0};
  std::thread reader([&] {
    while (!live.NextFrame(std::chrono::seconds(5)).empty()) ++received;
  });
  const int kFrames = 1200;
  for (int i = 0; i < kFrames; ++i) {
    hub_.Broadcast("update", data);
    // Let the live reader keep up: only the stuck stream may fall behind.
    testing::WaitUntil([&] { return received >= i - 64; });
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return received == kFrames; }, std::chrono::seconds(20)));
  EXPECT_EQ(hub_.ClientCount(), 1u);
  live.client.Shutdown();
  reader.join();
  // The dropped stream's connection was closed by the server: what was in
  // flight arrives, then the end, not a wait.
  int frames = 0;
  while (!stuck.NextFrame(std::chrono::seconds(5)).empty()) ++frames;
  EXPECT_LT(frames, kFrames - 256);
  EXPECT_TRUE(stuck.client.AtEnd());
}

}  // namespace
}  // namespace korven
