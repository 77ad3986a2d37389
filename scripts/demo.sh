#!/usr/bin/env bash
# The client on this machine against local stand-ins: the central authorization server (HTTPS,
# its own CA), with a configuration document that points at local services. Runs until Ctrl-C,
# or for DEMO_SECONDS seconds when that is set; then stops the client with SIGTERM.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
demo=$(mktemp -d /tmp/alert-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The client runs from a folder of its own, as on a site: the program, its key, its log.
mkdir -p "$demo/site/keys"
cp "$build/alert-client" "$demo/site/"
ssh-keygen -q -t ed25519 -N '' -C '' -f "$demo/site/keys/client"
cp "$demo/site/keys/client.pub" "$demo/authorized_keys"

cp "$root/tools/demo/config.json" "$demo/config.json"

"$build/tools/authserver/authserver" --listen 127.0.0.1:0 --port-file "$demo/auth.port" \
  --ca-out "$demo/ca.pem" --authorized-keys "$demo/authorized_keys" --config "$demo/config.json" &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/auth.port" ] && break; sleep 0.1; done
auth_port=$(cat "$demo/auth.port")
echo "authorization stand-in on https://127.0.0.1:$auth_port/server"

ALERT_CLIENT_AUTH_URL="https://127.0.0.1:$auth_port/server" ALERT_CLIENT_CA_FILE="$demo/ca.pem" \
  "$demo/site/alert-client" &
client=$!
pids+=("$client")
echo "alert-client running (pid $client); log: $demo/site/log/alertClient.log"
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  echo "press Ctrl-C to stop it"
  trap 'true' INT
  wait "$client" || true
fi
kill -TERM "$client" 2>/dev/null || true
wait "$client" || true
echo "---- $demo/site/log/alertClient.log"
cat "$demo/site/log/alertClient.log"
