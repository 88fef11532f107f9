#!/usr/bin/env python3
"""A fleet of real oska-session-service processes on one broker: when their DH1s and their
broker connections arrive.

Starts one mosquitto on a free loopback port, a front before it that every vehicle
connects through (it notes each CONNECT and can refuse it with CONNACK 0x89 "Server busy",
like tests/support's RefusingBrokerFront), one oska-time-sim that serves every vehicle,
one oska-backend-sim per vehicle (the simulator serves one VIN and one topic prefix; each
connects to mosquitto directly), a mosquitto_sub that notes when each DH1 and DH3 reaches
the broker, and N services, each with its own identity (oska-provision with its own VIN),
state folder, OSKA_TOPIC_PREFIX (fleet/<VIN>/) and OSKA_MQTT_CLIENT_ID (the VIN). The
services run on their default settings unless --pace or --spread say otherwise.

The service takes authentic time only within an hour of its system clock, and the next
master-session boundary is days away: the services run with build/bench/fleet/
liboska_bench_clock_shift.so preloaded, which moves their realtime clock (not the monotonic
and boot clocks their timers use) by the time simulator's --offset.

Scenarios (--scenario):
  boundary  authentic time (oska-time-sim --offset) is set so that a master-session boundary
            comes --lead seconds (60) after the last vehicle reached its DH0 wait (the first
            agreements take --settle seconds at most, 5 by default). Runs until every
            vehicle has sent a DH3 for the new master session. Reports the DH1s per second
            after the boundary, the busiest second as a share of the fleet, and when the
            vehicles agreed.
  refusal   the fleet starts with empty state while the front refuses every CONNECT for
            --refuse seconds (75), then relays. Reports the connection attempts per second,
            the busiest second after the first as a share of the fleet, attempts per
            vehicle, and the time from the recovery until 99 % and all have agreed.
  absent    like boundary, but every backend stops --absent-start seconds (5) before the
            boundary and returns --absent seconds (80) later. With --share-group the
            backends take DH1 through a shared subscription with a kept session (they must
            support --share-group), so DH1s sent meanwhile wait in the broker. Reports
            when each vehicle agreed after the return.

The run ends by itself: when every vehicle agreed, or at --timeout (default: the spread plus
15 minutes). Every figure goes to --json too; the logs stay in the work folder it prints.

  bench/fleet/fleet_bench.py --scenario boundary                      # defaults: 50 vehicles, spread 3600 s
  bench/fleet/fleet_bench.py --scenario boundary --pace fixed --spread 0   # the old timing
  bench/fleet/fleet_bench.py --scenario refusal [--pace fixed --spread 0]
  bench/fleet/fleet_bench.py --scenario boundary --vehicles 5 --spread 5 --lead 10   # a quick look
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench/service_cycle"))
from service_cycle import accepts_connections, count_in, free_port, stop_children, wait_for  # noqa: E402
MASTER_SESSION_S = 168 * 24 * 3600  # counted from the Unix epoch
DH1_OID = "XOLA-OskaKeyEst-8124.CODH1"
DH3_OID = "XOLA-OskaKeyEst-8124.CODH3"


def read_varint(data, i):
    """MQTT variable byte integer at data[i]: (value, index after it), or None if incomplete."""
    value = 0
    for shift in range(0, 28, 7):
        if i >= len(data):
            return None
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, i
    raise ValueError("malformed variable byte integer")


def connect_client_id(packet):
    """Client id of an MQTT v5 (or 3.1.1) CONNECT packet; '' when it cannot be read."""
    try:
        _, i = read_varint(packet, 1)
        i += 2 + int.from_bytes(packet[i:i + 2], "big")  # protocol name
        level = packet[i]
        i += 1 + 1 + 2  # level, flags, keep alive
        if level == 5:
            length, i = read_varint(packet, i)
            i += length
        size = int.from_bytes(packet[i:i + 2], "big")
        return packet[i + 2:i + 2 + size].decode(errors="replace")
    except (IndexError, TypeError, ValueError):
        return ""


class BrokerFront:
    """A listener before mosquitto: reads each connection's CONNECT, notes (time, client id,
    refused), and either answers CONNACK with the refusal's reason code and closes, or
    relays the connection to the broker both ways."""

    def __init__(self, broker_port):
        self.broker_port = broker_port
        self.port = free_port()
        self.refusing = False
        self.reason = 0x89  # Server busy
        self.attempts = []
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", self.port))
        ready.set()
        self.loop.run_forever()

    async def _read_packet(self, reader):
        head = await reader.readexactly(1)
        length, shift, lengths = 0, 0, b""
        while True:
            byte = await reader.readexactly(1)
            lengths += byte
            length |= (byte[0] & 0x7F) << shift
            shift += 7
            if not byte[0] & 0x80:
                break
            if shift > 21:
                raise ValueError("malformed remaining length")
        return head + lengths + await reader.readexactly(length)

    async def _serve(self, reader, writer):
        try:
            connect = await asyncio.wait_for(self._read_packet(reader), 10)
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, ConnectionError):
            writer.close()
            return
        refusing = self.refusing
        self.attempts.append((time.time(), connect_client_id(connect), refusing))
        if refusing:
            writer.write(bytes([0x20, 3, 0x00, self.reason, 0x00]))  # CONNACK v5, no properties
            try:
                await writer.drain()
            except ConnectionError:
                pass
            writer.close()
            return
        try:
            broker_reader, broker_writer = await asyncio.open_connection("127.0.0.1", self.broker_port)
        except OSError:
            writer.close()
            return
        broker_writer.write(connect)
        await asyncio.gather(self._pipe(reader, broker_writer), self._pipe(broker_reader, writer))

    @staticmethod
    async def _pipe(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()


class Fleet:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.build = Path(args.build).resolve()
        self.logs = work / "logs"
        self.logs.mkdir(parents=True)
        self.children = []
        self.vins = [f"OSKAFLEET{i:06d}" for i in range(args.vehicles)]
        self.backends = {}

    def spawn(self, argv, log, env=None):
        full = dict(os.environ)
        full.update(env or {})
        out = open(self.logs / log, "ab")
        child = subprocess.Popen([str(a) for a in argv], stdout=out, stderr=subprocess.STDOUT, env=full,
                                 stdin=subprocess.DEVNULL)
        out.close()
        self.children.append(child)
        return child

    def provision(self):
        def one(vin):
            subprocess.run([ROOT / "tools/provision/oska-provision", "--out", self.work / vin / "pki", "--vin", vin],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with ThreadPoolExecutor(4) as pool:
            list(pool.map(one, self.vins))

    def start_broker(self):
        port = free_port()
        conf = self.work / "mosquitto.conf"
        conf.write_text((ROOT / "tests/support/mosquitto-common.conf").read_text() +
                        f"listener {port} 127.0.0.1\nmax_queued_messages 1000\n" +
                        ("user root\n" if os.geteuid() == 0 else ""))
        self.spawn(["mosquitto", "-c", conf], "mosquitto.log")
        wait_for(lambda: accepts_connections(port), 10, "the broker's port", 0.02)
        self.broker_port = port
        self.front = BrokerFront(port)
        # What reaches the broker, with its arrival time (seconds.nanoseconds) and topic.
        self.sub_log = self.logs / "broker-messages.log"
        self.spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-V", "mqttv5", "-q", "1",
                    "-F", "%U %t", "-t", f"fleet/+/{DH1_OID}", "-t", f"fleet/+/{DH3_OID}"], self.sub_log.name)

    def start_time_sim(self, offset):
        port = free_port()
        self.offset = offset
        self.spawn([self.build / "tools/time_sim/oska-time-sim", "--port", str(port), "--offset", str(offset)],
                   "time-sim.log")
        wait_for(lambda: accepts_connections(port), 10, "the time simulator", 0.02)
        config = json.loads((ROOT / "deploy/ClientConfig.json").read_text())
        config["services"]["AuthenticTime"]["serverBaseUri"] = f"http://127.0.0.1:{port}"
        (self.work / "ClientConfig.json").write_text(json.dumps(config))
        (self.work / "phm.ini").write_text("instance-id=oska-session-service\nsupervision-entity-id=1\n"
                                           "checkpoint-id=1\nsupervision-cycle=10\nexpected-alive-indications=2\n")

    def backend_argv(self, vin):
        argv = [self.build / "tools/backend_sim/oska-backend-sim", "--credentials", self.work / vin / "pki/backend",
                "--state", self.work / vin / "backend-state", "--vin", vin]
        if self.args.share_group:
            argv += ["--share-group", self.args.share_group, "--client-id", f"backend-{vin}"]
        return argv

    def start_backends(self):
        """Starts (or starts again) every backend; returns once each has its subscriptions."""
        ready = {vin: count_in(self.logs / f"backend-{vin}.log", "ready for vehicle") for vin in self.vins}
        for vin in self.vins:
            log = f"backend-{vin}.log"
            self.backends[vin] = self.spawn(self.backend_argv(vin), log, {
                "OSKA_BROKER_URL": f"mqtt://127.0.0.1:{self.broker_port}", "OSKA_TOPIC_PREFIX": f"fleet/{vin}/"})
        wait_for(lambda: all(count_in(self.logs / f"backend-{v}.log", "ready for vehicle") > ready[v] for v in self.vins),
                 60, "the backend simulators", 0.2)

    def stop_backends(self):
        for vin, backend in self.backends.items():
            backend.terminate()
        for backend in self.backends.values():
            backend.wait(10)

    def start_services(self):
        notify = self.work / "notify.sock"
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(str(notify))
        threading.Thread(target=self._drain_notify, daemon=True).start()
        settings = {}
        if self.args.pace:
            settings["OSKA_RETRY_PACE"] = self.args.pace
        if self.args.spread is not None:
            settings["OSKA_BOUNDARY_SPREAD_S"] = str(self.args.spread)
        self.services = {}
        for vin in self.vins:
            env = {"OSKA_STATE_DIR": str(self.work / vin / "state"), "OSKA_ZEPH_DIR": str(self.work / vin / "pki/zeph"),
                   "OSKA_CLIENT_CONFIG": str(self.work / "ClientConfig.json"), "OSKA_PHM_INI": str(self.work / "phm.ini"),
                   "OSKA_BROKER_URL": f"mqtt://127.0.0.1:{self.front.port}", "OSKA_TOPIC_PREFIX": f"fleet/{vin}/",
                   "OSKA_MQTT_CLIENT_ID": vin, "NOTIFY_SOCKET": str(notify), "OSKA_LOG_LEVEL": self.args.log_level,
                   "LD_PRELOAD": str(self.build / "bench/fleet/liboska_bench_clock_shift.so"),
                   "OSKA_BENCH_CLOCK_SHIFT_S": str(self.offset), **settings}
            self.services[vin] = self.spawn([self.build / "service/oska-session-service"], f"service-{vin}.log", env)

    def _drain_notify(self):
        while True:
            self.notify.recv(4096)

    def waiting_for_dh0(self):
        return sum(count_in(self.logs / f"service-{v}.log", "Waiting for DH0") > 0 for v in self.vins)

    def broker_messages(self):
        """(time, VIN, 'DH1' or 'DH3') of every DH1 and DH3 that reached the broker so far."""
        found = []
        for line in self.sub_log.read_text(errors="replace").splitlines():
            parts = line.split()
            if len(parts) != 2 or not parts[1].startswith("fleet/"):
                continue
            _, vin, oid = parts[1].split("/", 2)
            found.append((float(parts[0]), vin, "DH1" if oid == DH1_OID else "DH3"))
        return found

    def exited(self):
        return [vin for vin, s in self.services.items() if s.poll() is not None]

    def stop(self):
        stop_children(self.children, 10)


def histogram(times, origin):
    """Counts per whole second since origin (seconds may be negative)."""
    return dict(sorted(Counter(int((t - origin) // 1) for t in times).items()))


def compact(hist):
    """'second:count' of every second that holds any, in order."""
    return " ".join(f"{s}:{n}" for s, n in hist.items())


def per_minute(times, origin):
    return dict(sorted(Counter(int((t - origin) // 60) for t in times).items()))


def agreed_after(messages, origin):
    """Seconds from origin until each vehicle's first DH3 after it, by VIN."""
    first = {}
    for t, vin, kind in sorted(messages):
        if kind == "DH3" and t >= origin and vin not in first:
            first[vin] = t - origin
    return first


