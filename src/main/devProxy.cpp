#include "devProxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "Util.h"
#include "accRightMgr.h"
#include "accountMgr.h"
#include "adminAuth.h"
#include "audit.h"
#include "httpProxy.h"
#include "httpProxy_conn.h"
#include "httpProxy_form.h"
#include "lgCoreLogger.h"
#include "nodeMgr.h"
#include "nodeTypes.h"
#include "sessionToken.h"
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

// Device redirects followed for one forward, as the platform's client does
// (with a smaller bound); only ever to the device's own address.
constexpr int kMaxRedirects = 5;

// One forward, owned by its coroutine.
struct Forward {
  tcp::endpoint device;
  http::request<http::string_body> request;
  std::string act;     // "remove" or empty
  std::string nodeId;  // the removed instance
  // The removed instance's status before it was marked busy; put back when
  // the device does not confirm the removal. Below -1: not marked.
  int status_before = -128;
  DeviceProxy::Options options;
  NodeManager* tree = nullptr;
  DeviceProxy::InitNode init_node;
  // The last exchange: the device's status, body and redirect target, and a
  // body that could not be read whole.
  int status = 0;
  std::string body;
  std::string location;
  std::string read_error;
  // A removal's answer as the device's JSON "code", when it had one.
  std::optional<int64_t> device_code;
  // The audit record of the call, written with its outcome once the device
  // has answered (or not); null for calls that are not recorded.
  AuditLog* audit = nullptr;
  std::shared_ptr<AuditRecord> record;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Points the forward at the target of the device's redirect. False when the
// target lies on another host (or is no http URL): it is not followed.
bool FollowRedirect(Forward& f) {
  auto ref = boost::urls::parse_uri_reference(f.location);
  if (!ref) return false;
  const std::string here = f.device.address().to_string();
  boost::urls::url base;
  base.set_scheme("http");
  base.set_encoded_host(here);
  base.set_port_number(f.device.port());
  const std::string current_target(f.request.target());
  auto current = boost::urls::parse_origin_form(current_target);
  if (current) {
    base.set_encoded_path(current->encoded_path());
    if (current->has_query()) base.set_encoded_query(current->encoded_query());
  }
  boost::urls::url dest;
  if (!boost::urls::resolve(base, *ref, dest)) return false;
  auto text = [](auto view) { return std::string(view.data(), view.size()); };
  if (dest.scheme() != "http" || dest.has_userinfo() || text(dest.encoded_host()) != here) {
    return false;
  }
  const uint16_t port = dest.has_port() ? dest.port_number() : 80;
  if (port == 0) return false;
  std::string target = text(dest.encoded_path());
  if (target.empty()) target = "/";
  if (dest.has_query()) target += "?" + text(dest.encoded_query());
  f.device = tcp::endpoint(f.device.address(), port);
  f.request.target(target);
  f.request.set(http::field::host, fmt::format("{}:{}", here, port));
  // As browsers and the platform's client do: 301, 302 and 303 turn a call
  // other than GET and HEAD into a GET without body; 307 and 308 repeat it.
  const http::verb method = f.request.method();
  if (f.status != 307 && f.status != 308 && method != http::verb::get &&
      method != http::verb::head) {
    f.request.method(http::verb::get);
    f.request.body().clear();
    f.request.erase(http::field::content_length);
    f.request.erase(http::field::content_type);
    f.request.erase(http::field::transfer_encoding);
  }
  return true;
}

// A removal the device did not confirm: the instance goes back to the status
// it had, if nothing else changed it meanwhile.
void PutBackRemoved(const Forward& f) {
  if (f.act != "remove" || f.status_before < -1 || f.status_before == NS_INTASK || !f.tree) {
    return;
  }
  NodePtr node = f.tree->GetNode(f.nodeId);
  if (!node) return;
  // Publishing waits for the event hub: not on an I/O thread.
  asio::post(WorkerPool(), [tree = f.tree, node, before = static_cast<int8_t>(f.status_before)] {
    if (node->Info->Status() == NS_INTASK) tree->SetStatus(node, before);
  });
}

}  // namespace

DeviceForm DeviceForm::Named(std::string_view name) {
  if (name == "remove") return {kRemove};
  if (name == "no_name") return {kWholePath};
  return {kInstance, name.starts_with("dc_api_v1_"), name.ends_with("_name_path")};
}

