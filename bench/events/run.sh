#!/usr/bin/env bash
# Event-stream fan-out: STREAMS browsers hold "/events" open on one korven;
# a node renamed through "/ajax.php" must reach all of them. Prints, per
# trial, how many streams were open, korven's memory growth per stream and
# the delay from the rename until each stream had the frame (the first
# stream, the 50th and 99th percentile and the slowest, measured by the
# receiving client).
#
#   bench/events/run.sh [streams] [trials]   (defaults 10000 and 3)
#   bench/events/run.sh resume [streams] [missed] [trials]
#                                            (defaults 1000, 100 and 3)
#
#   bench/events/run.sh filtered [streams] [trials]
#                                            (defaults 10000 and 3)
#
# The resume mode has `missed` frames published while no stream is open,
# then `streams` streams reconnect at once naming the id they stood at, and
# prints when each of them had caught up (the last missed frame arrived).
#
# The filtered mode runs a simulated fleet (korven-devsim, single boards of
# 20 instances) and gives each of ACCOUNTS console accounts (default 100)
# HELD instances of its own (default 3; ACCOUNTS x HELD instances in all).
# Half of the streams are the administrator's, the other half are spread
# evenly over the console accounts (one login each). Each trial remarks, one
# after the other, one instance of every account (the next one of its own
# each trial) and measures, per remark, the delay until each stream that may
# see it (every administrator's stream and the streams of the account that
# holds it) has the frame: percentiles over all those deliveries, per class
# (admin, console) and the worst 99th percentile of a single remark; and the
# memory per stream, per class (the administrator's streams open first).
# Every frame of every stream is read: a console stream's frame about an
# instance its account does not hold counts as foreign (and is printed),
# and a stream that lacks an awaited frame as missing. Settings:
# KORVEN_BENCH_ACCOUNTS, KORVEN_BENCH_HELD.
#
# KORVEN_BENCH_BUILD names a build directory to use instead of building
# build-release. Goals: every stream receives the frame, 99th percentile at
# most 100 ms, at most 32 KiB per open stream; resuming, all caught up
# within 1 s; filtered: no foreign or missing frame, 99th percentile at most
# 100 ms, at most 16 KiB per stream.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mode=fanout
if [ "${1:-}" = resume ]; then
  mode=resume
  shift
  streams="${1:-1000}"
  missed="${2:-100}"
  trials="${3:-3}"
elif [ "${1:-}" = filtered ]; then
  mode=filtered
  shift
  streams="${1:-10000}"
  trials="${2:-3}"
  accounts="${KORVEN_BENCH_ACCOUNTS:-100}"
  held="${KORVEN_BENCH_HELD:-3}"
else
  streams="${1:-10000}"
  trials="${2:-3}"
fi
# The server holds one descriptor per stream and so does the client.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((streams + 1100)) ]; then
  echo "bench: descriptor limit $(ulimit -n) is too low for $streams streams" >&2
  exit 1
fi

build="${KORVEN_BENCH_BUILD:-$root/build-release}"
if [ -z "${KORVEN_BENCH_BUILD:-}" ]; then
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF >/dev/null
fi
tool="$build/events_client"
if [ ! -x "$tool" ] || [ "$root/bench/events/events_client.cpp" -nt "$tool" ]; then
  g++ -std=c++20 -O2 -o "$tool" "$root/bench/events/events_client.cpp"
fi

