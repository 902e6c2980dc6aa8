#include "httpProxy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "appRoutes.h"
#include "httpProxy_conn.h"
#include "httpProxy_form.h"
#include "httpProxy_static.h"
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
  // Every file is kept in memory from its first answer on, so the cases
  // below also run against kept files.
  void SetUp() override {
    SetStaticCacheMinAge(std::chrono::milliseconds(0));
    StartServer(HttpServer::Options{2});
  }
  void StartServer(HttpServer::Options options) { StartServer(options, share_.path() + "/"); }
  void StartServer(HttpServer::Options options, const std::string& share_root) {
    server_.reset();
    AppHandlers h;
    h.ajax = [this](HttpExchange& ex) -> awaitable<void> {
      ++ajax_calls_;
      auto body = co_await ex.ReadBody(1 << 20);
      std::string text = "ajax:" + ex.raw_query() + ":" + (body.ok() ? *body : "?");
      co_await ex.Send(200, std::move(text));
    };
    h.events = [this](HttpExchange& ex) { return hub_.SSEHandler(ex); };
    h.not_ready = not_ready_;
    h.device = [](HttpExchange& ex, DeviceForm form, bool sync) -> awaitable<void> {
      std::string text =
          "device:" + form.Name() + ":" + (sync ? "sync" : "bg") + ":" + VarsText(ex.vars());
      co_await ex.Send(200, std::move(text));
    };
    server_ =
        std::make_unique<HttpServer>(AppRouteTable(h, web_.path() + "/", share_root), options);
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  void TearDown() override {
    server_.reset();
    SetStaticCacheMinAge(std::chrono::seconds(2));
  }
  RawResponse Get(const std::string& target, const std::string& extra = "") {
    RawHttpClient c(server_->port());
    return c.Request(RawHttpClient::Get(target, extra));
  }

  TempDir web_, share_;
  std::atomic<int> ajax_calls_{0};
  std::function<std::string()> not_ready_;
  // Administrators' sessions: their streams get every frame.
  static AdminPtr Session(const std::string& uname, const std::string& token) {
    auto s = std::make_shared<Admin>();
    s->Uname = uname;
    s->Token = token;
    s->TypeAtLogin = 1;
    return s;
  }
  Hub hub_{[](const std::string& token) -> Result<AdminPtr> {
    if (token == "t1" || token == "t2") return Session("alice", token);
    if (token == "t3") return Session("bob", token);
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
      {"/sync/remove/10.0.0.5/n1", 200,
       "device:path_ip_name:sync:*path=remove;ip=10.0.0.5;name=n1;"},
      {"/proxy/abc", 404, "404 page not found"},
      {"/proxy/start/10.0.0.5", 200, "device:no_name:bg:*path=start;ip=10.0.0.5;"},
      {"/proxy/start/10.0.0.5/abc", 200,
       "device:path_ip_name:bg:*path=start;ip=10.0.0.5;name=abc;"},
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

// The probes say what the server says of itself, and nothing to a method
// they do not take; without a readiness source they are not there.
TEST_F(ServerFixture, HealthAndReadinessProbes) {
  EXPECT_EQ(Get("/healthz").status, 404);
  std::atomic<bool> ready{false};
  not_ready_ = [&ready] { return ready ? std::string() : "group control not listening"; };
  StartServer(HttpServer::Options{2});
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {RawHttpClient::Get("/healthz"), 200, "ok\n"},
      {RawHttpClient::Get("/readyz"), 503, "not ready: group control not listening\n"},
      {"HEAD /readyz HTTP/1.1\r\nHost: t\r\n\r\n", 503, ""},
      {"POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nxx", 405,
       "GET or HEAD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawHttpClient client(server_->port());
    RawResponse r = c.request.starts_with("HEAD") ? client.Request(c.request, /*head=*/true)
                                                   : client.Request(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("cache-control"), "no-store");
  }
  ready = true;
  EXPECT_EQ(Get("/readyz").body, "ready\n");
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
  EXPECT_EQ(pre.Header("access-control-allow-headers"),
            "Origin, Content-Type, Accept, Authorization");
  EXPECT_EQ(pre.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(ajax_calls_, 0);
  // The same connection carries a POST next.
  RawResponse post = c.Request(
      "POST /ajax.php?q=1 HTTP/1.1\r\nHost: t\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n"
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
  WriteFile(share_ / " dir/x", "x");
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
      {"/share/docs", 301, "/share/docs/", nullptr, ""},
      {"/share/docs/readme.txt/", 301, "/share/docs/readme.txt", nullptr, ""},
      {"/share/site/index.html", 301, "/share/site/", nullptr, ""},
      {"/share/site/index.html?v=1", 301, "/share/site/?v=1", nullptr, ""},
      // Without a slash after "/share" a redirect still stays in the share.
      {"/sharedocs", 301, "/share/docs/", nullptr, ""},
      {"/sharedocs/readme.txt/", 301, "/share/docs/readme.txt", nullptr, ""},
      {"/sharea&b.bin/", 301, "/share/a&b.bin", nullptr, ""},
      {"/shareindex.html", 301, "/share/", nullptr, ""},
      {"/sharesite/index.html", 301, "/share/site/", nullptr, ""},
      {"/share%20dir", 301, "/share/%20dir/", nullptr, ""},
      {"/share/site/", 200, nullptr, "text/html; charset=utf-8", "<p>site</p>"},
      {"/share/docs/readme.txt", 200, nullptr, "text/plain; charset=utf-8", "0123456789"},
      {"/sharedocs/readme.txt", 200, nullptr, nullptr, "0123456789"},
      {"/share/", 200, nullptr, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"%20dir/\"> dir/</a>\n"
       "<a href=\"a&amp;b.bin\">a&amp;b.bin</a>\n<a href=\"docs/\">docs/</a>\n"
       "<a href=\"site/\">site/</a>\n</pre>\n"},
      {"/share/a&b.bin", 200, nullptr, "application/octet-stream", "*"},
      {"/js/app.js", 200, nullptr, "text/javascript; charset=utf-8", "run()"},
      {"/noext", 200, nullptr, "text/html; charset=utf-8", "*"},
      {"/js", 301, "/js/", nullptr, ""},
      {"/js/app.js/?q", 301, "/js/app.js?q", nullptr, ""},
      {"/js/index.html", 301, "/js/", nullptr, ""},
      {"/nothing.html", 404, nullptr, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/share/nothing", 404, nullptr, nullptr, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.location) {
      EXPECT_EQ(r.Header("location"), c.location);
    }
    if (c.type) {
      EXPECT_EQ(r.Header("content-type"), c.type);
    }
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(ServerFixture, RangesAndModificationTimes) {
  WriteFile(share_ / "r.txt", "0123456789");
  struct utimbuf times {
    1700000000, 1700000000
  };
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
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=(\\w+)")))
      << type;
  std::string b = m[1];
  EXPECT_EQ(
      multi.body,
      "--" + b +
          "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
          "\r\n--" +
          b +
          "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"
          "\r\n--" +
          b + "--\r\n");

  RawResponse bad = Get("/share/r.txt", "Range: bytes=20-30\r\n");
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.Header("content-range"), "bytes */10");
  // An If-Range for another version ignores the range.
  EXPECT_EQ(
      Get("/share/r.txt", "Range: bytes=2-4\r\nIf-Range: Wed, 15 Nov 2023 00:00:00 GMT\r\n").status,
      200);

  EXPECT_EQ(Get("/share/r.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n").status,
            304);
  EXPECT_EQ(Get("/share/r.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n").status,
            200);

  RawHttpClient c(server_->port());
  RawResponse head = c.Request("HEAD /share/r.txt HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "10");
  // Nothing but the next answer follows a HEAD answer on the connection.
  EXPECT_EQ(c.Request(RawHttpClient::Get("/share/r.txt")).body, "0123456789");
}

// A FIFO for the length of a test. At its end it is opened for writing
// until no reader has been waiting for a while, so a server that blocked in
// opening it gets free again: the test then fails instead of hanging.
class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0644), 0) << path_;
  }
  ~Fifo() {
    for (int idle = 0; idle < 20;) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      idle = fd < 0 ? idle + 1 : 0;
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string path_;
};

// A HEAD answer carries no body, error texts included: the next answer on
// the connection must begin right after its head.
TEST_F(ServerFixture, HeadAnswersLeaveKeptAliveConnectionsClean) {
  WriteFile(share_ / "r.txt", "0123456789");
  Fifo fifo(web_ / "fifo");
  struct Case {
    const char* target;
    const char* extra;
    int status;
  } cases[] = {
      {"/missing", "", 404},
      {"/share/missing", "", 404},
      {"/share/r.txt", "Range: bytes=20-30\r\n", 416},
      {"/share/r.txt", "Range: bytes=x\r\n", 416},
      {"/fifo", "", 403},
      {"/%00", "", 400},
      {"/share/", "", 200},
      {"/share/r.txt", "", 200},
      {"/share/r.txt", "Range: bytes=0-1,3-4\r\n", 206},
      {"/events", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawHttpClient client(server_->port());
    RawResponse head = client.Request(
        std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: t\r\n" + c.extra + "\r\n", true);
    EXPECT_EQ(head.status, c.status);
    RawResponse next = client.Request(RawHttpClient::Get("/share/r.txt"));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "0123456789");
  }
}

// Only regular files and directories are served, and in the share only
// those that stay inside it once links are followed. Nothing of the kind
// holds up an I/O thread.
TEST_F(ServerFixture, SpecialFilesAndLinksOutOfTheShare) {
  TempDir outside;
  WriteFile(outside / "secret.txt", "secret");
  WriteFile(share_ / "docs/in.txt", "inside");
  WriteFile(web_ / "page.txt", "page");
  Fifo web_fifo(web_ / "fifo"), share_fifo(share_ / "fifo");
  const std::string outside_name = outside.path().substr(outside.path().rfind('/') + 1);
  struct Link {
    std::string target, at;
  } links[] = {
      {outside / "secret.txt", share_ / "out.txt"},
      {outside.path(), share_ / "outdir"},
      {"../" + outside_name + "/secret.txt", share_ / "up.txt"},
      {"docs/in.txt", share_ / "rel.txt"},
      {share_ / "docs", share_ / "abs"},
      {outside / "secret.txt", web_ / "linked.txt"},  // the installation's own tree
  };
  for (const auto& l : links) ASSERT_EQ(::symlink(l.target.c_str(), l.at.c_str()), 0) << l.at;

  // More requests for FIFOs than the server has I/O threads, left unread.
  std::vector<std::unique_ptr<RawHttpClient>> pending;
  for (int i = 0; i < 4; ++i) {
    pending.push_back(std::make_unique<RawHttpClient>(server_->port()));
    pending.back()->Send(RawHttpClient::Get(i % 2 ? "/fifo" : "/share/fifo"));
  }
  struct Case {
    const char* target;
    int status;
    const char* body;  // null: not checked
  } cases[] = {
      {"/page.txt", 200, "page"},
      {"/fifo", 403, "403 Forbidden\n"},
      {"/share/fifo", 403, "403 Forbidden\n"},
      {"/share/out.txt", 404, "404 page not found\n"},
      {"/share/outdir/", 404, nullptr},
      {"/share/outdir/secret.txt", 404, nullptr},
      {"/share/up.txt", 404, nullptr},
      {"/share/rel.txt", 200, "inside"},
      {"/share/abs/in.txt", 200, "inside"},
      {"/linked.txt", 200, "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  for (auto& p : pending) {
    RawResponse r;
    ASSERT_TRUE(p->ReadHead(r));
    EXPECT_EQ(r.status, 403);
  }
  // The listing shows what can be fetched.
  std::string listing = Get("/share/").body;
  for (const char* shown : {"\"abs/\"", "\"docs/\"", "\"rel.txt\""}) {
    EXPECT_NE(listing.find(shown), std::string::npos) << shown;
  }
  for (const char* hidden : {"fifo", "out.txt", "outdir", "up.txt"}) {
    EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden;
  }
  // A share root that is itself reached through a link confines the same.
  TempDir via;
  ASSERT_EQ(::symlink(share_.path().c_str(), (via / "share").c_str()), 0);
  StartServer(HttpServer::Options{2}, via / "share/");
  EXPECT_EQ(Get("/share/abs/in.txt").body, "inside");
  EXPECT_EQ(Get("/share/out.txt").status, 404);
}

// On one connection, and so through one I/O thread's kept files: whatever
// changes what a path names shows in the next answer.
TEST_F(ServerFixture, KeptFilesFollowEveryChange) {
  TempDir outside;
  const struct timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
  auto write = [&](const std::string& path, const std::string& text) {
    WriteFile(path, text);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), fixed, 0), 0);
  };
  write(share_ / "f.txt", "aaaa");
  write(share_ / "dir/g.txt", "gggg");
  write(share_ / "d1/d2/h.txt", "hhhh");
  write(share_ / "k.txt", "kkkk");
  write(web_ / "w.txt", "wwww");
  auto nothing = [] {};
  // Moves `name` (below the share) out of it and links it back in from there.
  auto move_out_and_link_back = [&](const std::string& name) {
    return [&, name] {
      const std::string in = share_ / name;
      const std::string out = outside / name.substr(name.rfind('/') + 1);
      ASSERT_EQ(::rename(in.c_str(), out.c_str()), 0);
      ASSERT_EQ(::symlink(out.c_str(), in.c_str()), 0);
    };
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* target;
    int status;
    const char* body;  // null: not checked
  } steps[] = {
      {"first answer", nothing, "/share/f.txt", 200, "aaaa"},
      {"kept", nothing, "/share/f.txt", 200, "aaaa"},
      {"rewritten in place, same size and times", [&] { write(share_ / "f.txt", "bbbb"); },
       "/share/f.txt", 200, "bbbb"},
      {"replaced by another file",
       [&] {
         write(share_ / "new", "cccc");
         ASSERT_EQ(::rename((share_ / "new").c_str(), (share_ / "f.txt").c_str()), 0);
       },
       "/share/f.txt", 200, "cccc"},
      {"removed", [&] { ::unlink((share_ / "f.txt").c_str()); }, "/share/f.txt", 404, nullptr},
      {"in a directory", nothing, "/share/dir/g.txt", 200, "gggg"},
      {"kept too", nothing, "/share/dir/g.txt", 200, "gggg"},
      {"its directory moved out of the share and linked back in", move_out_and_link_back("dir"),
       "/share/dir/g.txt", 404, nullptr},
      {"two directories down", nothing, "/share/d1/d2/h.txt", 200, "hhhh"},
      {"two directories down, kept", nothing, "/share/d1/d2/h.txt", 200, "hhhh"},
      {"the inner directory moved out and linked back in", move_out_and_link_back("d1/d2"),
       "/share/d1/d2/h.txt", 404, nullptr},
      {"a file of its own", nothing, "/share/k.txt", 200, "kkkk"},
      {"a file of its own, kept", nothing, "/share/k.txt", 200, "kkkk"},
      {"the file moved out and linked back in", move_out_and_link_back("k.txt"), "/share/k.txt",
       404, nullptr},
      {"the web tree", nothing, "/w.txt", 200, "wwww"},
      {"the web tree, kept", nothing, "/w.txt", 200, "wwww"},
      {"the web tree, rewritten", [&] { write(web_ / "w.txt", "xxxx"); }, "/w.txt", 200, "xxxx"},
  };
  RawHttpClient c(server_->port());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Change times come from a clock that ticks every few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.change();
    RawResponse r = c.Request(RawHttpClient::Get(s.target));
    EXPECT_EQ(r.status, s.status);
    if (s.body) {
      EXPECT_EQ(r.body, s.body);
    }
  }
  RawResponse head = c.Request("HEAD /w.txt HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(head.Header("content-length"), "4");
  EXPECT_EQ(head.Header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(c.Request(RawHttpClient::Get("/w.txt")).body, "xxxx");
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
  EXPECT_EQ(RedactUri("/ajax.php?oldpwd=a&newpwd=b&token"),
            "/ajax.php?oldpwd=***&newpwd=***&token");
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
  // Frames larger than a socket takes at once, each one different: a frame
  // the server writes in parts must arrive whole and in its place.
  auto data = [](int i) { return "\"" + std::to_string(i) + std::string(64 * 1024, 'x') + "\""; };
  std::atomic<int> received{0};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    for (std::string frame; !(frame = live.NextFrame(std::chrono::seconds(5))).empty();) {
      if (frame != Hub::Frame("update", data(received))) ++wrong;
      ++received;
    }
  });
  const int kFrames = 1200;
  for (int i = 0; i < kFrames; ++i) {
    hub_.Broadcast("update", data(i));
    // Let the live reader keep up: only the stuck stream may fall behind.
    testing::WaitUntil([&] { return received >= i - 64; });
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return received == kFrames; }, std::chrono::seconds(20)));
  EXPECT_EQ(hub_.ClientCount(), 1u);
  EXPECT_EQ(wrong, 0);
  live.client.Shutdown();
  reader.join();
  // The dropped stream's connection was closed by the server: what was in
  // flight arrives, then the end, not a wait.
  int frames = 0;
  while (!stuck.NextFrame(std::chrono::seconds(5)).empty()) ++frames;
  EXPECT_LT(frames, kFrames - 256);
  EXPECT_TRUE(stuck.client.AtEnd());
}