std::string DeviceForm::Name() const {
  switch (kind) {
    case kRemove:
      return "remove";
    case kWholePath:
      return "no_name";
    case kInstance:
      break;
  }
  return std::string(dc_api_v1 ? "dc_api_v1_" : "") + "path_ip_name" + (rest ? "_path" : "");
}

const std::vector<DeviceRoute>& DeviceRoutes() {
  using F = DeviceForm;
  static const std::vector<DeviceRoute> kRoutes = {
      {"/remove/{ip:[0-9.]+}/{name}", {F::kRemove}, true},
      {"/{*path}/{ip:[0-9.]+}", {F::kWholePath}, false},
      {"/{*path}/{ip:[0-9.]+}/{name}", {F::kInstance, false, false}, false},
      {"/{*path}/{ip:[0-9.]+}/{name}/{path:.*}", {F::kInstance, false, true}, false},
      {"/dc_api/v1/{*path}/{ip:[0-9.]+}", {F::kWholePath}, false},
      {"/dc_api/v1/{*path}/{ip:[0-9.]+}/{name}", {F::kInstance, true, false}, false},
      {"/dc_api/v1/{*path}/{ip:[0-9.]+}/{name}/{path:.*}", {F::kInstance, true, true}, false},
  };
  return kRoutes;
}

void AddDeviceRoutes(RouteTable& table, const DeviceHandler& handler) {
  for (bool sync : {false, true}) {
    const std::string prefix = sync ? "/sync/" : "/proxy/";
    for (const DeviceRoute& r : DeviceRoutes()) {
      if (sync && r.background_only) continue;
      table.Template(prefix, r.tmpl, [handler, form = r.form, sync](HttpExchange& ex) {
        return handler(ex, form, sync);
      });
    }
  }
}

