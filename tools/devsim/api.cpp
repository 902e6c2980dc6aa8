#include "api.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "digest.h"

namespace korven::devsim {
namespace {

using nlohmann::json;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpAnswer Json(int status, const json& j) { return {status, Dump(j)}; }

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Target {
  std::vector<std::string> segments;  // decoded path segments
  std::map<std::string, std::string> query;
};

Target SplitTarget(const std::string& target) {
  Target t;
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  size_t p = 0;
  while (p < path.size()) {
    size_t s = path.find('/', p);
    std::string seg = path.substr(p, s == std::string::npos ? std::string::npos : s - p);
    if (!seg.empty()) t.segments.push_back(PercentDecode(seg));
    if (s == std::string::npos) break;
    p = s + 1;
  }
  if (q != std::string::npos) {
    std::string qs = target.substr(q + 1);
    size_t a = 0;
    while (a <= qs.size()) {
      size_t amp = qs.find('&', a);
      std::string pair = qs.substr(a, amp == std::string::npos ? std::string::npos : amp - a);
      if (!pair.empty()) {
        size_t eq = pair.find('=');
        t.query[PercentDecode(pair.substr(0, eq))] =
            eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
      }
      if (amp == std::string::npos) break;
      a = amp + 1;
    }
  }
  return t;
}

json InstanceJson(const Instance& i) {
  return {{"id", i.id},           {"name", i.name},         {"ip", i.ip},
          {"state", i.state},     {"index", i.index},       {"webrtc", i.webrtc},
          {"webrtc2", i.webrtc2}, {"api_port", i.api_port}, {"ctr_port", i.ctr_port},
          {"adb", i.adb}};
}

bool ParseInt(const std::string& s, int* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

HttpAnswer BoardAnswer(Device& board, const HttpRequest& req) {
  Target t = SplitTarget(req.target);
  if (req.method != "GET" || t.segments != std::vector<std::string>{"coreBoard", "info"}) {
    return Json(404, {{"code", 404}, {"message", "not found"}});
  }
  json list = json::array();
  for (Device* core : board.cores) {
    std::lock_guard lock(core->mu);
    list.push_back({{"deviceId", core->device_id},
                    {"ip", core->ip},
                    {"version", core->version},
                    {"powerStatus", core->power},
                    {"position", core->position}});
  }
  return Json(200, {{"code", 200}, {"message", "success"}, {"data", {{"list", list}}}});
}

HttpAnswer SdkAnswer(Fleet& fleet, Device& d, const HttpRequest& req) {
  if (int status = d.GetFaults().sdk_status; status != 0) {
    return Json(status, {{"code", status}, {"msg", "simulated failure"}});
  }
  Target t = SplitTarget(req.target);
  const auto& s = t.segments;
  auto wrong_device = [&](const std::string& ip) {
    return Json(200, {{"code", 404}, {"msg", "unknown device " + ip}, {"data", json::array()}});
  };
  // GET /dc_api/v1/list/<ip>
  if (s.size() == 4 && s[0] == "dc_api" && s[1] == "v1" && s[2] == "list") {
    if (s[3] != d.ip) return wrong_device(s[3]);
    json data = json::array();
    std::lock_guard lock(d.mu);
    for (const auto& i : d.instances) data.push_back(InstanceJson(*i));
    return Json(200, {{"code", 200}, {"message", "success"}, {"data", data}});
  }
  // POST /dc_api/v1/batch_create/<ip>/<num>/<pre_name>/<force>?image_addr=...
  if (s.size() == 7 && s[0] == "dc_api" && s[1] == "v1" && s[2] == "batch_create") {
    if (s[3] != d.ip) return wrong_device(s[3]);
    int num = 0;
    if (!ParseInt(s[4], &num) || num < 1 || num > 100) {
      return Json(200, {{"code", 400}, {"msg", "invalid num " + s[4]}});
    }
    auto image = t.query.find("image_addr");
    if (image == t.query.end() || image->second.empty()) {
      return Json(200, {{"code", 400}, {"msg", "image_addr is required"}});
    }
    std::lock_guard lock(d.mu);
    auto added = fleet.AddInstancesLocked(d, num, s[5], image->second);
    json names = json::array();
    for (const auto& i : added) names.push_back(i->name);
    return Json(200, {{"code", 200}, {"msg", "success"}, {"data", {{"created", names}}}});
  }
  // POST /update/<ip>/<name>?image_addr=...
  if (s.size() == 3 && s[0] == "update") {
    if (s[1] != d.ip) return wrong_device(s[1]);
    auto image = t.query.find("image_addr");
    if (image == t.query.end() || image->second.empty()) {
      return Json(200, {{"code", 400}, {"msg", "image_addr is required"}});
    }
    std::lock_guard lock(d.mu);
    for (auto& i : d.instances) {
      if (i->name == s[2]) {
        i->image = image->second;
        i->state = "running";
        return Json(200, {{"code", 200}, {"msg", "success"}});
      }
    }
    return Json(200, {{"code", 404}, {"msg", "instance " + s[2] + " not found"}});
  }
  // /remove/<ip>/<container id>
  if (s.size() == 3 && s[0] == "remove") {
    if (s[1] != d.ip) return wrong_device(s[1]);
    std::lock_guard lock(d.mu);
    for (auto& i : d.instances) {
      if (i->id == s[2] || i->name == s[2]) {
        fleet.RemoveInstanceLocked(d, std::shared_ptr<Instance>(i));
        return Json(200, {{"code", 200}, {"msg", "success"}});
      }
    }
    return Json(200, {{"code", 404}, {"msg", "instance " + s[2] + " not found"}});
  }
  if (s.size() >= 2 && s[0] == "dc_api" && s[1] == "v1") {
    return Json(200, {{"code", 200}, {"msg", "success"}, {"data", json::object()}});
  }
  return Json(404, {{"code", 404}, {"msg", "not found"}});
}

}  // namespace

HttpAnswer HandleBoardApi(Fleet& fleet, Device& board, const HttpRequest& req) {
  HttpAnswer answer = BoardAnswer(board, req);
  board.Record({0, "board", req.method, req.target, req.body, answer.status});
  return answer;
}

HttpAnswer HandleSdkApi(Fleet& fleet, Device& d, const HttpRequest& req) {
  HttpAnswer answer = SdkAnswer(fleet, d, req);
  d.Record({0, "sdk", req.method, req.target, req.body, answer.status});
  return answer;
}

HttpAnswer HandleControlApi(Fleet& fleet, const HttpRequest& req) {
  Target t = SplitTarget(req.target);
  const auto& s = t.segments;
  const std::string& m = req.method;
  auto error = [](int status, const std::string& text) { return Json(status, {{"error", text}}); };
  auto body = [&](json* out) {
    *out = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    return out->is_object();
  };
  auto device = [&](const std::string& ip) { return fleet.FindDevice(ip); };

  if (s.size() == 1 && s[0] == "fleet" && m == "GET") return Json(200, fleet.Summary());

  if (s.size() == 2 && s[0] == "devices" && m == "GET") {
    Device* d = device(s[1]);
    if (!d) return error(404, "no device " + s[1]);
    return Json(200, fleet.DeviceDetail(*d));
  }

  if (s.size() == 2 && s[0] == "requests") {
    Device* d = device(s[1]);
    if (!d) return error(404, "no device " + s[1]);
    std::lock_guard lock(d->mu);
    if (m == "DELETE") {
      d->requests.clear();
      return Json(200, {{"cleared", true}});
    }
    json list = json::array();
    for (const auto& r : d->requests) {
      list.push_back({{"time_ms", r.time_ms},
                      {"kind", r.kind},
                      {"method", r.method},
                      {"target", r.target},
                      {"body", r.body},
                      {"status", r.status}});
    }
    return Json(200, {{"requests", list}, {"dropped", d->requests_dropped}});
  }

  if (!s.empty() && s[0] == "datagrams" && s.size() <= 2) {
    auto counters = [](const Instance& i) {
      std::lock_guard lock(const_cast<Instance&>(i).last_mu);
      return json{{"count", i.datagrams.load()},
                  {"bytes", i.datagram_bytes.load()},
                  {"last_hex", HexEncode(i.last_datagram)}};
    };
    if (m == "DELETE") {
      for (const auto& i : fleet.AllInstances()) {
        i->datagrams = 0;
        i->datagram_bytes = 0;
        std::lock_guard lock(i->last_mu);
        i->last_datagram.clear();
      }
      return Json(200, {{"reset", true}});
    }
    if (s.size() == 2) {
      auto inst = fleet.FindInstance(s[1]);
      if (!inst) return error(404, "no instance " + s[1]);
      return Json(200, counters(*inst));
    }
    json per = json::object();
    uint64_t count = 0, bytes = 0;
    for (const auto& i : fleet.AllInstances()) {
      if (i->datagrams.load() == 0) continue;
      count += i->datagrams.load();
      bytes += i->datagram_bytes.load();
      per[i->ip] = counters(*i);
    }
    return Json(200, {{"count", count}, {"bytes", bytes}, {"instances", per}});
  }

  if (s.size() == 2 && s[0] == "faults" && m == "POST") {
    json j;
    if (!body(&j)) return error(400, "body must be a JSON object");
    std::vector<Device*> targets;
    if (s[1] == "all") {
      for (const auto& d : fleet.devices()) targets.push_back(d.get());
    } else if (Device* d = device(s[1])) {
      targets.push_back(d);
    } else {
      return error(404, "no device " + s[1]);
    }
    for (const auto& [key, value] : j.items()) {
      bool known = key == "sdk_down" || key == "ssh_refuse_password" || key == "load_fail" ||
                   key == "board_api_down" || key == "slow_ms" || key == "sdk_status";
      if (!known) return error(400, "unknown switch " + key);
      bool is_int = key == "slow_ms" || key == "sdk_status";
      if (is_int ? !value.is_number_integer() : !value.is_boolean()) {
        return error(400, "bad value for " + key);
      }
    }
    for (Device* d : targets) {
      {
        std::lock_guard lock(d->mu);
        Faults& f = d->faults;
        f.sdk_down = j.value("sdk_down", f.sdk_down);
        f.ssh_refuse_password = j.value("ssh_refuse_password", f.ssh_refuse_password);
        f.load_fail = j.value("load_fail", f.load_fail);
        f.board_api_down = j.value("board_api_down", f.board_api_down);
        f.slow_ms = j.value("slow_ms", f.slow_ms);
        f.sdk_status = j.value("sdk_status", f.sdk_status);
      }
      if (fleet.on_device_changed) fleet.on_device_changed(*d);
    }
    return Json(200, {{"devices", targets.size()}});
  }

  if (s.size() == 2 && s[0] == "instances" && m == "POST") {
    Device* d = device(s[1]);
    if (!d || d->kind == DeviceKind::kCluster) return error(404, "no core or single board " + s[1]);
    json j;
    if (!body(&j)) return error(400, "body must be a JSON object");
    std::lock_guard lock(d->mu);
    if (j.contains("add")) {
      if (!j["add"].is_number_integer() || j["add"].get<int>() < 1 || j["add"].get<int>() > 1000) {
        return error(400, "add must be a count from 1 to 1000");
      }
      std::string prefix = j.value("prefix", std::string("android"));
      fleet.AddInstancesLocked(*d, j["add"].get<int>(), prefix, j.value("image", std::string()));
    } else if (j.contains("remove") && j["remove"].is_string()) {
      std::string key = j["remove"].get<std::string>();
      std::shared_ptr<Instance> found;
      for (const auto& i : d->instances)
        if (i->name == key || i->id == key || i->ip == key) found = i;
      if (!found) return error(404, "no instance " + key);
      fleet.RemoveInstanceLocked(*d, found);
    } else {
      return error(400, "expected {\"add\":n} or {\"remove\":\"name\"}");
    }
    json list = json::array();
    for (const auto& i : d->instances) list.push_back(InstanceJson(*i));
    return Json(200, {{"instances", list}});
  }

  if (s.size() == 2 && s[0] == "instance" && m == "POST") {
    auto inst = fleet.FindInstance(s[1]);
    if (!inst) return error(404, "no instance " + s[1]);
    json j;
    if (!body(&j) || !j.contains("state") || !j["state"].is_string()) {
      return error(400, "expected {\"state\":\"running\"|\"exited\"|...}");
    }
    for (const auto& d : fleet.devices()) {
      std::lock_guard lock(d->mu);
      for (auto& i : d->instances) {
        if (i == inst) {
          i->state = j["state"].get<std::string>();
          return Json(200, InstanceJson(*i));
        }
      }
    }
    return error(404, "no instance " + s[1]);
  }

  if (s.size() == 2 && s[0] == "power" && m == "POST") {
    Device* d = device(s[1]);
    if (!d || d->kind != DeviceKind::kCore) return error(404, "no core " + s[1]);
    json j;
    if (!body(&j) || !j.contains("power") || !j["power"].is_number_integer()) {
      return error(400, "expected {\"power\":0|1}");
    }
    std::lock_guard lock(d->mu);
    d->power = j["power"].get<int>();
    return Json(200, {{"power", d->power}});
  }

  return error(404, "no route " + m + " " + req.target);
}

}  // namespace korven::devsim
