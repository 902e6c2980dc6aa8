/*
 * Builds a simulated fleet of boards, cores and single devices on one 127.N network and answers
 * queries about it. Build checks the options, creates the devices and their first instances, and
 * must finish before lookups, since the device tables are read without a lock. Each device's mu
 * guards its instances, faults, request log and the JSON text of its docker state; instances_mu_
 * guards the address index across devices and is taken after a device's mu. Code that changes a
 * docker model calls DockerChanged afterwards, so readers see the published text and not the live
 * model.
 */
#include "fleet.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "digest.h"

namespace korven::devsim {
namespace {

// With bodies and headers each cut to 64 KiB, a full log of 2000 requests holds at most about 250
// MiB of them per device.
constexpr size_t kMaxRequests = 2000;
constexpr size_t kMaxBody = 64 * 1024;
// Last octets run from 1 to 254, leaving out 0 and 255, so each group of 127 blocks has 127 * 254
// = 32258 addresses.
constexpr int kPerOctet = 254;
constexpr int kDeviceBlocks = 127;    // third octets 1..127 hold boards and cores
constexpr int kInstanceBlocks = 127;  // third octets 128..254 hold instances

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the fields without locking, so the caller passes a copy or holds the device's mu.
nlohmann::json FaultsJson(const Faults& f) {
  return {{"sdk_down", f.sdk_down},
          {"sdk_status", f.sdk_status},
          {"ssh_refuse_password", f.ssh_refuse_password},
          {"load_fail", f.load_fail},
          {"slow_ms", f.slow_ms},
          {"board_api_down", f.board_api_down},
          {"down", f.down}};
}

const char* KindName(DeviceKind k) {
  switch (k) {
    case DeviceKind::kCluster:
      return "cluster";
    case DeviceKind::kCore:
      return "core";
    case DeviceKind::kSingle:
      return "single";
  }
  return "";
}

}  // namespace

void Log(const std::string& line) {
  static std::mutex mu;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char stamp[32];
  struct tm tm_buf;
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime_r(&now, &tm_buf));
  // The lock covers just the write, which keeps lines whole; two threads may still print their
  // stamps slightly out of order.
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s korven-devsim: %s\n", stamp, line.c_str());
}

// Stamps and trims the record before taking the lock, so the lock is held only for the queue
// update. When the log is full the oldest entry goes and requests_dropped counts it.
void Device::Record(RequestRecord r) {
  r.time_ms = NowMs();
  if (r.body.size() > kMaxBody) r.body.resize(kMaxBody);
  if (r.headers.size() > kMaxBody) r.headers.resize(kMaxBody);
  std::lock_guard lock(mu);
  requests.push_back(std::move(r));
  if (requests.size() > kMaxRequests) {
    requests.pop_front();
    ++requests_dropped;
  }
}

Faults Device::GetFaults() const {
  std::lock_guard lock(mu);
  return faults;
}

// Finds the host port that leads to container port 5000, or 0 when nothing serves it. The first
// match in container order wins. A container counts only while it runs and its image is still in
// the model. Reads docker without a lock, so calls must not overlap with changes to it.
int Device::ComputeSdkPort() const {
  for (const auto& c : docker.containers) {
    if (!c.running) continue;
    bool has_image = false;
    for (const auto& img : docker.images) has_image = has_image || img.id == c.image_id;
    if (!has_image) continue;
    for (const auto& p : c.ports) {
      int span = p.host_port_last - p.host_port;
      // The mapping may be a range that merely includes 5000: host 7000-7020 onto container 4990
      // has a span of 20, covers 4990-5010 and gives 7000 + 10 = 7010.
      if (p.proto == "tcp" && p.host_port != 0 && p.container_port <= 5000 &&
          5000 <= p.container_port + span) {
        return p.host_port + (5000 - p.container_port);
      }
    }
  }
  return 0;
}

// Call this after every change to docker, and without holding mu, which it takes itself. The text
// is built outside the lock and swapped in at the end, so readers wait only for the move. The port
// is stored earlier, so a reader may briefly see the new port beside the old listing.
void Device::DockerChanged() {
  sdk_port = ComputeSdkPort();
  nlohmann::json containers = nlohmann::json::array(), images = nlohmann::json::array();
  for (const auto& c : docker.containers) {
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& p : c.ports) {
      ports.push_back({{"host", p.host_port},
                       {"host_last", p.host_port_last},
                       {"container", p.container_port},
                       {"proto", p.proto}});
    }
    containers.push_back({{"id", c.id},
                          {"name", c.name},
                          {"image", c.image},
                          {"running", c.running},
                          {"labels", c.labels},
                          {"ports", ports},
                          {"volumes", c.volumes},
                          {"restart", c.restart},
                          {"network", c.network},
                          {"privileged", c.privileged}});
  }
  for (const auto& img : docker.images) {
    images.push_back({{"id", img.id}, {"refs", img.refs}, {"size", img.size}});
  }
  // Names and labels may hold bytes that are not UTF-8; dump would throw on them by default, and
  // this handler substitutes a replacement character instead.
  std::string text = nlohmann::json{{"containers", containers}, {"images", images}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mu);
  docker_json = std::move(text);
}