source "$root/bench/lib.sh"
work="$(mktemp -d /tmp/korven-bench-XXXXXX)"
cleanup() {
  # It saves its stores on the way out: wait, or its files outlive the removal.
  [ -z "${kpid:-}" ] || bench_korven_stop "$kpid"
  [ -z "${dpid:-}" ] || bench_korven_stop "$dpid"
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

# 250 streams per source address, well within the per-address share.
sources=$(( (streams + 249) / 250 ))
[ "$sources" -gt 250 ] && sources=250

api() { bench_api "$kport" "$1"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

if [ "$mode" = filtered ]; then
  sim="$build/tools/devsim/korven-devsim"
  [ -x "$sim" ] || { echo "bench: $sim is missing (build korven-devsim)" >&2; exit 1; }
  per_board=20
  boards=$(( (accounts * held + per_board - 1) / per_board ))
  device_pwd="bench device pw"
  image="registry.example.com/korven/orb_sdk:orb_sdk_3.0.0"
  net="127.$((130 + $$ % 50))"
  mkdir -p "$work/sim"
  "$sim" --singles "$boards" --instances "$per_board" --net "$net" --password "$device_pwd" \
    --sdk-image "$image" --state "$work/sim/state" --summary-file "$work/sim/summary.json" \
    >"$work/sim/out" 2>"$work/sim/err" &
  dpid=$!
  for _ in $(seq 300); do [ -f "$work/sim/summary.json" ] && break; sleep 0.1; done
  [ -f "$work/sim/summary.json" ] || { echo "bench: devsim did not start" >&2; cat "$work/sim/err" >&2; exit 1; }
  echo "fleet: $boards single boards of $per_board instances; $accounts console accounts holding $held each"
fi

# Adds the fleet's boards to korven, waits for every instance, creates the
# console accounts, grants each its own instances and logs them in; writes
# the plan the client reads.
setup_filtered() {
  python3 - "$kport" "$token" "$work/sim/summary.json" "$accounts" "$held" "$work/plan" <<'PY'
import concurrent.futures, json, sys, time, urllib.parse, urllib.request
port, token, summary, accounts, held, plan = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
def api(**form):
    data = urllib.parse.urlencode(form).encode()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/ajax.php", data, timeout=60) as r:
        return json.load(r)
singles = json.load(open(summary))["singles"]
for i, s in enumerate(singles):
    r = api(c="term", a="info", act="add", ttype="single", ip=s["ip"], name=f"bench{i}", token=token)
    assert r["code"] == 200, r
want = accounts * held
if want > 20 * len(singles):
    want = 20 * len(singles)
start = time.time()
while True:
    # A fresh "rand" each time: the server keeps a search's result per rand.
    r = api(c="term", a="search", ttype="android", page=1, limit=100000, rand=str(time.time()), token=token)
    ids = sorted(i["id"] for i in (r.get("data") or []))
    if len(ids) >= want:
        break
    if time.time() - start > 300:
        sys.exit(f"bench: {len(ids)}/{want} instances after 300 s")
    time.sleep(0.2)
print(f"  {len(ids)} instances found in {time.time() - start:.1f} s", flush=True)
def account(a):
    name = f"bench_c{a}"
    pw = f"{name} secret"
    r = api(c="admin", a="info", act="add", admin_type=3, adminname=name, password=pw,
            realname=name, status=1, token=token)
    assert r["code"] == 200, r
    # Distinct instances while there are enough, then shared.
    mine = [ids[(a * held + k) % len(ids)] for k in range(held)]
    r = api(c="admin", a="perm", act="add", uname=name, ptype="android", ids=json.dumps(mine),
            expireat=0, ttime=0, token=token)
    assert r["code"] == 200, r
    return name, pw, mine
def login(name, pw):
    # One at a time: logins in flight count as failures of their address
    # until they succeed, and a few at once lock it for a while.
    for _ in range(30):
        r = api(c="home", a="login", adminname=name, password=pw)
        if r["code"] == 200:
            return r["data"]["token"]
        time.sleep(1)
    sys.exit(f"bench: login of {name} refused: {r}")
start = time.time()
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    made = list(pool.map(account, range(accounts)))
lines = [f"account {name} {login(name, pw)} {','.join(mine)}" for name, pw, mine in made]
with open(plan, "w") as f:
    f.write(f"admin {token}\n" + "\n".join(lines) + "\n")
print(f"  {accounts} console accounts set up in {time.time() - start:.1f} s", flush=True)
PY
}

for trial in $(seq "$trials"); do
  trial_start=$(date +%s.%N)
  rm -rf "$work/korven"
  if [ "$mode" = filtered ]; then
    # The accounts' password digests (scrypt, 16 MiB each) would otherwise
    # leave freed memory in the allocator that the streams then reuse, and
    # their memory would not show: a fixed mmap threshold hands it back.
    bench_korven_start "$build/korven" "$work/korven" KORVEN_ORB_SYS_PWD="$device_pwd" \
      KORVEN_ORB_SDK_IMAGE="$image" MALLOC_MMAP_THRESHOLD_=1048576
  else
    bench_korven_start "$build/korven" "$work/korven"
  fi
  kpid=$BENCH_PID kport=$BENCH_PORT
  token=$(bench_login "$kport")
  if [ "$mode" = filtered ]; then
    echo "trial $trial:"
    setup_filtered
    started=$(date +%s.%N)
    "$tool" "$kport" "$token" - "$streams" "$sources" "$kpid" filtered "$work/plan" 1 | sed 's/^/  /'
    echo "  client_seconds $(echo "$(date +%s.%N) - $started" | bc)"
    echo "  trial_seconds $(echo "$(date +%s.%N) - $trial_start" | bc)"
    bench_korven_stop "$kpid"
    kpid=
    continue
  fi
  # A board on an address where nothing answers: its checks change nothing.
  id=$(api "c=term&a=info&act=add&ttype=single&ip=127.254.0.1&name=bench&token=$token" |
       field '["data"]["id"]')
  echo "trial $trial:"
  if [ "$mode" = resume ]; then
    "$tool" "$kport" "$token" "$id" "$streams" "$sources" "$kpid" resume "$missed" | sed 's/^/  /'
  else
    "$tool" "$kport" "$token" "$id" "$streams" "$sources" "$kpid" 3 | sed 's/^/  /'
  fi
  kill "$kpid" 2>/dev/null || true
  wait "$kpid" 2>/dev/null || true
  kpid=
done