// Publishers on several threads while other browsers come and go on every
// I/O thread (so a thread's last stream leaves and a new one arrives there
// again and again): a stream that stays gets every frame once, each
// publisher's in its order, and the hub ends up holding only live streams.
TEST_F(ServerFixture, EventStreamsKeepOrderWhileOthersComeAndGo) {
  Stream live(server_->port(), "t1");
  ASSERT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 1; }));
  const int kPublishers = 3, kFrames = 300;
  std::atomic<bool> publishing{true};
  std::atomic<int> churned{0};
  std::thread churn([&] {
    for (int i = 0; publishing; ++i, ++churned) {
      Stream s(server_->port(), i % 2 ? "t1" : "t3");
      if (i % 3 == 0) s.client.Fill(std::chrono::milliseconds(50));  // some read, some never do
      if (i % 4 == 0) s.client.Abort();                              // and some vanish with a reset
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kFrames; ++i) {
        // Paced by the churn, so that streams come and go all along.
        testing::WaitUntil([&] { return churned >= i / 3; });
        hub_.Broadcast("update", fmt::format("{{\"p\":{},\"i\":{}}}", p, i));
      }
    });
  }
  std::vector<int> next(kPublishers, 0);
  int wrong = 0;
  for (int n = 0; n < kPublishers * kFrames; ++n) {
    const std::string frame = live.NextFrame();
    int p = -1, i = -1;
    if (std::sscanf(frame.c_str(), "event: update\ndata: {\"p\":%d,\"i\":%d}", &p, &i) != 2 ||
        p < 0 || p >= kPublishers || i != next[p]) {
      ++wrong;
      break;
    }
    ++next[p];
  }
  for (auto& t : publishers) t.join();
  publishing = false;
  churn.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(next, std::vector<int>(kPublishers, kFrames));
  EXPECT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 1; }));
  live.client.Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 0; }));
}

