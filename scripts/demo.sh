#!/usr/bin/env bash
# The client on this machine against local services: a private PostgreSQL (loaded with the
# reference scripts and seed data of db/), a private mosquitto broker, the stand-in of the
# central authorization server (HTTPS, its own CA) handing out a configuration document that points
# at them, and the stand-in of the SMS gateway with its phone page; a Prometheus server scrapes the
# client's operations listener. Everything listens on 127.0.0.1 only. Runs until Ctrl-C, or for DEMO_SECONDS seconds
# when that is set; then stops the client with SIGTERM and shows its log.
#
# DEMO_STANDBY=1 starts a second client beside the first: a folder of its own with the same key,
# the same site and settings, its own portal and operations ports. One of the two takes the site
# (role=active), the other stands by; kill the active one (kill -9) to watch the standby take over.
# DEMO_PAGE_INTERVAL sets the wait between critical pages (ALERT_CLIENT_PAGE_INTERVAL, e.g. 30s),
# so that a failover during a critical paging is quick to see.
# DEMO_SMS_OPTIONS adds options to the SMS gateway stand-in's command line, to run it at the
# gateway's limits (e.g. "--concurrency 3 --send-rate 1 --sent-ms 3000
# --outcomes +4917611111111=undelivered:30003"; `smsgateway --help` lists them).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
demo=$(mktemp -d /tmp/alert-demo.XXXXXX)
chmod 755 "$demo"
pids=()
pgbin=
as_server() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$pgbin" ] && as_server "$pgbin/pg_ctl" -D "$demo/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A loopback port nobody listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
# The text of a file as a JSON string.
json_text() {
  printf '"'
  sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' -e 's/\r/\\r/g' "$1" | awk '{ printf "%s\\n", $0 }'
  printf '"'
}
secret() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# PostgreSQL: a fresh cluster run by the unprivileged server account, password logins only.
pgbin=$(pg_config --bindir 2>/dev/null || true)
[ -x "$pgbin/initdb" ] || pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
pg_port=$(free_port)
super_pw=$(secret)
app_pw=$(secret)
mkdir -p "$demo/pg"
printf '%s\n' "$super_pw" >"$demo/pg/superuser.pw"
chmod 600 "$demo/pg/superuser.pw"
[ "$(id -u)" = 0 ] && chown -R postgres: "$demo/pg"
as_server "$pgbin/initdb" -N -D "$demo/pg/data" -U postgres --pwfile="$demo/pg/superuser.pw" \
  --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$demo/pg/initdb.log" 2>&1
as_server "$pgbin/pg_ctl" -D "$demo/pg/data" -l "$demo/pg/server.log" -w -t 60 \
  -o "-p $pg_port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$demo/pg" start >/dev/null
psql_as() { # user password database [psql arguments]
  PGPASSWORD="$2" "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U "$1" -d "$3" "${@:4}"
}
# Only the client's role may connect to its databases: any other login to the cluster could
# otherwise take the site's lock (an advisory lock in the alerts database) and hold every client
# of the site standing by. PostgreSQL grants CONNECT to PUBLIC on every new database.
psql_as postgres "$super_pw" postgres -c "CREATE ROLE alert_client LOGIN PASSWORD '$app_pw'" \
  -c "CREATE DATABASE alerts OWNER alert_client" -c "CREATE DATABASE client_default OWNER alert_client" \
  -c "REVOKE CONNECT ON DATABASE alerts FROM PUBLIC" -c "REVOKE CONNECT ON DATABASE client_default FROM PUBLIC" \
  -c "GRANT CONNECT ON DATABASE alerts, client_default TO alert_client"
psql_as alert_client "$app_pw" alerts -f "$root/db/alerts_init.sql" -f "$root/db/seed.sql" >/dev/null
echo "PostgreSQL on 127.0.0.1:$pg_port (databases alerts, client_default; CONNECT only for alert_client)"

