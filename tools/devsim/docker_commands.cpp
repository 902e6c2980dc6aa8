/*
 * Answers docker command lines from the model in CommandEnv, writing docker's wording to Io and
 * returning its exit status. RunDocker checks for root, folds long forms such as "docker image ls"
 * into the short ones and finds the handler in kSubcommands. Handlers other than Version parse
 * their flags from argv[2] on, so the subcommand word has to sit at argv[1]. They work on the
 * containers and images vectors of env.docker, and the pointers they take into these hold only
 * until an element is added or erased.
 */
#include "docker_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string_view>

#include "docker_model.h"
#include "image_archive.h"
#include "shell_parser.h"

namespace korven::devsim {
namespace fs = std::filesystem;
namespace {

using Args = std::vector<std::string>;

// Docker's exit status for a command line it cannot use.
constexpr int kUsageStatus = 125;
// Has no full stop, because ArgsMessage adds it.
constexpr const char* kAtLeastOne = "requires at least 1 argument";

std::string SeeHelp(const std::string& sub) { return "\nSee 'docker " + sub + " --help'.\n"; }

// `what`: "accepts no arguments", "requires at least 1 argument", ...
std::string ArgsMessage(const std::string& sub, const std::string& what) {
  return "\"docker " + sub + "\" " + what + "." + SeeHelp(sub);
}

// Returns 1, while flags that can't be parsed give kUsageStatus. CreateContainer calls ArgsMessage
// itself, as it needs a "docker: " prefix and status 125 for the same mistake.
int ArgsError(Io& io, const std::string& sub, const std::string& what) {
  io.Err(ArgsMessage(sub, what));
  return 1;
}

// The flags after "docker <sub>"; nothing after writing docker's message,
// which `prefix` leads.
std::optional<Flags> SubFlags(const Args& argv, const std::string& sub,
                              const std::vector<FlagSpec>& spec, Io& io, bool interspersed = true,
                              const std::string& prefix = "") {
  Flags f;
  std::string error;
  // Index 2 skips "docker" and the subcommand, which is why RunDocker takes the group word out of
  // a long form before it calls a handler.
  if (ParseFlags(argv, 2, spec, interspersed, &f, &error)) return f;
  io.Err(prefix + error + SeeHelp(sub));
  return std::nullopt;
}

// Splits "--filter key=value"; false after docker's message.
bool SplitFilter(const std::string& filter, const std::string& sub, Io& io, std::string* key,
                 std::string* value) {
  // The first equals sign splits, so "label=a=b" gives the key "label" and the value "a=b", which
  // Ps splits once more.
  size_t eq = filter.find('=');
  if (eq == std::string::npos) {
    io.Err("invalid argument \"" + filter +
           "\" for \"-f, --filter\" flag: bad format of filter (expected name=value)" +
           SeeHelp(sub));
    return false;
  }
  *key = filter.substr(0, eq);
  *value = filter.substr(eq + 1);
  return true;
}

int InvalidFilter(Io& io, const std::string& key) {
  io.Err("Error response from daemon: invalid filter '" + key + "'\n");
  return 1;
}

// Containers or images as listings show them: the newest first.
template <typename T>
std::vector<const T*> NewestFirst(const std::vector<T>& items) {
  // The pointers lead into the caller's vector, which must not grow or shrink while the list is in
  // use.
  std::vector<const T*> list;
  for (const auto& item : items) list.push_back(&item);
  // The larger `created` is the newer. For containers it is a rising counter set by
  // CreateContainer, not a clock time.
  std::sort(list.begin(), list.end(),
            [](const T* a, const T* b) { return a->created > b->created; });
  return list;
}

// Reads one port or a range: "80" sets both ends to 80 and "80-90" sets 80 and 90. A reversed
// range such as "90-80" or an end above 65535 is refused, in which case the outputs may already
// have been written.
bool ParsePortRange(const std::string& s, int* first, int* last) {
  // Five digits at most keep std::stoi from overflowing before the range check.
  static const std::regex kRange(R"((\d{1,5})(?:-(\d{1,5}))?)");
  std::smatch m;
  if (!std::regex_match(s, m, kRange)) return false;
  *first = std::stoi(m[1]);
  *last = m[2].matched ? std::stoi(m[2]) : *first;
  return *first <= *last && *last <= 65535;
}

// "[ip:][host[-host]:]container[-container][/proto]"
bool ParsePublish(const std::string& spec, PortMap* pm, std::string* error) {
  std::string s = spec;
  // The protocol is cut off first, so that the last colon-separated part is purely the container
  // port. Without a slash, `proto` keeps the value PortMap starts with.
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) {
    pm->proto = s.substr(slash + 1);
    s = s.substr(0, slash);
    if (pm->proto != "tcp" && pm->proto != "udp" && pm->proto != "sctp") {
      *error = "docker: Invalid proto: " + pm->proto + ".";
      return false;
    }
  }
  std::vector<std::string> parts;
  size_t p = 0;
  while (true) {
    size_t c = s.find(':', p);
    parts.push_back(s.substr(p, c == std::string::npos ? std::string::npos : c - p));
    if (c == std::string::npos) break;
    p = c + 1;
  }
  if (parts.size() > 3) {
    *error = "docker: Invalid hostPort: " + spec + ".";
    return false;
  }
  int c_first = 0, c_last = 0;
  if (!ParsePortRange(parts.back(), &c_first, &c_last)) {
    *error = "docker: Invalid containerPort: " + parts.back() + ".";
    return false;
  }
  pm->container_port = c_first;
  if (parts.size() >= 2 && !parts[parts.size() - 2].empty()) {
    int h_first = 0, h_last = 0;
    if (!ParsePortRange(parts[parts.size() - 2], &h_first, &h_last)) {
      *error = "docker: Invalid hostPort: " + parts[parts.size() - 2] + ".";
      return false;
    }
    // Both ranges must span the same number of ports: "8000-8010:80-90" passes with a difference
    // of 10 on each side, while "8000-8010:80" is refused.
    if (h_last - h_first != c_last - c_first) {
      *error = "docker: Invalid ranges specified for container and host Ports: " + spec + ".";
      return false;
    }
    // The end of the container range is not stored. Ps works it out from the host range, relying
    // on the equal spans checked above.
    pm->host_port = h_first;
    pm->host_port_last = h_last;
  }
  return true;
}

// Carries neither prefix nor line end, because "start" and "run" wrap it differently.
std::string PortTakenMessage(const Container& c, const std::string& port) {
  return "driver failed programming external connectivity on endpoint " + c.name + " (" + c.id +
         "): Bind for 0.0.0.0:" + port + " failed: port is already allocated";
}

// The second condition is needed for states other than these two: for "paused" the first
// comparison is false == running, which holds for a stopped container and would list it wrongly.
bool StatusMatches(const Container& c, const std::string& status) {
  return (status == "running") == c.running && (status == "running" || status == "exited");
}

// Starts from all containers, newest first, and lets each filter strike out what it doesn't match,
// so several filters must all hold. Stopped containers are dropped only after that, once it is
// known whether they were asked for.
int Ps(const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  std::optional<Flags> flags = SubFlags(argv, "ps",
                                        {{'a', "all", false},
                                         {'q', "quiet", false},
                                         {'f', "filter", true},
                                         {0, "no-trunc", false},
                                         {'n', "last", true},
                                         {'l', "latest", false},
                                         {'s', "size", false},
                                         {0, "format", true}},
                                        io);
  if (!flags) return kUsageStatus;
  const Flags& f = *flags;
  if (!f.args.empty()) return ArgsError(io, "ps", "accepts no arguments");
  std::vector<const Container*> list = NewestFirst(env.docker.containers);
  bool all = f.Has("all");
  for (const auto& filter : f.All("filter")) {
    std::string key, value;
    if (!SplitFilter(filter, "ps", io, &key, &value)) return kUsageStatus;
    // Checked before the list is touched, so an unknown key is an error even when there are no
    // containers. It also lets the lambda below treat whatever remains as "label".
    if (key != "name" && key != "id" && key != "status" && key != "label" && key != "ancestor") {
      return InvalidFilter(io, key);
    }
    // Asking for a status implies --all. Otherwise "status=exited" would find its containers and
    // lose them again below.
    if (key == "status") all = true;
    std::erase_if(list, [&](const Container* c) {
      if (key == "name") {
        try {
          // Names are searched with a leading slash, the way Inspect prints them, so "^/web$"
          // picks exactly web, while a plain "web" also finds web2.
          return !std::regex_search("/" + c->name, std::regex(value));
        } catch (const std::regex_error&) {
          // A value that is no valid regular expression, such as "[", is looked for as plain text
          // instead of ending the command.
          return c->name.find(value) == std::string::npos;
        }
      }
      if (key == "id") return !c->id.starts_with(value);
      if (key == "status") return !StatusMatches(*c, value);
      if (key == "ancestor") return NormaliseRef(c->image) != NormaliseRef(value);
      // "label=a" asks only that the label exists, "label=a=b" also that its value is b. With no
      // equals sign `leq` is npos, and substr then takes the whole value as the key.
      size_t leq = value.find('=');
      std::string lk = value.substr(0, leq);
      auto it = c->labels.find(lk);
      if (it == c->labels.end()) return true;
      return leq != std::string::npos && it->second != value.substr(leq + 1);
    });
  }
  if (!all) std::erase_if(list, [](const Container* c) { return !c->running; });
  bool no_trunc = f.Has("no-trunc");
  if (f.Has("quiet")) {
    for (const auto* c : list) io.Out((no_trunc ? c->id : ShortId(c->id)) + "\n");
    return 0;
  }
  io.Out("CONTAINER ID   IMAGE     COMMAND   CREATED   STATUS    PORTS     NAMES\n");
  for (const auto* c : list) {
    std::vector<std::string> ports;
    for (const auto& p : c->ports) {
      // A stopped container holds no ports, and a host port of 0 marks a mapping that isn't bound
      // on the host. Neither appears under PORTS.
      if (!c->running || p.host_port == 0) continue;
      std::string h = std::to_string(p.host_port), k = std::to_string(p.container_port);
      if (p.host_port_last != p.host_port) {
        h += "-" + std::to_string(p.host_port_last);
        k += "-" + std::to_string(p.container_port + p.host_port_last - p.host_port);
      }
      ports.push_back("0.0.0.0:" + h + "->" + k + "/" + p.proto);
    }
    io.Out((no_trunc ? c->id : ShortId(c->id)) + "   " + c->image + "   \"/init\"   " +
           "About a minute ago   " + (c->running ? "Up About a minute" : "Exited (0)") + "   " +
           Join(ports, ", ") + "   " + c->name + "\n");
  }
  return 0;
}

// Prints a map as Go's templates do: labels a=1 and b=2 become "map[a:1 b:2]", and no labels
// become "map[]". Go sorts the keys when printing, and std::map already iterates in that order.
std::string GoMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Written without spaces, as Go's "json" template function does; an empty map gives "{}".
std::string JsonLabels(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : ",") + JsonText(k) + ":" + JsonText(v);
    first = false;
  }
  return out + "}";
}