std::string Device::Redact(const std::string& text, const std::string& password) const {
  // An empty string is found at every position, so the loop below would insert asterisks without
  // end.
  if (password.empty()) return text;
  std::string out = text;
  // The search resumes after the six asterisks just written. Otherwise a password made of
  // asterisks would match its own replacement forever.
  for (size_t p = out.find(password); p != std::string::npos; p = out.find(password, p + 6)) {
    out.replace(p, password.size(), "******");
  }
  return out;
}

Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {}

std::string Fleet::DeviceAddress(int n) const {
  return options_.net + "." + std::to_string(1 + n / kPerOctet) + "." +
         std::to_string(1 + n % kPerOctet);
}

std::string Fleet::InstanceAddress(int n) const {
  return options_.net + "." + std::to_string(128 + n / kPerOctet) + "." +
         std::to_string(1 + n % kPerOctet);
}

// Every check comes before the first device is created, so a false return leaves the fleet as it
// was and puts the reason in `error`.
bool Fleet::Build(std::string* error) {
  static const std::regex kNet(R"(127\.(\d{1,3}))");
  std::smatch m;
  // The pattern allows at most three digits, so stoi cannot overflow.
  if (!std::regex_match(options_.net, m, kNet) || std::stoi(m[1]) > 255) {
    *error = "--net must be 127.N with N from 0 to 255, got \"" + options_.net + "\"";
    return false;
  }
  if (options_.clusters < 0 || options_.cores < 0 || options_.singles < 0 ||
      options_.instances < 0) {
    *error = "counts must not be negative";
    return false;
  }
  // A cluster is one board plus its cores, and the board itself carries no instances. Two clusters
  // of three cores and one single make 2 * 4 + 1 = 9 devices, of which 7 get instances.
  int64_t device_count = int64_t{options_.clusters} * (1 + options_.cores) + options_.singles;
  int64_t instance_count =
      (int64_t{options_.clusters} * options_.cores + options_.singles) * options_.instances;
  if (device_count > int64_t{kDeviceBlocks} * kPerOctet ||
      instance_count > int64_t{kInstanceBlocks} * kPerOctet / 2) {
    *error = "fleet too large for one 127.N network";
    return false;
  }
  if (options_.password.empty()) {
    *error = "a device password is required (--password or KORVEN_DEVSIM_PASSWORD)";
    return false;
  }
  int n = 0;
  auto add = [&](DeviceKind kind) {
    auto d = std::make_unique<Device>();
    d->kind = kind;
    d->ip = DeviceAddress(n++);
    // The identifier and the docker seed both derive from the address, so the same options yield
    // the same identifiers on every start.
    d->device_id = "DS" + Sha256Hex("device/" + d->ip).substr(0, 14);
    d->docker.seed = d->ip;
    // The map and the cores lists keep this raw pointer. It stays valid when devices_ grows,
    // because only the unique_ptr moves and not the Device.
    Device* raw = d.get();
    by_ip_[d->ip] = raw;
    devices_.push_back(std::move(d));
    return raw;
  };
  for (int c = 0; c < options_.clusters; ++c) {
    Device* board = add(DeviceKind::kCluster);
    for (int k = 0; k < options_.cores; ++k) {
      // Cores are added straight after their board and so get the addresses that follow it.
      // Positions count from 1.
      Device* core = add(DeviceKind::kCore);
      core->position = k + 1;
      core->parent_ip = board->ip;
      board->cores.push_back(core);
    }
  }
  for (int s = 0; s < options_.singles; ++s) add(DeviceKind::kSingle);

  for (auto& d : devices_) {
    if (d->kind == DeviceKind::kCluster) continue;
    if (!options_.sdk_image.empty()) {
      // A fleet that starts provisioned: the SDK image is present and its
      // container runs, as the management server would have left it.
      const std::string& ref = options_.sdk_image;
      // Cutting at the last "/" first keeps a registry's port from being taken for the tag.
      std::string tag = ref.substr(ref.rfind('/') + 1);
      size_t colon = tag.find(':');
      tag = colon == std::string::npos ? "latest" : tag.substr(colon + 1);
      // The last "_" splits name from version: "sdk:plug_a_1.2" gives "plug_a" and "1.2". Without
      // one, both labels get the whole tag.
      size_t us = tag.rfind('_');
      std::string name_part = us == std::string::npos ? tag : tag.substr(0, us);
      std::string ver_part = us == std::string::npos ? tag : tag.substr(us + 1);
      // The identifier is a hash of the reference, so the same image has the same identifier on
      // every device.
      Image& img = d->docker.AddImage(Sha256Hex("image/" + ref), {NormaliseRef(ref)}, 0);
      Container c;
      c.id = d->docker.NewId();
      c.name = options_.sdk_name;
      c.image = ref;
      c.image_id = img.id;
      c.labels = {{"orb_plugin_id", "1000"},
                  {"orb_plugin_name", name_part},
                  {"orb_plugin_url", "http://" + d->ip + ":81/docs"},
                  {"orb_plugin_ver", ver_part}};
      // The first mapping is the one ComputeSdkPort finds; the ranges start at container port
      // 20000 and do not reach down to 5000.
      c.ports = {PortMap{options_.sdk_port, options_.sdk_port, 5000, "tcp"},
                 PortMap{20000, 20050, 20000, "tcp"}, PortMap{20000, 20050, 20000, "udp"}};
      c.volumes = {"/mmc/data/sdk_backup:/usr/local/orb_sdk/backup"};
      c.restart = "always";
      c.network = "bridge";
      c.privileged = true;
      c.running = true;
      c.created = ++d->docker.counter;
      d->docker.containers.push_back(c);
    }
    // This comes before the lock because DockerChanged takes the same mutex. It is needed without
    // an SDK image too, to publish the empty lists.
    d->DockerChanged();
    std::lock_guard lock(d->mu);
    AddInstancesLocked(*d, options_.instances, "android", options_.sdk_image);
  }
  return true;
}

