# Shared steps of the benchmarks that measure our HTTP server against nginx,
# sourced by their run.sh after setting `bench` (the name in messages), e.g.
#   bench="http bench"; source "$root/bench/common/lib.sh"
# Both servers are children of the script and are stopped by pid on exit.

# Stops with a message unless every tool given is on the path (or in /usr/sbin).
bench_need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "$bench: $tool is missing (scripts/packages/bench.txt)"; exit 1; }
  done
}

# Makes the scratch folder `work` (named after the prefix given), removed with
# both servers when the script ends.
bench_workdir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$work"
  ours_pid= peer_pid=
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  rm -rf "$work"
}

# Starts our server binary with one argument; sets `ours_pid` and `ours_port`
# (the port it prints first).
bench_start_ours() {
  "$1" "$2" > "$work/ours.port" 2> "$work/ours.err" &
  ours_pid=$!
  for _ in $(seq 50); do [ -s "$work/ours.port" ] && break; sleep 0.1; done
  ours_port=$(head -n1 "$work/ours.port")
  [ -n "$ours_port" ] || { echo "$bench: our server did not start: $(cat "$work/ours.err")"; exit 1; }
}

# A free loopback port, for nginx.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Writes $work/nginx.conf: nginx in the foreground, its files in $work, the
# worker connections given, no access log, long keep-alive; what the http
# block holds besides (the server on `peer_port`) comes on standard input.
bench_nginx_conf() {
  {
    cat <<CONF
daemon off;
master_process on;
worker_processes auto;
user root root;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections $1; }
http {
  access_log off;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
CONF
    cat
    echo "}"
  } > "$work/nginx.conf"
}

# Starts nginx in the foreground with $work/nginx.conf; sets `peer_pid` and
# waits until it accepts on `peer_port`.
bench_start_nginx() {
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx_bin" -c "$work/nginx.conf" -p "$work" -e "$work/nginx.err" &
  peer_pid=$!
  for _ in $(seq 50); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$peer_port)))" && break
    sleep 0.1
  done
}

# Requests per second of one wrk run of `duration` seconds.
bench_rps() {
  local conns=$1 url=$2 threads=$1
  [ "$threads" -gt 4 ] && threads=4
  wrk -t "$threads" -c "$conns" -d "${duration}s" "$url" 2>/dev/null | awk '/^Requests\/sec:/ {print $2}'
}