std::string DevicePath(DeviceForm form, const RouteVars& vars, const std::string& cid,
                       const std::string& request_path, bool sync) {
  std::string path;
  const std::string ip = Var(vars, "ip");
  switch (form.kind) {
    case DeviceForm::kRemove:
      path = "/remove/" + ip + "/" + cid;
      break;
    case DeviceForm::kWholePath: {
      const std::string prefix = sync ? "/sync" : "/proxy";
      path = request_path.starts_with(prefix) ? request_path.substr(prefix.size()) : request_path;
      break;
    }
    case DeviceForm::kInstance:
      if (form.dc_api_v1) path = "/dc_api/v1";
      path += "/" + Var(vars, "*path") + "/" + ip + "/" + cid;
      if (form.rest) path += "/" + Var(vars, "path");
      break;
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
  return HeadToken(raw_query, authorization, BlankQueryToken::kIsAbsent).value_or("");
}

PresentedToken DeviceRouteTokenFrom(const std::string& raw_query,
                                    const std::string& authorization) {
  return HeadTokenFrom(raw_query, authorization, BlankQueryToken::kIsAbsent)
      .value_or(PresentedToken{});
}

DeviceProxy::DeviceProxy(NodeManager* tree, AdminAuth* auth, AccRightManager* rights,
                         Options options)
    : tree_(tree), auth_(auth), rights_(rights), options_(std::move(options)) {}

std::string DeviceProxy::Refusal(const std::string& token, DeviceForm form, const std::string& ip,
                                 const std::string& name) const {
  return Authorize({token, false}, form, ip, name, "").refusal;
}

DeviceProxy::Verdict DeviceProxy::Authorize(const PresentedToken& token, DeviceForm form,
                                            const std::string& ip, const std::string& name,
                                            const std::string& client) const {
  if (token.text.empty() || !auth_) return {kTokenErrorAnswer, nullptr};
  auto admin = auth_->Check_request(token, client);
  if (!admin.ok()) return {kTokenErrorAnswer, nullptr};
  // The device routes act on devices: "operate" and up.
  if (!ScopeReaches((*admin)->Scope, TokenScope::kOperate)) return {kAccessDeniedAnswer, *admin};
  const int type = (*admin)->Acc->Type();
  if (type == ACC_TYPE_ADMIN || type == ACC_TYPE_OPERATION) return {"", *admin};
  // A console user works on its own instances, never on a whole device.
  if (type != ACC_TYPE_NORMAL || form.kind == DeviceForm::kWholePath || !rights_) {
    return {kAccessDeniedAnswer, *admin};
  }
  return {rights_->MayUseInstance((*admin)->Uname, name, ip) ? "" : kAccessDeniedAnswer, *admin};
}

namespace {

// Device-route paths are kept this long at most in a record.
constexpr size_t kMaxRecordedPath = 512;

// The record of a device-route call by `admin`, before its outcome: removals
// by anybody and every call of a console account (the calls that change a
// device, and all a console account does to one).
std::shared_ptr<AuditRecord> DeviceRecord(const Admin& admin, HttpExchange& ex, DeviceForm form,
                                          bool sync, const std::string& ip,
                                          const std::string& name) {
  auto rec = std::make_shared<AuditRecord>();
  rec->uname = admin.Uname;
  rec->utype = admin.Acc->Type();
  rec->addr = ex.remote_address();
  rec->event = "device";
  rec->c = sync ? "sync" : "proxy";
  rec->act = form.kind == DeviceForm::kRemove ? "remove" : "call";
  if (form.kind != DeviceForm::kWholePath && !name.empty()) rec->nodes.push_back(name);
  // The path as sent, without the token and with secret fields hidden.
  const std::string target = ex.Target();
  std::string path = target.substr(0, target.find('?'));
  if (std::string query = StripTokenFromQuery(ex.raw_query()); !query.empty()) {
    path += "?" + query;
  }
  path = RedactUri(path);
  if (path.size() > kMaxRecordedPath) {
    path.resize(kMaxRecordedPath);
    path += "...";
  }
  rec->notes.emplace_back("device", ip);
  rec->notes.emplace_back("method", ex.Method());
  rec->notes.emplace_back("path", std::move(path));
  return rec;
}

// The forward's record with what came of it: the device's HTTP status
// (502 when no answer came), and a removal's JSON code.
AuditRecord DeviceOutcome(const Forward& f) {
  AuditRecord rec = *f.record;
  if (f.status == 0) {
    rec.code = 502;
    rec.msg = "no answer from the device";
  } else {
    rec.code = f.status;
    if (!f.read_error.empty()) rec.msg = "answer cut: " + f.read_error;
  }
  if (f.device_code) rec.figures.emplace_back("device_code", *f.device_code);
  return rec;
}

// One exchange with the device: fills the forward's status, body, redirect
// target and read error. False when no answer came (logged).
// The whole state lives in `f`: the only parameter, since g++ 12 mishandles
// class objects passed to coroutines by value beyond a single one.
awaitable<bool> Exchange(std::shared_ptr<Forward> f) {
  const DeviceProxy::Options& options = f->options;
  f->status = 0;
  f->body.clear();
  f->location.clear();
  f->read_error.clear();
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(options.connect_timeout);
  auto [cec] = co_await stream.async_connect(f->device, asio::as_tuple(use_awaitable));
  if (cec) {
    LogPrintln(fmt::format("Failed to forward request: {}", cec.message()));
    co_return false;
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
      co_return false;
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
    co_return false;
  }
  f->status = parser.get().result_int();
  f->body = std::move(parser.get().body());
  if (rec) {
    f->read_error = rec.message();
  } else if (auto loc = parser.get().find(http::field::location); loc != parser.get().end()) {
    f->location = std::string(loc->value());
  }
  co_return true;
}

// Sends the forward, following the device's redirects on the device, and
// returns the device's body ("" when none came).
awaitable<std::string> SendForward(std::shared_ptr<Forward> f) {
  for (int redirects = 0;; ++redirects) {
    if (!co_await Exchange(f)) {
      PutBackRemoved(*f);
      co_return std::string();
    }
    if (!f->read_error.empty() || !IsRedirect(f->status) || f->location.empty()) break;
    if (redirects == kMaxRedirects) {
      LogPrintln(
          fmt::format("Failed to forward request: stopped after {} redirects", kMaxRedirects));
      PutBackRemoved(*f);
      co_return std::string();
    }
    // Another host: the redirect itself is the answer.
    if (!FollowRedirect(*f)) break;
  }
  std::string body = std::move(f->body);
  if (!f->read_error.empty()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("读取响应体时出错: {}\n", f->read_error));
    PutBackRemoved(*f);
    co_return body;
  }
  if (f->act.empty()) co_return body;
  const int status = f->status;
  if (status != 200) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("请求失败，状态码: {}，响应内容: {}\n", status, body));
    PutBackRemoved(*f);
    co_return body;
  }
  auto answer = nlohmann::json::parse(body, nullptr, false);
  auto code = answer.is_object() ? answer.find("code") : answer.end();
  auto msg = answer.is_object() ? answer.find("msg") : answer.end();
  if (!answer.is_object() || (code != answer.end() && !code->is_number_integer()) ||
      (msg != answer.end() && !msg->is_string() && !msg->is_null())) {
    const char* why = answer.is_discarded() ? "invalid JSON" : "unexpected field types";
    WriteLog(LOG_LEVL_ERROR, fmt::format("解析 JSON 数据 {} 时出错: {} 不处理状态", body, why));
    PutBackRemoved(*f);
    co_return body;
  }
  const int64_t device_code = code == answer.end() ? 0 : code->get<int64_t>();
  f->device_code = device_code;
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
  } else {
    PutBackRemoved(*f);
  }
  co_return body;
}