Device* Fleet::FindDevice(const std::string& ip) const {
  auto it = by_ip_.find(ip);
  return it == by_ip_.end() ? nullptr : it->second;
}

// The shared_ptr keeps the instance alive for the caller even if it is removed from the fleet
// meanwhile.
std::shared_ptr<Instance> Fleet::FindInstance(const std::string& ip) const {
  std::lock_guard lock(instances_mu_);
  auto it = instances_by_ip_.find(ip);
  return it == instances_by_ip_.end() ? nullptr : it->second;
}

// Returns a snapshot, so callers can work through it without holding the lock; instances added or
// removed later are not reflected.
std::vector<std::shared_ptr<Instance>> Fleet::AllInstances() const {
  std::lock_guard lock(instances_mu_);
  std::vector<std::shared_ptr<Instance>> out;
  out.reserve(instances_by_ip_.size());
  for (const auto& [ip, inst] : instances_by_ip_) out.push_back(inst);
  return out;
}

// The caller holds d.mu. Returns the instances actually added, which are fewer than `count` when
// addresses run out.
std::vector<std::shared_ptr<Instance>> Fleet::AddInstancesLocked(Device& d, int count,
                                                                 const std::string& prefix,
                                                                 const std::string& image) {
  std::vector<std::shared_ptr<Instance>> added;
  int index = 0;
  // Numbering continues from the highest index in use: with 1 and 3 present the next is 4. An
  // index can come back after the highest instance is removed, but the address is always new, so
  // the identifier differs.
  for (const auto& i : d.instances) index = std::max(index, i->index);
  for (int k = 0; k < count; ++k) {
    int n = next_instance_++;
    if (n >= kInstanceBlocks * kPerOctet) break;  // address space exhausted
    auto inst = std::make_shared<Instance>();
    inst->index = ++index;
    inst->ip = InstanceAddress(n);
    inst->id = Sha256Hex("instance/" + inst->ip + "/" + std::to_string(inst->index));
    inst->name = prefix + "_" + std::to_string(inst->index);
    inst->image = image;
    inst->webrtc = 30000 + inst->index;
    inst->api_port = 9082;
    inst->ctr_port = options_.ctr_port;
    inst->adb = 5555;
    d.instances.push_back(inst);
    {
      std::lock_guard lock(instances_mu_);
      instances_by_ip_[inst->ip] = inst;
    }
    added.push_back(inst);
    if (on_instance) on_instance(inst, true);
  }
  return added;
}

// The caller holds d.mu and passes a shared_ptr of its own, not a reference to an element of
// d.instances: erasing shifts the elements, and `inst` is used again afterwards. The callback runs
// once the instance is gone from both lists.
void Fleet::RemoveInstanceLocked(Device& d, const std::shared_ptr<Instance>& inst) {
  std::erase(d.instances, inst);
  {
    std::lock_guard lock(instances_mu_);
    instances_by_ip_.erase(inst->ip);
  }
  if (on_instance) on_instance(inst, false);
}

