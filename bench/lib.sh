# shellcheck shell=bash disable=SC2034  # BENCH_PID and BENCH_PORT are for the sourcing script
# Shared by the bench scripts (sourced): a korven of its own in a working
# directory, on the port it announces, with the administrator logged in.
#
#   bench_korven_start <korven binary> <working dir> [NAME=VALUE ...] [-- args]
#       starts korven with the environment given (KORVEN_PROXY_HTTP_PORT is
#       a free port, KORVEN_INIT_ADMIN_PWD is $BENCH_PASSWORD unless given)
#       and its output in <working dir>.out; waits until it answers on the
#       port it announces. Sets BENCH_PID and BENCH_PORT.
#   bench_login <port> [password]   prints the administrator's token
#   bench_api <port> <form>         POSTs a form to "/ajax.php", prints the answer
#   bench_korven_stop <pid>         SIGTERM and wait
#   bench_free_port                 prints a loopback port nobody holds now

BENCH_PASSWORD="${BENCH_PASSWORD:-bench-pass}"

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The TCP ports process $1 listens on.
bench_listening_ports() {
  ss -Hltnp 2>/dev/null | awk -v p="pid=$1," 'index($0, p) { n = split($4, a, ":"); print a[n] }'
}

bench_api() {
  curl -fs --data "$2" "http://127.0.0.1:$1/ajax.php"
}

bench_korven_start() {
  local bin="$1" dir="$2" env=() args=()
  shift 2
  while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then
      shift
      args=("$@")
      break
    fi
    env+=("$1")
    shift
  done
  mkdir -p "$dir"
  local port
  port=$(bench_free_port)
  (cd "$dir" && exec env KORVEN_PROXY_HTTP_PORT="$port" KORVEN_INIT_ADMIN_PWD="$BENCH_PASSWORD" \
     "${env[@]}" "$bin" "${args[@]}" >"$dir.out" 2>&1) &
  BENCH_PID=$!
  # A port that looked free may be taken by the time korven binds it (a
  # closing connection of an earlier run holds it); korven then moves up
  # and names the port it serves on. Its address line is the one to follow;
  # with the log limited to errors there is none, and the ports it listens
  # on tell instead (the group-control port does not answer "/ajax.php").
  local candidates p
  for _ in $(seq 600); do
    candidates=$(grep -ao '管理系统访问地址:http://[^ ]*:[0-9]*' "$dir/korven.log" 2>/dev/null |
                 tail -1 | sed 's/.*://') || true
    [ -n "$candidates" ] || candidates=$(bench_listening_ports "$BENCH_PID")
    for p in $candidates; do
      if curl -fs -o /dev/null "http://127.0.0.1:$p/ajax.php"; then
        BENCH_PORT=$p
        return 0
      fi
    done
    kill -0 "$BENCH_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: korven did not come up; the end of its log and output:" >&2
  tail -5 "$dir/korven.log" "$dir.out" >&2 2>/dev/null || true
  bench_korven_stop "$BENCH_PID"
  return 1
}

bench_login() {
  local port="$1" password="${2:-$BENCH_PASSWORD}" token=
  # The first answers may come before the account store is ready.
  for _ in $(seq 40); do
    token=$(bench_api "$port" "c=home&a=login&adminname=admin&password=$password" |
            python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])' 2>/dev/null) &&
      [ -n "$token" ] && break
    sleep 0.5
  done
  if [ -z "$token" ]; then
    echo "bench: korven on port $port refused the administrator's login" >&2
    return 1
  fi
  echo "$token"
}

bench_korven_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# A working directory for the run ($work) and the korven processes started
# in it ($pids, to be added to by the caller): both go when the script
# exits.
bench_work_with_korvens() {
  work="$(mktemp -d /tmp/korven-bench-XXXXXX)"
  pids=()
  trap bench_work_cleanup EXIT
}
bench_work_cleanup() {
  # Each saves its stores on the way out: wait, or its files outlive the removal.
  for p in "${pids[@]}"; do bench_korven_stop "$p"; done
  sleep 0.3
  rm -rf "$work"
}
