#include "devProxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "httpProxy.h"
#include "httpProxy_conn.h"
#include "httpProxy_form.h"
#include "lgCoreLogger.h"
#include "nodeMgr.h"
#include "nodeTypes.h"
#include "workerPool.h"

namespace korven {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

std::string Var(const RouteVars& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// Headers that belong to one connection, or that the forward sets itself.
bool IsOwnHeader(std::string_view name, std::string_view value) {
  static constexpr std::array<std::string_view, 10> kOwn = {
      "connection", "keep-alive", "proxy-connection", "te",    "trailer", "transfer-encoding",
      "upgrade",    "host",       "content-length",   "expect"};
  for (std::string_view own : kOwn) {
    if (beast::iequals(name, own)) return true;
  }
  // The login token is the server's, never the device's.
  if (beast::iequals(name, "authorization")) {
    return value.size() >= 7 && beast::iequals(value.substr(0, 7), "bearer ");
  }
  return false;
}

// One forward, owned by its coroutine.
struct Forward {
  tcp::endpoint device;
  http::request<http::string_body> request;
  std::string act;     // "remove" or empty
  std::string nodeId;  // the removed instance
  DeviceProxy::Options options;
  NodeManager* tree = nullptr;
  DeviceProxy::InitNode init_node;
};

}  // namespace

std::string DevicePath(const std::string& format, const RouteVars& vars, const std::string& cid,
                       const std::string& request_path, bool sync) {
  std::string path;
  const std::string ip = Var(vars, "ip");
  if (format == "remove") {
    path = "/remove/" + ip + "/" + cid;
  } else if (format == "no_name") {
    const std::string prefix = sync ? "/sync" : "/proxy";
    path = request_path.starts_with(prefix) ? request_path.substr(prefix.size()) : request_path;
  } else {
    if (format.starts_with("dc_api_v1_")) path = "/dc_api/v1";
    path += "/" + Var(vars, "*path") + "/" + ip + "/" + cid;
    if (format.ends_with("_name_path")) path += "/" + Var(vars, "path");
  }
  return EscapePath(path);
}

std::string StripTokenFromQuery(const std::string& raw_query) {
  std::string out;
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    if (amp == std::string::npos) amp = raw_query.size();
    std::string_view pair(raw_query.data() + start, amp - start);
    // The field's name as the server reads it, so that no spelling of it
    // ("tok%65n") slips through.
    if (!pair.empty() && !Form::ParseQuery(pair).Has("token")) {
      if (!out.empty()) out += '&';
      out += pair;
    }
    start = amp + 1;
  }
  return out;
}

std::string DeviceRouteToken(const std::string& raw_query, const std::string& authorization) {
  std::string token = Form::ParseQuery(raw_query).Get("token");
  if (token.empty() && authorization.size() > 7 &&
      beast::iequals(std::string_view(authorization).substr(0, 7), "bearer ")) {
    token = authorization.substr(7);
    token.erase(0, token.find_first_not_of(' '));
    while (!token.empty() && token.back() == ' ') token.pop_back();
  }
  return ToLower(token);
}

DeviceProxy::DeviceProxy(NodeManager* tree, AdminAuth* auth, AccRightManager* rights,
                         Options options)
    : tree_(tree), auth_(auth), rights_(rights), options_(std::move(options)) {}

