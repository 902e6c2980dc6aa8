// The simulated docker daemon's state: containers and images in memory, and
// the rules on references and identifiers that every command shares.
//
// Not thread-safe: the device serialises the commands that change it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korven::devsim {

struct PortMap {
  int host_port = 0;       // first port of the host range
  int host_port_last = 0;  // last port of the host range
  int container_port = 0;  // first port inside the container
  std::string proto = "tcp";
};

struct Container {
  std::string id;     // 64 hexadecimal digits
  std::string name;   // without the leading "/"
  std::string image;  // the reference as given to "docker run" (Config.Image)
  std::string image_id;
  std::map<std::string, std::string> labels;
  std::vector<PortMap> ports;
  std::vector<std::string> volumes;
  std::string restart;
  std::string network;
  bool privileged = false;
  bool running = false;
  int64_t created = 0;  // order of creation
};

struct Image {
  std::string id;                 // 64 hexadecimal digits (sha256 of its config)
  std::vector<std::string> refs;  // normalised references ("host/repo:tag")
  int64_t size = 0;
  int64_t created = 0;
};

struct DockerState {
  std::vector<Container> containers;
  std::vector<Image> images;
  std::string seed;  // makes generated identifiers differ between devices
  int64_t counter = 0;

  Container* FindContainer(const std::string& name_or_id, std::string* error);
  Image* FindImage(const std::string& ref_or_id);
  // Adds (or re-tags onto) an image; a reference moves from any older image.
  Image& AddImage(const std::string& id, const std::vector<std::string>& refs, int64_t size,
                  std::vector<std::string>* renamed = nullptr);
  std::string NewId();
  // A host port of `self` that a running container other than `self`
  // already publishes; empty when none.
  std::string HostPortTaken(const Container& self) const;
};

// Adds ":latest" when the reference carries neither a tag nor a digest.
std::string NormaliseRef(const std::string& ref);

// The first 12 digits of an identifier, as listings show it.
std::string ShortId(const std::string& id);

// The registry a reference would be pulled from.
std::string RegistryHost(const std::string& ref);

// Whether a shell pattern ("repo/*", "name:tag") matches a reference, with
// or without its tag.
bool RefMatches(const std::string& pattern, const std::string& ref);

}  // namespace korven::devsim
