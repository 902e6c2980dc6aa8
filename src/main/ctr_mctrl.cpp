// Where the browser controls a group of instances at once ("mctrl") or a
// single one ("sctrl"): the control servers' address, and the group that
// one browser's input is relayed to.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "accountMgr.h"
#include "ctr_kit.h"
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

namespace {

// The instances among `ids`; other nodes and unknown ids are left out.
std::vector<BaseInfoPtr> Instances(TermManager* term, const nlohmann::json& ids) {
  std::vector<BaseInfoPtr> nodes;
  if (!term) return nodes;
  for (const auto& id : ids) {
    NodePtr node = term->Tree().GetNode(id.get<std::string>());
    if (node && (node->Info->Type() & NT_MARSK) == NT_ANDROID) nodes.push_back(node->Info);
  }
  return nodes;
}

void GroupInfo(const Request& q, Answer& r) {
  r.Set(200, "OK");
  r.addr =
      "ws://" + RequestHostName(q.call.host) + ":" + q.ctx.group_port + "?token=" + q.session.Token;
}

void GroupBegin(const Request& q, Answer& r) {
  const std::string text = q.Get("ids");
  if (text.empty()) return;
  auto ids = nlohmann::json::parse(text, nullptr, false);
  bool strings = ids.is_array();
  if (strings) {
    for (const auto& id : ids) strings = strings && id.is_string();
  }
  if (!strings) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("参数解码错误 ids:{}", text));
    return;
  }
  if (ids.empty() || !q.ctx.group) return;
  GroupOwner owner;
  if (q.session.CurAdmin) {
    owner.uname = q.session.CurAdmin->Uname;
    owner.utype = q.type;
  }
  owner.addr = q.call.remote_address;
  q.ctx.group->BeginMCtrl(q.session.Token, Instances(q.ctx.term, ids), owner);
  r.Set(200, "OK");
}

void GroupEnd(const Request& q, Answer& r) {
  if (!q.ctx.group) return;
  q.ctx.group->EndMCtrl(q.session.Token);
  r.Set(200, "OK");
}

void SingleInfo(const Request& q, Answer& r) {
  r.Set(200, "OK");
  r.addr = "ws://" + RequestHostName(q.call.host) + ":" + q.ctx.single_port;
}

// The controllers admit administrators only; the envelope keeps others out.
constexpr unsigned kAdminOnly = TypeBits({ACC_TYPE_ADMIN});

constexpr Route kGroupRoutes[] = {
    {"info", kAnyAct, kAdminOnly, GroupInfo},
    {"do", "begin", kAdminOnly, GroupBegin, Trail::kChange},
    {"do", "end", kAdminOnly, GroupEnd, Trail::kChange},
};

constexpr Route kSingleRoutes[] = {
    {"info", kAnyAct, kNoLogin, SingleInfo},
};

}  // namespace

const Controller& Ctr_MCtrl() {
  static constexpr Controller kGroup{"mctrl", 0, true, kGroupRoutes};
  return kGroup;
}

const Controller& Ctr_SCtrl() {
  static constexpr Controller kSingle{"sctrl", 0, true, kSingleRoutes};
  return kSingle;
}

}  // namespace korven