// A field of a container or image as a Go template prints it; false when
// the template names something these objects do not have.
bool Field(const Container* c, const Image* img, std::string expr, std::string* out) {
  while (!expr.empty() && expr.front() == ' ') expr.erase(0, 1);
  while (!expr.empty() && expr.back() == ' ') expr.pop_back();
  // The raw string needs the "re" delimiter because the pattern itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  static const std::regex kIndex(R"re(index \.Config\.Labels "([^"]*)")re");
  std::smatch m;
  // Inspect passes either a container or an image and leaves the other null, so the image fields
  // below must stay out of reach while `c` is set.
  if (c) {
    // The comma operator stores the value first and then yields true as the result, here and in
    // the lines like it.
    if (expr == ".Config.Image") return *out = c->image, true;
    if (expr == ".Id" || expr == ".ID") return *out = c->id, true;
    if (expr == ".Name") return *out = "/" + c->name, true;
    if (expr == ".Image") return *out = "sha256:" + c->image_id, true;
    if (expr == ".State.Running") return *out = c->running ? "true" : "false", true;
    if (expr == ".State.Status") return *out = c->running ? "running" : "exited", true;
    if (expr == ".Config.Labels") return *out = GoMap(c->labels), true;
    if (expr == "json .Config.Labels") return *out = JsonLabels(c->labels), true;
    if (expr == ".HostConfig.Privileged") return *out = c->privileged ? "true" : "false", true;
    if (expr == ".HostConfig.RestartPolicy.Name") return *out = c->restart, true;
    if (expr == ".HostConfig.NetworkMode") return *out = c->network, true;
    if (std::regex_match(expr, m, kIndex)) {
      // A label the container lacks is no error: the template goes on with the text Go prints for
      // a missing value. Returning false here would abort the whole command.
      auto it = c->labels.find(m[1]);
      *out = it == c->labels.end() ? "<no value>" : it->second;
      return true;
    }
    return false;
  }
  if (expr == ".Id" || expr == ".ID") return *out = "sha256:" + img->id, true;
  if (expr == ".RepoTags") return *out = "[" + Join(img->refs, " ") + "]", true;
  if (expr == ".Size") return *out = std::to_string(img->size), true;
  return false;
}

