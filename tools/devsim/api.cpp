/*
 * Answers the HTTP requests of a simulated device fleet through three entry points at the end: the
 * board API, the SDK API of cores and single boards, and the control API that inspects and changes
 * the simulation. The target is split into decoded path segments and query values; the SDK and
 * control APIs then look up a handler in a route table, whose length limits let handlers index
 * segments without further checks. Handlers work on the shared Fleet and take a device's mu around
 * its instances, faults, power and request log. Calls ending in Locked expect that lock to be held
 * already. Board and SDK requests are recorded with their answer's status, control requests are
 * not.
 */
#include "api.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "digest.h"

namespace korven::devsim {
namespace {

using nlohmann::json;

// Writes compact JSON and puts U+FFFD in place of bytes that are not UTF-8. Without that handler
// dump would throw, and such bytes can get here through a decoded path or a request body.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpAnswer Json(int status, const json& j) { return {status, Dump(j)}; }

// Decodes %XX and turns + into a space, so "a%41+b" becomes "aA b". A percent sign without two hex
// digits after it is kept as it stands, so "50%" comes back unchanged.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both characters were checked to be hex digits, so stoi cannot throw here.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Together with the loop's own step this moves past all three characters of the escape.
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

// Splits first and decodes the parts afterwards, so an escaped separator stays inside its part:
// "/remove/x/a%2Fb" has three segments, the last being "a/b".
Target SplitTarget(const std::string& target) {
  Target t;
  size_t q = target.find('?');
  // Without a question mark q is npos, and substr then takes the whole target.
  std::string path = target.substr(0, q);
  size_t p = 0;
  while (p < path.size()) {
    size_t s = path.find('/', p);
    std::string seg = path.substr(p, s == std::string::npos ? std::string::npos : s - p);
    // Empty segments are dropped, so "//fleet/" is routed like "/fleet".
    if (!seg.empty()) t.segments.push_back(PercentDecode(seg));
    if (s == std::string::npos) break;
    p = s + 1;
  }
  if (q != std::string::npos) {
    std::string qs = target.substr(q + 1);
    size_t a = 0;
    // The position may equal the length, after a trailing & or with an empty query. Both substr
    // and find accept that, the pair comes out empty and the loop ends.
    while (a <= qs.size()) {
      size_t amp = qs.find('&', a);
      std::string pair = qs.substr(a, amp == std::string::npos ? std::string::npos : amp - a);
      if (!pair.empty()) {
        size_t eq = pair.find('=');
        // A name without an equals sign gets an empty value, and when a name is repeated the last
        // value wins.
        t.query[PercentDecode(pair.substr(0, eq))] =
            eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
      }
      if (amp == std::string::npos) break;
      a = amp + 1;
    }
  }
  return t;
}

// Reads the fields without locking, so callers hold the mu of the device that owns the instance.
json InstanceJson(const Instance& i) {
  return {{"id", i.id},           {"name", i.name},         {"ip", i.ip},
          {"state", i.state},     {"index", i.index},       {"webrtc", i.webrtc},
          {"webrtc2", i.webrtc2}, {"api_port", i.api_port}, {"ctr_port", i.ctr_port},
          {"adb", i.adb}};
}

// Accepts the text only if the number uses all of it: "12" passes, while "", "12x", "+5" and
// values that overflow do not. After a false result *v may still have been written, as with "12x".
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
    // One core is locked at a time and only for its own entry, so the list is not a snapshot of
    // all cores at a single moment.
    std::lock_guard lock(core->mu);
    list.push_back({{"deviceId", core->device_id},
                    {"ip", core->ip},
                    {"version", core->version},
                    {"powerStatus", core->power},
                    {"position", core->position}});
  }
  return Json(200, {{"code", 200}, {"message", "success"}, {"data", {{"list", list}}}});
}

// Routes by method and path. Handlers of one API share a signature; the
// first route whose method, leading segments and length fit answers.
template <typename Handler>
struct Route {
  std::string_view method;               // empty: any method
  std::vector<std::string_view> prefix;  // leading path segments
  // Both bounds are inclusive and count all segments of the path, the prefix included.
  size_t min_segments = 0, max_segments = 0;
  Handler handle;
};