# mosquitto: one plain listener, no anonymous clients, an account per party with a secret of this
# run, and an ACL that gives each only its own topics: hives may only publish alerts, only the SMS
# gateway's account may publish replies, only the central side's account tables, update scripts
# and SMS accounts, and the client reads its five topics and publishes nothing.
mq_port=$(free_port)
mkdir -p "$demo/mqtt"
: >"$demo/mqtt/passwd"
chmod 600 "$demo/mqtt/passwd"
declare -A mq_pw
for account in site hive gateway central; do
  mq_pw[$account]=$(secret)
  # The password goes in on standard input, never on a command line.
  printf '%s\n%s\n' "${mq_pw[$account]}" "${mq_pw[$account]}" |
    mosquitto_passwd "$demo/mqtt/passwd" "$account" >/dev/null 2>&1
  # mosquitto_pub and mosquitto_sub read their options from $XDG_CONFIG_HOME.
  mkdir -p "$demo/mqtt/$account"
  printf -- '-h 127.0.0.1\n-p %s\n-u %s\n-P %s\n' "$mq_port" "$account" "${mq_pw[$account]}" |
    tee "$demo/mqtt/$account/mosquitto_pub" >"$demo/mqtt/$account/mosquitto_sub"
  printf '%s\n' "${mq_pw[$account]}" >"$demo/mqtt/$account/password"
  chmod 700 "$demo/mqtt/$account"
  chmod 600 "$demo/mqtt/$account"/*
done
cat >"$demo/mqtt/acl" <<'ACL'
# the alert client: reads its five topics
user site
topic read site/alerts
topic read site/tables
topic read site/sms/reply
topic read site/sms/update
topic read site/db/update

# hives: raise alerts, nothing else
user hive
topic write site/alerts

# the SMS gateway: the only account that publishes replies
user gateway
topic write site/sms/reply

# the central side: tables, update scripts, SMS accounts
user central
topic write site/tables
topic write site/db/update
topic write site/sms/update
ACL
chmod 600 "$demo/mqtt/acl"
# As root the broker reads its files as the packaged mosquitto user.
[ "$(id -u)" = 0 ] && chown mosquitto: "$demo/mqtt" "$demo/mqtt/passwd" "$demo/mqtt/acl"
chmod 700 "$demo/mqtt"
# log_type all: the broker's log shows each refused publish as "Denied PUBLISH".
printf 'per_listener_settings false\nallow_anonymous false\npassword_file %s\nacl_file %s\npersistence false\nlog_type all\nlistener %s 127.0.0.1\n' \
  "$demo/mqtt/passwd" "$demo/mqtt/acl" "$mq_port" >"$demo/mosquitto.conf"
chmod 644 "$demo/mosquitto.conf"
mosquitto -c "$demo/mosquitto.conf" >"$demo/mosquitto.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$mq_port") 2>/dev/null && break; sleep 0.1; done
echo "mosquitto on 127.0.0.1:$mq_port (topics site/...; accounts site, hive, gateway, central in $demo/mqtt, ACL $demo/mqtt/acl)"
# mosquitto_pub/mosquitto_sub as one of the broker's accounts.
as_account() { XDG_CONFIG_HOME="$demo/mqtt/$1" "${@:2}"; }
# The ACL at work, before the client listens: a reply published with a hive's account never reaches
# a reader of the reply topic, one published with the gateway's account does. (mosquitto answers a
# refused QoS 1 publish with an ordinary acknowledgement; only its log tells.)
as_account site mosquitto_sub -t site/sms/reply -C 2 -W 3 >"$demo/mqtt/acl-check.txt" 2>&1 &
reader=$!
for _ in $(seq 50); do grep -q 'Sending SUBACK' "$demo/mosquitto.log" && break; sleep 0.1; done
as_account hive mosquitto_pub -t site/sms/reply -q 1 -m 'reply forged with the hive account'
as_account gateway mosquitto_pub -t site/sms/reply -q 1 -m 'reply from the gateway account'
wait "$reader" || true
if grep -qx 'reply from the gateway account' "$demo/mqtt/acl-check.txt" &&
  ! grep -q 'forged' "$demo/mqtt/acl-check.txt"; then
  echo "broker ACL: a reply published with the hive account was refused, the gateway account's was delivered"
  grep 'Denied PUBLISH' "$demo/mosquitto.log" | sed 's/^[0-9]*: /  broker log: /'
else
  echo "broker ACL check failed: the reader of site/sms/reply got:" >&2
  cat "$demo/mqtt/acl-check.txt" >&2
  exit 1
fi

# The SMS gateway account: the example account with a token of this run.
sms_token=$(secret)
sed -e "s/demo-token-not-a-secret/$sms_token/" "$root/tools/smsgateway/accounts.example.json" >"$demo/accounts.json"
chmod 600 "$demo/accounts.json"

# The configuration document the central server hands out.
db_record() { # name database init-script
  printf '{"name": "%s", "type": "postgres", "addr": "127.0.0.1", "port": "%s", "config": {"user": "alert_client", "password": "%s", "db": "%s", "init_script": %s}}' \
    "$1" "$pg_port" "$app_pw" "$2" "$(json_text "$3")"
}
sed -e "s/@MQTT_PORT@/$mq_port/" -e "s/@MQTT_PASSWORD@/${mq_pw[site]}/" \
  -e "s|\"@DEFAULT_DB@\"|$(db_record default client_default "$root/db/default_init.sql" | sed 's/[&|\\]/\\&/g')|" \
  -e "s|\"@ALERTS_DB@\"|$(db_record alerts alerts "$root/db/alerts_init.sql" | sed 's/[&|\\]/\\&/g')|" \
  -e "s/@SMS_TOKEN@/$sms_token/" \
  "$root/tools/demo/config.json" >"$demo/config.json"
chmod 600 "$demo/config.json"

# The client runs from a folder of its own, as on a site: the program, its key, its log.
mkdir -p "$demo/site/keys"
cp "$build/alert-client" "$demo/site/"
ssh-keygen -q -t ed25519 -N '' -C '' -f "$demo/site/keys/client"
cp "$demo/site/keys/client.pub" "$demo/authorized_keys"

"$build/tools/authserver/authserver" --listen 127.0.0.1:0 --port-file "$demo/auth.port" \
  --ca-out "$demo/ca.pem" --authorized-keys "$demo/authorized_keys" --config "$demo/config.json" --quiet &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/auth.port" ] && break; sleep 0.1; done
auth_port=$(cat "$demo/auth.port")
echo "authorization stand-in on https://127.0.0.1:$auth_port/server"

# Replies typed on the phone page reach the client as the central side delivers them: on the
# "sms_reply" topic.
read -r -a sms_options <<<"${DEMO_SMS_OPTIONS:-}"
"$build/tools/smsgateway/smsgateway" --listen 127.0.0.1:0 --port-file "$demo/sms.port" \
  --ca-out "$demo/sms-ca.pem" --accounts "$demo/accounts.json" \
  --mqtt "tcp://127.0.0.1:$mq_port" --mqtt-user gateway --mqtt-password "${mq_pw[gateway]}" --reply-topic site/sms/reply --quiet \
  ${sms_options[@]+"${sms_options[@]}"} &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/sms.port" ] && break; sleep 0.1; done
sms_port=$(cat "$demo/sms.port")
echo "SMS gateway stand-in on https://127.0.0.1:$sms_port; phone page: https://127.0.0.1:$sms_port/phone"
echo "  its limits: curl --cacert $demo/sms-ca.pem https://127.0.0.1:$sms_port/control/limits (POST JSON there to change them)"
cat "$demo/ca.pem" "$demo/sms-ca.pem" >"$demo/roots.pem"

# Prometheus (Debian's server) with a configuration and a data folder of this run, scraping the
# client's operations listener every 5 s.
metrics_port=$(free_port)
prom_port=$(free_port)
standby_targets=
if [ -n "${DEMO_STANDBY:-}" ]; then
  metrics_port2=$(free_port)
  while [ "$metrics_port2" = "$metrics_port" ] || [ "$metrics_port2" = "$prom_port" ]; do metrics_port2=$(free_port); done
  standby_targets=", '127.0.0.1:$metrics_port2'"
fi
mkdir -p "$demo/prometheus/data"
# The rules the package ships, on targets labelled with their site as the README asks.
cat >"$demo/prometheus/prometheus.yml" <<PROM
global:
  scrape_interval: 5s
  evaluation_interval: 5s
rule_files:
  - $root/deploy/prometheus/alert-client.rules.yml
scrape_configs:
  - job_name: alert-client
    static_configs:
      - targets: ['127.0.0.1:$metrics_port'$standby_targets]
        labels:
          site: demo
PROM
prometheus --config.file="$demo/prometheus/prometheus.yml" --storage.tsdb.path="$demo/prometheus/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$demo/prometheus/prometheus.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$prom_port/-/ready" >/dev/null 2>&1 && break; sleep 0.1; done
if ! curl -sf "http://127.0.0.1:$prom_port/-/ready" >/dev/null 2>&1; then
  echo "Prometheus did not start:" >&2
  tail -20 "$demo/prometheus/prometheus.log" >&2
  exit 1
fi

portal_port=$(free_port)
# The settings both clients share; each adds its own portal and operations addresses.
client_env=(ALERT_CLIENT_AUTH_URL="https://127.0.0.1:$auth_port/server" ALERT_CLIENT_CA_FILE="$demo/roots.pem"
  ALERT_CLIENT_SMS_URL="https://127.0.0.1:$sms_port")
[ -n "${DEMO_PAGE_INTERVAL:-}" ] && client_env+=(ALERT_CLIENT_PAGE_INTERVAL="$DEMO_PAGE_INTERVAL")
env "${client_env[@]}" ALERT_CLIENT_PORTAL_ADDR="127.0.0.1:$portal_port" \
  ALERT_CLIENT_METRICS_ADDR="127.0.0.1:$metrics_port" \
  "$demo/site/alert-client" >"$demo/site/stdout.txt" 2>&1 &
client=$!
pids+=("$client")
clients=("$client")
echo "alert-client running (pid $client); log: $demo/site/log/alertClient.log"
echo "portal on http://127.0.0.1:$portal_port; registration form: http://127.0.0.1:$portal_port/forms/register"
echo "  its alert console: http://127.0.0.1:$portal_port/static/console/"
echo "operations listener on http://127.0.0.1:$metrics_port (/metrics, /healthz, /readyz)"
if [ -n "${DEMO_STANDBY:-}" ]; then
  # The second client: its own folder (program, the same key, its own log), the same site.
  mkdir -p "$demo/site2/keys"
  cp "$build/alert-client" "$demo/site2/"
  install -m 0600 "$demo/site/keys/client" "$demo/site2/keys/client"
  portal_port2=$(free_port)
  while [ "$portal_port2" = "$portal_port" ] || [ "$portal_port2" = "$metrics_port" ]; do portal_port2=$(free_port); done
  env "${client_env[@]}" ALERT_CLIENT_PORTAL_ADDR="127.0.0.1:$portal_port2" \
    ALERT_CLIENT_METRICS_ADDR="127.0.0.1:$metrics_port2" \
    "$demo/site2/alert-client" >"$demo/site2/stdout.txt" 2>&1 &
  client2=$!
  pids+=("$client2")
  clients+=("$client2")
  echo "second alert-client running (pid $client2); log: $demo/site2/log/alertClient.log"
  echo "  its portal on http://127.0.0.1:$portal_port2; operations listener on http://127.0.0.1:$metrics_port2 (/metrics, /readyz)"
  echo "  its alert console: http://127.0.0.1:$portal_port2/static/console/"
fi
# Which client took the site: the first log with role=active. Only its console serves; a standby's
# answers 503.
folders=(site) consoles=("$portal_port")
[ -n "${DEMO_STANDBY:-}" ] && folders+=(site2) consoles+=("$portal_port2")
active=
for _ in $(seq 600); do
  for i in "${!folders[@]}"; do
    if grep -q 'role=active' "$demo/${folders[$i]}/log/alertClient.log" 2>/dev/null; then
      active=$i
      break 2
    fi
  done
  sleep 0.1
done
if [ -n "$active" ]; then
  echo "active: pid ${clients[$active]}, alert console http://127.0.0.1:${consoles[$active]}/static/console/ (log in as Maja: United States, 701 555 0101; answer YES on the phone page)"
  for i in "${!folders[@]}"; do
    [ "$i" = "$active" ] && continue
    echo "standby: pid ${clients[$i]}, its console http://127.0.0.1:${consoles[$i]}/static/console/ answers 503 until it takes over"
    echo "fail over: kill -9 ${clients[$active]}   then watch: grep role= $demo/${folders[$i]}/log/alertClient.log"
    echo "  (Prometheus, the count of active clients, 1 but for a moment at a takeover: http://127.0.0.1:$prom_port/graph?g0.expr=sum(alert_client_role%7Brole%3D%22active%22%7D)&g0.tab=0)"
  done
else
  echo "no client logged role=active within 60 s; see the logs under $demo/site*/log/" >&2