// Looks each name up as a container first and as an image only if that fails, so a container hides
// an image of the same name. An unknown name sets the status to 1 and the rest are still shown.
// Without --format the objects are collected into one JSON array; with it, each is printed on a
// line of its own.
int Inspect(const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  std::optional<Flags> flags = SubFlags(
      argv, "inspect", {{'f', "format", true}, {'s', "size", false}, {0, "type", true}}, io);
  if (!flags) return kUsageStatus;
  const Flags& f = *flags;
  if (f.args.empty()) return ArgsError(io, "inspect", kAtLeastOne);
  std::string format = f.Last("format");
  int status = 0;
  std::string json_items;
  for (const auto& name : f.args) {
    Container* c = env.docker.FindContainer(name, nullptr);
    Image* img = c ? nullptr : env.docker.FindImage(name);
    if (!c && !img) {
      io.Err("Error: No such object: " + name + "\n");
      status = 1;
      continue;
    }
    if (format.empty()) {
      std::string item =
          c ? "{\"Id\": " + JsonText(c->id) + ", \"Name\": " + JsonText("/" + c->name) +
                  ", \"Image\": " + JsonText("sha256:" + c->image_id) +
                  ", \"State\": {\"Status\": " + JsonText(c->running ? "running" : "exited") +
                  ", \"Running\": " + (c->running ? "true" : "false") +
                  "}, \"Config\": {\"Image\": " + JsonText(c->image) +
                  ", \"Labels\": " + JsonLabels(c->labels) + "}}"
            : "{\"Id\": " + JsonText("sha256:" + img->id) +
                  ", \"Size\": " + std::to_string(img->size) + "}";
      json_items += (json_items.empty() ? "" : ",\n") + item;
      continue;
    }
    std::string rendered;
    size_t p = 0;
    bool ok = true;
    // Copies plain text and replaces each action in double braces by the value from Field. For a
    // container named web, the format "{{.Name}} up" gives "/web up".
    while (p < format.size()) {
      size_t open = format.find("{{", p);
      if (open == std::string::npos) {
        rendered += format.substr(p);
        break;
      }
      size_t close = format.find("}}", open);
      if (close == std::string::npos) {
        io.Err("template parsing error: template: :1: unclosed action\n");
        return 1;
      }
      rendered += format.substr(p, open - p);
      std::string value, expr = format.substr(open + 2, close - open - 2);
      if (!Field(c, img, expr, &value)) {
        // The column counts from 1 and points just behind the opening braces: for "{{.Foo}}"
        // `open` is 0 and the message says 3.
        io.Err("template: :1:" + std::to_string(open + 3) + ": executing \"\" at <" + expr +
               ">: map has no entry for key \"" + expr + "\"\n");
        ok = false;
        break;
      }
      rendered += value;
      p = close + 2;
    }
    // Ends the command and skips the remaining names. Lines for earlier names may already be out,
    // since a field such as .Name suits a container but not an image.
    if (!ok) return 1;
    io.Out(rendered + "\n");
  }
  // Held back until now because the brackets enclose all objects and the commas go between them.
  if (format.empty() && !json_items.empty()) io.Out("[\n" + json_items + "\n]\n");
  return status;
}