// Returns a pointer into the given table, or null if nothing fits. The pointer is good only as
// long as the table, which is why callers keep their tables static.
template <typename Handler>
const Handler* FindRoute(const std::vector<Route<Handler>>& routes, const std::string& method,
                         const std::vector<std::string>& s) {
  for (const auto& r : routes) {
    if (!r.method.empty() && r.method != method) continue;
    // The length test has to come before std::equal, which takes s to be at least as long as the
    // prefix and would otherwise read past its end.
    if (s.size() < std::max(r.min_segments, r.prefix.size()) || s.size() > r.max_segments) continue;
    if (std::equal(r.prefix.begin(), r.prefix.end(), s.begin())) return &r.handle;
  }
  return nullptr;
}

// ---- SDK API of cores and single boards ----

using SdkHandler = HttpAnswer (*)(Fleet& fleet, Device& d, const Target& t);

// The HTTP status stays 200 even for failures; the outcome is in the code field of the body. The
// data field is left out when it is null, whereas an empty list or object is still sent.
HttpAnswer SdkAnswer(int code, const std::string& msg, json data = nullptr) {
  json j = {{"code", code}, {"msg", msg}};
  if (!data.is_null()) j["data"] = std::move(data);
  return Json(200, j);
}

HttpAnswer WrongDevice(const std::string& ip) {
  return SdkAnswer(404, "unknown device " + ip, json::array());
}

// The image a create or update names; empty when missing.
std::string ImageAddr(const Target& t) {
  auto it = t.query.find("image_addr");
  return it == t.query.end() ? "" : it->second;
}

// GET /dc_api/v1/list/<ip>
HttpAnswer SdkList(Fleet&, Device& d, const Target& t) {
  const auto& s = t.segments;
  // The route admits exactly four segments, so index 3 exists.
  if (s[3] != d.ip) return WrongDevice(s[3]);
  json data = json::array();
  std::lock_guard lock(d.mu);
  for (const auto& i : d.instances) data.push_back(InstanceJson(*i));
  return Json(200, {{"code", 200}, {"message", "success"}, {"data", data}});
}

// POST /dc_api/v1/batch_create/<ip>/<num>/<pre_name>/<force>?image_addr=...
HttpAnswer SdkBatchCreate(Fleet& fleet, Device& d, const Target& t) {
  const auto& s = t.segments;
  if (s[3] != d.ip) return WrongDevice(s[3]);
  int num = 0;
  // The count must be a whole number from 1 to 100, so "0", "101" and "5x" are turned down before
  // the lock is taken or anything is created.
  if (!ParseInt(s[4], &num) || num < 1 || num > 100) return SdkAnswer(400, "invalid num " + s[4]);
  std::string image = ImageAddr(t);
  if (image.empty()) return SdkAnswer(400, "image_addr is required");
  // The lock covers both the adding and the reading of the new names, as AddInstancesLocked
  // requires.
  std::lock_guard lock(d.mu);
  auto added = fleet.AddInstancesLocked(d, num, s[5], image);
  json names = json::array();
  for (const auto& i : added) names.push_back(i->name);
  return SdkAnswer(200, "success", {{"created", names}});
}

// POST /update/<ip>/<name>?image_addr=...
HttpAnswer SdkUpdate(Fleet&, Device& d, const Target& t) {
  const auto& s = t.segments;
  if (s[1] != d.ip) return WrongDevice(s[1]);
  std::string image = ImageAddr(t);
  if (image.empty()) return SdkAnswer(400, "image_addr is required");
  std::lock_guard lock(d.mu);
  for (auto& i : d.instances) {
    if (i->name == s[2]) {
      // The new image takes effect at once and the instance counts as running, whatever state it
      // was in before.
      i->image = image;
      i->state = "running";
      return SdkAnswer(200, "success");
    }
  }
  return SdkAnswer(404, "instance " + s[2] + " not found");
}

// /remove/<ip>/<container id>
HttpAnswer SdkRemove(Fleet& fleet, Device& d, const Target& t) {
  const auto& s = t.segments;
  if (s[1] != d.ip) return WrongDevice(s[1]);
  std::lock_guard lock(d.mu);
  for (auto& i : d.instances) {
    if (i->id == s[2] || i->name == s[2]) {
      // i refers to an element of d.instances, which the removal changes. Passing a separate
      // shared_ptr keeps the instance alive during the call, and returning right after it avoids
      // going on with a loop over a changed container.
      fleet.RemoveInstanceLocked(d, std::shared_ptr<Instance>(i));
      return SdkAnswer(200, "success");
    }
  }
  return SdkAnswer(404, "instance " + s[2] + " not found");
}