def quantile(sorted_values, share):
    if not sorted_values:
        return None
    index = min(len(sorted_values) - 1, max(0, int(-(-share * len(sorted_values) // 1)) - 1))
    return sorted_values[index]


def run_until(fleet, done, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if done():
            return True
        if fleet.exited():
            raise RuntimeError(f"services exited: {fleet.exited()} (see {fleet.logs})")
        time.sleep(1)
    print(f"fleet_bench: {what} not reached within {timeout:.0f} s", file=sys.stderr)
    return False


def boundary_scenario(fleet, args, figures):
    now = time.time()
    boundary = (int(now) // MASTER_SESSION_S + 1) * MASTER_SESSION_S  # authentic, the next one
    planned = now + args.settle + args.lead  # real time at which it comes
    fleet.start_time_sim(int(round(boundary - planned)))
    real_boundary = boundary - fleet.offset
    fleet.start_backends()
    launched = time.time()
    fleet.start_services()
    n = args.vehicles
    run_until(fleet, lambda: fleet.waiting_for_dh0() == n, real_boundary - time.time() - 5, "every vehicle's DH0 wait")
    all_waiting = time.time()
    figures.update(launched_before_boundary_s=real_boundary - launched, all_waiting_before_boundary_s=real_boundary - all_waiting,
                   waiting_at_boundary=fleet.waiting_for_dh0())
    print(f"fleet_bench: {fleet.waiting_for_dh0()} of {n} vehicles wait for DH0, "
          f"{real_boundary - all_waiting:.0f} s before the boundary", flush=True)
    if args.scenario == "absent":
        time.sleep(max(0.0, real_boundary - args.absent_start - time.time()))
        stopped = time.time()
        fleet.stop_backends()
        time.sleep(max(0.0, stopped + args.absent - time.time()))
        returned = time.time()
        fleet.start_backends()
        figures.update(backends_stopped_s=stopped - real_boundary, backends_returned_s=returned - real_boundary)
    run_until(fleet, lambda: len(agreed_after(fleet.broker_messages(), real_boundary)) == n,
              max(0.0, real_boundary + args.timeout - time.time()), "every vehicle's new agreement")
    messages = fleet.broker_messages()
    dh1 = [t for t, _, kind in messages if kind == "DH1" and t >= real_boundary]
    hist = histogram(dh1, real_boundary)
    agreed = agreed_after(messages, real_boundary)
    figures.update(boundary_unix=boundary, real_boundary_unix=real_boundary, dh1_after_boundary=len(dh1),
                   dh1_per_second=hist, dh1_per_minute=per_minute(dh1, real_boundary),
                   busiest_second=max(hist.values(), default=0), busiest_second_share=max(hist.values(), default=0) / n,
                   agreed=len(agreed), agreed_after_boundary_s=sorted(agreed.values()))
    if args.scenario == "absent":
        since_return = sorted(t - figures["backends_returned_s"] for t in agreed.values())
        figures["agreed_after_return_s"] = since_return
        # The vehicles whose DH1 went out while no backend was there: those the outage hit.
        hit = {vin for t, vin, kind in messages if kind == "DH1" and
               real_boundary + figures["backends_stopped_s"] <= t < real_boundary + figures["backends_returned_s"]}
        figures["dh1_during_absence"] = len(hit)
        figures["hit_agreed_after_return_s"] = sorted(agreed[v] - figures["backends_returned_s"] for v in hit
                                                      if v in agreed)


def refusal_scenario(fleet, args, figures):
    fleet.start_time_sim(0)
    fleet.start_backends()
    fleet.front.refusing = True
    started = time.time()
    fleet.start_services()
    time.sleep(max(0.0, started + args.refuse - time.time()))
    fleet.front.refusing = False
    recovered = time.time()
    n = args.vehicles
    run_until(fleet, lambda: len(agreed_after(fleet.broker_messages(), started)) == n,
              max(0.0, recovered + args.timeout - time.time()), "every vehicle's agreement")
    attempts = [t for t, client, _ in fleet.front.attempts]
    hist = histogram(attempts, started)
    first = min(hist, default=0)
    later = {s: c for s, c in hist.items() if s > first}
    agreed = agreed_after(fleet.broker_messages(), started)
    since = sorted(t - (recovered - started) for t in agreed.values())
    refused = sum(1 for _, _, r in fleet.front.attempts if r)
    figures.update(refuse_s=recovered - started, attempts=len(attempts), refused=refused, attempts_per_second=hist,
                   attempts_per_vehicle=len(attempts) / n, first_second=hist.get(first, 0),
                   busiest_later_second=max(later.values(), default=0),
                   busiest_later_second_share=max(later.values(), default=0) / n,
                   agreed=len(agreed), agreed_after_recovery_s=since,
                   p99_after_recovery_s=quantile(since, 0.99) if len(since) == n else None)
    dh1 = [t for t, _, kind in fleet.broker_messages() if kind == "DH1"]
    figures["dh1_per_second_from_start"] = histogram(dh1, started)


def report(args, f):
    n = args.vehicles
    print(f"\nfleet_bench {args.scenario}: {n} vehicles, pace {args.pace or 'default (backoff)'}, "
          f"spread {args.spread if args.spread is not None else 'default (3600)'} s")
    if args.scenario in ("boundary", "absent"):
        print(f"all waiting for DH0 {f['all_waiting_before_boundary_s']:.0f} s before the boundary")
        print(f"DH1s after the boundary: {f['dh1_after_boundary']}; busiest second {f['busiest_second']} "
              f"({100 * f['busiest_second_share']:.0f} % of the fleet; goal <= 10 %)")
        print("DH1s per second after the boundary (second:count): " + compact(f["dh1_per_second"]))
        print("DH1s per minute after the boundary (minute:count): " + compact(f["dh1_per_minute"]))
        agreed = f["agreed_after_boundary_s"]
        if agreed:
            print(f"agreed for the new master session: {f['agreed']} of {n}; after the boundary: first {agreed[0]:.1f} s, "
                  f"median {agreed[len(agreed) // 2]:.1f} s, last {agreed[-1]:.1f} s")
        if args.scenario == "absent":
            hit = f["hit_agreed_after_return_s"]
            print(f"backends away from {f['backends_stopped_s']:.1f} s to {f['backends_returned_s']:.1f} s after the "
                  f"boundary; {f['dh1_during_absence']} vehicles sent DH1 meanwhile, {len(hit)} of them agreed, "
                  f"the last {hit[-1] if hit else float('nan'):.1f} s after the return (goal <= 300 s)")
    else:
        print(f"refused for {f['refuse_s']:.1f} s; {f['attempts']} connection attempts ({f['refused']} refused), "
              f"{f['attempts_per_vehicle']:.1f} per vehicle")
        print(f"first second {f['first_second']}; busiest later second {f['busiest_later_second']} "
              f"({100 * f['busiest_later_second_share']:.0f} % of the fleet; goal <= 20 %)")
        print("connection attempts per second from the start (second:count): " + compact(f["attempts_per_second"]))
        since = f["agreed_after_recovery_s"]
        if since:
            p99 = f["p99_after_recovery_s"]
            print(f"agreed: {f['agreed']} of {n}; after the recovery: median {since[len(since) // 2]:.1f} s, "
                  f"all but one {since[-2] if len(since) > 1 else since[-1]:.1f} s, "
                  f"99 % {'-' if p99 is None else f'{p99:.1f}'} s (goal <= 300 s), last {since[-1]:.1f} s")
        print("DH1s per second from the start: " + compact(f["dh1_per_second_from_start"]))
    print(f"logs: {f['work_dir']}/logs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scenario", choices=["boundary", "refusal", "absent"], required=True)
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--vehicles", type=int, default=50)
    parser.add_argument("--pace", choices=["backoff", "fixed"], help="OSKA_RETRY_PACE (default: the service's)")
    parser.add_argument("--spread", type=int, help="OSKA_BOUNDARY_SPREAD_S (default: the service's)")
    parser.add_argument("--settle", type=float, default=5, help="seconds the first agreements may take")
    parser.add_argument("--lead", type=float, default=60, help="seconds from the settle time to the boundary")
    parser.add_argument("--refuse", type=float, default=75, help="seconds the broker refuses (refusal)")
    parser.add_argument("--absent", type=float, default=80, help="seconds the backends are away (absent)")
    parser.add_argument("--absent-start", type=float, default=5, help="they leave this long before the boundary")
    parser.add_argument("--share-group", help="backends on this shared subscription with a kept session")
    parser.add_argument("--timeout", type=float,
                        help="seconds after the boundary or recovery to wait for the agreements "
                             "(default: the spread plus 15 minutes)")
    parser.add_argument("--log-level", default="info")
    parser.add_argument("--work", help="work folder (default: a new one under /tmp)")
    parser.add_argument("--json")
    args = parser.parse_args()
    if args.timeout is None:
        args.timeout = (3600 if args.spread is None else args.spread) + 900
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="oska-fleet-"))
    fleet = Fleet(args, work)
    figures = {"scenario": args.scenario, "vehicles": args.vehicles, "pace": args.pace, "spread": args.spread,
               "work_dir": str(work)}
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        fleet.provision()
        fleet.start_broker()
        if args.scenario == "refusal":
            refusal_scenario(fleet, args, figures)
        else:
            boundary_scenario(fleet, args, figures)
    finally:
        fleet.stop()
    figures["connection_attempts"] = len(fleet.front.attempts)
    report(args, figures)
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1))


if __name__ == "__main__":
    sys.exit(main())