// Shared by stop, kill, start and restart: the first two clear `running`, the others set it. A
// name that fails sets the status to 1 and the loop goes on, so one call can change some
// containers and report others. Success echoes the name as it was typed, not the ID.
int ChangeState(const std::string& sub, const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  std::optional<Flags> flags = SubFlags(argv, sub,
                                        {{'t', "time", true},
                                         {'s', "signal", true},
                                         {'a', "attach", false},
                                         {'i', "interactive", false}},
                                        io);
  if (!flags) return kUsageStatus;
  const Flags& f = *flags;
  if (f.args.empty()) return ArgsError(io, sub, kAtLeastOne);
  std::string error;
  int status = 0;
  std::vector<std::string> failed;
  for (const auto& name : f.args) {
    Container* c = env.docker.FindContainer(name, &error);
    if (!c) {
      io.Err(error + "\n");
      status = 1;
      failed.push_back(name);
      continue;
    }
    if (sub == "stop" || sub == "kill") {
      // Only kill objects to a container that is not running; stopping one again succeeds and
      // changes nothing.
      if (sub == "kill" && !c->running) {
        io.Err("Error response from daemon: Cannot kill container: " + name + ": Container " +
               c->id + " is not running\n");
        status = 1;
        continue;
      }
      c->running = false;
    } else {
      // A container comes up only if its host ports are free. HostPortTaken gives the port in
      // conflict, or an empty string if there is none.
      std::string port = env.docker.HostPortTaken(*c);
      if (!port.empty()) {
        io.Err("Error response from daemon: " + PortTakenMessage(*c, port) + "\n");
        status = 1;
        failed.push_back(name);
        continue;
      }
      c->running = true;
    }
    io.Out(name + "\n");
  }
  // Docker's "start" adds this closing line after the separate errors; the other subcommands end
  // without it.
  if (sub == "start" && !failed.empty()) {
    io.Err("Error: failed to start containers: " + Join(failed, ", ") + "\n");
  }
  return status;
}