// Any other /dc_api/v1 call succeeds without effect.
HttpAnswer SdkAccept(Fleet&, Device&, const Target&) {
  return SdkAnswer(200, "success", json::object());
}

// Picks the answer for one SDK request. A non-zero sdk_status fault comes before routing and
// replaces the answer to any path; unlike a handler's failure, it also becomes the HTTP status.
HttpAnswer SdkAnswerFor(Fleet& fleet, Device& d, const HttpRequest& req) {
  if (int status = d.GetFaults().sdk_status; status != 0) {
    return Json(status, {{"code", status}, {"msg", "simulated failure"}});
  }
  // The first match wins, so the general dc_api/v1 entry has to stay last. A path such as
  // /dc_api/v1/list without an address is too short for the list route and is accepted by that
  // last entry instead.
  static const std::vector<Route<SdkHandler>> kRoutes = {
      {"", {"dc_api", "v1", "list"}, 4, 4, SdkList},
      {"", {"dc_api", "v1", "batch_create"}, 7, 7, SdkBatchCreate},
      {"", {"update"}, 3, 3, SdkUpdate},
      {"", {"remove"}, 3, 3, SdkRemove},
      {"", {"dc_api", "v1"}, 2, SIZE_MAX, SdkAccept},
  };
  Target t = SplitTarget(req.target);
  const SdkHandler* handle = FindRoute(kRoutes, req.method, t.segments);
  if (!handle) return Json(404, {{"code", 404}, {"msg", "not found"}});
  return (*handle)(fleet, d, t);
}

// ---- control API ----

using ControlHandler = HttpAnswer (*)(Fleet& fleet, const HttpRequest& req,
                                      const std::vector<std::string>& s);

// Control failures show in the HTTP status itself, unlike those of the SDK handlers.
HttpAnswer Error(int status, const std::string& text) { return Json(status, {{"error", text}}); }

// The request's body as a JSON object (none is an empty one); false when
// it is anything else.
bool BodyObject(const HttpRequest& req, json* out) {
  *out = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  // Parsing with exceptions turned off yields a discarded value for malformed text. That is not an
  // object, so bad syntax, lists and plain values are all reported the same way.
  return out->is_object();
}

// GET /fleet
HttpAnswer ControlFleet(Fleet& fleet, const HttpRequest&, const std::vector<std::string>&) {
  return Json(200, fleet.Summary());
}

// GET /devices/<ip>
HttpAnswer ControlDevice(Fleet& fleet, const HttpRequest&, const std::vector<std::string>& s) {
  // FindDevice gives null for an unknown address, so the result is checked before use, here and in
  // the other handlers.
  Device* d = fleet.FindDevice(s[1]);
  if (!d) return Error(404, "no device " + s[1]);
  return Json(200, fleet.DeviceDetail(*d));
}

// GET /requests/<ip>; DELETE clears the log.
HttpAnswer ControlRequests(Fleet& fleet, const HttpRequest& req,
                           const std::vector<std::string>& s) {
  Device* d = fleet.FindDevice(s[1]);
  if (!d) return Error(404, "no device " + s[1]);
  std::lock_guard lock(d->mu);
  // The route takes any method, and whatever is not DELETE gets the list.
  if (req.method == "DELETE") {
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
                    {"status", r.status},
                    {"headers", r.headers}});
  }
  return Json(200, {{"requests", list}, {"dropped", d->requests_dropped}});
}

// Takes last_mu itself, so the caller must not hold it. The lock is needed for the last datagram's
// bytes; the two counters are read by atomic loads.
json DatagramCounters(Instance& i) {
  std::lock_guard lock(i.last_mu);
  return {{"count", i.datagrams.load()},
          {"bytes", i.datagram_bytes.load()},
          {"last_hex", HexEncode(i.last_datagram)}};
}

// GET /datagrams[/<instance ip>]; DELETE resets every counter.
HttpAnswer ControlDatagrams(Fleet& fleet, const HttpRequest& req,
                            const std::vector<std::string>& s) {
  // Handled before the path is looked at, so a DELETE that names one instance resets them all as
  // well.
  if (req.method == "DELETE") {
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
    if (!inst) return Error(404, "no instance " + s[1]);
    return Json(200, DatagramCounters(*inst));
  }
  json per = json::object();
  uint64_t count = 0, bytes = 0;
  for (const auto& i : fleet.AllInstances()) {
    // Instances that received nothing are left out of the listing; they would add nothing to the
    // totals.
    if (i->datagrams.load() == 0) continue;
    count += i->datagrams.load();
    bytes += i->datagram_bytes.load();
    per[i->ip] = DatagramCounters(*i);
  }
  return Json(200, {{"count", count}, {"bytes", bytes}, {"instances", per}});
}

