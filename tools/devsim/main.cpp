// korven-devsim: a simulated fleet of boards, cores and Android instances on
// loopback addresses, for tests, the demo and the benchmarks.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fleet.h"
#include "net.h"
#include "ssh_server.h"

namespace {

using korven::devsim::FleetOptions;

constexpr const char* kUsage = R"(usage: korven-devsim [options]
  --clusters N        cluster boards (default 0)
  --cores N           cores per cluster board (default 4)
  --singles N         single boards (default 0)
  --instances N       Android instances per core and single board (default 0)
  --net 127.N         loopback network of the fleet (default 127.20)
  --user NAME         device account (default user)
  --password TEXT     device account password (or KORVEN_DEVSIM_PASSWORD)
  --ssh-port P        SSH port of cores and single boards (default 22)
  --board-port P      information API port of cluster boards (default 80)
  --sdk-port P        SDK API port of a fleet started with --sdk-image (default 81)
  --ctr-port P        control port of instances (default 10001)
  --sdk-name NAME     SDK container name (default orb_sdk)
  --sdk-image REF     start every core with the SDK container running REF
  --state DIR         host keys and uploaded files (default devsim-state)
  --control ADDR:P    control API address (default none)
  --summary           print the JSON summary instead of the board addresses
  --summary-file F    also write the JSON summary to F once the fleet is up
)";

// What a flag with a value sets: a count or port, or a text.
struct ValueFlag {
  // Each entry sets exactly one of `number` and `text`; ParseArgs picks the conversion by which
  // one is not null.
  const char* name;
  int* number;
  std::string* text;
};

// Writes each value as soon as it is parsed, so a repeated flag keeps its last value and a failure
// can leave the options half set. Help ends the process from in here.
bool ParseArgs(int argc, char** argv, FleetOptions* o, std::string* control, bool* summary,
               std::string* summary_file, std::string* error) {
  const ValueFlag flags[] = {
      {"--clusters", &o->clusters, nullptr},
      {"--cores", &o->cores, nullptr},
      {"--singles", &o->singles, nullptr},
      {"--instances", &o->instances, nullptr},
      {"--ssh-port", &o->ssh_port, nullptr},
      {"--board-port", &o->board_port, nullptr},
      {"--sdk-port", &o->sdk_port, nullptr},
      {"--ctr-port", &o->ctr_port, nullptr},
      {"--net", nullptr, &o->net},
      {"--user", nullptr, &o->user},
      {"--password", nullptr, &o->password},
      {"--sdk-name", nullptr, &o->sdk_name},
      {"--sdk-image", nullptr, &o->sdk_image},
      {"--state", nullptr, &o->state_dir},
      {"--control", nullptr, control},
      {"--summary-file", nullptr, summary_file},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Handled before the split at '=' because it takes no value; "--summary=1" falls through to
    // the table and is an unknown flag.
    if (arg == "--summary") {
      *summary = true;
      continue;
    }
    // Only the first '=' splits, so "--password=a=b" yields "a=b". In the two-word form the next
    // argument is taken whatever it looks like, even with leading dashes.
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      *error = "flag needs an argument: " + arg;
      return false;
    }
    const ValueFlag* flag = nullptr;
    for (const auto& f : flags) {
      if (arg == f.name) flag = &f;
    }
    if (!flag) {
      *error = "unknown flag: " + arg;
      return false;
    }
    if (flag->text) {
      *flag->text = value;
      continue;
    }
    char* end = nullptr;
    long v = std::strtol(value.c_str(), &end, 10);
    // Refuses an empty value, trailing text such as "80x", negatives and anything above a million.
    // A number too large for long is clamped by strtol and so fails the upper bound too, which
    // also keeps the cast to int exact.
    if (value.empty() || *end != '\0' || v < 0 || v > 1000000) {
      *error = "invalid value \"" + value + "\" for " + arg;
      return false;
    }
    *flag->number = static_cast<int>(v);
  }
  // The number check above lets 0 and 70000 through, since it serves counts as well; ports get
  // their narrower range here, after all flags are known.
  for (int port : {o->ssh_port, o->board_port, o->sdk_port, o->ctr_port}) {
    if (port < 1 || port > 65535) {
      *error = "ports must lie between 1 and 65535";
      return false;
    }
  }
  // The name must be usable as a single path component: a slash, "." or ".." would point to
  // another directory.
  if (o->user.empty() || o->user.find('/') != std::string::npos || o->user == "." ||
      o->user == "..") {
    *error = "invalid --user";
    return false;
  }
  return true;
}

// A large fleet needs a descriptor per listener and per instance port, and
// some for the connections being served.
void RaiseFileLimit(rlim_t needed) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // Raising the hard limit needs privilege. If that is refused, the soft limit is still raised as
  // far as the hard limit allows, and a failure there is ignored: this is best effort.
  if (rl.rlim_max < needed) {
    struct rlimit more = {needed, needed};
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return;  // allowed for root
  }
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

