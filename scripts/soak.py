#!/usr/bin/env python3
"""A long run of the whole system on this machine, with its checks at the end.

Starts on loopback, as `make demo` does, a private PostgreSQL, mosquitto, the authorization and
SMS gateway stand-ins and the built client in a folder of its own. For SOAK_MINUTES minutes
(default 10) the hive simulator publishes alerts at a steady rate (SOAK_RATE per second, default
1; levels critical, warning and info in turn), the broker and PostgreSQL are restarted in turn
every SOAK_OUTAGE_EVERY seconds (default 60) for SOAK_OUTAGE_SECONDS (default 5), and one
critical paging in three is answered with its code from Maja's phone on the reply topic.

At the end it stops the client with SIGTERM and checks, from the database and the gateway's
records, every alert published while the broker and the database were both up and the client
was connected to the broker (as its log shows), with SOAK_MARGIN seconds (default 3) on either
side of every outage and reconnection:
  - stored exactly once;
  - paged, when critical;
and for every acknowledged alert, that no page went out after the acknowledgement.
Alerts published during an outage are counted apart: the client subscribes with QoS 0 on a clean
session, so what the broker holds for it while it is away is lost by design.
Prints the client's resident memory at start and end. Exit status 1 when a check fails.

Usage: soak.py BUILD_DIR
"""

import datetime
import email.utils
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HIVE = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161"  # seeded "Fargo North 1"
MAJA = "+17015550101"  # seeded: pages for Fargo, may acknowledge
MAJA_ID = "0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b"
SITE_NUMBER = "+15005550006"
LEVELS = ["E101", "E205", "E300"]  # critical, warning, info
CRITICAL = "E101"


def setting(name, default):
    value = os.environ.get(name, "")
    return type(default)(value) if value else default


MINUTES = setting("SOAK_MINUTES", 10.0)
RATE = setting("SOAK_RATE", 1.0)
# Every minute, or three times in a shorter run.
OUTAGE_EVERY = setting("SOAK_OUTAGE_EVERY", min(60.0, MINUTES * 20))
OUTAGE_SECONDS = setting("SOAK_OUTAGE_SECONDS", 5.0)
MARGIN = setting("SOAK_MARGIN", 3.0)
# A paging that must have been sent is looked for this long after the load ends.
SETTLE_SECONDS = 10.0


