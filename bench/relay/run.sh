#!/usr/bin/env bash
# Group-control relay: messages per second relayed from one WebSocket to 10,
# 100 and 1,000 simulated instances, against a plain UDP sender writing the
# same datagrams to the same sockets, side by side.
#
#   bench/relay/run.sh [datagrams per run]   (default 200000)
#
# KORVEN_BENCH_BUILD names a build directory to use instead of building
# build-release. A run ends when the instances' counters stop moving; its
# rate is what arrived over that time (both senders feed the same simulated
# receivers, so a receiver that cannot keep up limits both alike).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
total="${1:-200000}"

build="${KORVEN_BENCH_BUILD:-$root/build-release}"
if [ -z "${KORVEN_BENCH_BUILD:-}" ]; then
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF >/dev/null
fi
tool="$build/relay_bench"
if [ ! -x "$tool" ] || [ "$root/bench/relay/relay_bench.cpp" -nt "$tool" ]; then
  g++ -std=c++20 -O2 -o "$tool" "$root/bench/relay/relay_bench.cpp" -lpthread
fi

work="$(mktemp -d /tmp/korven-bench-XXXXXX)"
cleanup() {
  # It saves its stores on the way out: wait, or its files outlive the removal.
  [ -z "${kpid:-}" ] || bench_korven_stop "$kpid"
  [ -n "${spid:-}" ] && kill "$spid" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/lib.sh"

# Ten single boards of 100 instances each.
net="127.$((200 + $$ % 50))"
control="127.0.0.1:$(bench_free_port)"
"$build/tools/devsim/korven-devsim" --singles 10 --instances 100 --net "$net" --password bench \
  --sdk-image reg.example.com/orb/sdk:orb_1.0 --state "$work/devsim" --control "$control" \
  --summary-file "$work/summary.json" >/dev/null 2>"$work/devsim.err" &
spid=$!
for _ in $(seq 200); do [ -f "$work/summary.json" ] && break; sleep 0.1; done

mkdir -p "$work/korven/config"
# The instances in the node tree, as the terminal manager would find them.
python3 - "$work" <<'PY'
import json, sys, urllib.request
work = sys.argv[1]
summary = json.load(open(f"{work}/summary.json"))
roots, targets, n = [], [], 0
boards = []
def info(**kw):
    base = dict(id="", cid="", name="", ip="", desc="", type=0, status=3, index=0, webrtc=0,
                apiport=0, ctrport=0, hip="", acc="")
    base.update(kw)
    return base
for b, single in enumerate(summary["singles"]):
    ip = single["ip"]
    lst = json.load(urllib.request.urlopen(f"http://{ip}:81/dc_api/v1/list/{ip}"))["data"]
    childs = []
    for d in lst:
        n += 1
        childs.append({"info": info(id=f"inst-{n}", cid=d["id"], name=d["name"], ip=d["ip"],
                                    type=0x404, index=d["index"], webrtc=d["webrtc"],
                                    apiport=d["api_port"], ctrport=d["ctr_port"], hip=ip),
                       "childs": []})
        targets.append(f'{d["ip"]}:{d["ctr_port"]}')
    boards.append({"info": info(id=f"board-{b}", name=f"single-{b}", ip=ip, type=0x2203),
                   "childs": childs})
root = {"info": info(id="single", name="single", type=1, status=0), "childs": boards}
json.dump({"nodes": [root]}, open(f"{work}/korven/config/Terms.yaml", "w"))
open(f"{work}/targets", "w").write("\n".join(targets) + "\n")
PY

# Errors only: a Debug line per datagram would measure the log.
bench_korven_start "$build/korven" "$work/korven" -- -log 1
kpid=$BENCH_PID kport=$BENCH_PORT

python3 - "$work" "$kport" "$control" "$tool" "$total" <<'PY'
import json, subprocess, sys, time, urllib.parse, urllib.request
work, kport, control, tool, total = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
api = f"http://127.0.0.1:{kport}/ajax.php"
def call(**form):
    data = urllib.parse.urlencode(form).encode()
    return json.load(urllib.request.urlopen(api, data))
def counted():
    return json.load(urllib.request.urlopen(f"http://{control}/datagrams"))["count"]
def reset():
    urllib.request.urlopen(urllib.request.Request(f"http://{control}/datagrams", method="DELETE"))
def measure(cmd, expected):
    """Datagrams per second that arrived, and the share of those sent."""
    reset()
    start = time.monotonic()
    subprocess.run(cmd, check=True)
    last, last_t = -1, start
    while True:
        c = counted()
        now = time.monotonic()
        if c != last:
            last, last_t = c, now
        if c >= expected or now - last_t > 0.5:
            break
        time.sleep(0.02)
    return last / (last_t - start), last / expected

token = call(c="home", a="login", adminname="admin", password="bench-pass")["data"]["token"]
targets = open(f"{work}/targets").read().split()
print(f'{"instances":>10} {"relay msg/s":>12} {"plain msg/s":>12} {"ratio":>6} {"relay got":>9} {"plain got":>9}')
for n in (10, 100, 1000):
    ids = [f"inst-{i}" for i in range(1, n + 1)]
    assert call(c="mctrl", a="do", act="begin", token=token, ids=json.dumps(ids))["code"] == 200
    port = call(c="mctrl", a="info", token=token)["addr"].split(":")[2].split("?")[0]
    open(f"{work}/targets.{n}", "w").write("\n".join(targets[:n]) + "\n")
    messages = max(1, total // n)
    relay, relay_got = measure([tool, "ws", port, token, str(messages), "64"], (messages + 1) * n)
    plain, plain_got = measure([tool, "udp", f"{work}/targets.{n}", str(messages + 1), "64"],
                               (messages + 1) * n)
    print(f"{n:>10} {relay / n:>12.0f} {plain / n:>12.0f} {relay / plain:>6.2f} "
          f"{relay_got:>9.1%} {plain_got:>9.1%}")
    call(c="mctrl", a="do", act="end", token=token)
PY
