/*
 * Resolves image references and container or image identifiers against in-memory lists and updates
 * those lists. Lookups compare against references in the form NormaliseRef gives, so what goes
 * into AddImage should already have that form. NewId and AddImage draw on one counter, which makes
 * identifiers and creation order depend on the sequence of calls. Returned pointers and references
 * point into the vectors and may dangle once an element is added or removed.
 */
#include "docker_model.h"

#include <fnmatch.h>

#include <algorithm>

#include "digest.h"

namespace korven::devsim {
namespace {

// Where the tag's ":" stands; npos when there is no tag (a ":" before the
// last "/" belongs to a registry's port).
size_t TagColon(const std::string& ref) {
  size_t slash = ref.rfind('/');
  size_t colon = ref.rfind(':');
  return colon != std::string::npos && (slash == std::string::npos || colon > slash)
             ? colon
             : std::string::npos;
}

}  // namespace

std::string NormaliseRef(const std::string& ref) {
  if (ref.find('@') != std::string::npos || TagColon(ref) != std::string::npos) return ref;
  return ref + ":latest";
}

std::string ShortId(const std::string& id) { return id.substr(0, 12); }

// The part before the first "/" counts as a host only when it has a "." or ":" or is "localhost":
// "host:81/app" gives "host:81", while "team/app" gets the default.
std::string RegistryHost(const std::string& ref) {
  size_t slash = ref.find('/');
  if (slash != std::string::npos) {
    std::string first = ref.substr(0, slash);
    if (first.find('.') != std::string::npos || first.find(':') != std::string::npos ||
        first == "localhost") {
      return first;
    }
  }
  return "registry-1.docker.io";
}

bool RefMatches(const std::string& pattern, const std::string& ref) {
  std::string name = ref.substr(0, TagColon(ref));
  return fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0 ||
         fnmatch(pattern.c_str(), ref.c_str(), FNM_PATHNAME) == 0;
}

std::string DockerState::NewId() { return Sha256Hex(seed + "/" + std::to_string(++counter)); }

// An exact name wins over a full identifier, and that over a prefix, so a name that looks like
// another container's prefix still finds its own container.
Container* DockerState::FindContainer(const std::string& key, std::string* error) {
  std::string name = key.starts_with("/") ? key.substr(1) : key;
  for (auto& c : containers) {
    if (c.name == name) return &c;
  }
  for (auto& c : containers) {
    if (c.id == key) return &c;
  }
  Container* found = nullptr;
  // Every identifier starts with the empty string, so an empty key must not reach the prefix
  // search.
  if (!key.empty()) {
    for (auto& c : containers) {
      if (c.id.starts_with(key)) {
        if (found) {
          if (error)
            *error = "Error response from daemon: multiple IDs found with provided prefix: " + key;
          return nullptr;
        }
        found = &c;
      }
    }
  }
  if (!found && error) *error = "Error response from daemon: No such container: " + key;
  return found;
}

Image* DockerState::FindImage(const std::string& key) {
  std::string ref = NormaliseRef(key);
  for (auto& img : images) {
    if (std::find(img.refs.begin(), img.refs.end(), ref) != img.refs.end()) return &img;
  }
  std::string id = key.starts_with("sha256:") ? key.substr(7) : key;
  // Fewer than four digits are not tried as an identifier prefix.
  if (id.size() < 4) return nullptr;
  for (auto& img : images) {
    if (img.id.starts_with(id)) return &img;
  }
  return nullptr;
}

Image& DockerState::AddImage(const std::string& id, const std::vector<std::string>& refs,
                             int64_t size, std::vector<std::string>* renamed) {
  // Taking each reference off other images first keeps it from naming two images. An image that
  // loses its last reference stays in the list.
  for (const auto& ref : refs) {
    for (auto& img : images) {
      if (img.id == id) continue;
      auto it = std::find(img.refs.begin(), img.refs.end(), ref);
      if (it != img.refs.end()) {
        img.refs.erase(it);
        if (renamed) renamed->push_back(ref + "\n" + img.id);
      }
    }
  }
  auto it = std::find_if(images.begin(), images.end(), [&](const Image& i) { return i.id == id; });
  if (it == images.end()) {
    images.push_back(Image{id, {}, size, ++counter});
    it = images.end() - 1;
  }
  for (const auto& ref : refs) {
    if (std::find(it->refs.begin(), it->refs.end(), ref) == it->refs.end()) it->refs.push_back(ref);
  }
  return *it;
}

std::string DockerState::HostPortTaken(const Container& self) const {
  for (const auto& pm : self.ports) {
    if (pm.host_port == 0) continue;
    for (const auto& c : containers) {
      if (!c.running || c.id == self.id) continue;
      for (const auto& o : c.ports) {
        // Two ranges overlap when each starts no later than the other ends. With 20000-20050
        // published, a request for 20010 reports "20010", the lowest shared port.
        if (o.proto == pm.proto && o.host_port != 0 && o.host_port <= pm.host_port_last &&
            pm.host_port <= o.host_port_last) {
          return std::to_string(std::max(o.host_port, pm.host_port));
        }
      }
    }
  }
  return "";
}

}  // namespace korven::devsim