std::string DeviceProxy::Refusal(const std::string& token, const std::string& format,
                                 const std::string& ip, const std::string& name) const {
  if (token.empty() || !auth_) return kTokenErrorAnswer;
  auto admin = auth_->Check_token(token);
  if (!admin.ok()) return kTokenErrorAnswer;
  const int type = (*admin)->Acc->Type();
  if (type == ACC_TYPE_ADMIN || type == ACC_TYPE_OPERATION) return "";
  // A console user works on its own instances, never on a whole device.
  if (type != ACC_TYPE_NORMAL || format == "no_name" || !rights_) return kAccessDeniedAnswer;
  auto rights = rights_->GetAccRight((*admin)->Uname);
  if (!rights.ok()) return kAccessDeniedAnswer;
  CDataUnitPtr grant = (*rights)->PermData->GetData(name);
  auto perm = grant && grant->DType() == kPermAndroid
                  ? std::dynamic_pointer_cast<Permission>(grant->Data())
                  : nullptr;
  if (!perm) return kAccessDeniedAnswer;
  const int64_t end = perm->Snapshot().ExpireAt;
  if (end != 0 && end <= rights_->Now()) return kAccessDeniedAnswer;
  // The instance only on the device that carries it: another device would
  // receive the container id of a stranger's instance otherwise.
  if (NodePtr node = tree_->GetNode(name); node && node->Info->HIp() != ip) {
    return kAccessDeniedAnswer;
  }
  return "";
}

namespace {

// Sends the forward and returns the device's body ("" when none came).
// The whole state lives in `f`: the only parameter, since g++ 12 mishandles
// class objects passed to coroutines by value beyond a single one.
awaitable<std::string> SendForward(std::shared_ptr<Forward> f) {
  const DeviceProxy::Options& options = f->options;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(options.connect_timeout);
  auto [cec] = co_await stream.async_connect(f->device, asio::as_tuple(use_awaitable));
  if (cec) {
    LogPrintln(fmt::format("Failed to forward request: {}", cec.message()));
    co_return std::string();
  }
  boost::system::error_code ec;
  stream.socket().set_option(tcp::no_delay(true), ec);
  // The limits count silence, not the whole exchange: a long answer that
  // keeps coming is waited for.
  http::request_serializer<http::string_body> sr{f->request};
  while (!sr.is_done()) {
    stream.expires_after(options.stall_timeout);
    auto [wec, n] = co_await http::async_write_some(stream, sr, asio::as_tuple(use_awaitable));
    if (wec) {
      LogPrintln(fmt::format("Failed to forward request: {}", wec.message()));
      co_return std::string();
    }
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.max_response_body);
  if (f->request.method() == http::verb::head) parser.skip(true);
  boost::system::error_code rec;
  while (!parser.is_done()) {
    stream.expires_after(options.stall_timeout);
    auto [e, n] =
        co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (e) {
      rec = e;
      break;
    }
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  if (rec && !parser.is_header_done()) {
    LogPrintln(fmt::format("Failed to forward request: {}", rec.message()));
    co_return std::string();
  }
  std::string body = std::move(parser.get().body());
  if (rec) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("读取响应体时出错: {}\n", rec.message()));
    co_return body;
  }
  if (f->act.empty()) co_return body;
  const int status = parser.get().result_int();
  if (status != 200) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("请求失败，状态码: {}，响应内容: {}\n", status, body));
    co_return body;
  }
  auto answer = nlohmann::json::parse(body, nullptr, false);
  auto code = answer.is_object() ? answer.find("code") : answer.end();
  auto msg = answer.is_object() ? answer.find("msg") : answer.end();
  if (!answer.is_object() || (code != answer.end() && !code->is_number_integer()) ||
      (msg != answer.end() && !msg->is_string() && !msg->is_null())) {
    const char* why = answer.is_discarded() ? "invalid JSON" : "unexpected field types";
    WriteLog(LOG_LEVL_ERROR, fmt::format("解析 JSON 数据 {} 时出错: {} 不处理状态", body, why));
    co_return body;
  }
  const int64_t device_code = code == answer.end() ? 0 : code->get<int64_t>();
  if (device_code != 200) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("接口调用失败ret:{} err:{}", body, ""));
  } else {
    WriteLog(LOG_LEVL_ERROR, fmt::format("接口调用成功ret:{}", body));
  }
  if ((device_code == 200 || device_code == 2) && f->act == "remove") {
    WriteLog(LOG_LEVL_DEBUG, fmt::format("需要更新节点 id:{}", f->nodeId));
    NodePtr node = f->tree->GetNode(f->nodeId);
    NodePtr parent = node ? node->Parent() : nullptr;
    // The check talks to the device for a while: not on an I/O thread.
    if (parent && f->init_node) {
      asio::post(WorkerPool(), [init = f->init_node, parent] { init(parent); });
    }
  }
  co_return body;
}

}  // namespace