def say(text):
    print(f"soak: {text}", flush=True)


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Site:
    """The services of one run and the processes it started."""

    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="alert-soak.")
        os.chmod(self.dir, 0o755)
        self.procs = []
        self.root = os.getuid() == 0
        self.pgbin = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True).stdout.strip()
        if not os.path.exists(os.path.join(self.pgbin, "initdb")):
            self.pgbin = sorted(d for d in os.listdir("/usr/lib/postgresql"))[-1]
            self.pgbin = f"/usr/lib/postgresql/{self.pgbin}/bin"
        self.pg_up = False
        self.mq = None

    # ---- PostgreSQL ----
    def as_server(self, args, **kw):
        if self.root:
            args = ["runuser", "-u", "postgres", "--"] + args
        return subprocess.run(args, check=True, **kw)

    def pg_ctl(self, *args):
        self.as_server([os.path.join(self.pgbin, "pg_ctl"), "-D", f"{self.dir}/pg/data"] + list(args),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_postgres(self):
        self.pg_port = free_port()
        self.super_pw = os.urandom(12).hex()
        self.app_pw = os.urandom(12).hex()
        os.makedirs(f"{self.dir}/pg")
        with open(f"{self.dir}/pg/superuser.pw", "w") as f:
            f.write(self.super_pw + "\n")
        os.chmod(f"{self.dir}/pg/superuser.pw", 0o600)
        if self.root:
            shutil.chown(f"{self.dir}/pg", "postgres")
            shutil.chown(f"{self.dir}/pg/superuser.pw", "postgres")
        with open(f"{self.dir}/initdb.log", "w") as log:
            self.as_server([os.path.join(self.pgbin, "initdb"), "-N", "-D", f"{self.dir}/pg/data", "-U", "postgres",
                            f"--pwfile={self.dir}/pg/superuser.pw", "--auth=scram-sha-256", "-E", "UTF8",
                            "--locale=C.UTF-8"], stdout=log, stderr=log)
        self.postgres_up()
        self.psql("postgres", self.super_pw, "postgres",
                  "-c", f"CREATE ROLE alert_client LOGIN PASSWORD '{self.app_pw}'",
                  "-c", "CREATE DATABASE alerts OWNER alert_client",
                  "-c", "CREATE DATABASE client_default OWNER alert_client")
        self.psql("alert_client", self.app_pw, "alerts", "-f", f"{ROOT}/db/alerts_init.sql", "-f", f"{ROOT}/db/seed.sql")

    def postgres_up(self):
        self.pg_ctl("-l", f"{self.dir}/pg/server.log", "-w", "-t", "60", "-o",
                    f"-p {self.pg_port} -c listen_addresses=127.0.0.1 -c unix_socket_directories={self.dir}/pg "
                    "-c fsync=off", "start")
        self.pg_up = True

    def postgres_down(self):
        self.pg_ctl("-m", "fast", "-w", "stop")
        self.pg_up = False

    def psql(self, user, password, db, *args):
        env = dict(os.environ, PGPASSWORD=password)
        return subprocess.run([os.path.join(self.pgbin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                               "-p", str(self.pg_port), "-U", user, "-d", db] + list(args),
                              env=env, check=True, capture_output=True, text=True).stdout

    def query(self, sql):
        """Rows of a query on the alerts database, each a list of texts."""
        out = self.psql("alert_client", self.app_pw, "alerts", "-A", "-t", "-F", "\t", "-c", sql)
        return [line.split("\t") for line in out.splitlines() if line]

    # ---- mosquitto ----
    def start_broker(self):
        self.mq_port = free_port()
        with open(f"{self.dir}/mosquitto.conf", "w") as f:
            f.write(f"per_listener_settings false\nallow_anonymous true\npersistence false\n"
                    f"listener {self.mq_port} 127.0.0.1\n")
        os.chmod(f"{self.dir}/mosquitto.conf", 0o644)
        self.broker_up()

    def broker_up(self):
        log = open(f"{self.dir}/mosquitto.log", "a")
        self.mq = subprocess.Popen(["mosquitto", "-c", f"{self.dir}/mosquitto.conf"], stdout=log, stderr=log)
        import socket

        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.mq_port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("mosquitto did not start")

    def broker_down(self):
        self.mq.terminate()
        self.mq.wait(10)
        self.mq = None

    # ---- the stand-ins and the client ----
    def spawn(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def wait_port_file(self, path):
        for _ in range(100):
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return int(open(path).read().strip())
            time.sleep(0.1)
        raise RuntimeError(f"no port in {path}")

    def start_standins_and_client(self):
        sms_token = os.urandom(12).hex()
        with open(f"{ROOT}/tools/smsgateway/accounts.example.json") as f:
            accounts = f.read().replace("demo-token-not-a-secret", sms_token)
        with open(f"{self.dir}/accounts.json", "w") as f:
            f.write(accounts)

        def db_record(name, db, script):
            with open(f"{ROOT}/db/{script}") as f:
                init = f.read()
            return {"name": name, "type": "postgres", "addr": "127.0.0.1", "port": str(self.pg_port),
                    "config": {"user": "alert_client", "password": self.app_pw, "db": db, "init_script": init}}

        with open(f"{ROOT}/tools/demo/config.json") as f:
            document = json.loads(f.read().replace("@MQTT_PORT@", str(self.mq_port)).replace("@SMS_TOKEN@", sms_token)
                                  .replace("@MQTT_PASSWORD@", os.urandom(12).hex()))
        document["pg_default_db"] = db_record("default", "client_default", "default_init.sql")
        document["pg_alerts_db"] = db_record("alerts", "alerts", "alerts_init.sql")
        with open(f"{self.dir}/config.json", "w") as f:
            json.dump(document, f)
        os.chmod(f"{self.dir}/config.json", 0o600)

        self.site = f"{self.dir}/site"
        os.makedirs(f"{self.site}/keys")
        shutil.copy(f"{self.build}/alert-client", self.site)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", f"{self.site}/keys/client"],
                       check=True)
        shutil.copy(f"{self.site}/keys/client.pub", f"{self.dir}/authorized_keys")

        quiet = open(f"{self.dir}/standins.log", "w")
        self.spawn([f"{self.build}/tools/authserver/authserver", "--listen", "127.0.0.1:0", "--port-file",
                    f"{self.dir}/auth.port", "--ca-out", f"{self.dir}/ca.pem", "--authorized-keys",
                    f"{self.dir}/authorized_keys", "--config", f"{self.dir}/config.json", "--quiet"],
                   stdout=quiet, stderr=quiet)
        auth_port = self.wait_port_file(f"{self.dir}/auth.port")
        self.spawn([f"{self.build}/tools/smsgateway/smsgateway", "--listen", "127.0.0.1:0", "--port-file",
                    f"{self.dir}/sms.port", "--ca-out", f"{self.dir}/sms-ca.pem", "--accounts",
                    f"{self.dir}/accounts.json", "--quiet"], stdout=quiet, stderr=quiet)
        self.sms_port = self.wait_port_file(f"{self.dir}/sms.port")
        with open(f"{self.dir}/roots.pem", "w") as out:
            for name in ("ca.pem", "sms-ca.pem"):
                with open(f"{self.dir}/{name}") as f:
                    out.write(f.read())
        self.tls = ssl.create_default_context(cafile=f"{self.dir}/sms-ca.pem")

        env = dict(os.environ,
                   ALERT_CLIENT_AUTH_URL=f"https://127.0.0.1:{auth_port}/server",
                   ALERT_CLIENT_CA_FILE=f"{self.dir}/roots.pem",
                   ALERT_CLIENT_SMS_URL=f"https://127.0.0.1:{self.sms_port}",
                   ALERT_CLIENT_PORTAL_ADDR=f"127.0.0.1:{free_port()}")
        out = open(f"{self.site}/stdout.txt", "w")
        self.client = self.spawn([f"{self.site}/alert-client"], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.log_path = f"{self.site}/log/alertClient.log"
        for _ in range(600):
            if os.path.exists(self.log_path) and "msg=main initialization=complete" in open(self.log_path).read():
                return
            if self.client.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError(f"the client did not start; see {self.log_path}")

    def messages(self):
        with urllib.request.urlopen(f"https://127.0.0.1:{self.sms_port}/control/messages", context=self.tls,
                                    timeout=30) as r:
            return json.load(r)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.mq is not None:
            self.broker_down()
        if self.pg_up:
            try:
                self.postgres_down()
            except subprocess.CalledProcessError:
                pass


def publish(site, payload_args):
    """Runs the hive simulator for one alert; its id, or None when it could not publish."""
    r = subprocess.run([f"{site.build}/tools/hive/hive", "--broker", f"tcp://127.0.0.1:{site.mq_port}", "--user", "hive",
                        "--password", "soak", "--topic", "site/alerts", "--hive", HIVE] + payload_args,
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0 or not r.stdout.strip():
        return None
    return r.stdout.split("\t")[0]


class Replier(threading.Thread):
    """Answers one critical paging in three from Maja's phone, as soon as her page arrives."""

    def __init__(self, site, run):
        super().__init__(daemon=True)
        self.site, self.run_id = site, run
        self.stopping = threading.Event()
        self.answered = {}  # alert number -> (time, whether the broker took the reply)
        self.pattern = re.compile(rf"MESSAGE: (?:\[\w+\] )?soak {run} (\d+)\n.*Please respond with (\d{{6}}) to ack", re.S)

    def run(self):
        while not self.stopping.is_set():
            try:
                messages = self.site.messages()
            except OSError:
                messages = []
            for m in messages:
                if m.get("direction") != "outbound-api" or m.get("to") != MAJA:
                    continue
                found = self.pattern.search(m.get("body", ""))
                if not found:
                    continue
                n = int(found.group(1))
                if n % 9 != 0 or n in self.answered:  # every third critical one (levels cycle by three)
                    continue
                reply = json.dumps({"From": MAJA, "To": SITE_NUMBER, "Body": found.group(2)})
                r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.site.mq_port), "-q", "1",
                                    "-t", "site/sms/reply", "-m", reply], capture_output=True, timeout=30)
                self.answered[n] = (time.time(), r.returncode == 0)
            self.stopping.wait(0.5)


def log_events(path):
    """(time, kind) of the client's broker connection records: 'up' or 'down'."""
    events = []
    record = re.compile(r'^time=(\S+) .*"(Connection Established|Connection Lost)"')
    with open(path, errors="replace") as f:
        for line in f:
            m = record.match(line)
            if m:
                at = datetime.datetime.fromisoformat(m.group(1)).timestamp()
                events.append((at, "up" if m.group(2) == "Connection Established" else "down"))
    return events


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    site = Site(build)
    run = os.urandom(3).hex()
    failures = []
    outages = []  # (start, end, what)
    try:
        site.start_postgres()
        site.start_broker()
        site.start_standins_and_client()
        rss_start = rss_kib(site.client.pid)
        say(f"running {MINUTES:g} min in {site.dir}: {RATE:g} alerts/s, an outage of {OUTAGE_SECONDS:g} s every "
            f"{OUTAGE_EVERY:g} s (broker and PostgreSQL in turn); client RSS at start {rss_start} KiB")

        replier = Replier(site, run)
        replier.start()
        published = []  # (number, id, level, time) of the alerts the broker took
        not_published = 0
        begin = time.time()
        end = begin + MINUTES * 60
        next_outage = begin + OUTAGE_EVERY
        broker_turn = True
        n = 0
        while time.time() < end:
            now = time.time()
            if now >= next_outage:
                what = "broker" if broker_turn else "postgres"
                start = time.time()
                site.broker_down() if broker_turn else site.postgres_down()
                # Alerts go on being published (and refused) while the service is away.
                while time.time() < start + OUTAGE_SECONDS:
                    n += 1
                    at = time.time()
                    alert = publish(site, ["--level", LEVELS[n % 3], "--message", f"soak {run} {n}"])
                    if alert is None:
                        not_published += 1
                    else:
                        published.append((n, alert, LEVELS[n % 3], at))
                    time.sleep(max(0.0, at + 1 / RATE - time.time()))
                site.broker_up() if broker_turn else site.postgres_up()
                outages.append((start, time.time(), what))
                say(f"{what} restarted after {time.time() - start:.1f} s")
                broker_turn = not broker_turn
                next_outage += OUTAGE_EVERY
                continue
            n += 1
            level = LEVELS[n % 3]
            at = time.time()
            alert = publish(site, ["--level", level, "--message", f"soak {run} {n}"])
            if alert is None:
                not_published += 1
            else:
                published.append((n, alert, level, at))
            time.sleep(max(0.0, at + 1 / RATE - time.time()))
        time.sleep(SETTLE_SECONDS)
        replier.stopping.set()
        replier.join()
        rss_end = rss_kib(site.client.pid)

        # ---- checks ----
        connection = log_events(site.log_path)

        def clean(t):
            for start, stop, _ in outages:
                if start - MARGIN <= t <= stop + MARGIN:
                    return False
            state = None
            for at, kind in connection:
                if abs(at - t) <= MARGIN:
                    return False
                if at < t:
                    state = kind
            return state == "up"

        rows = {r[0]: r for r in site.query(
            "SELECT id, count(*) OVER (PARTITION BY id), coalesce(ack_user::text, ''), "
            "coalesce(extract(epoch FROM ack_time)::text, ''), coalesce(sms_code, '') "
            f"FROM protected.alerts WHERE message LIKE '%soak {run} %'")}
        by_message = {}
        # The stored message carries the hive's error code in front: "[E101] soak <run> <n>".
        for number, count in site.query(
                f"SELECT substring(message FROM 'soak {run} (\\d+)$'), count(*) FROM protected.alerts "
                f"WHERE message LIKE '%soak {run} %' GROUP BY 1"):
            by_message[int(number)] = int(count)
        messages = site.messages()
        pages = {}  # alert number -> times of pages to anyone
        page = re.compile(rf"MESSAGE: (?:\[\w+\] )?soak {run} (\d+)\n.*(Please respond with \d{{6}} to ack|\(Ack Code \d{{6}}\))", re.S)
        for m in messages:
            if m.get("direction") != "outbound-api":
                continue
            found = page.search(m.get("body", ""))
            if found:
                sent = email.utils.parsedate_to_datetime(m["date_created"]).timestamp()
                pages.setdefault(int(found.group(1)), []).append(sent)

        counted = [p for p in published if clean(p[3])]
        apart = len(published) - len(counted)
        missing = [p for p in counted if p[1] not in rows]
        twice = [p for p in counted if by_message.get(p[0], 0) > 1]
        unpaged = [p for p in counted if p[2] == CRITICAL and p[0] not in pages]
        # Acknowledged by an employee or closed by the system: either way no page may follow.
        acked = {p[0]: rows[p[1]] for p in published if p[1] in rows and rows[p[1]][3]}
        paged_after_ack = [k for k, row in acked.items() if any(t > float(row[3]) + 1 for t in pages.get(k, []))]
        stored_apart = sum(1 for p in published if not clean(p[3]) and p[1] in rows)
        by_employee = sum(1 for row in acked.values() if row[2] == MAJA_ID)
        replies_taken = sum(1 for _, ok in replier.answered.values() if ok)

        say(f"alerts: {n} raised, {len(published)} taken by the broker, {not_published} refused by it (broker down)")
        say(f"counted: {len(counted)} published while everything was up and connected; "
            f"{apart} near an outage counted apart ({stored_apart} of them stored)")
        say(f"stored exactly once: {len(counted) - len(missing) - len(twice)} of {len(counted)} "
            f"({len(missing)} missing, {len(twice)} stored twice)")
        critical = sum(1 for p in counted if p[2] == CRITICAL)
        say(f"critical alerts paged: {critical - len(unpaged)} of {critical}")
        say(f"replies: {len(replier.answered)} sent, {replies_taken} taken by the broker; "
            f"{by_employee} alerts acknowledged by Maja; {len(acked)} acknowledged in all, "
            f"{len(paged_after_ack)} of them paged after it")
        say(f"pages sent: {sum(len(v) for v in pages.values())}; outages: {len(outages)}; "
            f"client connection records: {sum(1 for _, k in connection if k == 'down')} lost, "
            f"{sum(1 for _, k in connection if k == 'up')} established")
        say(f"client RSS: start {rss_start} KiB, end {rss_end} KiB")
        if missing:
            failures.append(f"not stored: {', '.join(f'soak {run} {p[0]} ({p[1]})' for p in missing[:10])}")
        if twice:
            failures.append(f"stored twice: {', '.join(f'soak {run} {p[0]}' for p in twice[:10])}")
        if unpaged:
            failures.append(f"critical, not paged: {', '.join(f'soak {run} {p[0]}' for p in unpaged[:10])}")
        if paged_after_ack:
            failures.append(f"paged after its acknowledgement: {', '.join(f'soak {run} {k}' for k in paged_after_ack[:10])}")
        if not counted:
            failures.append("no alert was published while everything was up")

        site.client.send_signal(signal.SIGTERM)
        status = site.client.wait(120)
        if status != 0:
            failures.append(f"the client ended with status {status}")
        with open(site.log_path, errors="replace") as f:
            log = f.read()
        if 'msg="signal caught" sig=terminated' not in log:
            failures.append("no signal record in the client's log")
    finally:
        site.stop()
    for f in failures:
        say(f"FAILED: {f}")
    if failures:
        say(f"FAILED; the run's files stay in {site.dir}")
    else:
        shutil.rmtree(site.dir, ignore_errors=True)
        say("passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