// POST /faults/<ip|all> merges switches.
HttpAnswer ControlFaults(Fleet& fleet, const HttpRequest& req, const std::vector<std::string>& s) {
  json j;
  if (!BodyObject(req, &j)) return Error(400, "body must be a JSON object");
  std::vector<Device*> targets;
  if (s[1] == "all") {
    for (const auto& d : fleet.devices()) targets.push_back(d.get());
  } else if (Device* d = fleet.FindDevice(s[1])) {
    targets.push_back(d);
  } else {
    return Error(404, "no device " + s[1]);
  }
  // All switches are checked before the first device is touched, so a request with one bad entry
  // changes nothing anywhere.
  for (const auto& [key, value] : j.items()) {
    bool known = key == "sdk_down" || key == "ssh_refuse_password" || key == "load_fail" ||
                 key == "board_api_down" || key == "slow_ms" || key == "sdk_status" ||
                 key == "down";
    if (!known) return Error(400, "unknown switch " + key);
    bool is_int = key == "slow_ms" || key == "sdk_status";
    // Numbers and booleans do not stand in for each other: {"sdk_down": 1} is refused, and so is
    // {"slow_ms": true}.
    if (is_int ? !value.is_number_integer() : !value.is_boolean()) {
      return Error(400, "bad value for " + key);
    }
  }
  for (Device* d : targets) {
    {
      // The inner block releases the lock before on_device_changed runs, so the callback can lock
      // the same device without a deadlock.
      std::lock_guard lock(d->mu);
      Faults& f = d->faults;
      // The current setting is the default for a missing key, so {"slow_ms": 200} leaves the other
      // six switches as they are.
      f.sdk_down = j.value("sdk_down", f.sdk_down);
      f.ssh_refuse_password = j.value("ssh_refuse_password", f.ssh_refuse_password);
      f.load_fail = j.value("load_fail", f.load_fail);
      f.board_api_down = j.value("board_api_down", f.board_api_down);
      f.down = j.value("down", f.down);
      f.slow_ms = j.value("slow_ms", f.slow_ms);
      f.sdk_status = j.value("sdk_status", f.sdk_status);
    }
    if (fleet.on_device_changed) fleet.on_device_changed(*d);
  }
  return Json(200, {{"devices", targets.size()}});
}

// POST /instances/<ip> adds or removes instances.
HttpAnswer ControlInstances(Fleet& fleet, const HttpRequest& req,
                            const std::vector<std::string>& s) {
  Device* d = fleet.FindDevice(s[1]);
  if (!d || d->kind == DeviceKind::kCluster) return Error(404, "no core or single board " + s[1]);
  json j;
  if (!BodyObject(req, &j)) return Error(400, "body must be a JSON object");
  // Held until the answer is built, so the list sent back shows the instances as this request left
  // them.
  std::lock_guard lock(d->mu);
  if (j.contains("add")) {
    // The type is tested first because get<int> throws on a value that is not a number. If a body
    // has both keys, add is carried out and remove is ignored.
    if (!j["add"].is_number_integer() || j["add"].get<int>() < 1 || j["add"].get<int>() > 1000) {
      return Error(400, "add must be a count from 1 to 1000");
    }
    std::string prefix = j.value("prefix", std::string("android"));
    fleet.AddInstancesLocked(*d, j["add"].get<int>(), prefix, j.value("image", std::string()));
  } else if (j.contains("remove") && j["remove"].is_string()) {
    std::string key = j["remove"].get<std::string>();
    // Holds a reference of its own, so the instance outlives its removal from the list. The search
    // loop is over before the removal changes that list.
    std::shared_ptr<Instance> found;
    for (const auto& i : d->instances)
      if (i->name == key || i->id == key || i->ip == key) found = i;
    if (!found) return Error(404, "no instance " + key);
    fleet.RemoveInstanceLocked(*d, found);
  } else {
    return Error(400, "expected {\"add\":n} or {\"remove\":\"name\"}");
  }
  json list = json::array();
  for (const auto& i : d->instances) list.push_back(InstanceJson(*i));
  return Json(200, {{"instances", list}});
}

