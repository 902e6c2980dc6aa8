// The whole system as an operator uses it: the korven binary on a first
// start, a simulated fleet (korven-devsim) of cluster boards and single
// boards whose cores have no SDK yet, and a registry with token auth holding
// the SDK image and two Android images. One administrator's event stream is
// watched all along; each step checks what the operator sees in answers,
// events, on the devices and in the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "Util.h"
#include "clock.h"
#include "fleet_fixture.h"
#include "registry_peer.h"
#include "ws_client.h"

namespace korven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace korven::testing;
using Frames = std::vector<EventFrame>;

constexpr const char* kDevicePassword = "e2e dev pw";
constexpr int kInstances = 2;

// A device of the fleet as the tree shows it.
struct Dev {
  std::string id, ip, parent;  // parent: the board of a core, "" otherwise
  bool sdk = false;            // a core or single board: runs the SDK
};

class WalkthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/skopeo", "/usr/bin/docker-registry"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The images go in through a plain registry on the same storage; the
    // server meets only the one with token auth.
    auto plain = std::make_unique<RegistryPeer>(tmp_ / "plain", tmp_ / "storage");
    ASSERT_EQ(plain->Start(), "");
    const std::string policy = SkopeoPolicy(tmp_.path());
    int layers = 1;
    for (const char* name :
         {"korven/orb_sdk:orb_sdk_1.0.0", "korven/android:12", "korven/android:13"}) {
      // Different layer counts give different images.
      const std::string image = tmp_ / ("image" + std::to_string(layers));
      MakeImageDir(image, layers++);
      std::string out;
      ASSERT_TRUE(RunOk({"/usr/bin/skopeo", "--policy", policy, "copy", "--dest-tls-verify=false",
                         "dir:" + image, "docker://" + plain->Host() + "/" + name},
                        &out))
          << out << plain->Log();
    }
    plain.reset();
    tokens_.WriteCert(tmp_ / "token.pem");
    registry_ = std::make_unique<RegistryPeer>(tmp_ / "registry", tmp_ / "storage",
                                               tokens_.AuthYaml(tmp_ / "token.pem"));
    ASSERT_EQ(registry_->Start(), "");
    sdk_ref_ = registry_->Host() + "/korven/orb_sdk:orb_sdk_1.0.0";
    android12_ = registry_->Host() + "/korven/android:12";
    android13_ = registry_->Host() + "/korven/android:13";

    // Two cluster boards with two cores each and two single boards; no
    // device runs the SDK yet.
    ASSERT_EQ(sim_.Start(tmp_ / "sim",
                         {"--clusters", "2", "--cores", "2", "--singles", "2", "--instances",
                          std::to_string(kInstances), "--password", kDevicePassword},
                         40),
              "");
    ::unsetenv("KORVEN_INIT_ADMIN_PWD");
    korven_ = std::make_unique<KorvenServer>(tmp_ / "korven", FreeLoopbackPort());
    fs::create_directories(tmp_ / "korven");
  }
  void TearDown() override {
    if (HasFailure() && korven_) {
      std::string log = korven_->Log();
      if (log.size() > 20000) log = "..." + log.substr(log.size() - 20000);
      std::cerr << "korven.log (end):\n"
                << log << "\nstandard error:\n"
                << korven_->Stderr() << "\n";
    }
    admin_events_.reset();
    viewer_events_.reset();
  }

  // ---- helpers ----

  bool StartKorven() {
    return korven_->Start(
        {{"KORVEN_ORB_SYS_PWD", kDevicePassword}, {"KORVEN_ORB_SDK_IMAGE", sdk_ref_}});
  }
  json Admin(std::initializer_list<std::pair<std::string, std::string>> fields) {
    return korven_->Api(admin_, fields);
  }
  static std::string Str(const json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }
  static std::string Id(const json& node) { return Str(node["id"]); }
  json Children(const std::string& id) {
    return korven_->Api(admin_,
                        {{"c", "term"}, {"a", "lst"}, {"ids", json::array({id}).dump()}})["data"];
  }
  json View(const std::string& id) {
    return korven_->Api(admin_,
                        {{"c", "term"}, {"a", "info"}, {"act", "view"}, {"id", id}})["data"];
  }
  // Pull tokens the registry's token service issued for `repo`: one per
  // download.
  size_t Pulls(const std::string& repo) {
    size_t n = 0;
    for (const auto& r : tokens_.Requests()) n += r.ends_with("scope=repository:" + repo + ":pull");
    return n;
  }
  // Archives uploaded to the device over SFTP.
  size_t Uploads(const std::string& ip) {
    size_t n = 0;
    for (const auto& r : sim_.Requests(ip)) n += r["kind"] == "sftp" && r["method"] == "upload";
    return n;
  }
  std::vector<Dev> SdkDevices() const {
    std::vector<Dev> out;
    for (const Dev& d : devices_) {
      if (d.sdk) out.push_back(d);
    }
    return out;
  }
  // The device's instances in the tree, by node id.
  std::map<std::string, json> TreeInstances(const std::string& id) {
    std::map<std::string, json> out;
    json list = Children(id);
    if (list.is_array()) {
      for (const json& a : list) out[a["id"]] = a;
    }
    return out;
  }
  // Every SDK device at status 3 with `count(ip)` instances, all at 3.
  bool FleetInStep(const std::function<size_t(const std::string&)>& count) {
    for (const Dev& d : SdkDevices()) {
      if (View(d.id)["status"] != 3) return false;
      auto list = TreeInstances(d.id);
      if (list.size() != count(d.ip)) return false;
      for (const auto& [id, a] : list) {
        if (a["status"] != 3) return false;
      }
    }
    return true;
  }
  // The tree's instances of the device agree with what its SDK reports:
  // the same containers under the same names and addresses.
  void ExpectInstancesMatchDevice(const Dev& d) {
    std::set<std::tuple<std::string, std::string, std::string>> tree, device;
    for (const auto& [id, a] : TreeInstances(d.id)) {
      tree.insert({Str(a["cid"]), Str(a["name"]), Str(a["ip"])});
      EXPECT_EQ(a["hip"], d.ip) << a;
    }
    for (const json& i : sim_.Instances(d.ip))
      device.insert({Str(i["id"]), Str(i["name"]), Str(i["ip"])});
    EXPECT_EQ(tree, device) << d.ip;
  }
  // The console's list of the account, sorted ids.
  std::vector<std::string> ConsoleList(const std::string& token) {
    json r = korven_->Api(token, {{"c", "console"}, {"a", "lst"}});
    EXPECT_EQ(r["code"], 200) << r;
    std::vector<std::string> out;
    if (r["data"].is_array()) {
      for (const json& a : r["data"]) out.push_back(a["id"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // The whole tree below the boards, for comparing across restarts:
  // id -> [name, ip, type, parent, desc].
  std::map<std::string, json> TreeSnapshot() {
    std::map<std::string, json> out;
    for (const Dev& d : devices_) {
      if (!d.parent.empty()) continue;
      json info = View(d.id);
      out[d.id] = {info["name"], info["ip"], info["type"], "", info["desc"]};
      std::vector<std::string> holders = {d.id};
      if (!d.sdk) {
        holders.clear();
        for (const json& c : Children(d.id)) {
          out[c["id"]] = {c["name"], c["ip"], c["type"], d.id, c["desc"]};
          holders.push_back(c["id"]);
        }
      }
      for (const std::string& h : holders) {
        for (const auto& [id, a] : TreeInstances(h)) {
          out[id] = {a["name"], a["ip"], a["type"], h, a["desc"]};
        }
      }
    }
    return out;
  }
  // The last frame about the node `id` (create or update) in `frames`.
  static json LastState(const Frames& frames, const std::string& id) {
    json last;
    for (const auto& f : frames) {
      if ((f.event == "create" || f.event == "update") && f.data.is_object() &&
          f.data["data"].is_object() && f.data["data"].value("id", "") == id) {
        last = f.data["data"];
      }
    }
    return last;
  }
  std::string InitialPassword() {
    std::string pw = ReadFile(korven_->dir() + "/config/initial_admin_password");
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    return pw;
  }
  // Every SDK device back at status 3 with the instances it has.
  bool SettledAfterStart() {
    return FleetInStep([&](const std::string& ip) { return sim_.Instances(ip).size(); });
  }

  // ---- the steps ----

  void FirstStartAndPasswordChange() {
    ASSERT_TRUE(StartKorven()) << korven_->Log();
    ASSERT_TRUE(WaitUntil([&] { return !InitialPassword().empty(); }, std::chrono::seconds(10)));
    const std::string initial = InitialPassword();
    initial_password_ = initial;
    EXPECT_EQ(korven_->Log().find(initial), std::string::npos) << "the log shows the password";
    json refused;
    EXPECT_EQ(korven_->Login("admin", initial + "x", &refused), "");
    EXPECT_NE(refused["code"], 200) << refused;
    admin_ = korven_->Login("admin", initial);
    ASSERT_FALSE(admin_.empty());
    admin_events_ = std::make_unique<EventWatcher>(korven_->port(), admin_);

    json changed = Admin({{"c", "admin"},
                          {"a", "info"},
                          {"act", "editpwd"},
                          {"id", "admin"},
                          {"oldpwd", initial},
                          {"newpwd", kAdminPassword}});
    ASSERT_EQ(changed["code"], 200) << changed;
    EXPECT_EQ(korven_->Login("admin", initial), "") << "the initial password still works";
    EXPECT_FALSE(korven_->Login("admin", kAdminPassword).empty());
    // The session that changed it goes on.
    EXPECT_EQ(korven_->Api(admin_, {{"c", "home"}, {"a", "check"}})["code"], 200);
  }

  void AddBoardsAndProvision() {
    const size_t mark = admin_events_->Mark();
    for (const json& board : sim_.Summary()["clusters"]) {
      json r = Admin({{"c", "term"},
                      {"a", "info"},
                      {"act", "add"},
                      {"ttype", "z36"},
                      {"name", "rack-" + board["ip"].get<std::string>()},
                      {"ip", board["ip"].get<std::string>()}});
      ASSERT_EQ(r["code"], 200) << r;
      devices_.push_back({r["data"]["id"], board["ip"], "", false});
    }
    for (const json& single : sim_.Summary()["singles"]) {
      json r = Admin({{"c", "term"},
                      {"a", "info"},
                      {"act", "add"},
                      {"ttype", "single"},
                      {"name", "desk-" + single["ip"].get<std::string>()},
                      {"ip", single["ip"].get<std::string>()}});
      ASSERT_EQ(r["code"], 200) << r;
      devices_.push_back({r["data"]["id"], single["ip"], "", true});
    }
    // The cores are discovered through their boards.
    const size_t cores = sim_.Summary()["clusters"].size() * 2;
    std::vector<Dev> found;
    ASSERT_TRUE(WaitUntil(
        [&] {
          found.clear();
          for (const Dev& d : devices_) {
            if (d.sdk) continue;
            json list = Children(d.id);
            if (!list.is_array()) continue;
            for (const json& c : list) found.push_back({c["id"], c["ip"], d.id, true});
          }
          return found.size() == cores;
        },
        std::chrono::seconds(30)))
        << found.size() << " cores\n"
        << korven_->Log();
    devices_.insert(devices_.end(), found.begin(), found.end());

    // Every core and single board provisioned and its instances read.
    ASSERT_TRUE(
        WaitUntil([&] { return FleetInStep([](const std::string&) { return kInstances; }); },
                  std::chrono::seconds(90)))
        << korven_->Log();
    // One download of the SDK image, one upload per device, and the SDK
    // running the image from the registry on every one of them.
    EXPECT_EQ(Pulls("korven/orb_sdk"), 1u) << json(tokens_.Requests()).dump();
    for (const Dev& d : SdkDevices()) {
      EXPECT_EQ(Uploads(d.ip), 1u) << d.ip << " " << sim_.Requests(d.ip);
      json containers = sim_.Device(d.ip)["containers"];
      ASSERT_EQ(containers.size(), 1u) << containers;
      EXPECT_EQ(containers[0]["image"], sdk_ref_) << containers;
      ExpectInstancesMatchDevice(d);
    }

    // The operator saw it happen: every board, core and instance created
    // under its parent, and each ends at status 3.
    Frames frames;
    const size_t nodes = devices_.size() + SdkDevices().size() * kInstances;
    ASSERT_TRUE(admin_events_->WaitFor(mark,
                                       [&](const Frames& f) {
                                         frames = f;
                                         size_t created = 0;
                                         for (const auto& e : f) created += e.event == "create";
                                         return created >= nodes;
                                       }))
        << frames.size() << " frames";
    for (const Dev& d : devices_) {
      Frames created = About(frames, "create", d.id);
      ASSERT_EQ(created.size(), 1u) << d.id;
      if (!d.parent.empty()) {
        EXPECT_EQ(created[0].data["pid"], d.parent);
      }
      if (d.sdk) {
        EXPECT_EQ(LastState(frames, d.id)["status"], 3) << d.id;
      }
      for (const auto& [id, a] : TreeInstances(d.id)) {
        Frames inst = About(frames, "create", id);
        ASSERT_EQ(inst.size(), 1u) << id;
        EXPECT_EQ(inst[0].data["pid"], d.id);
        EXPECT_EQ(LastState(frames, id)["status"], 3) << id;
      }
    }
    for (const auto& f : frames) EXPECT_NE(f.event, "delete") << f.data;
  }

  // Picks the instances the later steps use.
  void PickInstances() {
    std::vector<Dev> sdk = SdkDevices();
    std::vector<std::map<std::string, json>> per_device;
    for (const Dev& d : sdk) per_device.push_back(TreeInstances(d.id));
    // a: first instance of the first device; b: of the second; c: of the
    // third (removed later); d: never granted; e: with a for group control.
    auto first = [](const std::map<std::string, json>& m) { return m.begin()->second; };
    inst_a_ = first(per_device[0]);
    inst_b_ = first(per_device[1]);
    inst_c_ = first(per_device[2]);
    inst_d_ = std::next(per_device[0].begin())->second;
    inst_e_ = first(per_device[3]);
  }

  void ConsoleUserWithGrants() {
    json added = Admin({{"c", "admin"},
                        {"a", "info"},
                        {"act", "add"},
                        {"admin_type", "3"},
                        {"adminname", "viewer"},
                        {"password", "viewer pw"},
                        {"realname", "Viewer"},
                        {"status", "1"}});
    ASSERT_EQ(added["code"], 200) << added;
    const std::vector<std::string> granted = {Id(inst_a_), Id(inst_b_), Id(inst_c_)};
    json grant = Admin({{"c", "admin"},
                        {"a", "perm"},
                        {"act", "add"},
                        {"uname", "viewer"},
                        {"ptype", "android"},
                        {"ids", json(granted).dump()},
                        {"expireat", "0"},
                        {"ttime", "0"}});
    ASSERT_EQ(grant["code"], 200) << grant;
    viewer_ = korven_->Login("viewer", "viewer pw");
    ASSERT_FALSE(viewer_.empty());
    viewer_events_ = std::make_unique<EventWatcher>(korven_->port(), viewer_);

    // Exactly its instances, in the console and in the administrator's view.
    EXPECT_EQ(ConsoleList(viewer_), Sorted(granted));
    json perms = Admin(
        {{"c", "admin"}, {"a", "perm"}, {"act", "lst"}, {"uname", "viewer"}, {"ptype", "android"}});
    std::vector<std::string> listed;
    for (const json& p : perms["data"]) listed.push_back(p["id"]);
    EXPECT_EQ(Sorted(listed), Sorted(granted)) << perms;
    // Other controllers are closed to it.
    EXPECT_EQ(korven_->Api(viewer_, {{"c", "term"}, {"a", "lst"}})["code"], 400);

    // Device routes: its own instance reaches the device with the
    // container id, a stranger's instance does not.
    const std::string a_ip = inst_a_["hip"], a_id = inst_a_["id"], d_id = inst_d_["id"];
    sim_.Control("DELETE", "/requests/" + a_ip);
    RawResponse own = korven_->Get("/sync/start/" + a_ip + "/" + a_id + "?token=" + viewer_);
    EXPECT_EQ(own.status, 200);
    RawResponse other = korven_->Get("/sync/start/" + a_ip + "/" + d_id + "?token=" + viewer_);
    EXPECT_EQ(other.body, "{\"code\": 400, \"msg\": \"Access denied\"}");
    std::vector<std::string> targets;
    for (const json& r : sim_.Requests(a_ip)) {
      if (r["kind"] == "sdk") targets.push_back(r["target"]);
    }
    EXPECT_EQ(targets,
              std::vector<std::string>{"/start/" + a_ip + "/" + inst_a_["cid"].get<std::string>()});
  }

  void GroupControl() {
    json info = korven_->Api(admin_, {{"c", "mctrl"}, {"a", "info"}});
    ASSERT_EQ(info["code"], 200) << info;
    const std::string addr = info["addr"], prefix = "ws://127.0.0.1:";
    ASSERT_TRUE(addr.starts_with(prefix)) << addr;
    const int ws_port = std::stoi(addr.substr(prefix.size()));
    // Two instances on different devices; the device in the selection
    // is no instance and is left out.
    json begin = korven_->Api(
        admin_,
        {{"c", "mctrl"},
         {"a", "do"},
         {"act", "begin"},
         {"ids", json::array({inst_a_["id"], inst_e_["id"], ParentOf(inst_a_["hip"])}).dump()}});
    ASSERT_EQ(begin["code"], 200) << begin;
    sim_.Control("DELETE", "/datagrams");
    WsClient ws;
    ASSERT_TRUE(ws.Connect(ws_port, "/?token=" + admin_));
    ws.Write("tap", true);
    EXPECT_EQ(ws.Read(), "开始进入群控");
    ws.Write(std::string("\x01\x00\xfe\x7f", 4), false);
    auto count = [&](const json& a) { return sim_.Datagrams(a["ip"])["count"]; };
    EXPECT_TRUE(WaitUntil([&] { return count(inst_a_) == 2 && count(inst_e_) == 2; }))
        << sim_.Datagrams(inst_a_["ip"]) << sim_.Datagrams(inst_e_["ip"]);
    EXPECT_EQ(sim_.Datagrams(inst_a_["ip"])["last_hex"], "0100fe7f");
    EXPECT_EQ(sim_.Datagrams(inst_e_["ip"])["last_hex"], "0100fe7f");
    // Nothing reached any other instance.
    json all = sim_.Control("GET", "/datagrams");
    EXPECT_EQ(all["count"], 4) << all;
    EXPECT_EQ(korven_->Api(admin_, {{"c", "mctrl"}, {"a", "do"}, {"act", "end"}})["code"], 200);
    EXPECT_EQ(ws.Read(), std::nullopt);
  }

  void BatchCreateAndUpdate() {
    // Create two instances on each of three devices: two cores of
    // different boards and a single board.
    std::vector<Dev> targets;
    for (const Dev& d : SdkDevices()) {
      if (targets.size() < 3 && (targets.empty() || targets.back().parent != d.parent)) {
        targets.push_back(d);
      }
    }
    ASSERT_EQ(targets.size(), 3u);
    json ids = json::array();
    for (const Dev& d : targets) ids.push_back(d.id);
    std::map<std::string, size_t> uploads_before;
    for (const Dev& d : SdkDevices()) uploads_before[d.ip] = Uploads(d.ip);

    size_t mark = admin_events_->Mark();
    json args = {{"path", {{"num", "2"}, {"pre_name", "b"}, {"force", "0"}}},
                 {"query", {{"image_addr", android12_}}},
                 {"body", {{"note", "e2e"}}}};
    json created = Admin({{"c", "device"},
                          {"a", "android"},
                          {"act", "create"},
                          {"ids", ids.dump()},
                          {"args", args.dump()}});
    ASSERT_EQ(created, json::parse(R"({"code":200,"data":{},"msg":"OK"})")) << created;
    std::set<std::string> target_ips;
    for (const Dev& d : targets) target_ips.insert(d.ip);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return FleetInStep(
              [&](const std::string& ip) { return kInstances + (target_ips.count(ip) ? 2u : 0u); });
        },
        std::chrono::seconds(60)))
        << korven_->Log();
    EXPECT_EQ(Pulls("korven/android"), 1u) << json(tokens_.Requests()).dump();
    for (const Dev& d : SdkDevices()) {
      EXPECT_EQ(Uploads(d.ip), uploads_before[d.ip] + target_ips.count(d.ip)) << d.ip;
      ExpectInstancesMatchDevice(d);
    }
    Frames frames;
    EXPECT_TRUE(admin_events_->WaitFor(mark, [&](const Frames& f) {
      frames = f;
      size_t n = 0;
      for (const auto& e : f) n += e.event == "create";
      return n >= 6;
    }));
    // The update works on both new instances of the single board and one
    // of the first core: two parents of the two kinds it serves.
    std::vector<std::string> updated_ids;
    std::set<std::string> update_parents;
    for (const Dev& d : targets) {
      // Busy while the work runs, then normal again.
      bool busy = false;
      for (const auto& f : About(frames, "update", d.id)) busy |= f.data["data"]["status"] == 4;
      EXPECT_TRUE(busy) << d.id;
      EXPECT_EQ(View(d.id)["status"], 3);
      std::set<std::string> new_cids;
      for (const json& i : sim_.Instances(d.ip)) {
        if (i["image"] == android12_) new_cids.insert(i["id"]);
      }
      EXPECT_EQ(new_cids.size(), 2u) << sim_.Device(d.ip);
      size_t taken = 0;
      for (const auto& [id, a] : TreeInstances(d.id)) {
        if (!new_cids.count(a["cid"])) continue;
        Frames c = About(frames, "create", id);
        ASSERT_EQ(c.size(), 1u) << id;
        EXPECT_EQ(c[0].data["pid"], d.id);
        const size_t want = d.id == targets[0].id ? 2 : d.id == targets[1].id ? 1 : 0;
        if (taken < want) {
          ++taken;
          updated_ids.push_back(id);
          update_parents.insert(d.id);
        }
      }
    }
    ASSERT_EQ(updated_ids.size(), 3u);

    // Update three of the new instances to the other Android image.
    mark = admin_events_->Mark();
    json updated = Admin({{"c", "device"},
                          {"a", "android"},
                          {"act", "update"},
                          {"ids", json(updated_ids).dump()},
                          {"args", json{{"query", {{"image_addr", android13_}}}}.dump()}});
    ASSERT_EQ(updated, json::parse(R"({"code":200,"data":{},"msg":"OK"})")) << updated;
    std::set<std::string> want;
    for (const std::string& id : updated_ids) {
      json a = View(id);
      want.insert(a["hip"].get<std::string>() + "/" + a["name"].get<std::string>());
    }
    auto on_13 = [&] {
      std::set<std::string> got;
      for (const Dev& d : SdkDevices()) {
        for (const json& i : sim_.Instances(d.ip)) {
          if (i["image"] == android13_) got.insert(d.ip + "/" + i["name"].get<std::string>());
        }
      }
      return got;
    };
    EXPECT_TRUE(WaitUntil([&] { return on_13() == want; }, std::chrono::seconds(60)))
        << json(on_13()) << korven_->Log();
    EXPECT_EQ(Pulls("korven/android"), 2u) << "one download per image";
    // Each parent busy, then normal again.
    EXPECT_TRUE(admin_events_->WaitFor(mark, [&](const Frames& f) {
      for (const std::string& parent : update_parents) {
        bool busy = false;
        for (const auto& e : About(f, "update", parent)) busy |= e.data["data"]["status"] == 4;
        if (!busy || LastState(f, parent)["status"] != 3) return false;
      }
      return true;
    })) << admin_events_->Since(mark).size();
  }

  void RemovalThroughTheProxy() {
    const std::string c_id = inst_c_["id"], c_ip = inst_c_["hip"];
    const size_t mark = admin_events_->Mark();
    const size_t viewer_mark = viewer_events_->Mark();
    RawResponse r = korven_->Get("/proxy/remove/" + c_ip + "/" + c_id + "?token=" + admin_);
    EXPECT_EQ(r.body, "{\"code\": 200, \"msg\": \"\"}");
    // Busy at once, gone once the device confirmed.
    Frames frames;
    ASSERT_TRUE(admin_events_->WaitFor(
        mark, [&](const Frames& f) { return !About(frames = f, "delete", c_id).empty(); }))
        << frames.size() << korven_->Log();
    Frames updates = About(frames, "update", c_id);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates[0].data["data"]["status"], 4);
    const json deleted = About(frames, "delete", c_id)[0].data;
    EXPECT_EQ(deleted["pid"], ParentOf(c_ip));
    EXPECT_EQ(deleted["data"]["status"], 8);
    // The event goes out while the node is still attached; it leaves the
    // tree right after.
    EXPECT_TRUE(WaitUntil([&] { return View(c_id).is_null(); })) << View(c_id);
    // Its holder hears that it is gone and no longer lists it.
    Frames viewer_frames;
    EXPECT_TRUE(viewer_events_->WaitFor(viewer_mark, [&](const Frames& f) {
      viewer_frames = f;
      for (const auto& e : f) {
        if (e.event == "expire" && e.data["data"]["id"] == c_id) return true;
      }
      return false;
    }));
    EXPECT_EQ(ConsoleList(viewer_), Sorted({Id(inst_a_), Id(inst_b_)}));
    for (const json& i : sim_.Instances(c_ip)) EXPECT_NE(i["id"], inst_c_["cid"]);
    std::vector<std::string> removals;
    for (const json& q : sim_.Requests(c_ip)) {
      if (q["kind"] == "sdk" && q["target"].get<std::string>().starts_with("/remove/")) {
        removals.push_back(q["target"]);
      }
    }
    EXPECT_EQ(removals, std::vector<std::string>{"/remove/" + c_ip + "/" +
                                                 inst_c_["cid"].get<std::string>()});
  }

  std::string ParentOf(const std::string& ip) {
    for (const Dev& d : devices_) {
      if (d.ip == ip) return d.id;
    }
    return "";
  }

  // After a start on the same directory: the administrator logs in with
  // the changed password, and the fleet settles as it was.
  void LoginAfterRestart() {
    EXPECT_EQ(korven_->Login("admin", initial_password_), "");
    admin_ = korven_->Login("admin", kAdminPassword);
    ASSERT_FALSE(admin_.empty()) << korven_->Log();
    admin_events_ = std::make_unique<EventWatcher>(korven_->port(), admin_);
    viewer_ = korven_->Login("viewer", "viewer pw");
    ASSERT_FALSE(viewer_.empty());
    viewer_events_ = std::make_unique<EventWatcher>(korven_->port(), viewer_);
    ASSERT_TRUE(WaitUntil([&] { return SettledAfterStart(); }, std::chrono::seconds(60)))
        << korven_->Log();
  }
  struct Kept {
    std::map<std::string, json> tree;
    json accounts, grants;
    size_t sdk_pulls = 0, android_pulls = 0;
    std::map<std::string, size_t> uploads;
  };
  Kept WhatIsKept() {
    Kept k;
    k.tree = TreeSnapshot();
    json accounts = Admin({{"c", "admin"}, {"a", "lst"}, {"limit", "100"}})["data"];
    // Both lists come in no particular order.
    std::map<std::string, json> by_name;
    for (const json& a : accounts) by_name[a["id"]] = a;
    k.accounts = by_name;
    json grants = Admin({{"c", "admin"},
                         {"a", "perm"},
                         {"act", "lst"},
                         {"uname", "viewer"},
                         {"ptype", "android"}})["data"];
    std::map<std::string, json> ends;
    for (const json& g : grants) ends[g["id"]] = g["expireat"];
    k.grants = ends;
    k.sdk_pulls = Pulls("korven/orb_sdk");
    k.android_pulls = Pulls("korven/android");
    for (const Dev& d : SdkDevices()) k.uploads[d.ip] = Uploads(d.ip);
    return k;
  }
  void ExpectKept(const Kept& before) {
    Kept now = WhatIsKept();
    EXPECT_EQ(json(now.tree), json(before.tree));
    EXPECT_EQ(now.accounts, before.accounts);
    EXPECT_EQ(now.grants, before.grants);
    EXPECT_EQ(now.sdk_pulls, before.sdk_pulls) << "the SDK was downloaded again";
    EXPECT_EQ(now.android_pulls, before.android_pulls);
    EXPECT_EQ(now.uploads, before.uploads) << "a device was provisioned again";
    for (const Dev& d : SdkDevices()) ExpectInstancesMatchDevice(d);
  }

  void RestartKeepsEverything() {
    const Kept before = WhatIsKept();
    ASSERT_EQ(before.tree.count(Id(inst_c_)), 0u);
    ASSERT_EQ(korven_->Stop(), 0) << korven_->Log();
    // The browsers see their streams end.
    EXPECT_TRUE(admin_events_->WaitEnded(std::chrono::seconds(5)));
    EXPECT_TRUE(viewer_events_->WaitEnded(std::chrono::seconds(5)));
    ASSERT_TRUE(StartKorven()) << korven_->Log();
    ASSERT_NO_FATAL_FAILURE(LoginAfterRestart());
    ExpectKept(before);
    EXPECT_EQ(ConsoleList(viewer_), Sorted({Id(inst_a_), Id(inst_b_)}));
    EXPECT_EQ(Count(korven_->Log(), "创建初始管理员帐号"), 1u);
  }

  // Killed right after changes were saved: the next start has them all.
  void KillAfterASavedChange() {
    const std::string board = devices_[0].id;
    const size_t mark = admin_events_->Mark();
    json edit = Admin(
        {{"c", "term"}, {"a", "info"}, {"act", "edit"}, {"id", board}, {"desc", "row 7, shelf 2"}});
    ASSERT_EQ(edit["code"], 200) << edit;
    Frames frames;
    EXPECT_TRUE(admin_events_->WaitFor(mark, [&](const Frames& f) {
      for (const auto& e : About(frames = f, "update", board)) {
        if (e.data["data"]["desc"] == "row 7, shelf 2") return true;
      }
      return false;
    }));
    // The grant of b ends soon: the last step waits for that end.
    b_end_ = UnixNow() + 6;
    json perm = Admin(
        {{"c", "admin"},
         {"a", "perm"},
         {"act", "edit"},
         {"uname", "viewer"},
         {"ptype", "android"},
         {"perms",
          json::array({{{"id", inst_b_["id"]}, {"expireat", b_end_}, {"ttime", 0}}}).dump()}});
    ASSERT_EQ(perm["code"], 200) << perm;
    json added = Admin({{"c", "admin"},
                        {"a", "info"},
                        {"act", "add"},
                        {"admin_type", "2"},
                        {"adminname", "operator"},
                        {"password", "operator pw"},
                        {"status", "1"}});
    ASSERT_EQ(added["code"], 200) << added;
    const Kept before = WhatIsKept();

    // Saved: each change is in its data file.
    const std::string config = korven_->dir() + "/config/";
    ASSERT_TRUE(WaitUntil(
        [&] {
          return ReadFile(config + "Terms.yaml").find("row 7, shelf 2") != std::string::npos &&
                 ReadFile(config + "viewer/Permission.yaml").find(std::to_string(b_end_)) !=
                     std::string::npos &&
                 ReadFile(config + "admin.yaml").find("operator") != std::string::npos;
        },
        std::chrono::seconds(20)));
    korven_->Kill();
    EXPECT_TRUE(admin_events_->WaitEnded(std::chrono::seconds(5)));
    ASSERT_TRUE(StartKorven()) << korven_->Log();
    ASSERT_NO_FATAL_FAILURE(LoginAfterRestart());
    ExpectKept(before);
    EXPECT_EQ(View(board)["desc"], "row 7, shelf 2");
    EXPECT_FALSE(korven_->Login("operator", "operator pw").empty());
  }

  // The grant of b ends: the console stops listing it and its device
  // route closes; the record stays (it is cleared a day later) and the
  // expiry task notes the end in the log.
  void GrantExpires() {
    const std::string b_id = inst_b_["id"], b_ip = inst_b_["hip"];
    if (UnixNow() < b_end_) {
      EXPECT_EQ(ConsoleList(viewer_), Sorted({Id(inst_a_), b_id}));
      EXPECT_EQ(korven_->Get("/sync/start/" + b_ip + "/" + b_id + "?token=" + viewer_)
                    .body.find("Access denied"),
                std::string::npos);
    }
    ASSERT_TRUE(WaitUntil([&] { return UnixNow() > b_end_; }, std::chrono::seconds(20)));
    EXPECT_EQ(ConsoleList(viewer_), std::vector<std::string>{Id(inst_a_)});
    EXPECT_EQ(korven_->Get("/sync/start/" + b_ip + "/" + b_id + "?token=" + viewer_).body,
              "{\"code\": 400, \"msg\": \"Access denied\"}");
    json grants = Admin({{"c", "admin"},
                         {"a", "perm"},
                         {"act", "lst"},
                         {"uname", "viewer"},
                         {"ptype", "android"}})["data"];
    bool kept = false;
    for (const json& g : grants) kept |= g["id"] == b_id && g["expireat"] == b_end_;
    EXPECT_TRUE(kept) << grants;
    const std::string line = "检测管理员[viewer]安卓授权，安卓节点[" + b_id + "]已过期";
    EXPECT_TRUE(WaitUntil([&] { return korven_->Log().find(line) != std::string::npos; },
                          std::chrono::seconds(20)));
    // An end is no removal: nobody was told the instance is gone.
    for (const auto& f : viewer_events_->Since(0)) EXPECT_NE(f.event, "expire") << f.data;
  }

  // Whether `rec` has every member of `want`: objects member by member,
  // lists holding every item wanted.
  static bool Has(const json& rec, const json& want) {
    if (want.is_object()) {
      if (!rec.is_object()) return false;
      for (const auto& [k, v] : want.items()) {
        if (!rec.contains(k) || !Has(rec[k], v)) return false;
      }
      return true;
    }
    if (want.is_array()) {
      if (!rec.is_array()) return false;
      for (const json& item : want) {
        if (std::find(rec.begin(), rec.end(), item) == rec.end()) return false;
      }
      return true;
    }
    return rec == want;
  }

  // The whole trail through the API, newest first.
  json Trail() {
    json all = json::array();
    for (int page = 1;; ++page) {
      json r = Admin({{"c", "admin"},
                      {"a", "audit"},
                      {"act", "lst"},
                      {"limit", "1000"},
                      {"page", std::to_string(page)}});
      if (r["code"] != 200 || r["data"].empty()) break;
      for (json& rec : r["data"]) all.push_back(std::move(rec));
      if (all.size() >= r["count"].get<size_t>()) break;
    }
    return all;
  }

  // What the day left on the audit trail: each act above as its record,
  // nothing secret in any of them, and one instance's history.
  void TheDayOnTheTrail() {
    const std::string a = inst_a_["id"], b = inst_b_["id"], c = inst_c_["id"],
                      e = inst_e_["id"];
    struct Expect {
      const char* what;
      json want;
    } table[] = {
        {"the refused first login",
         {{"event", "login"}, {"uname", "admin"}, {"code", 800000}, {"throttle", "allowed"}}},
        {"the password change",
         {{"event", "password"},
          {"accounts", {"admin"}},
          {"code", 200},
          {"args", {{"newpwd", "***"}, {"oldpwd", "***"}}}}},
        {"a board added",
         {{"event", "change"}, {"c", "term"}, {"act", "add"}, {"code", 200},
          {"args", {{"ttype", "z36"}}}}},
        {"the console account added",
         {{"c", "admin"}, {"a", "info"}, {"act", "add"}, {"accounts", {"viewer"}},
          {"args", {{"password", "***"}}}}},
        {"its grants",
         {{"c", "admin"}, {"a", "perm"}, {"act", "add"}, {"accounts", {"viewer"}},
          {"nodes", {a, b, c}}, {"code", 200}}},
        {"its call through a device route",
         // The code is the device's own HTTP status, whatever it is.
         {{"event", "device"}, {"uname", "viewer"}, {"c", "sync"}, {"act", "call"},
          {"nodes", {a}}, {"device", inst_a_["hip"]}}},
        {"group control begun",
         {{"event", "change"}, {"c", "mctrl"}, {"a", "do"}, {"act", "begin"}, {"code", 200}}},
        {"its session on two instances",
         {{"event", "session"}, {"act", "begin"}, {"uname", "admin"}, {"nodes", {a, e}},
          {"instances", 2}}},
        {"what the session relayed", {{"event", "session"}, {"act", "end"}, {"messages", 2},
                                      {"bytes", 3 + 4}}},
        {"the batch create",
         {{"c", "device"}, {"a", "android"}, {"act", "create"}, {"code", 200}}},
        {"the removal through the proxy",
         {{"event", "device"}, {"c", "proxy"}, {"act", "remove"}, {"uname", "admin"},
          {"nodes", {c}}, {"code", 200}}},
        {"the board described",
         {{"c", "term"}, {"act", "edit"}, {"args", {{"desc", "row 7, shelf 2"}}}}},
        {"the grant's end moved",
         {{"c", "admin"}, {"a", "perm"}, {"act", "edit"}, {"accounts", {"viewer"}},
          {"nodes", {b}}}},
        {"the grant ended", {{"event", "system"}, {"act", "grant_expired"}, {"nodes", {b}},
                             {"accounts", {"viewer"}}}},
    };
    json trail;
    auto missing = [&] {
      std::vector<std::string> out;
      for (const Expect& x : table) {
        if (std::none_of(trail.begin(), trail.end(), [&](const json& r) { return Has(r, x.want); })) {
          out.push_back(x.what);
        }
      }
      return out;
    };
    // The expiry task writes its record on its own time.
    EXPECT_TRUE(WaitUntil([&] { return trail = Trail(), missing().empty(); },
                          std::chrono::seconds(20)))
        << ::testing::PrintToString(missing()) << "\n" << trail.dump(1);
    const std::string text = trail.dump();
    for (const std::string& secret : {std::string(kAdminPassword), initial_password_,
                                      std::string("viewer pw"), std::string(kDevicePassword),
                                      admin_, viewer_}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret on the trail";
    }
    // Not for a console account.
    EXPECT_EQ(korven_->Api(viewer_, {{"c", "admin"}, {"a", "audit"}, {"act", "lst"}})["code"], 400);

    // Who held instance b, and who drove instance a.
    json hb = Admin({{"c", "admin"}, {"a", "audit"}, {"act", "history"}, {"id", b}})["data"];
    ASSERT_EQ(hb["grants"].size(), 1u) << hb;
    EXPECT_EQ(hb["grants"][0]["uname"], "viewer");
    EXPECT_EQ(hb["grants"][0]["by"], "admin");
    EXPECT_EQ(hb["grants"][0]["end"], b_end_);
    EXPECT_EQ(hb["grants"][0]["state"], "expired");
    json ha = Admin({{"c", "admin"}, {"a", "audit"}, {"act", "history"}, {"id", a}})["data"];
    EXPECT_EQ(ha["exists"], true);
    std::set<std::string> drivers;
    for (const json& r : ha["records"]) {
      if (r["kind"] == "drive") drivers.insert(r["uname"].get<std::string>());
    }
    EXPECT_EQ(drivers, (std::set<std::string>{"admin", "viewer"})) << ha;
  }

  static constexpr const char* kAdminPassword = "operator's own 2nd pw";

  TempDir tmp_;
  TokenService tokens_{"korven-e2e-issuer", "korven-e2e-registry"};
  std::unique_ptr<RegistryPeer> registry_;
  SimFleet sim_;
  std::unique_ptr<KorvenServer> korven_;
  std::unique_ptr<EventWatcher> admin_events_, viewer_events_;
  std::string sdk_ref_, android12_, android13_, admin_, viewer_, initial_password_;
  std::vector<Dev> devices_;
  json inst_a_, inst_b_, inst_c_, inst_d_, inst_e_;
  int64_t b_end_ = 0;
};

TEST_F(WalkthroughTest, AnOperatorsDayWithTheFleet) {
  ASSERT_NO_FATAL_FAILURE(FirstStartAndPasswordChange());
  ASSERT_NO_FATAL_FAILURE(AddBoardsAndProvision());
  ASSERT_NO_FATAL_FAILURE(PickInstances());
  ASSERT_NO_FATAL_FAILURE(ConsoleUserWithGrants());
  ASSERT_NO_FATAL_FAILURE(GroupControl());
  ASSERT_NO_FATAL_FAILURE(BatchCreateAndUpdate());
  ASSERT_NO_FATAL_FAILURE(RemovalThroughTheProxy());
  ASSERT_NO_FATAL_FAILURE(RestartKeepsEverything());
  ASSERT_NO_FATAL_FAILURE(KillAfterASavedChange());
  ASSERT_NO_FATAL_FAILURE(GrantExpires());
  ASSERT_NO_FATAL_FAILURE(TheDayOnTheTrail());
}

}  // namespace
}  // namespace korven