// ---- Hostile and unusual clients -------------------------------------------

// Whether the server ends the connection within `limit`.
bool ClosedWithin(RawHttpClient& c, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (c.AtEnd()) return true;
  }
  return false;
}

std::string Post(const std::string& target, const std::string& headers, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n" + body;
}

TEST_F(ServerFixture, BodyLimitsAndFramingAreAnswered) {
  WriteFile(share_ / "f.txt", "file");
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool closes;
  } cases[] = {
      {"small body", Post("/ajax.php", "Content-Length: 3\r\n", "a=b"), 200, false},
      {"length over the route's limit", Post("/ajax.php", "Content-Length: 2097152\r\n", "a=b"),
       413, true},
      {"length far over any limit",
       Post("/ajax.php", "Content-Length: 9223372036854775807\r\n", ""), 413, true},
      {"chunk over the route's limit",
       Post("/ajax.php", "Transfer-Encoding: chunked\r\n", "200000\r\nabc"), 413, true},
      {"unread body over what is skipped", Post("/share/f.txt", "Content-Length: 5242880\r\n", "x"),
       200, true},
      {"two different lengths",
       Post("/ajax.php", "Content-Length: 3\r\nContent-Length: 4\r\n", "a=bc"), 400, true},
      {"two equal lengths", Post("/ajax.php", "Content-Length: 3\r\nContent-Length: 3\r\n", "a=b"),
       400, true},
      {"a list of lengths", Post("/ajax.php", "Content-Length: 3, 3\r\n", "a=b"), 400, true},
      {"length and chunked",
       Post("/ajax.php", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
            "3\r\na=b\r\n0\r\n\r\n"),
       400, true},
      {"chunked and length",
       Post("/ajax.php", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
            "3\r\na=b\r\n0\r\n\r\n"),
       400, true},
      {"negative length", Post("/ajax.php", "Content-Length: -1\r\n", ""), 400, true},
      {"length beyond 64 bits",
       Post("/ajax.php", "Content-Length: 99999999999999999999999\r\n", ""), 400, true},
      {"coding without chunked", Post("/ajax.php", "Transfer-Encoding: gzip\r\n", "a=b"), 400,
       true},
      {"broken chunk size", Post("/ajax.php", "Transfer-Encoding: chunked\r\n", "zz\r\na=b\r\n"),
       400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(server_->port());
    RawResponse r = client.Request(c.request);
    EXPECT_EQ(r.status, c.status);
    if (c.closes) {
      EXPECT_TRUE(ClosedWithin(client, std::chrono::seconds(5)));
    } else {
      EXPECT_EQ(client.Request(RawHttpClient::Get("/share/f.txt")).body, "file");
    }
  }
}