int RmContainer(const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  std::optional<Flags> flags = SubFlags(
      argv, "rm", {{'f', "force", false}, {'v', "volumes", false}, {'l', "link", false}}, io);
  if (!flags) return kUsageStatus;
  const Flags& f = *flags;
  if (f.args.empty()) return ArgsError(io, "rm", kAtLeastOne);
  std::string error;
  int status = 0;
  for (const auto& name : f.args) {
    Container* c = env.docker.FindContainer(name, &error);
    if (!c) {
      io.Err(error + "\n");
      status = 1;
      continue;
    }
    // With --force a running container is erased directly, without being marked as stopped first.
    if (c->running && !f.Has("force")) {
      io.Err("Error response from daemon: You cannot remove a running container " + c->id +
             ". Stop the container before attempting removal or force remove\n");
      status = 1;
      continue;
    }
    // A copy, because `c` points into the vector that erase_if is about to shift. Comparing
    // against c->id would read a different container once elements have moved.
    std::string id = c->id;
    std::erase_if(env.docker.containers, [&](const Container& x) { return x.id == id; });
    io.Out(name + "\n");
  }
  return status;
}

// Serves "create" and "run". The new container is built in a local object and added only when
// flags, name, ports and image have passed, so a failure up to that point leaves the containers
// unchanged. "run" then tries to start it, which can still fail with the container already added.
int CreateContainer(const std::string& sub, const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  const std::vector<FlagSpec> spec = {{'d', "detach", false},
                                      {0, "name", true},
                                      {'p', "publish", true},
                                      {'P', "publish-all", false},
                                      {'l', "label", true},
                                      {'v', "volume", true},
                                      {'e', "env", true},
                                      {0, "restart", true},
                                      {0, "network", true},
                                      {0, "net", true},
                                      {0, "privileged", false},
                                      {0, "rm", false},
                                      {'i', "interactive", false},
                                      {'t', "tty", false},
                                      {'h', "hostname", true},
                                      {0, "entrypoint", true},
                                      {'w', "workdir", true},
                                      {'m', "memory", true},
                                      {0, "cpus", true},
                                      {0, "device", true},
                                      {0, "cap-add", true},
                                      {0, "cap-drop", true},
                                      {0, "log-opt", true},
                                      {0, "log-driver", true},
                                      {0, "ulimit", true},
                                      {0, "add-host", true},
                                      {0, "dns", true},
                                      {0, "shm-size", true},
                                      {0, "security-opt", true},
                                      {'u', "user", true},
                                      {0, "mount", true},
                                      {0, "init", false},
                                      {0, "pull", true},
                                      {0, "platform", true}};
  // Flags end at the first plain argument, the image. What follows belongs to the command inside
  // the container, and its options must not be taken for docker's.
  std::optional<Flags> flags = SubFlags(argv, sub, spec, io, /*interspersed=*/false, "docker: ");
  if (!flags) return kUsageStatus;
  const Flags& f = *flags;
  if (f.args.empty()) {
    io.Err("docker: " + ArgsMessage(sub, kAtLeastOne));
    return kUsageStatus;
  }
  Container c;
  c.image = f.args[0];
  c.name = f.Last("name");
  // The plus sign asks for a second character, so "a" is refused and "a1" passes. An empty name
  // skips the check because one is generated below.
  static const std::regex kName("[a-zA-Z0-9][a-zA-Z0-9_.-]+");
  if (!c.name.empty() && !std::regex_match(c.name, kName)) {
    io.Err("docker: Error response from daemon: Invalid container name (" + c.name +
           "), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed." + SeeHelp(sub));
    return kUsageStatus;
  }
  for (const auto& p : f.All("publish")) {
    PortMap pm;
    std::string error;
    if (!ParsePublish(p, &pm, &error)) {
      io.Err(error + SeeHelp(sub));
      return kUsageStatus;
    }
    c.ports.push_back(pm);
  }
  for (const auto& l : f.All("label")) {
    size_t eq = l.find('=');
    // The first equals sign splits: "a=b=c" stores "b=c" under a, and a bare "a" stores an empty
    // value. When a key is repeated, the last one wins.
    c.labels[l.substr(0, eq)] = eq == std::string::npos ? "" : l.substr(eq + 1);
  }
  c.volumes = f.All("volume");
  c.restart = f.Has("restart") ? f.Last("restart") : "no";
  // --network takes precedence over its older spelling --net, whichever comes first on the command
  // line.
  c.network = f.Has("network") ? f.Last("network") : f.Has("net") ? f.Last("net") : "default";
  c.privileged = f.Has("privileged");
  if (!c.name.empty()) {
    // The name is compared again so that a container the lookup finds in some other way, not by
    // its full name, is no conflict.
    if (Container* other = env.docker.FindContainer(c.name, nullptr);
        other && other->name == c.name) {
      io.Err("docker: Error response from daemon: Conflict. The container name \"/" + c.name +
             "\" is already in use by container \"" + other->id +
             "\". You have to remove (or rename) that container to be able to reuse that "
             "name." +
             SeeHelp(sub));
      return kUsageStatus;
    }
  }
  // Images are not pulled: one that is absent from the model ends in the error of a registry that
  // can't be reached, naming the host taken from the reference.
  Image* img = env.docker.FindImage(c.image);
  if (!img) {
    std::string host = RegistryHost(c.image);
    io.Err("Unable to find image '" + NormaliseRef(c.image) +
           "' locally\ndocker: Error "
           "response from daemon: Get \"https://" +
           host + "/v2/\": dial tcp: lookup " + host + ": no such host." + SeeHelp(sub));
    return kUsageStatus;
  }
  c.image_id = img->id;
  c.id = env.docker.NewId();
  // The raised counter gives both the sort key for NewestFirst and the generated name: from 7 it
  // goes to 8, and an unnamed container becomes devsim_8.
  c.created = ++env.docker.counter;
  if (c.name.empty()) c.name = "devsim_" + std::to_string(c.created);
  env.docker.containers.push_back(c);
  io.Out(c.id + "\n");
  if (sub == "create") return 0;
  // The vector holds a copy of `c`, so the running state has to be set on the stored element. It
  // is fetched after push_back, which may have moved the elements.
  Container& added = env.docker.containers.back();
  std::string port = env.docker.HostPortTaken(added);
  if (!port.empty()) {
    io.Err("docker: Error response from daemon: " + PortTakenMessage(added, port) + ".\n");
    // The container stays in the list, stopped, and its ID has already been printed. A later "run"
    // with the same name therefore meets the name conflict until the container is removed.
    return kUsageStatus;
  }
  added.running = true;
  return 0;
}

