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

// The audit list as a CSV file: the list's filters in the query, the token
// as a bearer token (or the usual field).
boost::asio::awaitable<void> audit_csv(HttpExchange& ex) {
  auto body = co_await ex.ReadBody(64 * 1024);
  if (!body.ok()) co_return;
  ApiCall call;
  std::string body_text = std::move(*body);
  call.form = Form::Parse(ex.raw_query(), ex.Method(), ex.Header("Content-Type"), body_text);
  // Whatever the query says, this address is the list and nothing else.
  call.form.Set("c", "admin");
  call.form.Set("a", "audit");
  call.form.Set("act", "lst");
  call.export_csv = true;
  call.remote_address = ex.remote_address();
  call.target = ex.Target();
  call.host = ex.Header("Host");
  call.authorization = ex.Header("Authorization");
  auto work = [call = std::move(call)] { return HandleApiExport(ControllersContext(), call); };
  ExportAnswer answer = co_await OnWorker(std::move(work));
  std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"},
                                                           {"Cache-Control", "no-store"}};
  if (answer.attachment) {
    headers.emplace_back("Content-Disposition", "attachment; filename=\"audit.csv\"");
    co_await ex.Send(200, std::move(answer.text), "text/csv; charset=utf-8", std::move(headers));
    co_return;
  }
  // The envelope says why; the status lets a script tell without reading.
  const int status = answer.code == 401 ? 401 : answer.code == 404 ? 404 : 400;
  co_await ex.Send(status, std::move(answer.text), "application/json; charset=utf-8",
                   std::move(headers));
}

}  // namespace

RouteTable MakeRouteTable() {
  AppHandlers h;
  h.ajax = cms_decoder;
  h.audit_csv = audit_csv;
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
