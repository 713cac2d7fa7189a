set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
B=${B:-build}
e2e_init $B/src/tunnel-client-e2e $B/tests/node/tunnel-node
e2e_network; e2e_services; e2e_client
ip -n "$N" route add blackhole 10.99.5.5
api /active -H "Authorization: $token" --data '{"node":{"ip":"10.99.5.5","port":7000,"cipher":"abc"}}'
echo "active: $body in $api_time"
sleep 1
api /deactive; echo "deactive: $body in $api_time s"
api /state; echo "state: $body in $api_time s"
# empty body, no node, unresolvable name
api /active --data ''; echo "empty: $body"
api /active --data '{}'; echo "no node: $body"
api /active -H "Authorization: $token" --data '{"node":{"ip":"nosuch.invalid","port":7000,"cipher":"abc"}}'; echo "bad name: $body in $api_time"
api /active -H "Authorization: $token" --data '{"node":{"ip":"10.99.0.2","port":7000,"cipher":"abc"},"direct_node":{"10.202.0.0/24":{"ip":"10.99.0.3","port":7001,"cipher":"abcd"}}}'; echo "short direct: $body"
api /state/; echo "state/: $status $body"
ip -n "$C" link show
tail $state_dir/tunnel.log