TEST_F(ServerFixture, ContinueIsNeverSentAfterTheAnswer) {
  WriteFile(share_ / "f.txt", "file");
  // A route that never reads the body: the answer is final and the
  // connection ends, since the body may or may not follow.
  RawHttpClient c(server_->port());
  RawResponse r =
      c.Request(Post("/share/f.txt", "Expect: 100-continue\r\nContent-Length: 10\r\n", ""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "file");
  EXPECT_TRUE(c.AtEnd());  // nothing, "100 Continue" least of all, follows

  // A route that reads it asks for it first.
  RawHttpClient reader(server_->port());
  reader.Send(Post("/ajax.php", "Expect: 100-continue\r\nContent-Length: 3\r\n", ""));
  RawResponse go;
  ASSERT_TRUE(reader.ReadHead(go));
  EXPECT_EQ(go.status, 100);
  EXPECT_EQ(reader.Request("a=b").body, "ajax::a=b");
}

TEST_F(ServerFixture, OldClientsGetACloseDelimitedStream) {
  RawHttpClient c(server_->port());
  c.Send("GET /events?token=t1 HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 1; }));
  hub_.Broadcast("update", "{}");
  hub_.Broadcast("update", "{\"n\":2}");
  RawResponse head;
  ASSERT_TRUE(c.ReadHead(head));
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.HasHeader("transfer-encoding"));
  EXPECT_FALSE(head.HasHeader("content-length"));
  EXPECT_EQ(head.Header("connection"), "close");
  const std::string want = "event: update\ndata: {}\n\nevent: update\ndata: {\"n\":2}\n\n";
  EXPECT_EQ(c.ReadBytes(want.size()), want);
}

TEST_F(ServerFixture, BufferedBodiesShareOneBudget) {
  HttpServer::Options options{2};
  options.max_buffered_body_bytes = 1000;
  StartServer(options);
  const std::string body(800, 'b');
  auto post = [&](RawHttpClient& c) {
    return c.Request(Post("/ajax.php", "Content-Length: 800\r\n", body));
  };
  // The first body holds its room from the moment it is asked for.
  RawHttpClient first(server_->port());
  first.Send(Post("/ajax.php", "Expect: 100-continue\r\nContent-Length: 800\r\n", ""));
  RawResponse go;
  ASSERT_TRUE(first.ReadHead(go));
  ASSERT_EQ(go.status, 100);

  RawHttpClient second(server_->port());
  EXPECT_EQ(post(second).status, 503);
  EXPECT_TRUE(ClosedWithin(second, std::chrono::seconds(5)));
  // A chunked body takes room as it arrives.
  RawHttpClient chunked(server_->port());
  EXPECT_EQ(chunked
                .Request(Post("/ajax.php", "Transfer-Encoding: chunked\r\n",
                              "300\r\n" + std::string(0x300, 'c') + "\r\n0\r\n\r\n"))
                .status,
            503);

  EXPECT_EQ(first.Request(body).body, "ajax::" + body);
  // Its room is given back once it has been answered.
  EXPECT_TRUE(testing::WaitUntil([&] {
    RawHttpClient again(server_->port());
    return post(again).status == 200;
  }));
}

TEST_F(ServerFixture, StalledAndIdleConnectionsLetGo) {
  HttpServer::Options options{2};
  options.stall_timeout = std::chrono::milliseconds(300);
  options.idle_timeout = std::chrono::milliseconds(300);
  StartServer(options);
  WriteFile(share_ / "f.txt", "file");

  const std::string big(64 << 20, 'x');  // far more than the socket buffers hold
  WriteFile(share_ / "big.bin", big);

  RawHttpClient stalled_body(server_->port());
  stalled_body.Send(Post("/ajax.php", "Content-Length: 100\r\n", "only part"));
  RawHttpClient not_reading(server_->port());
  not_reading.Send(RawHttpClient::Get("/share/big.bin"));
  RawHttpClient idle(server_->port());
  EXPECT_EQ(idle.Request(RawHttpClient::Get("/share/f.txt")).body, "file");
  RawHttpClient silent(server_->port());
  Stream stream(server_->port(), "t1");
  ASSERT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 1; }));

  EXPECT_TRUE(ClosedWithin(stalled_body, std::chrono::seconds(5)));
  EXPECT_TRUE(ClosedWithin(idle, std::chrono::seconds(5)));
  EXPECT_TRUE(ClosedWithin(silent, std::chrono::seconds(5)));
  // Well past the limit, the download that nobody read has been given up.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(not_reading.ReadBytes(big.size() + 4096, std::chrono::seconds(2)).size(), big.size());
  // The event stream outlives every limit.
  EXPECT_EQ(hub_.ClientCount(), 1u);
  hub_.Broadcast("update", "{}");
  EXPECT_EQ(stream.NextFrame(), "event: update\ndata: {}\n\n");
}

