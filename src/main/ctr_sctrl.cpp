// Where the browser controls a single instance.
#include "cmsServer_api.h"
#include "config.h"
#include "groupCtrl.h"

namespace korven {

std::string Ctr_SCtrl(CMS_SESSION& session, const ApiCall& call) {
  ApiResult r;
  if (session.Method != "info") return CtrlAnswer(r, nullptr);
  r.Set(200, "OK");
  const std::string addr = "ws://" + RequestHostName(call.host) + ":" + PROXY_WS_PORT_SINGLE;
  return CtrlAnswer(r, &addr);
}

}  // namespace korven
