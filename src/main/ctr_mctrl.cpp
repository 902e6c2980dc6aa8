// The group-control registration of the management API.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmsServer.h"
#include "cmsServer_api.h"
#include "config.h"
#include "groupCtrl.h"
#include "lgCoreLogger.h"
#include "nodeTypes.h"
#include "termMgr.h"

namespace korven {

std::string RequestHostName(const std::string& host) {
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string CtrlAnswer(const ApiResult& r, const std::string* addr) {
  nlohmann::json out = nlohmann::json::parse(r.Text());
  if (addr) out["addr"] = *addr;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The instances among `ids`; other nodes and unknown ids are left out.
std::vector<BaseInfoPtr> Instances(const nlohmann::json& ids) {
  std::vector<BaseInfoPtr> nodes;
  TermManager* term = TermMgr();
  if (!term) return nodes;
  for (const auto& id : ids) {
    NodePtr node = term->TermRootMgr->GetNode(id.get<std::string>());
    if (node && (node->Info->Type() & NT_MARSK) == NT_ANDROID) nodes.push_back(node->Info);
  }
  return nodes;
}

}  // namespace

std::string Ctr_MCtrl(CMS_SESSION& session, const ApiCall& call) {
  ApiResult r;
  if (session.Method == "info") {
    r.Set(200, "OK");
    const std::string addr =
        "ws://" + RequestHostName(call.host) + ":" + PROXY_WS_PORT + "?token=" + session.Token;
    return CtrlAnswer(r, &addr);
  }
  if (session.Method != "do") return CtrlAnswer(r, nullptr);
  if (session.Act == "begin") {
    const std::string text = call.form.Get("ids");
    if (text.empty()) return CtrlAnswer(r, nullptr);
    auto ids = nlohmann::json::parse(text, nullptr, false);
    bool strings = ids.is_array();
    if (strings) {
      for (const auto& id : ids) strings = strings && id.is_string();
    }
    if (!strings) {
      WriteLog(LOG_LEVL_ERROR, fmt::format("参数解码错误 ids:{}", text));
      return CtrlAnswer(r, nullptr);
    }
    if (ids.empty()) return CtrlAnswer(r, nullptr);
    MCtrl().BeginMCtrl(session.Token, Instances(ids));
    r.Set(200, "OK");
  } else if (session.Act == "end") {
    MCtrl().EndMCtrl(session.Token);
    r.Set(200, "OK");
  }
  return CtrlAnswer(r, nullptr);
}

}  // namespace korven