TEST_F(ServerFixture, AFloodOfConnectionsLocksNobodyOut) {
  HttpServer::Options options{2};
  options.max_connections = 24;
  options.max_connections_per_address = 8;
  StartServer(options);
  WriteFile(share_ / "f.txt", "file");
  Stream stream(server_->port(), "t1");
  ASSERT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 1; }));

  // Bodies that never come from one address, idle connections from three
  // more: together more than the server takes.
  std::vector<std::unique_ptr<RawHttpClient>> flood;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<RawHttpClient>(server_->port(), "127.0.0.1", "127.0.0.2");
    c->Send(Post("/ajax.php", "Expect: 100-continue\r\nContent-Length: 100\r\n", ""));
    RawResponse go;
    ASSERT_TRUE(c->ReadHead(go)) << i;  // admitted and waiting for its body
    flood.push_back(std::move(c));
  }
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 8; ++i) {
      auto c = std::make_unique<RawHttpClient>(server_->port(), "127.0.0.1", from);
      ASSERT_EQ(c->Request(RawHttpClient::Get("/share/f.txt")).body, "file");
      flood.push_back(std::move(c));
    }
  }
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    RawHttpClient c(server_->port(), "127.0.0.1", from);
    EXPECT_EQ(c.Request(RawHttpClient::Get("/share/f.txt")).body, "file");
  }
  // Streams are never given up for others.
  EXPECT_EQ(hub_.ClientCount(), 1u);
  hub_.Broadcast("update", "{}");
  EXPECT_EQ(stream.NextFrame(), "event: update\ndata: {}\n\n");
}

