// Writes an audit directory of a busy fleet: DAYS day files ending today
// (UTC), RECORDS records in all, spread evenly over the days and through
// each day, each line as korven writes it (the members in its order). The
// fleet: INSTANCES instances on boards of 20 (one core each), ACCOUNTS
// console accounts, a few operators and the administrator. The mix: device
// calls of console accounts, changes of operators and the administrator,
// logins and logouts, and what the server did on its own.
//
//   gen_trail DIR RECORDS [DAYS] [INSTANCES] [ACCOUNTS]
//       (defaults 180 days, 2000 instances, 200 accounts)
//
// Prints one instance id that has a history (for the queries to ask).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// `day` counts whole days since 1970-01-01 UTC, so 19723 gives audit-2024-01-01.jsonl. Zero-padded
// fields make the names sort in date order.
std::string DayName(int64_t day) {
  const std::time_t t = static_cast<std::time_t>(day * 86400);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "audit-%04d-%02d-%02d.jsonl", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return buf;
}

// Text goes in as it stands, so a value containing quotes must arrive already escaped, as the
// "ids" argument in main does.
void Quoted(std::string& out, const std::string& s) {
  out += '"';
  out += s;  // the generated texts need no escapes
  out += '"';
}

// An empty vector gives [], so the member stays in the line as an empty array.
void List(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    Quoted(out, items[i]);
  }
  out += ']';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_trail DIR RECORDS [DAYS] [INSTANCES] [ACCOUNTS]\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const int64_t records = std::atoll(argv[2]);
  const int64_t days = argc > 3 ? std::atoll(argv[3]) : 180;
  const int instances = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int accounts = argc > 5 ? std::atoi(argv[5]) : 200;
  // atoll and atoi turn text that is no number into 0, so this rejects it too. It also keeps zero
  // out of the divisions and remainders below.
  if (records <= 0 || days <= 0 || instances <= 0 || accounts <= 0) return 2;

  // The seed is fixed, so the ids repeat from run to run for the same counts. Every draw shares
  // this one sequence: adding or removing one changes everything drawn after it.
  std::mt19937_64 rng(20261218);
  auto hex = [&](int n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += digits[rng() % 16];
    return s;
  };
  std::vector<std::string> inst(instances), core, board;
  // Rounds up so that a part-filled board still has its ids: 45 instances give 3 boards, and the
  // last instance, 44, finds its own at 44 / 20 = 2.
  for (int b = 0; b * 20 < instances; ++b) {
    board.push_back(hex(16));
    core.push_back(hex(16));
  }
  for (auto& id : inst) id = hex(16);
  std::vector<std::string> users(accounts);
  for (int i = 0; i < accounts; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "user%03d", i);
    users[i] = buf;
  }
  // The user type is later derived from these names: "admin" gives 1 and an "ops-" prefix gives 2,
  // so a new operator needs that prefix.
  const std::vector<std::string> operators = {"admin", "ops-lin", "ops-kim", "ops-ana"};
  const char* device_acts[] = {"screenshot", "shell",  "install", "uninstall",
                               "upload",     "reboot", "start",   "stop"};
  struct Change {
    const char *c, *a, *act;
  } changes[] = {{"term", "info", "edit"},      {"term", "info", "del"},
                 {"term", "tag", "add"},        {"android", "batch", "reboot"},
                 {"android", "batch", "reset"}, {"admin", "perm", "add"},
                 {"admin", "perm", "del"},      {"admin", "info", "edit"},
                 {"android", "info", "add"},    {"system", "customer_data", "add"}};
  const char* system_acts[] = {"grant_expired", "instance_gone", "unreachable", "reachable"};

  const int64_t today = std::time(nullptr) / 86400;
  // Both ends count: 180 days start at today - 179.
  const int64_t first = today - days + 1;
  std::string line;
  line.reserve(1024);
  for (int64_t d = first; d <= today; ++d) {
    // The remainder goes to the earliest days, one record each: 10 records over 3 days give 4, 3
    // and 3. With fewer records than days, the later files are created empty.
    const int64_t n = records / days + (d - first < records % days ? 1 : 0);
    const std::string path = dir + DayName(d);
    // Replaces a day file that already exists. The directory itself must be there, and a failure
    // ends the run with the earlier days already written.
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
      std::perror(path.c_str());
      return 1;
    }
    // Today's records end before now, as if written up to this moment.
    const int64_t span = d == today ? std::max<int64_t>(1, std::time(nullptr) % 86400) : 86400;
    for (int64_t i = 0; i < n; ++i) {
      // Multiplying before dividing spreads the times evenly: 4 records in a full day fall at 0,
      // 21600, 43200 and 64800 seconds. As i < n, the offset stays below `span`, and times never
      // go backwards within a file.
      const int64_t t = d * 86400 + i * span / n;
      // The thresholds below split this into 55% device calls, 30% changes, 10% logins and logouts
      // and 5% system events.
      const unsigned kind = rng() % 100;
      const int k = static_cast<int>(rng() % instances);
      std::string uname, addr, event, c, a, act, msg = "OK";
      std::vector<std::string> nodes, accts;
      std::vector<std::pair<std::string, std::string>> args;
      // These defaults describe a successful call by a console account; the branches override only
      // what differs.
      int utype = 3, code = 200;
      addr = "10.20." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ":" +
             std::to_string(30000 + rng() % 30000);
      if (kind < 55) {
        uname = users[rng() % accounts];
        event = "device";
        c = "proxy";
        a = "android";
        act = device_acts[rng() % std::size(device_acts)];
        nodes = {inst[k]};
        args = {{"id", inst[k]}};
        if (rng() % 20 == 0) {
          code = 502;
          msg = "device unreachable";
        }
      } else if (kind < 85) {
        const Change& ch = changes[rng() % std::size(changes)];
        uname = operators[rng() % operators.size()];
        utype = uname == "admin" ? 1 : 2;
        event = "change";
        c = ch.c;
        a = ch.a;
        act = ch.act;
        nodes = {inst[k]};
        // The neighbour's index wraps, so the last instance pairs with the first.
        if (rng() % 4 == 0) nodes.push_back(inst[(k + 1) % instances]);
        if (rng() % 8 == 0) nodes.push_back(board[k / 20]);
        if (c == std::string("admin")) accts = {users[rng() % accounts]};
        // The list is a JSON string, not an array, so its inner quotes are written with
        // backslashes. It names only the first node, even when `nodes` has more.
        args = {{"ids", "[\\\"" + inst[k] + "\\\"]"},
                {"remark", "r" + std::to_string(rng() % 1000)}};
        if (rng() % 10 == 0) {
          code = 404;
          msg = "device not found";
        }
      } else if (kind < 95) {
        // Two logins for each logout on average.
        const bool in = rng() % 3 != 0;
        uname = rng() % 2 ? users[rng() % accounts] : operators[rng() % operators.size()];
        utype = uname == "admin" ? 1 : uname.starts_with("ops-") ? 2 : 3;
        event = in ? "login" : "logout";
        c = "home";
        a = in ? "login" : "login_out";
        args = {{"adminname", uname}, {"password", "***"}};
        // Only logins can fail, about one in 15; a logout keeps code 200.
        if (in && rng() % 15 == 0) {
          code = 800000;
          msg = "wrong password";
        }
      } else {
        // No user is behind these records, so the caller's fields are blanked, and `c` and `a`
        // stay empty as well.
        uname = "";
        utype = 0;
        addr = "";
        event = "system";
        act = system_acts[rng() % std::size(system_acts)];
        // The instance comes with the core of its own board, found by the same division by 20 as
        // in the setup.
        nodes = {inst[k], core[k / 20]};
        code = 0;
        msg = "";
      }
      // clear() keeps the reserved buffer, so one string serves all records.
      line.clear();
      line += "{\"time\":" + std::to_string(t) + ",\"uname\":";
      Quoted(line, uname);
      line += ",\"utype\":" + std::to_string(utype) + ",\"addr\":";
      Quoted(line, addr);
      line += ",\"event\":";
      Quoted(line, event);
      line += ",\"c\":";
      Quoted(line, c);
      line += ",\"a\":";
      Quoted(line, a);
      line += ",\"act\":";
      Quoted(line, act);
      line += ",\"nodes\":";
      List(line, nodes);
      line += ",\"accounts\":";
      List(line, accts);
      line += ",\"args\":{";
      for (size_t j = 0; j < args.size(); ++j) {
        if (j) line += ',';
        Quoted(line, args[j].first);
        line += ':';
        Quoted(line, args[j].second);
      }
      line += "},\"code\":" + std::to_string(code) + ",\"msg\":";
      Quoted(line, msg);
      // Each record ends in a newline, the last one too, so every line of the file is a complete
      // JSON object.
      line += "}\n";
      std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
  }
  std::printf("%s\n", inst[7].c_str());
  return 0;
}