awaitable<void> DeviceProxy::handle_path(HttpExchange& ex, const std::string& format, bool beSync) {
  const RouteVars vars = ex.vars();
  const std::string ip = Var(vars, "ip");
  const std::string name = Var(vars, "name");
  const std::string token = DeviceRouteToken(ex.raw_query(), ex.Header("Authorization"));
  if (std::string refusal = Refusal(token, format, ip, name); !refusal.empty()) {
    co_await ImmediateResponseHandler(ex, refusal);
    co_return;
  }
  auto f = std::make_shared<Forward>();
  std::string cid;
  if (format != "no_name") {
    NodePtr node = tree_->GetNode(name);
    if (!node) {
      co_await ImmediateResponseHandler(ex, kNoInstanceAnswer);
      co_return;
    }
    cid = node->Info->CId();
    if (format == "remove") {
      f->act = "remove";
      f->nodeId = node->Info->Id();
      if (node->Parent()) {
        // Publishing waits for the event hub: off the I/O thread.
        // Named, not a temporary of the co_await: g++ 12 destroys such
        // temporaries twice, which here released the node once too often.
        NodeManager* tree = tree_;
        auto mark_busy = [tree, node] {
          tree->SetStatus(node, NS_INTASK);
          return true;
        };
        co_await OnWorker(std::move(mark_busy));
      }
    }
  }
  std::string target = DevicePath(format, vars, cid, ex.path(), beSync);
  if (!ex.raw_query().empty()) {
    std::string query = StripTokenFromQuery(ex.raw_query());
    if (!query.empty()) target += "?" + query;
  }
  boost::system::error_code aec;
  auto address = asio::ip::make_address_v4(ip, aec);
  int port = 0;
  const std::string& p = options_.sdk_port;
  if (!p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), ::isdigit)) {
    port = std::stoi(p);
  }
  if (aec || port <= 0 || port > 65535) {
    const std::string why = aec ? aec.message() : "invalid port " + p;
    LogPrintln(fmt::format("Failed to create new request: parse \"http://{}:{}{}\": {}", ip, p,
                           target, why));
    co_await ex.Send(200, "", "text/plain; charset=utf-8");
    co_return;
  }
  auto body = co_await ex.ReadBody(options_.max_request_body);
  // Answered already (too large, malformed), or the client left.
  if (!body.ok()) co_return;
  f->device = tcp::endpoint(address, static_cast<unsigned short>(port));
  f->request.method_string(ex.header().method_string());
  f->request.target(target);
  f->request.version(11);
  for (const auto& field : ex.header()) {
    if (IsOwnHeader(field.name_string(), field.value())) continue;
    f->request.insert(field.name_string(), field.value());
  }
  f->request.set(http::field::host, fmt::format("{}:{}", ip, port));
  f->request.keep_alive(false);
  f->request.body() = std::move(*body);
  if (!f->request.body().empty() || f->request.method() == http::verb::post ||
      f->request.method() == http::verb::put || f->request.method() == http::verb::patch) {
    f->request.prepare_payload();
  }
  f->options = options_;
  f->tree = tree_;
  f->init_node = init_node_;
  auto exec = co_await asio::this_coro::executor;
  if (beSync) {
    std::string text = co_await SendForward(f);
    co_await ImmediateResponseHandler(ex, text);
  } else {
    asio::co_spawn(exec, SendForward(f), asio::detached);
    co_await ImmediateResponseHandler(ex, "");
  }
}

}  // namespace korven
