#include "androidBatch.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "Util.h"
#include "lgCoreLogger.h"
#include "nodeTypes.h"
#include "orbSDK.h"
#include "termMgr.h"
#include "threadSafety.h"

namespace korven {

using json = nlohmann::json;

namespace {

// Deeper JSON than this is refused: sending the body writes it out
// recursively, and no SDK argument comes near it.
constexpr int kMaxArgsDepth = 64;

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a text";
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "an object";
    case json::value_t::discarded:
      return "nothing";
    default:
      return "a number";
  }
}

// Parses `text` as JSON no deeper than kMaxArgsDepth; `what` names the field
// in the error.
Result<json> ParseBounded(std::string_view text, const char* what) {
  bool too_deep = false;
  json::parser_callback_t depth_check = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxArgsDepth) too_deep = true;
    return true;
  };
  json j;
  try {
    j = json::parse(text, depth_check);
  } catch (const json::exception& e) {
    return Error(fmt::format("{}: invalid JSON: {}", what, e.what()));
  }
  if (too_deep) return Error(fmt::format("{}: nested deeper than {} levels", what, kMaxArgsDepth));
  return j;
}

// The member `key` of `args` if it is an object; none when absent or null.
Result<const json*> ObjectMember(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) {
    return Error(fmt::format("args.{}: expected an object, got {}", key, KindName(*it)));
  }
  return &*it;
}