// The optional argument and each "reference" filter go into one list of patterns, and a reference
// is shown only if it matches all of them.
int Images(const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  std::optional<Flags> flags = SubFlags(argv, "images",
                                        {{'a', "all", false},
                                         {'q', "quiet", false},
                                         {'f', "filter", true},
                                         {0, "no-trunc", false},
                                         {0, "digests", false},
                                         {0, "format", true}},
                                        io);
  if (!flags) return kUsageStatus;
  const Flags& f = *flags;
  if (f.args.size() > 1) return ArgsError(io, "images", "requires at most 1 argument");
  std::vector<std::string> patterns;
  if (!f.args.empty()) patterns.push_back(f.args[0]);
  // Unset means that the filter was not given. If it is repeated the last one counts, and values
  // other than "true" and "1" mean false.
  std::optional<bool> dangling;
  for (const auto& filter : f.All("filter")) {
    std::string key, value;
    if (!SplitFilter(filter, "images", io, &key, &value)) return kUsageStatus;
    if (key == "reference") {
      patterns.push_back(value);
    } else if (key == "dangling") {
      dangling = value == "true" || value == "1";
    } else {
      return InvalidFilter(io, key);
    }
  }
  std::vector<const Image*> list = NewestFirst(env.docker.images);
  bool quiet = f.Has("quiet"), no_trunc = f.Has("no-trunc");
  if (!quiet) io.Out("REPOSITORY   TAG       IMAGE ID       CREATED        SIZE\n");
  for (const auto* img : list) {
    // An image is dangling when it has no references. With "dangling=true" the tagged ones are
    // skipped, with "dangling=false" the untagged ones.
    if (dangling && *dangling != img->refs.empty()) continue;
    std::vector<std::string> refs;
    for (const auto& r : img->refs) {
      bool ok = true;
      for (const auto& p : patterns) ok = ok && RefMatches(p, r);
      if (ok) refs.push_back(r);
    }
    // With a pattern given, an image needs at least one matching reference, so untagged images
    // drop out too.
    if (!patterns.empty() && refs.empty()) continue;
    // The placeholder contains a colon so that the split into repository and tag below works for
    // it as well.
    if (img->refs.empty() && patterns.empty()) refs.push_back("<none>:<none>");
    std::string id = no_trunc ? "sha256:" + img->id : ShortId(img->id);
    // The quiet form prints an image once however many references it has, while the table has a
    // row for each.
    if (quiet) {
      io.Out(id + "\n");
      continue;
    }
    for (const auto& r : refs) {
      // The last colon separates the tag, because a registry may carry a port: "host:5000/app:1"
      // splits into "host:5000/app" and "1".
      size_t colon = r.rfind(':');
      io.Out(r.substr(0, colon) + "   " + r.substr(colon + 1) + "   " + id + "   2 minutes ago   " +
             std::to_string(img->size / 1000000) + "MB\n");
    }
  }
  return 0;
}

