#!/usr/bin/env bash
# The audit trail's cost and its queries, on the real korven (release build
# from KORVEN_BENCH_BUILD, or build-release, built here when not named).
#
#   bench/audit/run.sh throughput [calls] [runs]     (defaults 2000 and 7)
#   bench/audit/run.sh history [records]             (default 10000000)
#
# throughput: state-changing management calls (account remarks, groups
# added; bench/journal/client.py) against one binary started twice, with
# the trail (A) and with AUDIT_ENABLED off (B). Prints the figures of both
# and A/B; goal: with the trail at least 0.9 of the throughput without, so
# A/B of the wall time at most 1.11.
#
# history: an audit directory of a busy fleet (180 day files, `records`
# records of 2000 instances and 200 accounts; bench/audit/gen_trail.cpp)
# under /tmp, korven started on it, and once it logged that its index is
# ready (the closed days' sidecars written), timed queries through
# c=admin&a=audit&act=lst: one instance's history (node=, 100 a page) first
# and 20 times more, an unfiltered first page, and an action over a year.
# Prints each query's time as the client saw it, the count it answered, and
# korven's resident memory (now and its peak). Goal: one instance's history
# over 10 million records in under 200 ms. The directory (some 2.4 GB for
# 10 million) is removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mode="${1:-}"
case "$mode" in
  throughput) calls="${2:-2000}"; runs="${3:-7}" ;;
  history) records="${2:-10000000}" ;;
  *) sed -n '2,22p' "$0" >&2; exit 2 ;;
esac

build="${KORVEN_BENCH_BUILD:-$root/build-release}"
if [ -z "${KORVEN_BENCH_BUILD:-}" ]; then
  KORVEN_BUILD_TARGETS=korven "$root/scripts/build.sh" "$build" \
    -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF >/dev/null
fi
bin="$build/korven"

source "$root/bench/lib.sh"
bench_work_with_korvens

if [ "$mode" = throughput ]; then
  bench_korven_start "$bin" "$work/on"
  pids+=("$BENCH_PID"); pon=$BENCH_PORT
  bench_korven_start "$bin" "$work/off" KORVEN_AUDIT_ENABLED=false
  pids+=("$BENCH_PID"); poff=$BENCH_PORT
  grep -q '审计记录已关闭' "$work/off/korven.log" ||
    { echo "bench: the second korven keeps a trail" >&2; exit 1; }
  python3 "$root/bench/vs.py" -n "$runs" --b "python3 $root/bench/journal/client.py $poff $calls" \
    --a "python3 $root/bench/journal/client.py $pon $calls"
  on_lines=$(cat "$work"/on/audit/audit-*.jsonl | wc -l)
  echo "records written by the korven with the trail: $on_lines; without: $(cat "$work"/off/audit/audit-*.jsonl 2>/dev/null | wc -l)"
  exit 0
fi

# ---- history ----------------------------------------------------------------
gen="$build/gen_trail"
if [ ! -x "$gen" ] || [ "$root/bench/audit/gen_trail.cpp" -nt "$gen" ]; then
  g++ -std=c++20 -O2 -o "$gen" "$root/bench/audit/gen_trail.cpp"
fi
mkdir -p "$work/k/audit" "$work/k/config"
t0=$(date +%s.%N)
node=$("$gen" "$work/k/audit" "$records")
t1=$(date +%s.%N)
echo "trail: $records records in $(ls "$work/k/audit" | wc -l) day files," \
  "$(du -sh "$work/k/audit" | cut -f1), written in $(printf '%.1f' "$(echo "$t1 - $t0" | bc)") s"

bench_korven_start "$bin" "$work/k"
pids+=("$BENCH_PID"); port=$BENCH_PORT; kpid=$BENCH_PID
t0=$(date +%s.%N)
# The index of the closed days is written in the background from start;
# korven logs when it is done.
for _ in $(seq 36000); do
  grep -aq '审计索引就绪' "$work/k/korven.log" 2>/dev/null && break
  kill -0 "$kpid" 2>/dev/null || { echo "bench: korven went away" >&2; tail -5 "$work/k.out" >&2; exit 1; }
  sleep 0.1
done
t1=$(date +%s.%N)
grep -ao '审计索引就绪[^]]*' "$work/k/korven.log" | tail -1
echo "index ready $(printf '%.1f' "$(echo "$t1 - $t0" | bc)") s after korven answered;" \
  "sidecars: $(du -shc "$work"/k/audit/.audit-*.idx | tail -1 | cut -f1)"
token=$(bench_login "$port")

python3 - "$port" "$token" "$node" "$kpid" <<'PY'
import http.client, json, statistics, sys, time, urllib.parse
port, token, node, pid = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
conn = http.client.HTTPConnection("127.0.0.1", int(port))

def lst(**form):
    body = urllib.parse.urlencode({"c": "admin", "a": "audit", "act": "lst", "token": token, **form})
    t = time.perf_counter()
    conn.request("POST", "/ajax.php", body, {"Content-Type": "application/x-www-form-urlencoded"})
    r = json.loads(conn.getresponse().read())
    ms = (time.perf_counter() - t) * 1000
    if r.get("code") != 200:
        sys.exit(f"bench: the query {form} was answered {r}")
    return ms, r

def rss():
    out = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "VmHWM"):
            out[k] = int(v.split()[0]) // 1024
    return out

m = rss()
print(f"korven resident with the index ready, before any query: {m['VmRSS']} MiB")
ms, r = lst(node=node, limit=100)
print(f"one instance's history, first query: {ms:.1f} ms, count {r['count']}, {len(r['data'])} on the page")
times = [lst(node=node, limit=100)[0] for _ in range(20)]
print(f"one instance's history, 20 more: median {statistics.median(times):.1f} ms, max {max(times):.1f} ms")
ms, r = lst(node=node, limit=100, page=3)
print(f"one instance's history, page 3: {ms:.1f} ms")
ms, r = lst(limit=100)
print(f"everything, page 1: {ms:.1f} ms, count {r['count']}")
year = int(time.time()) - 365 * 86400
ms, r = lst(action="reboot", limit=100, **{"from": year})
print(f"action=reboot over a year: {ms:.1f} ms, count {r['count']}")
ms, r = lst(action="admin.perm", limit=100, **{"from": year})
print(f"action=admin.perm (a path prefix) over a year: {ms:.1f} ms, count {r['count']}")
ms, r = lst(action="reboot", limit=100, page=500, **{"from": year})
print(f"action=reboot, page 500: {ms:.1f} ms")
m = rss()
print(f"korven resident: {m['VmRSS']} MiB now, peak {m['VmHWM']} MiB")
PY