// A member that must be a text or null; none for null or absent.
Result<std::optional<std::string>> TextMember(const json& obj, const char* where,
                                              const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return Error(fmt::format("args.{}.{}: expected a text, got {}", where, key, KindName(*it)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// The answer's "code" when it is a JSON object; the parse error otherwise.
Result<int64_t> AnswerCode(const std::string& answer) {
  json j;
  try {
    j = json::parse(answer);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  if (!j.is_object()) return int64_t{0};
  auto code = j.find("code");
  return code == j.end() ? int64_t{0} : JsonInt64(*code).value_or(0);
}

// One SDK call of a batch (`act` "create" or "update", the interface
// "batch_" + act), logged with its outcome. True when the SDK reports the
// work done: code 200, or for an update code 2 (done, the core to be
// re-read).
bool CallSdk(const BatchDevices& devices, const std::string& act, const std::string& url,
             const json* body) {
  const std::string api = "batch_" + act;
  WriteLog(LOG_LEVL_DEBUG, fmt::format("调用API {}：{}", act, url));
  Result<std::string> answer = devices.post_json(url, body);
  if (!answer.ok()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("接口[{}]调用出错err:{}", api, answer.error().Message()));
    return false;
  }
  if (answer->empty()) return false;
  Result<int64_t> code = AnswerCode(*answer);
  if (!code.ok()) {
    WriteLog(LOG_LEVL_ERROR, fmt::format("解析 JSON 数据 {} 时出错: {} 不处理状态", *answer,
                                         code.error().Message()));
    return false;
  }
  if (*code == 200) {
    WriteLog(LOG_LEVL_DEBUG, fmt::format("接口[{}]调用成功ret:{}", api, *answer));
    return true;
  }
  if (*code == 2 && act == "update") {
    WriteLog(LOG_LEVL_DEBUG, fmt::format("接口[{}]后需要更新节点 ret:{}", api, *answer));
    return true;
  }
  WriteLog(LOG_LEVL_ERROR, fmt::format("接口[{}]调用失败ret:{} err:{}", api, *answer, ""));
  return false;
}

}  // namespace

Result<ArgsData_Android_Create> DecodeAndroidArgs(std::string_view text, bool create) {
  auto parsed = ParseBounded(text, "args");
  if (!parsed.ok()) return parsed.error();
  const json& args = *parsed;
  ArgsData_Android_Create out;
  if (args.is_null()) return out;
  if (!args.is_object()) {
    return Error(fmt::format("args: expected an object, got {}", KindName(args)));
  }
  auto path = ObjectMember(args, "path");
  if (!path.ok()) return path.error();
  auto query = ObjectMember(args, "query");
  if (!query.ok()) return query.error();
  auto body = ObjectMember(args, "body");
  if (!body.ok()) return body.error();

  if (*query) {
    for (const auto& [key, value] : (*query)->items()) {
      auto v = TextMember(**query, "query", key);
      if (!v.ok()) return v.error();
      out.Query[key] = *v;
    }
    auto image = out.Query.find("image_addr");
    if (image != out.Query.end()) out.image_addr = image->second;
  }
  struct PathValue {
    const char* key;
    std::string* target;
  };
  for (auto [key, target] : {PathValue{"num", &out.num}, PathValue{"pre_name", &out.pre_name},
                             PathValue{"force", &out.force}}) {
    std::optional<std::string> v;
    if (*path) {
      auto read = TextMember(**path, "path", key);
      if (!read.ok()) return read.error();
      v = *read;
    }
    // Without an image nothing is sent, so nothing is missing.
    if (!create || !out.image_addr) {
      if (v) *target = *v;
      continue;
    }
    if (!v) return Error(fmt::format("args.path.{}: missing", key));
    if (auto segment = PathSegment(*v); !segment.ok()) {
      return Error(fmt::format("args.path.{}: {}", key, segment.error().Message()));
    }
    *target = *v;
  }
  // Other members of "path" are not sent, but a non-text one is as wrong as
  // a non-text "num".
  if (*path) {
    for (const auto& [key, value] : (*path)->items()) {
      if (auto v = TextMember(**path, "path", key); !v.ok()) return v.error();
    }
  }
  if (*body) out.Body = std::make_shared<const json>(**body);
  return out;
}

Result<std::vector<std::string>> DecodeBatchIds(std::string_view text) {
  std::vector<std::string> ids;
  if (text.empty()) return ids;
  auto parsed = ParseBounded(text, "ids");
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return ids;
  if (!parsed->is_array()) {
    return Error(fmt::format("ids: expected a list of texts, got {}", KindName(*parsed)));
  }
  for (size_t i = 0; i < parsed->size(); ++i) {
    const json& item = (*parsed)[i];
    if (!item.is_string()) {
      return Error(fmt::format("ids[{}]: expected a text, got {}", i, KindName(item)));
    }
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

Result<std::string> PathSegment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") {
    return Error(fmt::format("\"{}\" cannot be a path segment", value));
  }
  return PercentEncode(value);
}

Result<std::string> BatchCreateUrl(const std::string& ip, const std::string& port,
                                   const ArgsData_Android_Create& args) {
  if (!ValidIPv4(ip)) return Error(fmt::format("IP:[{}] 不是有效的IPv4地址", ip));
  std::string path;
  for (const std::string* v : {&args.num, &args.pre_name, &args.force}) {
    auto segment = PathSegment(*v);
    if (!segment.ok()) return segment.error();
    path += "/" + *segment;
  }
  return fmt::format("http://{}:{}/dc_api/v1/batch_create/{}{}?{}", ip, port, ip, path,
                     MapToQueryString(args.Query));
}

Result<std::string> BatchUpdateUrl(const std::string& ip, const std::string& port,
                                   const std::string& name, const ArgsData_Android_Create& args) {
  if (!ValidIPv4(ip)) return Error(fmt::format("IP:[{}] 不是有效的IPv4地址", ip));
  auto segment = PathSegment(name);
  if (!segment.ok()) return segment.error();
  return fmt::format("http://{}:{}/update/{}/{}?{}", ip, port, ip, *segment,
                     MapToQueryString(args.Query));
}

BatchDevices RealBatchDevices(OrbSDK& sdk) {
  BatchDevices d;
  d.install_image = [&sdk](const std::string& ip, const std::string& imgUrl) {
    return sdk.Install_image(ip, imgUrl);
  };
  d.post_json = [](const std::string& url, const json* body) { return PostJSON(url, body); };
  return d;
}

// A fixed set of threads, and a count of the tasks not yet finished so that
// tests can wait for a batch to settle.
class AndroidBatch::Pool {
 public:
  explicit Pool(int workers) : threads_(static_cast<size_t>(std::max(1, workers))) {}
  ~Pool() { threads_.join(); }

  void Submit(std::function<void()> job) {
    {
      MutexLock lock(mu_);
      ++pending_;
    }
    boost::asio::post(threads_, [this, job = std::move(job)] {
      job();
      MutexLock lock(mu_);
      if (--pending_ == 0) idle_.SignalAll();
    });
  }
  void WaitIdle() {
    MutexLock lock(mu_);
    while (pending_ > 0) idle_.Wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar idle_;
  int pending_ GUARDED_BY(mu_) = 0;
  boost::asio::thread_pool threads_;
};

AndroidBatch::AndroidBatch(TermManager& term, BatchDevices devices, BatchOptions options)
    : term_(term),
      devices_(std::move(devices)),
      options_(std::move(options)),
      pool_(std::make_unique<Pool>(options_.workers)) {}

AndroidBatch::~AndroidBatch() { pool_->WaitIdle(); }

void AndroidBatch::WaitIdle() { pool_->WaitIdle(); }

size_t AndroidBatch::StartCreate(std::vector<std::string> ids, ArgsData_Android_Create args) {
  if (!args.image_addr) return 0;
  // Admitted here so that the request can tell when nothing was.
  std::vector<NodePtr> admitted = AdmitCores(ids);
  const size_t n = admitted.size();
  if (n > 0) {
    pool_->Submit([this, admitted = std::move(admitted), args = std::move(args)] {
      CreateOnAdmitted(admitted, args);
    });
  }
  return n;
}

size_t AndroidBatch::StartUpdate(std::vector<std::string> ids, ArgsData_Android_Create args) {
  if (!args.image_addr) return 0;
  UpdateTargets targets = GroupUpdates(ids);
  size_t n = 0;
  for (const auto& [parent, instances] : targets) n += instances.size();
  if (n > 0) {
    pool_->Submit([this, targets = std::move(targets), args = std::move(args)]() mutable {
      UpdateTargetsOf(std::move(targets), args);
    });
  }
  return n;
}

void AndroidBatch::Release(const NodePtr& node) {
  NodeManager& tree = term_.Tree();
  if (tree.GetNode(node->Info->Id()) == node) tree.SetStatus(node, NS_RELAX);
}

void AndroidBatch::Create_android_batch(const std::vector<std::string>& ids,
                                        const ArgsData_Android_Create& args) {
  if (!args.image_addr) return;
  CreateOnAdmitted(AdmitCores(ids), args);
}

std::vector<NodePtr> AndroidBatch::AdmitCores(const std::vector<std::string>& ids) {
  NodeManager& tree = term_.Tree();
  std::vector<NodePtr> admitted;
  for (const std::string& id : ids) {
    NodePtr node = tree.GetNode(id);
    if (!node) continue;
    const int32_t kind = node->Info->Type() & NT_MARSK;
    // Only a single board or a core runs an SDK that can create instances.
    if (kind != NT_SINGLE_CORE && kind != NT_CLUSTER_CORE) continue;
    // Test and set in one step under the record's lock: of two requests
    // naming this core, only one finds it at 3.
    bool admit = false;
    node->Info->Update([&](BaseInfoData& d) {
      if (d.Status != NS_RELAX) return;
      d.Status = NS_INTASK;
      admit = true;
    });
    const BaseInfoData d = node->Info->Snapshot();
    if (!admit) {
      WriteLog(LOG_LEVL_DEBUG,
               fmt::format("[IP:{} ID:{}]正在执行任力，本次忽略创建请求", d.Ip, d.Id));
      continue;
    }
    node->NotifyEvent("update", tree.Notifyer());
    WriteLog(LOG_LEVL_DEBUG, fmt::format("[IP:{} ID:{}]接受创建实例请求", d.Ip, d.Id));
    admitted.push_back(node);
  }
  return admitted;
}

void AndroidBatch::CreateOnAdmitted(const std::vector<NodePtr>& admitted,
                                    const ArgsData_Android_Create& args) {
  NodeManager& tree = term_.Tree();
  for (const NodePtr& node : admitted) {
    if (tree.GetNode(node->Info->Id()) != node) continue;
    const std::string ip = node->Info->Ip();
    auto url = BatchCreateUrl(ip, options_.sdk_port, args);
    if (!url.ok()) {
      WriteLog(LOG_LEVL_ERROR,
               fmt::format("接口[batch_create]调用出错err:{}", url.error().Message()));
      Release(node);
      continue;
    }
    if (Error e = devices_.install_image(ip, *args.image_addr)) {
      // Published, unlike a silent reset: browsers would show the core busy
      // until some later event.
      Release(node);
      continue;
    }
    pool_->Submit([this, node, url = *url, body = args.Body] { CreateOnCore(node, url, body); });
  }
}

void AndroidBatch::CreateOnCore(const NodePtr& core, const std::string& url,
                                std::shared_ptr<const json> body) {
  if (CallSdk(devices_, "create", url, body.get())) term_.Init_node(core);
  // Published: the re-read may have left the status at 3 already (then
  // nothing is sent twice), but after a failure only this tells browsers
  // that the core is free again.
  Release(core);
}

void AndroidBatch::Update_android_batch(const std::vector<std::string>& ids,
                                        const ArgsData_Android_Create& args) {
  if (!args.image_addr) return;
  UpdateTargetsOf(GroupUpdates(ids), args);
}

AndroidBatch::UpdateTargets AndroidBatch::GroupUpdates(const std::vector<std::string>& ids) {
  NodeManager& tree = term_.Tree();
  // Parents in the order they first appear, each with its instances in the
  // order of the identifiers.
  UpdateTargets groups;
  for (const std::string& id : ids) {
    NodePtr node = tree.GetNode(id);
    if (!node) continue;
    NodePtr parent = node->Parent();
    if (!parent) continue;
    const int32_t kind = parent->Info->Type() & NT_MARSK;
    if (kind != NT_SINGLE_CORE && kind != NT_CLUSTER_CORE) continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == parent; });
    if (group == groups.end()) {
      groups.emplace_back(parent, std::vector<NodePtr>{node});
    } else {
      group->second.push_back(node);
    }
  }
  return groups;
}

void AndroidBatch::UpdateTargetsOf(UpdateTargets groups, const ArgsData_Android_Create& args) {
  NodeManager& tree = term_.Tree();
  for (auto& [parent, instances] : groups) {
    tree.SetStatus(parent, NS_INTASK);
    if (Error e = devices_.install_image(parent->Info->Ip(), *args.image_addr)) {
      Release(parent);
      continue;
    }
    pool_->Submit([this, parent = parent, instances = std::move(instances), args] {
      UpdateOnCore(parent, instances, args);
    });
  }
}

void AndroidBatch::UpdateOnCore(const NodePtr& parent, const std::vector<NodePtr>& instances,
                                const ArgsData_Android_Create& args) {
  const std::string ip = parent->Info->Ip();
  int succeeded = 0;
  for (const NodePtr& instance : instances) {
    // Silent at both ends, as the call is short and the re-read below
    // publishes what changed.
    instance->Info->SetStatus(NS_INTASK);
    auto url = BatchUpdateUrl(ip, options_.sdk_port, instance->Info->Name(), args);
    if (!url.ok()) {
      WriteLog(LOG_LEVL_ERROR,
               fmt::format("接口[batch_update]调用出错err:{}", url.error().Message()));
      instance->Info->SetStatus(NS_RELAX);
      continue;
    }
    if (CallSdk(devices_, "update", *url, args.Body.get())) ++succeeded;
    instance->Info->SetStatus(NS_RELAX);
  }
  if (succeeded > 0) term_.Init_node(parent);
  Release(parent);
}

}  // namespace korven