// Two passes put all cluster boards ahead of the singles. Cores are left out; Summary lists them
// under their board.
std::vector<std::string> Fleet::BoardAddresses() const {
  std::vector<std::string> out;
  for (const auto& d : devices_)
    if (d->kind == DeviceKind::kCluster) out.push_back(d->ip);
  for (const auto& d : devices_)
    if (d->kind == DeviceKind::kSingle) out.push_back(d->ip);
  return out;
}

nlohmann::json Fleet::Summary() const {
  nlohmann::json clusters = nlohmann::json::array(), singles = nlohmann::json::array();
  size_t instance_count = 0;
  for (const auto& d : devices_) {
    if (d->kind == DeviceKind::kCluster) {
      nlohmann::json cores = nlohmann::json::array();
      for (const Device* c : d->cores) {
        cores.push_back({{"ip", c->ip}, {"deviceId", c->device_id}, {"position", c->position}});
      }
      clusters.push_back({{"ip", d->ip}, {"cores", cores}});
    } else if (d->kind == DeviceKind::kSingle) {
      singles.push_back({{"ip", d->ip}, {"deviceId", d->device_id}});
    }
    // Devices are locked one at a time, so the total may mix moments if instances change during
    // the loop.
    std::lock_guard lock(d->mu);
    instance_count += d->instances.size();
  }
  return {{"boards", BoardAddresses()},
          {"clusters", clusters},
          {"singles", singles},
          {"devices", devices_.size()},
          {"instances", instance_count},
          {"user", options_.user},
          {"ports",
           {{"ssh", options_.ssh_port},
            {"board", options_.board_port},
            {"sdk", options_.sdk_port},
            {"ctr", options_.ctr_port}}}};
}

nlohmann::json Fleet::DeviceDetail(Device& d) const {
  nlohmann::json j = {{"kind", KindName(d.kind)},
                      {"ip", d.ip},
                      {"deviceId", d.device_id},
                      {"position", d.position},
                      {"parent", d.parent_ip}};
  j["sdk_port"] = d.sdk_port.load();
  std::lock_guard lock(d.mu);
  j["faults"] = FaultsJson(d.faults);
  // Parsing without exceptions gives a discarded value for bad text, and the lists below then come
  // out empty. Cluster boards need this when nothing has published their docker state.
  nlohmann::json docker = nlohmann::json::parse(d.docker_json, nullptr, false);
  j["containers"] = docker.is_object() ? docker["containers"] : nlohmann::json::array();
  j["images"] = docker.is_object() ? docker["images"] : nlohmann::json::array();
  j["power"] = d.power;
  nlohmann::json instances = nlohmann::json::array();
  for (const auto& i : d.instances) {
    instances.push_back({{"id", i->id},
                         {"name", i->name},
                         {"ip", i->ip},
                         {"state", i->state},
                         {"index", i->index},
                         {"image", i->image},
                         {"ctr_port", i->ctr_port}});
  }
  j["instances"] = instances;
  return j;
}

// Resolves a path by its text alone, without touching the disk. Relative paths start at the home
// directory, and ".." at the root is dropped. For user "u", "a/../../x" becomes "/home/x", and an
// empty path becomes "/home/u".
std::string Fleet::NormaliseDevicePath(const std::string& path) const {
  std::string home = "/home/" + options_.user;
  std::string full = path.empty() || path[0] != '/' ? home + "/" + path : path;
  std::vector<std::string> parts;
  size_t p = 0;
  // Allowing p to equal the size lets a path ending in "/" yield one last empty part, which is
  // ignored.
  while (p <= full.size()) {
    size_t s = full.find('/', p);
    std::string part = full.substr(p, s == std::string::npos ? std::string::npos : s - p);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (s == std::string::npos) break;
    p = s + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::optional<std::string> Fleet::MapDevicePath(const Device& d, const std::string& path) const {
  std::string norm = NormaliseDevicePath(path);
  std::string home = "/home/" + options_.user;
  // The check runs on the normalised path, so ".." is already resolved. The added "/" keeps
  // "/home/u2" from passing as part of "/home/u".
  if (norm != home && !norm.starts_with(home + "/")) return std::nullopt;
  return options_.state_dir + "/fs/" + d.ip + norm;
}

// The name depends only on the address, so a device finds the same file again on a later run with
// the same state_dir.
std::string Fleet::HostKeyPath(const Device& d) const {
  return options_.state_dir + "/hostkeys/" + d.ip + "_ed25519";
}

}  // namespace korven::devsim