// POST /instance/<instance ip> sets its state.
HttpAnswer ControlInstance(Fleet& fleet, const HttpRequest& req,
                           const std::vector<std::string>& s) {
  auto inst = fleet.FindInstance(s[1]);
  if (!inst) return Error(404, "no instance " + s[1]);
  json j;
  // Any of state, name (a rename on the device) and id (a container
  // recreated in the same slot).
  bool some = false, bad = !BodyObject(req, &j);
  // Absent keys are skipped and present ones must be non-empty texts. {"state": "exited", "name":
  // ""} sets some, then bad, and is refused as a whole before any field changes.
  for (const char* key : {"state", "name", "id"}) {
    if (bad || !j.contains(key)) continue;
    some = true;
    bad = !j[key].is_string() || j[key].get<std::string>().empty();
  }
  if (bad || !some) {
    return Error(400, "expected {\"state\":\"running\"|\"exited\"|..., \"name\":…, \"id\":…}");
  }
  // FindInstance does not say which device owns the instance, so the devices are searched again
  // and the change is made under the owner's lock.
  for (const auto& d : fleet.devices()) {
    std::lock_guard lock(d->mu);
    for (auto& i : d->instances) {
      if (i == inst) {
        // Keys that were not sent fall back to the present value, so one request can change any
        // mix of the three.
        i->state = j.value("state", i->state);
        i->name = j.value("name", i->name);
        i->id = j.value("id", i->id);
        return Json(200, InstanceJson(*i));
      }
    }
  }
  // Reached when the instance was removed between the lookup and the search.
  return Error(404, "no instance " + s[1]);
}

// POST /power/<core ip>
HttpAnswer ControlPower(Fleet& fleet, const HttpRequest& req, const std::vector<std::string>& s) {
  Device* d = fleet.FindDevice(s[1]);
  if (!d || d->kind != DeviceKind::kCore) return Error(404, "no core " + s[1]);
  json j;
  if (!BodyObject(req, &j) || !j.contains("power") || !j["power"].is_number_integer()) {
    return Error(400, "expected {\"power\":0|1}");
  }
  std::lock_guard lock(d->mu);
  // The board API reports this value as powerStatus in its list of cores.
  d->power = j["power"].get<int>();
  return Json(200, {{"power", d->power}});
}

}  // namespace

HttpAnswer HandleBoardApi(Fleet& fleet, Device& board, const HttpRequest& req) {
  HttpAnswer answer = BoardAnswer(board, req);
  // Recorded after the answer is made, because the log entry carries its status.
  board.Record({0, "board", req.method, req.target, req.body, answer.status});
  return answer;
}

HttpAnswer HandleSdkApi(Fleet& fleet, Device& d, const HttpRequest& req) {
  HttpAnswer answer = SdkAnswerFor(fleet, d, req);
  // SdkAnswerFor has returned, so no handler's lock on the device is held any more. This entry
  // keeps the request headers too, which the board's entry does not.
  d.Record({0, "sdk", req.method, req.target, req.body, answer.status, req.headers});
  return answer;
}

HttpAnswer HandleControlApi(Fleet& fleet, const HttpRequest& req) {
  // Segments are compared whole, so "instance" and "instances" cannot be confused and their order
  // does not matter. An empty method leaves it to the handler to tell DELETE from the rest.
  static const std::vector<Route<ControlHandler>> kRoutes = {
      {"GET", {"fleet"}, 1, 1, ControlFleet},
      {"GET", {"devices"}, 2, 2, ControlDevice},
      {"", {"requests"}, 2, 2, ControlRequests},
      {"", {"datagrams"}, 1, 2, ControlDatagrams},
      {"POST", {"faults"}, 2, 2, ControlFaults},
      {"POST", {"instances"}, 2, 2, ControlInstances},
      {"POST", {"instance"}, 2, 2, ControlInstance},
      {"POST", {"power"}, 2, 2, ControlPower},
  };
  Target t = SplitTarget(req.target);
  const ControlHandler* handle = FindRoute(kRoutes, req.method, t.segments);
  // A wrong method on a known path ends up here as well, so it is answered with 404 like an
  // unknown path.
  if (!handle) return Error(404, "no route " + req.method + " " + req.target);
  return (*handle)(fleet, req, t.segments);
}

}  // namespace korven::devsim