// SendForward, then the call's record (if it has one) with its outcome,
// written off the I/O thread.
awaitable<std::string> ForwardAndRecord(std::shared_ptr<Forward> f) {
  std::string body = co_await SendForward(f);
  if (f->audit && f->record) {
    // Named, not a temporary of the co_await (see Handle).
    auto write = [f] {
      f->audit->Append(DeviceOutcome(*f));
      return true;
    };
    co_await OnWorker(std::move(write));
  }
  co_return body;
}

}  // namespace

awaitable<void> DeviceProxy::Handle(HttpExchange& ex, DeviceForm form, bool beSync) {
  const RouteVars vars = ex.vars();
  const std::string ip = Var(vars, "ip");
  const std::string name = Var(vars, "name");
  const PresentedToken token = DeviceRouteTokenFrom(ex.raw_query(), ex.Header("Authorization"));
  Verdict verdict = Authorize(token, form, ip, name, ex.remote_address());
  AuditLog* const audit = options_.audit;
  std::shared_ptr<AuditRecord> record;
  if (audit && verdict.admin &&
      (form.kind == DeviceForm::kRemove || verdict.admin->Acc->Type() == ACC_TYPE_NORMAL)) {
    record = DeviceRecord(*verdict.admin, ex, form, beSync, ip, name);
  }
  if (!verdict.refusal.empty()) {
    if (audit && !verdict.admin) {
      // Counted, not recorded one by one: a flood must not fill the disk.
      audit->TokenRefused(ex.remote_address(), TokenRoute::kDevice);
    } else if (record) {
      record->event = "denied";
      record->code = 400;
      record->msg = "Access denied";
      auto write = [audit, record] {
        audit->Append(*record);
        return true;
      };
      co_await OnWorker(std::move(write));
    }
    co_await ImmediateResponseHandler(ex, verdict.refusal);
    co_return;
  }
  auto f = std::make_shared<Forward>();
  f->audit = audit;
  f->record = record;
  std::string cid;
  if (form.kind != DeviceForm::kWholePath) {
    NodePtr node = tree_->GetNode(name);
    if (!node) {
      co_await ImmediateResponseHandler(ex, kNoInstanceAnswer);
      co_return;
    }
    cid = node->Info->CId();
    if (form.kind == DeviceForm::kRemove) {
      f->act = "remove";
      f->nodeId = node->Info->Id();
      if (node->Parent()) {
        // Publishing waits for the event hub: off the I/O thread.
        // Named, not a temporary of the co_await: g++ 12 destroys such
        // temporaries twice, which here released the node once too often.
        NodeManager* tree = tree_;
        auto mark_busy = [tree, node, f] {
          f->status_before = node->Info->Status();
          tree->SetStatus(node, NS_INTASK);
          return true;
        };
        co_await OnWorker(std::move(mark_busy));
      }
    }
  }
  std::string target = DevicePath(form, vars, cid, ex.path(), beSync);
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
    std::string text = co_await ForwardAndRecord(f);
    co_await ImmediateResponseHandler(ex, text);
  } else {
    // The record follows the device's answer, after this one has left.
    asio::co_spawn(exec, ForwardAndRecord(f), asio::detached);
    co_await ImmediateResponseHandler(ex, "");
  }
}

}  // namespace korven
