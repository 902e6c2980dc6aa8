// The paths a browser reaches korven on, and the handler behind each: the
// console's pages, the management API, event streams, shared files and the
// device routes.
#pragma once

#include <string>

#include "devProxy.h"
#include "httpProxy.h"

namespace korven {

// The handlers behind the fixed paths; a missing handler leaves its path
// out, so requests for it fall through to the web root.
struct AppHandlers {
  HttpHandler ajax;      // "/ajax.php"
  HttpHandler api;       // "/api"
  HttpHandler upload;    // "/upload"
  HttpHandler events;    // "/events"
  HttpHandler audit_csv;  // "/audit.csv"
  DeviceHandler device;  // "/proxy/..." and "/sync/..."
};

// The routes in their fixed order: "/ajax.php", the share below "/share",
// "/api", "/upload", "/events", then the device routes; paths no route
// matches are files of the web root.
RouteTable AppRouteTable(const AppHandlers& h, const std::string& web_root,
                         const std::string& share_root);

}  // namespace korven