// Exit status 2 means bad options or a fleet that cannot be built, 1 a failed start or summary
// file, and 0 a stop by signal.
int main(int argc, char** argv) {
  using namespace korven::devsim;
  FleetOptions options;
  // Read before the arguments, so --password overrides the environment.
  if (const char* pw = std::getenv("KORVEN_DEVSIM_PASSWORD")) options.password = pw;
  std::string control, summary_file, error;
  bool summary = false;
  if (!ParseArgs(argc, argv, &options, &control, &summary, &summary_file, &error)) {
    std::cerr << "korven-devsim: " << error << "\n" << kUsage;
    return 2;
  }
  // Widened to 64 bits before multiplying, since a million clusters of a million cores overflow
  // int. With 2 clusters of 4 cores, 3 singles and 5 instances each, boards is 2 * 5 + 3 = 13 and
  // instances (8 + 3) * 5 = 55, so 26 + 110 + 4096 = 4232 descriptors are asked for.
  int64_t boards = int64_t{options.clusters} * (1 + options.cores) + options.singles;
  int64_t instances =
      (int64_t{options.clusters} * options.cores + options.singles) * options.instances;
  RaiseFileLimit(static_cast<rlim_t>(2 * boards + 2 * instances + 4096));

  // Signals are taken by one thread; every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to run before any thread is started: one created earlier would keep the signals unblocked,
  // and their default action would end the process instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Fleet fleet(options);
  if (!fleet.Build(&error)) {
    std::cerr << "korven-devsim: " << error << "\n";
    return 2;
  }
  std::error_code ec;
  // The error_code overloads keep a file system failure from throwing here; `ec` is looked at only
  // after the rename further down.
  std::filesystem::create_directories(options.state_dir, ec);
  for (const auto& d : fleet.devices()) {
    // Files uploaded by an earlier run belong to an earlier fleet.
    std::filesystem::remove_all(options.state_dir + "/fs/" + d->ip, ec);
  }

  // The SSH server and the network layer each need a callback into the other. The lambda captures
  // this pointer by reference, so it sees the address assigned once `net` exists; it must not be
  // called before that.
  Net* net_ptr = nullptr;
  SshServer ssh(fleet, [&net_ptr](Device& d) { net_ptr->DeviceChanged(d); });
  Net net(fleet, [&ssh](Device& d, int fd) { ssh.Serve(d, fd); });
  net_ptr = &net;
  if (!net.Start(control, &error)) {
    std::cerr << "korven-devsim: " << error << "\n";
    return 1;
  }
  // Both hooks are assigned before Run, because a std::function must not be written while another
  // thread may call it.
  fleet.on_device_changed = [&net](Device& d) { net.DeviceChanged(d); };
  fleet.on_instance = [&net](const std::shared_ptr<Instance>& inst, bool added) {
    net.InstanceChanged(inst, added);
  };

  nlohmann::json sum = fleet.Summary();
  if (!control.empty()) sum["control"] = control;
  if (!summary_file.empty()) {
    std::string tmp = summary_file + ".tmp";
    // The temporary stream is closed at the end of this statement, so the text is handed over
    // before the rename. A script waiting for `summary_file` then never sees it half written.
    std::ofstream(tmp) << sum.dump(2) << "\n";
    std::filesystem::rename(tmp, summary_file, ec);
    if (ec) {
      std::cerr << "korven-devsim: cannot write " << summary_file << ": " << ec.message() << "\n";
      return 1;
    }
  }
  if (summary) {
    std::cout << sum.dump(2) << "\n";
  } else {
    for (const auto& ip : fleet.BoardAddresses()) std::cout << ip << "\n";
  }
  // The process keeps running after this, and output to a pipe would otherwise sit in the buffer
  // while the reader waits for the addresses.
  std::cout.flush();
  Log("fleet up: " + std::to_string(fleet.devices().size()) + " boards and cores, " +
      std::to_string(sum["instances"].get<size_t>()) + " instances on " + options.net + ".0.0/16");

  // Sleeps until SIGINT or SIGTERM arrives, then stops the network layer while the main thread is
  // in Run. The thread is neither joined nor detached, which holds only because _Exit skips its
  // destructor; returning from main after this point would call std::terminate.
  std::thread waiter([&signals, &net] {
    int sig = 0;
    sigwait(&signals, &sig);
    net.Stop();
  });
  net.Run();
  ssh.Drain(2);
  Log("stopped");
  // _Exit does not flush stdio buffers, so it is done by hand.
  std::fflush(nullptr);
  // Sessions still running hold references into the fleet: leave without
  // destroying it under them.
  std::_Exit(0);
}
