// The fleet's sockets: board information APIs, SDK APIs, SSH listeners,
// instance datagram ports and the control API, all served by one I/O thread
// (SSH sessions themselves run on threads of the SSH server).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fleet.h"

namespace korven::devsim {

class Net {
 public:
  // `on_ssh` receives each accepted SSH connection's descriptor (blocking
  // mode) and owns it from then on.
  Net(Fleet& fleet, std::function<void(Device&, int fd)> on_ssh);
  ~Net();

  // Binds every listener of the fleet and the control API ("" for none).
  // False with a message when a socket cannot be bound.
  bool Start(const std::string& control_addr, std::string* error);
  // Runs the I/O thread until Stop().
  void Run();
  void Stop();

  // Brings the device's board API and SDK listeners in line with its docker
  // model and switches. Thread-safe.
  void DeviceChanged(Device& d);
  // Opens or closes an instance's datagram port. Thread-safe.
  void InstanceChanged(const std::shared_ptr<Instance>& inst, bool added);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korven::devsim
