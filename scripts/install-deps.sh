#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need; does nothing when all are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libpq-dev libpaho-mqttpp-dev libpaho-mqtt-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libhowardhinnant-date-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  postgresql postgresql-contrib mosquitto mosquitto-clients openssh-client openssl curl ca-certificates tzdata systemd
  chromium chromium-driver python3-selenium
  python3-paho-mqtt python3-psycopg2
  prometheus
  dpkg-dev file adduser lintian
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The packaged services must not run on their default ports: tests start their own.
for s in mosquitto postgresql prometheus; do
  $SUDO service "$s" stop >/dev/null 2>&1 || true
done