TEST_F(ServerFixture, EventStreamsTakeNoRoomFromOtherClients) {
  HttpServer::Options options{2};
  options.max_connections = 4;
  options.max_streams = 6;
  StartServer(options);
  WriteFile(share_ / "f.txt", "file");
  // More streams than other connections may be open.
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 6; ++i) {
    streams.push_back(std::make_unique<Stream>(server_->port(), "t1"));
    ASSERT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == streams.size(); })) << i;
  }
  // The other clients still have all their room.
  std::vector<std::unique_ptr<RawHttpClient>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<RawHttpClient>(server_->port()));
    ASSERT_EQ(others.back()->Request(RawHttpClient::Get("/share/f.txt")).body, "file") << i;
  }
  // Past that, a newcomer takes the place of the quietest other client,
  // never of a stream.
  RawHttpClient late(server_->port());
  EXPECT_EQ(late.Request(RawHttpClient::Get("/share/f.txt")).body, "file");
  EXPECT_EQ(hub_.ClientCount(), 6u);
  hub_.Broadcast("update", "{}");
  for (auto& s : streams) EXPECT_EQ(s->NextFrame(), "event: update\ndata: {}\n\n");
  // A closed stream gives its place back.
  streams.pop_back();
  ASSERT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 5; }));
  Stream again(server_->port(), "t1");
  EXPECT_TRUE(testing::WaitUntil([&] { return hub_.ClientCount() == 6; }));
}

