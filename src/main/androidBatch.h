// Creating Android instances on many cores, and moving many instances to
// another Android image, in one request of the console.
//
// A request only starts the work: each core first gets the image (installed
// core after core, since the download is shared), then its SDK calls run in a
// task of its own, and the core is re-read through the terminal manager so the
// tree shows what changed. Progress reaches browsers through the nodes'
// statuses (4 busy, 3 normal) and the events their changes publish.
//
// Thread-safety: every method may be called from any thread. Admitting a core
// for creation is one test-and-set of its status under the record's own lock,
// so of two requests naming one core only one works on it. All work runs on
// a pool of fixed size that the object owns; the destructor waits for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "nodeMgr.h"

namespace korven {

class OrbSDK;
class TermManager;

// The decoded `args` of a batch request.
struct ArgsData_Android_Create {
  // "num", "pre_name" and "force" of "path", as sent (checked to be usable as
  // path segments); empty when absent, which only an update allows.
  std::string num;
  std::string pre_name;
  std::string force;
  // "image_addr" of "query"; none: the request does nothing.
  std::optional<std::string> image_addr;
  // Every member of "query"; null values stay none and are not sent.
  std::map<std::string, std::optional<std::string>> Query;
  // "body" as it came; null when absent or null (the calls then carry none).
  std::shared_ptr<const nlohmann::json> Body;
};

// Reads `args`. Refused, with a message naming the member: text that is not
// a JSON object; "path", "query" or "body" that is neither an object nor null;
// a path or query value that is neither a text nor null; nesting too deep to
// send on; and, for a creation that names an image, a missing "num",
// "pre_name" or "force", or one that cannot be a path segment.
Result<ArgsData_Android_Create> DecodeAndroidArgs(std::string_view text, bool create);

// Reads `ids`, a JSON list of texts; "" and null give an empty list.
Result<std::vector<std::string>> DecodeBatchIds(std::string_view text);

// `value` percent-encoded as one URL path segment (every byte but letters,
// digits and "-._~"), so that no value can add a segment or a query. "", "."
// and ".." are refused: servers read them as a path step whatever the
// encoding.
Result<std::string> PathSegment(std::string_view value);

// "http://<ip>:<port>/dc_api/v1/batch_create/<ip>/<num>/<pre_name>/<force>?<query>".
// Error when the address is no IPv4 address or a path value no segment.
Result<std::string> BatchCreateUrl(const std::string& ip, const std::string& port,
                                   const ArgsData_Android_Create& args);
// "http://<ip>:<port>/update/<ip>/<name>?<query>", with the same errors.
Result<std::string> BatchUpdateUrl(const std::string& ip, const std::string& port,
                                   const std::string& name, const ArgsData_Android_Create& args);

// What a batch asks of the devices; each may be called from many threads.
struct BatchDevices {
  // Makes sure the core at `ip` has the image (downloading and distributing
  // it when needed).
  std::function<Error(const std::string& ip, const std::string& imgUrl)> install_image;
  // POSTs `body` as JSON (no body when null): the answer of a status 200.
  // Must give up on its own (connect time-out, stall limit).
  std::function<Result<std::string>(const std::string& url, const nlohmann::json* body)> post_json;
};

// Install_image of `sdk` and PostJSON with its time-outs.
BatchDevices RealBatchDevices(OrbSDK& sdk);

struct BatchOptions {
  std::string sdk_port = "81";
  // Batch tasks and per-core tasks running at once; more wait their turn.
  int workers = 16;
};

class AndroidBatch {
 public:
  // `term` (its tree, its checks) must outlive this object.
  AndroidBatch(TermManager& term, BatchDevices devices, BatchOptions options = {});
  // Waits for every task started so far.
  ~AndroidBatch();
  AndroidBatch(const AndroidBatch&) = delete;
  AndroidBatch& operator=(const AndroidBatch&) = delete;

  // Admit the batch's targets, start its work as a task and return at once:
  // the number of cores admitted for creation, of instances taken for
  // update. 0 (and nothing started) without an image, or when no identifier
  // names a target that can take the work now.
  size_t StartCreate(std::vector<std::string> ids, ArgsData_Android_Create args);
  size_t StartUpdate(std::vector<std::string> ids, ArgsData_Android_Create args);

  // The batch itself on the calling thread; the per-core tasks it starts run
  // on the pool.
  void Create_android_batch(const std::vector<std::string>& ids,
                            const ArgsData_Android_Create& args);
  void Update_android_batch(const std::vector<std::string>& ids,
                            const ArgsData_Android_Create& args);

  // Blocks until no task is queued or running (tests).
  void WaitIdle();

 private:
  class Pool;

  // Instances to update, grouped by their core in the order first named.
  using UpdateTargets = std::vector<std::pair<NodePtr, std::vector<NodePtr>>>;

  // The cores named by `ids` that can create instances and were free: each
  // is set busy (with its event).
  std::vector<NodePtr> AdmitCores(const std::vector<std::string>& ids);
  void CreateOnAdmitted(const std::vector<NodePtr>& admitted, const ArgsData_Android_Create& args);
  UpdateTargets GroupUpdates(const std::vector<std::string>& ids);
  void UpdateTargetsOf(UpdateTargets groups, const ArgsData_Android_Create& args);
  void CreateOnCore(const NodePtr& core, const std::string& url,
                    std::shared_ptr<const nlohmann::json> body);
  void UpdateOnCore(const NodePtr& parent, const std::vector<NodePtr>& instances,
                    const ArgsData_Android_Create& args);
  // Status 3 again with its event, unless the node left the tree meanwhile.
  void Release(const NodePtr& node);

  TermManager& term_;
  const BatchDevices devices_;
  const BatchOptions options_;
  std::unique_ptr<Pool> pool_;  // last: joined first
};

}  // namespace korven
