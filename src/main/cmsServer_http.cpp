// The management API, the event hub, uploads and the device routes on the
// HTTP server.
#include <boost/asio/awaitable.hpp>

#include "Util.h"
#include "appRoutes.h"
#include "cmsServer.h"
#include "cmsServer_api.h"
#include "config.h"
#include "httpProxy_conn.h"
#include "imageStore.h"
#include "sse.h"
#include "termMgr.h"
#include "upload.h"
#include "workerPool.h"

namespace korven {

namespace {

// Form bodies beyond this are not management calls.
constexpr size_t kMaxApiBody = 32 * 1024 * 1024;

boost::asio::awaitable<void> cms_decoder(HttpExchange& ex) {
  auto body = co_await ex.ReadBody(kMaxApiBody);
  // Answered already (too large, malformed, no room), or the client left.
  if (!body.ok()) co_return;
  ApiCall call;
  std::string body_text = std::move(*body);
  const std::string method = ex.Method();
  const std::string content_type = ex.Header("Content-Type");
  call.form = Form::Parse(ex.raw_query(), method, content_type, body_text);
  call.remote_address = ex.remote_address();
  call.target = ex.Target();
  call.host = ex.Header("Host");
  call.authorization = ex.Header("Authorization");
  std::string answer;
  // A call that only reads memory is answered here: the hop to the worker
  // pool and back costs two thread wake-ups, more than the call itself.
  if (AnswersOnIoThread(call.form)) {
    answer = HandleApiCall(call);
  } else {
    auto work = [call = std::move(call)] { return HandleApiCall(call); };
    answer = co_await OnWorker(std::move(work));
  }
  co_await ex.Send(200, std::move(answer), "text/plain; charset=utf-8");
}

}  // namespace

RouteTable MakeRouteTable() {
  AppHandlers h;
  h.ajax = cms_decoder;
  // Made before the routes (Init_audit); every route counts its refused
  // tokens in it and the device routes record their changes.
  AuditLog* audit = AuditTrail();
  if (Hub* hub = SSEHub()) {
    h.events = [hub, audit](HttpExchange& ex) { return hub->SSEHandler(ex, audit); };
  }
  if (TermManager* term = TermMgr()) {
    DeviceProxy::Options options;
    options.sdk_port = ORB_SDK_HTTP_PORT;
    options.audit = audit;
    auto proxy =
        std::make_shared<DeviceProxy>(&term->Tree(), Author(), AccRightMgr(), std::move(options));
    // The re-check goes to the terminal manager's check pool, which bounds
    // the device sessions and serialises it with other checks of the node.
    proxy->SetInitNode([term](const NodePtr& parent) { term->StartCheck(parent); });
    h.device = [proxy](HttpExchange& ex, DeviceForm form, bool sync) {
      return proxy->Handle(ex, form, sync);
    };
  }
  {
    // The share root is final by now; the console's address is known only
    // once the server listens.
    FileApiOptions files;
    files.share_root = SHARE_ROOT;
    files.auth = Author();
    files.audit = audit;
    files.public_url = [] { return WetUrl(); };
    files.min_free = UPLOAD_MIN_FREE;
    files.unverified =
        std::make_shared<UnverifiedUploads>(UPLOAD_UNAUTH_PER_ADDRESS, UPLOAD_UNAUTH_TOTAL);
    // No write reaches the image archives that provisioning installs, in
    // case the share root was set to contain their folder.
    files.no_write_dirs = {ImageStoreDir(CACHE_PATH)};
    h.api = [files](HttpExchange& ex) { return api_decoder(ex, files); };
    h.upload = [files](HttpExchange& ex) { return uploadHandler(ex, files); };
  }
  return AppRouteTable(h, VESTRAL_ROOT, SHARE_ROOT);
}

}  // namespace korven