fi
[ -n "${DEMO_PAGE_INTERVAL:-}" ] && echo "critical alerts are paged again every $DEMO_PAGE_INTERVAL (DEMO_PAGE_INTERVAL)"
echo "Prometheus on http://127.0.0.1:$prom_port, scraping it every 5 s; pages sent: http://127.0.0.1:$prom_port/graph?g0.expr=alert_client_pages_sent_total&g0.tab=0"
echo "  the alerting rules of deploy/prometheus and their state: http://127.0.0.1:$prom_port/alerts"
# A critical alert (error code E101) of the seeded hive "Fargo North 1" pages Maja Lindqvist and
# Chidi Okafor: their texts appear on the phone page, where a reply with the code acknowledges it.
hive_cmd="$build/tools/hive/hive --broker tcp://127.0.0.1:$mq_port --user hive --password \"\$(cat $demo/mqtt/hive/password)\" --topic site/alerts --hive 3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161"
echo "raise an alert: $hive_cmd --level E101 --message 'brood chamber temperature out of range'"
echo "  a burst of 5: add --count 5 (\"{n}\" in the message numbers them); a steady rate: --rate 2 --duration 30"
echo "  other levels: E205 and E207 (warning), E300 (info, stored, not paged), E102 (critical)"
echo "try: XDG_CONFIG_HOME=$demo/mqtt/central mosquitto_pub -t site/db/update -m 'CREATE TABLE protected.demo (x int)'"
echo "  (XDG_CONFIG_HOME=$demo/mqtt/<account> gives mosquitto_pub and mosquitto_sub that account)"
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  echo "press Ctrl-C to stop it"
  trap 'true' INT
  # With a standby the demo goes on while one of the two runs.
  wait "${clients[@]}" || true
fi
for c in "${clients[@]}"; do kill -TERM "$c" 2>/dev/null || true; done
for c in "${clients[@]}"; do wait "$c" || true; done
echo "---- $demo/site/log/alertClient.log"
cat "$demo/site/log/alertClient.log"
if [ -n "${DEMO_STANDBY:-}" ]; then
  echo "---- $demo/site2/log/alertClient.log"
  cat "$demo/site2/log/alertClient.log"
fi
