#!/usr/bin/env bash
# End-to-end: the main tunnel node goes away while the machine floods the
# tunnel with several UDP flows, and comes back. Every packet that cannot be
# written to the node asks for a reset of the interface it was read from;
# the client must replace the interface once per failure of its link, not
# once per packet, so its threads and descriptors stay flat through the
# outage; once the node is back, traffic flows within the reconnect pause and
# the interface is no longer replaced.
#
#   outage.sh CLIENT NODE     CLIENT: tunnel-client-e2e, NODE: the Go test node
#
# Needs root and /dev/net/tun; exits 77 (skipped) without them. The set-up, in
# network namespaces of its own, is described in lib.sh.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

e2e_init "${1:?usage: outage.sh CLIENT NODE}" "${2:?usage: outage.sh CLIENT NODE}"
e2e_network
e2e_services
e2e_client

outage_seconds=8
# Threads and descriptors the client may hold above its figures before the
# outage: an interface's readers while the one before still ends, and the
# replaced interface's descriptors until then.
thread_slack=10 fd_slack=12

outage_under_flood "$outage_seconds" 1
echo "outage of $outage_seconds s under the flood: threads/descriptors/RSS before $threads0/$fds0/$((rss0 / 1024))M," \
  "each second$during; interface replaced $replaced times"
[ "$max_threads" -le $((threads0 + thread_slack)) ] || fail "threads grew during the outage: $threads0 -> $max_threads"
[ "$max_fds" -le $((fds0 + fd_slack)) ] || fail "descriptors grew during the outage: $fds0 -> $max_fds"
ok "node down under a flood: threads and descriptors flat"

start_main_node node-back
# The link dials again within its 3-second pause: pings, one at a time, for
# that and as long again.
gap=$(resumed "the node's return" 6) || exit 1
index2=$(utun_index)
# The flood still runs: the interface stays as it is, and traffic keeps flowing.
ip netns exec "$C" ping -n -c 6 -i 0.5 -W 1 10.201.0.2 >"$tmp/ping.txt" 2>&1 ||
  fail "pings lost after the node's return: $(cat "$tmp/ping.txt")"
index3=$(utun_index)
kill -0 "$flood" 2>/dev/null || fail "the flood ended before the checks after the node's return"
[ "$index3" = "$index2" ] || fail "the interface was replaced after traffic came back: index $index2 -> $index3"
echo "node back: ping answered after $gap s; interface index $index2 kept through 3 s of pings under the flood"
ok "node back under a flood: traffic within the reconnect pause, the interface no longer replaced"

api /deactive
[ "$(json "$body" code)" = 0 ] || fail "/deactive: $body"
kill -0 "$client" 2>/dev/null || fail "client is gone"
if grep -q 'ERROR: AddressSanitizer\|WARNING: ThreadSanitizer\|runtime error:' "$tmp/client.err"; then fail "sanitizer report from the client"; fi
echo "$passed passed, 0 failed"
