#!/usr/bin/env bash
# Start-up synchronisation of a simulated fleet: korven-devsim brings up
# cluster boards with cores and instances, the boards are added through the
# terminal API, and the script waits until every core has status 3 and every
# instance is in the tree.
#
#   bench/sync/run.sh [clusters] [cores per board] [instances per core] [mode]
#     defaults: 250 4 4 synced
#     mode synced:    every core already runs the SDK image
#     mode provision: no core has the SDK; each is provisioned from an
#                     archive staged in korven's share directory
#
# Environment: BUILD_DIR (default build-release, built here when missing).
# Prints the time to a synchronised tree, the peak number of concurrent SSH
# connections to the fleet (sampled every 50 ms) and korven's peak RSS.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
clusters="${1:-250}"
cores="${2:-4}"
instances="${3:-4}"
mode="${4:-synced}"
build="${BUILD_DIR:-$root/build-release}"

if [ ! -x "$build/korven" ] || [ ! -x "$build/tools/devsim/korven-devsim" ]; then
  "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEN_TESTS=OFF >/dev/null
fi

work="$(mktemp -d /tmp/korven-bench-sync-XXXXXX)"
cleanup() {
  [ -n "${sampler:-}" ] && kill "$sampler" 2>/dev/null || true
  # It saves its stores on the way out: wait, or its files outlive the removal.
  [ -z "${kpid:-}" ] || bench_korven_stop "$kpid"
  [ -n "${dpid:-}" ] && kill "$dpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/lib.sh"

password="bench pw"
image="registry.example.com/korven/orb_sdk:orb_sdk_3.0.0"
net="127.$((60 + RANDOM % 60))"
mkdir -p "$work/sim" "$work/korven/share"
sim_args=(--clusters "$clusters" --cores "$cores" --instances "$instances" --net "$net"
  --password "$password" --state "$work/sim/state" --summary-file "$work/sim/summary.json")
if [ "$mode" = synced ]; then
  sim_args+=(--sdk-image "$image")
else
  # A minimal image archive that "docker load" on the simulated cores reads,
  # staged under the name korven looks for.
  python3 - "$work/korven/share" "$image" <<'PY'
import hashlib, io, json, sys, tarfile
share, image = sys.argv[1], sys.argv[2]
tag = image.rsplit(":", 1)[1]
name = f"{tag}-{hashlib.sha256(image.encode()).hexdigest()[:12]}.tar"
layer = io.BytesIO()
with tarfile.open(fileobj=layer, mode="w", format=tarfile.USTAR_FORMAT) as t:
    data = b"sdk\n"
    info = tarfile.TarInfo("sdk.txt"); info.size = len(data)
    t.addfile(info, io.BytesIO(data))
layer_bytes = layer.getvalue()
layer_id = hashlib.sha256(layer_bytes).hexdigest()
config = json.dumps({"architecture": "arm64", "os": "linux",
                     "rootfs": {"type": "layers", "diff_ids": ["sha256:" + layer_id]}}).encode()
config_name = hashlib.sha256(config).hexdigest() + ".json"
manifest = json.dumps([{"Config": config_name, "RepoTags": [image],
                        "Layers": [layer_id + "/layer.tar"]}]).encode()
with tarfile.open(f"{share}/{name}", "w", format=tarfile.USTAR_FORMAT) as t:
    for path, blob in ((config_name, config), (layer_id + "/layer.tar", layer_bytes),
                       ("manifest.json", manifest)):
        info = tarfile.TarInfo(path); info.size = len(blob)
        t.addfile(info, io.BytesIO(blob))
PY
fi
"$build/tools/devsim/korven-devsim" "${sim_args[@]}" >"$work/sim/out" 2>"$work/sim/err" &
dpid=$!
for _ in $(seq 600); do [ -f "$work/sim/summary.json" ] && break; sleep 0.1; done
[ -f "$work/sim/summary.json" ] || { echo "devsim did not start"; cat "$work/sim/err"; exit 1; }

bench_korven_start "$build/korven" "$work/korven" KORVEN_ORB_SYS_PWD="$password" \
  KORVEN_ORB_SDK_IMAGE="$image"
kpid=$BENCH_PID port=$BENCH_PORT
api() { bench_api "$port" "$1"; }
token=$(bench_login "$port")

# Korven's concurrent SSH connections to the fleet.
(peak=0
  while :; do
    n=$(ss -Htnp state established "( dport = :22 )" dst "$net.0.0/16" 2>/dev/null | grep -c "pid=$kpid," || true)
    [ "$n" -gt "$peak" ] && peak=$n && echo "$peak" >"$work/ssh_peak"
    sleep 0.05
  done) &
sampler=$!

start=$(date +%s.%N)
python3 - "$work/sim/summary.json" <<'PY' | while read -r ip; do api "c=term&a=info&act=add&ttype=z36&name=b&ip=$ip&token=$token" >/dev/null; done
import json, sys
for c in json.load(open(sys.argv[1]))["clusters"]: print(c["ip"])
PY

want_cores=$((clusters * cores))
want_instances=$((want_cores * instances))
while :; do
  ready=$(api "c=term&a=search&ttype=coreboard&page=1&limit=100000&rand=$RANDOM$RANDOM&token=$token" |
    python3 -c 'import json,sys; print(sum(1 for c in json.load(sys.stdin).get("data") or [] if c["status"] == 3))')
  inst=$(api "c=term&a=search&ttype=android&page=1&limit=1&rand=$RANDOM$RANDOM&token=$token" |
    python3 -c 'import json,sys; print(json.load(sys.stdin).get("count", 0))')
  if [ "$ready" -ge "$want_cores" ] && [ "$inst" -ge "$want_instances" ]; then break; fi
  now=$(date +%s.%N)
  if [ "$(echo "$now - $start > 600" | bc)" = 1 ]; then
    echo "not synchronised after 600 s: $ready/$want_cores cores, $inst/$want_instances instances"
    exit 1
  fi
  sleep 0.2
done
end=$(date +%s.%N)
printf 'mode=%s boards=%d cores=%d instances=%d\n' "$mode" "$clusters" "$want_cores" "$want_instances"
printf 'time to synchronised tree: %.2f s\n' "$(echo "$end - $start" | bc)"
echo "peak concurrent SSH connections: $(cat "$work/ssh_peak" 2>/dev/null || echo 0)"
sleep 1
echo "SSH connections still open 1 s later: $(ss -Htnp state established "( dport = :22 )" 2>/dev/null | grep -c "pid=$kpid," || true)"
echo "korven open descriptors: $(ls /proc/$kpid/fd | wc -l)"
echo "korven peak RSS: $(grep VmHWM /proc/$kpid/status | awk '{print $2, $3}')"
