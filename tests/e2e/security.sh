#!/usr/bin/env bash
# Who may drive the client, end to end: the process runs as root in a network
# namespace of its own, started for a parent process that an ordinary account
# owns (a `sleep` run as uid 10001). Its JSON routes answer only root and that
# account; the shared-folder pages read with that account's rights; a
# forwarding rule to the control port does not make a caller local.
#
#   two namespaces:  client  10.98.0.1 --veth-- 10.98.0.2  net
#   (tunnel-client-e2e on :30000)                     (a caller on the network)
#
#   security.sh CLIENT NODE      NODE: only checked, as by run.sh
#
# Needs root; exits 77 (skipped) without it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

e2e_init "${1:?usage: security.sh CLIENT NODE}" "${2:?usage: security.sh CLIENT NODE}" setpriv
command -v setpriv >/dev/null || skip "setpriv not installed"

user=10001   # the parent's account
other=10002  # an account that is neither root nor the parent's
forward_port=18080
forbidden='{"code":-1,"message":"forbidden","data":null}'
routes=(/active /deactive /state /reset_token /proxy/add /proxy/list /proxy/del /fs/load_setting /fs/update_setting)
share_etc='{"directory":"/etc","passwd":"","enable":true}'

for ns in "$C" "$N"; do
  ip netns add "$ns" || fail "cannot make namespace $ns"
  ip -n "$ns" link set lo up
done
ip link add "$veth_c" netns "$C" type veth peer name "$veth_n" netns "$N" || fail "cannot make veth pair"
ip -n "$C" addr add 10.98.0.1/24 dev "$veth_c"
ip -n "$C" link set "$veth_c" up
ip -n "$N" addr add 10.98.0.2/24 dev "$veth_n"
ip -n "$N" link set "$veth_n" up

# call UID URL [CURL ARGS...]: a request as account UID (root: 0) from inside
# namespace $C (or $ns_from when set); sets $status and $body.
call() {
  local uid=$1 url=$2 out
  shift 2
  local as=()
  [ "$uid" -ne 0 ] && as=(setpriv --reuid "$uid" --regid "$uid" --clear-groups)
  out=$(ip netns exec "${ns_from:-$C}" "${as[@]}" curl -sS --noproxy '*' --max-time 20 -w '\n%{http_code}' "$@" "$url") ||
    fail "request $url as uid $uid failed"
  status=${out##*$'\n'} body=${out%$'\n'*}
}
local_api() { call "$1" "http://127.0.0.1:30000$2" "${@:3}"; }

# The body each route gets: harmless requests (no node to activate, a rule
# that cannot listen, a delete of nothing), and /etc shared.
body_of() {
  case $1 in
    /fs/update_setting) printf '%s' "$share_etc" ;;
    *) printf '{}' ;;
  esac
}

# every_route UID WANT: each JSON route answers UID with status WANT, and with
# the envelope of the refusal when that is 403.
every_route() {
  local uid=$1 want=$2 route
  for route in "${routes[@]}"; do
    local_api "$uid" "$route" --data "$(body_of "$route")"
    [ "$status" = "$want" ] || fail "$route as uid $uid: status $status, $body"
    if [ "$want" = 403 ]; then [ "$body" = "$forbidden" ] || fail "$route as uid $uid: $body"; fi
  done
}

# The parent: an ordinary account's process, owning its /proc entry before the
# client starts.
start parent "$C" setpriv --reuid "$user" --regid "$user" --clear-groups sleep 600
parent=$started
for _ in $(seq 100); do
  [ "$(stat -c %u "/proc/$parent" 2>/dev/null)" = "$user" ] && break
  sleep 0.05
done
[ "$(stat -c %u "/proc/$parent")" = "$user" ] || fail "parent $parent does not run as uid $user"

e2e_client "$parent"

every_route "$other" 403
ok "uid $other gets 403 and the refusal on every JSON route"
every_route "$user" 200
every_route 0 200
ok "the parent's uid $user and root get 200 on every JSON route"

# What a web page sends: the owner's browser runs as the owner, yet neither a
# cross-site request nor a rebound host name drives the client.
for header in "Origin: https://evil.example" "Host: rebind.example:30000"; do
  local_api "$user" /fs/update_setting --data "$share_etc" -H "$header"
  [ "$status" = 403 ] && [ "$body" = "$forbidden" ] || fail "$header: status $status, $body"
done
ok "a request a web page makes (Origin, a host name not loopback) gets 403 from the parent's uid too"

# /etc is shared (the last update above): pages read with uid $user's rights.
local_api 0 /fs/load_setting
[ "$(json "$body" data.directory)" = /etc ] && [ "$(json "$body" data.enable)" = true ] || fail "share settings: $body"
local_api "$other" /shadow
[ "$status" = 403 ] && [ "${body%$'\n'}" = "403 Forbidden" ] || fail "/shadow: status $status, $(head -c 200 <<<"$body")"
local_api "$other" /passwd
[ "$status" = 200 ] && grep -q '^root:' <<<"$body" || fail "/passwd: status $status"
# A folder that others may not read (Debian's keeps private keys) is not listed.
if [ -d /etc/ssl/private ] && [ $((0$(stat -c %a /etc/ssl/private) & 4)) -eq 0 ]; then
  local_api "$other" /ssl/private
  [ "$status" = 500 ] && grep -q '目录读取失败' <<<"$body" || fail "/ssl/private: status $status"
fi
ok "with /etc shared: /shadow refused (403, no bytes), /passwd served, a closed folder not listed"

# A forwarding rule to the control port: whoever comes through it is no local
# caller, from the network or from loopback, while the pages still answer.
rule=$(printf '{"from_ip":"","from_port":%d,"to_ip":"127.0.0.1","to_port":30000,"protocol":"tcp"}' "$forward_port")
local_api "$user" /proxy/add --data "$rule"
[ "$status" = 200 ] && [ "$(json "$body" code)" = 0 ] || fail "/proxy/add: $body"
ns_from=$N call 0 "http://10.98.0.1:30000/state"
[ "$status" = 403 ] && [ "$body" = "$forbidden" ] || fail "network caller, direct: status $status, $body"
for route in /state /proxy/list /fs/load_setting; do
  ns_from=$N call 0 "http://10.98.0.1:$forward_port$route"
  [ "$status" = 403 ] && [ "$body" = "$forbidden" ] || fail "network caller through the rule, $route: status $status, $body"
done
call 0 "http://127.0.0.1:$forward_port/state"
[ "$status" = 403 ] || fail "root through the rule: status $status, $body"
ns_from=$N call 0 "http://10.98.0.1:$forward_port/passwd"
[ "$status" = 200 ] || fail "page through the rule: status $status"
ok "a rule forwarding to the control port gives its callers 403, the network's and root's alike"

# Without a parent: root alone, and the pages with nobody's rights.
kill -TERM "$client"
for _ in $(seq 50); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
e2e_client 0
local_api "$user" /state
[ "$status" = 403 ] || fail "no parent: uid $user got $status"
local_api 0 /state
[ "$status" = 200 ] || fail "no parent: root got $status"
local_api 0 /fs/update_setting --data "$share_etc"
local_api "$user" /shadow
[ "$status" = 403 ] || fail "no parent: /shadow status $status"
ok "without a parent only root drives the client, and nobody's rights serve the pages"

echo "$passed passed"
