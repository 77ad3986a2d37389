#!/usr/bin/python3
"""A hive's burst as the broker sees it: alerts published at QoS 0 from a client of its own.

Publishes `--count` alerts of error code `--code` for hive `--hive` on `--topic`, each with its own
id and message ("<message> <n>"), keeping at most `--window` alerts published and not yet stored.
The stored ones are counted in the alerts database every `--poll-ms` over one kept connection
(the password in PGPASSWORD). Ends once every alert is stored, or once the count has not moved
for `--stall-s`, and prints one JSON object on standard output:

  published, stored   alerts published, rows counted at the end
  seconds             from the first publish to the reading that counted the last row
  publish_seconds     from the first publish to the last
  polls               readings of the count
  max_in_flight       most alerts published and not yet counted at once
"""

import argparse
import json
import sys
import threading
import time

import paho.mqtt.client as mqtt
import psycopg2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--broker-port", type=int, required=True)
    ap.add_argument("--topic", required=True)
    ap.add_argument("--code", required=True)
    ap.add_argument("--hive", required=True)
    ap.add_argument("--message", required=True)
    ap.add_argument("--id-prefix", required=True, help="the first 24 characters of every id, up to its last group")
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--level", required=True, help="the level the alerts are stored with")
    ap.add_argument("--window", type=int, default=200)
    ap.add_argument("--poll-ms", type=float, default=20)
    ap.add_argument("--stall-s", type=float, default=30)
    ap.add_argument("--pg-port", type=int, required=True)
    ap.add_argument("--pg-user", required=True)
    ap.add_argument("--pg-db", required=True)
    a = ap.parse_args()

    # Every payload is made before the first publish.
    payloads = [
        json.dumps({
            "id": "%s%012d" % (a.id_prefix, n),
            "level": a.code,
            "message": "%s %d" % (a.message, n),
            "time": "2024-03-07T20:30:00Z",
            "hive_id": a.hive,
        })
        for n in range(a.first, a.first + a.count)
    ]

    db = psycopg2.connect(host="127.0.0.1", port=a.pg_port, user=a.pg_user, dbname=a.pg_db, sslmode="disable")
    db.autocommit = True
    cur = db.cursor()
    count_sql = "SELECT count(*) FROM protected.alerts WHERE alert_level = %s AND hive_id = %s::uuid"

    def stored():
        cur.execute(count_sql, (a.level, a.hive))
        return cur.fetchone()[0]

    base = stored()  # rows of this level and hive before the burst (none, normally)

    connected = threading.Event()
    client = mqtt.Client(client_id="burst-publisher", clean_session=True, protocol=mqtt.MQTTv311)
    client.on_connect = lambda c, u, f, rc: connected.set() if rc == 0 else None
    client.connect("127.0.0.1", a.broker_port, keepalive=60)
    client.loop_start()
    if not connected.wait(10):
        print("burst_publish: the broker did not accept the connection", file=sys.stderr)
        return 1

    period = a.poll_ms / 1000.0
    published = 0
    done = 0
    polls = 0
    max_in_flight = 0
    last_published_at = None
    start = time.monotonic()
    next_poll = start
    last_change = start
    while True:
        # Room in the window: publish up to it.
        room = min(done + a.window - published, a.count - published)
        for _ in range(max(0, room)):
            client.publish(a.topic, payloads[published], qos=0)
            published += 1
        if room > 0 and published == a.count:
            last_published_at = time.monotonic()
        max_in_flight = max(max_in_flight, published - done)
        next_poll += period
        pause = next_poll - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        else:
            next_poll = time.monotonic()
        now_done = stored() - base
        read_at = time.monotonic()
        polls += 1
        if now_done != done:
            done = now_done
            last_change = read_at
        if done >= a.count:
            break
        if read_at - last_change > a.stall_s:
            print("burst_publish: %d of %d stored, no change for %.0f s" % (done, a.count, a.stall_s),
                  file=sys.stderr)
            break

    client.loop_stop()
    client.disconnect()
    db.close()
    print(json.dumps({
        "published": published,
        "stored": done,
        "seconds": last_change - start,
        "publish_seconds": (last_published_at or time.monotonic()) - start,
        "polls": polls,
        "max_in_flight": max_in_flight,
    }))
    return 0 if done >= a.count else 1


if __name__ == "__main__":
    sys.exit(main())
