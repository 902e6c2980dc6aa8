#include "appRoutes.h"

namespace korven {

RouteTable AppRouteTable(const AppHandlers& h, const std::string& web_root,
                         const std::string& share_root) {
  RouteTable t;
  t.fallback = StaticHandler(web_root, "/");
  if (h.ajax) t.Exact("/ajax.php", h.ajax);
  // Shared files may be links an operator placed there; none leads out.
  t.Prefix("/share", MountedTree(share_root, "/share", true));
  if (h.api) t.Exact("/api", h.api);
  if (h.upload) t.Exact("/upload", h.upload);
  if (h.events) t.Exact("/events", h.events);
  if (h.audit_csv) t.Exact("/audit.csv", h.audit_csv);
  if (h.device) AddDeviceRoutes(t, h.device);
  return t;
}

}  // namespace korven