TEST_F(ServerFixture, TheCapStaysBelowTheDescriptorLimit) {
  // Clients and server share this process's descriptors here.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = 400;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  HttpServer::Options options{2};
  options.max_connections_per_address = 1000;
  StartServer(options);
  WriteFile(share_ / "f.txt", "file");

  // More connections than the server could hold descriptors for.
  std::vector<std::unique_ptr<RawHttpClient>> flood;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 55; ++i) {
      flood.push_back(std::make_unique<RawHttpClient>(server_->port(), "127.0.0.1", from));
      flood.back()->Send(RawHttpClient::Get("/share/f.txt"));
    }
  }
  // The clients share this process's descriptors with the server, which
  // holds a few beyond its cap while it works through the flood (a socket is
  // accepted before it is turned away or another makes room for it): the
  // last client waits until it can have a descriptor of its own.
  auto open_descriptors = [] {
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/self/fd", ec);
    // Not even a descriptor to look with: all are taken.
    if (ec) return std::ptrdiff_t{1} << 20;
    return std::distance(fds, std::filesystem::directory_iterator());
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return open_descriptors() < 390; })) << open_descriptors();
  RawHttpClient c(server_->port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.Request(RawHttpClient::Get("/share/f.txt")).body, "file");
}

// ---- Port choice -------------------------------------------------------------