// A key that is one of the image's references removes just that reference, while a key that finds
// the image by ID removes them all. The image itself is erased once no reference is left. Each key
// is judged on its own, so earlier removals stand when a later key fails.
int Rmi(const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  std::optional<Flags> flags =
      SubFlags(argv, "rmi", {{'f', "force", false}, {0, "no-prune", false}}, io);
  if (!flags) return kUsageStatus;
  const Flags& f = *flags;
  if (f.args.empty()) return ArgsError(io, "rmi", kAtLeastOne);
  bool force = f.Has("force");
  int status = 0;
  for (const auto& key : f.args) {
    Image* img = env.docker.FindImage(key);
    if (!img) {
      io.Err("Error response from daemon: No such image: " + key + "\n");
      status = 1;
      continue;
    }
    std::string ref = NormaliseRef(key);
    // Compared in normalised form, the form in which Load hands references to the model.
    bool by_ref = std::find(img->refs.begin(), img->refs.end(), ref) != img->refs.end();
    // An ID would take several references away at once, so docker wants --force for it.
    if (!by_ref && img->refs.size() > 1 && !force) {
      io.Err("Error response from daemon: conflict: unable to delete " + ShortId(img->id) +
             " (must be forced) - image is referenced in multiple repositories\n");
      status = 1;
      continue;
    }
    // Tells whether this key leaves the image without references. For an image tagged a:1 and a:2,
    // removing a:1 does not, so containers made from the image don't stand in the way.
    bool last_ref = !by_ref || img->refs.size() <= 1;
    const Container* user = nullptr;
    for (const auto& c : env.docker.containers)
      if (c.image_id == img->id) user = &c;
    if (last_ref && user && !(force && !user->running)) {
      if (by_ref) {
        io.Err(
            "Error response from daemon: conflict: unable to remove repository reference "
            "\"" +
            key + "\" (must force) - container " + ShortId(user->id) +
            " is using its referenced image " + ShortId(img->id) + "\n");
      } else {
        io.Err("Error response from daemon: conflict: unable to delete " + ShortId(img->id) +
               " (cannot be forced) - image is being used by running container " +
               ShortId(user->id) + "\n");
      }
      status = 1;
      continue;
    }
    // A copy even when all references go, because the loop erases from img->refs and would
    // otherwise change the vector it walks through.
    std::vector<std::string> untag = by_ref ? std::vector<std::string>{ref} : img->refs;
    for (const auto& r : untag) {
      io.Out("Untagged: " + r + "\n");
      std::erase(img->refs, r);
    }
    // An image that had no references gets here with nothing untagged and is deleted as well.
    if (img->refs.empty()) {
      io.Out("Deleted: sha256:" + img->id + "\n");
      // Copied for the same reason as in RmContainer: erase_if moves the elements that `img`
      // points to.
      std::string id = img->id;
      std::erase_if(env.docker.images, [&](const Image& i) { return i.id == id; });
    }
  }
  return status;
}

// Adds the images of an archive to the model. The checks run in the order path given, file
// present, not a directory, simulated failure, readable archive, and the first that fails decides
// the message.
int Load(const std::vector<std::string>& argv, CommandEnv& env) {
  Io& io = env.io;
  std::optional<Flags> flags =
      SubFlags(argv, "load", {{'i', "input", true}, {'q', "quiet", false}}, io);
  if (!flags) return kUsageStatus;
  const Flags& f = *flags;
  if (!f.args.empty()) return ArgsError(io, "load", "accepts no arguments");
  std::string path = f.Last("input");
  if (path.empty()) {
    io.Err("requested load from stdin, but stdin is empty\n");
    return 1;
  }
  // The command names a path as the device sees it, and MapPath gives the local file behind it.
  // Messages keep the path as typed, so local paths don't show.
  std::optional<std::string> local = env.host.MapPath(path);
  std::error_code ec;
  // The overload with an error code reports false on failure instead of throwing.
  if (!local || !fs::exists(*local, ec)) {
    io.Err("open " + path + ": no such file or directory\n");
    return 1;
  }
  if (fs::is_directory(*local, ec)) {
    io.Err("read " + path + ": is a directory\n");
    return 1;
  }
  // Asked only after the file checks, so a missing file is still reported as missing while the
  // failure is switched on.
  if (env.host.LoadFails()) {
    io.Err(
        "Error processing tar file(exit status 1): write /var/lib/docker/tmp/"
        "docker-import-3141592653/layer.tar: no space left on device\n");
    return 1;
  }
  std::vector<LoadedImage> images;
  std::string error;
  // The archive is read completely before the first image is added, so a bad one leaves the model
  // unchanged.
  if (!ReadImageArchive(*local, &images, &error)) {
    io.Err(error + "\n");
    return 1;
  }
  for (const auto& li : images) {
    std::vector<std::string> refs;
    for (const auto& t : li.repo_tags) refs.push_back(NormaliseRef(t));
    std::vector<std::string> renamed;
    env.docker.AddImage(li.id, refs, li.size, &renamed);
    for (const auto& r : renamed) {
      // Each entry holds the reference that moved to the new image and the ID of the old one,
      // separated by a line feed.
      size_t nl = r.find('\n');
      io.Out("The image " + r.substr(0, nl) +
             " already exists, renaming the old one with ID "
             "sha256:" +
             r.substr(nl + 1) + " to empty string\n");
    }
    if (refs.empty()) {
      io.Out("Loaded image ID: sha256:" + li.id + "\n");
    }
    // Tags are echoed as the archive spells them, while the model received the normalised
    // references.
    for (const auto& t : li.repo_tags) io.Out("Loaded image: " + t + "\n");
  }
  return 0;
}

