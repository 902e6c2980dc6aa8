// The HTTP APIs of the fleet, independent of the server that carries them:
// the cluster board's information API, the SDK API of cores and single boards,
// and the simulator's own control API.
#pragma once

#include <string>

#include "fleet.h"

namespace korven::devsim {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string body;
  std::string headers;  // "Name: value" lines, each ending in a line feed
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

HttpAnswer HandleBoardApi(Fleet& fleet, Device& board, const HttpRequest& req);
HttpAnswer HandleSdkApi(Fleet& fleet, Device& device, const HttpRequest& req);

// Control API (JSON over HTTP):
//   GET    /fleet                     summary
//   GET    /devices/<ip>              docker model, instances and switches
//   GET    /requests/<ip>             request log (with SDK request headers);
//                                     DELETE clears it
//   GET    /datagrams[/<ip>]          datagram counters; DELETE /datagrams resets
//   POST   /faults/<ip|all>           merge switches, e.g. {"sdk_down":true}
//   POST   /instances/<ip>            {"add":n,"prefix":"x"} or {"remove":"name|id|ip"}
//   POST   /instance/<instance ip>    {"state":"exited"}, {"name":"x"}, {"id":"…"}
//   POST   /power/<core ip>           {"power":0}
HttpAnswer HandleControlApi(Fleet& fleet, const HttpRequest& req);

}  // namespace korven::devsim