// Listens on `port` of every IPv4 interface; -1 when it cannot.
int Occupy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 31 consecutive ports, all held; a case lets go of those it wants free.
struct PortRange {
  PortRange() {
    for (int base = 20000 + (::getpid() % 400) * 100; base < 60000; base += 97) {
      fds.clear();
      for (int p = base; p <= base + 30; ++p) {
        int fd = Occupy(p);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      if (fds.size() == 31) {
        first = base;
        return;
      }
      for (int fd : fds) ::close(fd);
    }
  }
  ~PortRange() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Free(int offset) {
    ::close(fds[offset]);
    fds[offset] = -1;
  }
  int first = -1;
  std::vector<int> fds;
};

TEST(HttpStartTest, PortChoice) {
  struct Case {
    const char* name;
    std::vector<int> free;  // offsets from the configured port
    int served;             // offset; -1: none
    std::vector<std::string> messages;
  } cases[] = {
      {"free port", {0, 1}, 0, {}},
      {"taken port moves up", {2, 3}, 2, {"服务端口[{0}]被占用，尝试使用临时新端口[{1}]", "hint"}},
      {"last port of the range",
       {30},
       30,
       {"服务端口[{0}]被占用，尝试使用临时新端口[{1}]", "hint"}},
      {"whole range taken", {}, -1, {}},
  };
  const std::string hint =
      "可修改config目录下main.yaml文件，设置【PROXY_HTTP_PORT】配置指定端口。若main."
      "yaml不存在，请将main_sample.yaml重命名为main."
      "yaml，并按文件中说明启用相关参数，修改后重启服务生效";
  TempDir web, share;
  WriteFile(web / "index.html", "home");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortRange range;
    ASSERT_GE(range.first, 0);
    for (int offset : c.free) range.Free(offset);
    std::vector<std::string> messages;
    HttpProxyStart start;
    start.port = std::to_string(range.first);
    start.system_message = [&](const std::string& m) { messages.push_back(m); };
    auto server =
        start_http_proxy_server(start, AppRouteTable({}, web.path() + "/", share.path() + "/"));
    if (c.served < 0) {
      ASSERT_FALSE(server.ok());
      EXPECT_EQ(server.error().Message(), fmt::format("no available port found in range [{}, {}]",
                                                      range.first, range.first + 30));
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_TRUE(server.ok()) << server.error().Message();
    const int served = range.first + c.served;
    EXPECT_EQ((*server)->port(), served);
    EXPECT_EQ(RawHttpClient(served).Request(RawHttpClient::Get("/")).body, "home");
    std::vector<std::string> want;
    for (const auto& m : c.messages) {
      want.push_back(m == "hint" ? hint : fmt::format(fmt::runtime(m), range.first, served));
    }
    EXPECT_EQ(messages, want);
  }
}

}  // namespace
}  // namespace korven