// These wrappers fix the subcommand name, which gives the shared functions the one signature that
// the table's plain function pointers need.
int Stop(const Args& argv, CommandEnv& env) { return ChangeState("stop", argv, env); }
int Start(const Args& argv, CommandEnv& env) { return ChangeState("start", argv, env); }
int Restart(const Args& argv, CommandEnv& env) { return ChangeState("restart", argv, env); }
int Kill(const Args& argv, CommandEnv& env) { return ChangeState("kill", argv, env); }
int Run(const Args& argv, CommandEnv& env) { return CreateContainer("run", argv, env); }
int Create(const Args& argv, CommandEnv& env) { return CreateContainer("create", argv, env); }

int Version(const Args&, CommandEnv& env) {
  env.io.Out(
      "Client: Docker Engine - Community\n Version:           24.0.7\n API version:   "
      "    1.43\n\nServer: Docker Engine - Community\n Engine:\n  Version:          "
      "24.0.7\n");
  return 0;
}

// `run` receives the whole command line, starting with "docker" and the subcommand word.
struct Subcommand {
  std::string_view name;
  int (*run)(const Args& argv, CommandEnv& env);
};

const Subcommand kSubcommands[] = {
    {"ps", Ps},           {"inspect", Inspect}, {"stop", Stop},      {"start", Start},
    {"restart", Restart}, {"kill", Kill},       {"rm", RmContainer}, {"run", Run},
    {"create", Create},   {"images", Images},   {"rmi", Rmi},        {"load", Load},
    {"version", Version},
};

// "docker container X" and "docker image X", the long forms, where they
// differ from the short ones.
struct LongForm {
  std::string_view group, name, subcommand;
};

// "image load" needs an entry although its name stays the same: RunDocker looks image commands up
// as "image load" until an entry here replaces that, and kSubcommands holds only "load".
const LongForm kLongForms[] = {
    {"container", "ls", "ps"},   {"container", "list", "ps"}, {"image", "ls", "images"},
    {"image", "list", "images"}, {"image", "rm", "rmi"},      {"image", "load", "load"},
};

}  // namespace

// The root check comes before everything else, so without root even "docker version" and a bare
// "docker" get the permission error.
int RunDocker(const std::vector<std::string>& command, CommandEnv& env) {
  if (!env.root) {
    env.io.Err(
        "permission denied while trying to connect to the Docker daemon socket at "
        "unix:///var/run/docker.sock: Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.24/"
        "version\": dial unix /var/run/docker.sock: connect: permission denied\n");
    return 1;
  }
  if (command.size() < 2) {
    env.io.Out("\nUsage:  docker [OPTIONS] COMMAND\n\nA self-sufficient runtime for containers\n");
    return 0;
  }
  Args argv = command;
  std::string sub = argv[1];
  // A group word with nothing after it is left alone and ends below as an unknown command.
  if ((sub == "container" || sub == "image") && argv.size() > 2) {
    std::string group = sub;
    // "docker image ls -q" becomes "docker ls -q", which puts the flags at index 2 where SubFlags
    // expects them; `sub` then turns from "image ls" into "images". A container command without an
    // entry, such as "stop", keeps its own name, while "image prune" matches nothing and is
    // reported under both words.
    argv.erase(argv.begin() + 1);
    // Of the image commands only the listed long forms exist.
    sub = group == "container" ? argv[1] : "image " + argv[1];
    for (const auto& f : kLongForms) {
      if (f.group == group && f.name == argv[1]) sub = f.subcommand;
    }
  }
  for (const auto& s : kSubcommands) {
    if (s.name == sub) return s.run(argv, env);
  }
  env.io.Err("docker: '" + sub + "' is not a docker command.\nSee 'docker --help'\n");
  return 1;
}

}  // namespace korven::devsim
