#!/usr/bin/env python3
"""The real oska-session-service process against its floors, measured in one run.

Starts a broker (tests/support/mosquitto-common.conf), the authentic-time simulator, the
backend simulator and the service as separate processes on loopback, then measures:

  exec to READY=1 of the service, against exec to main (READY=1 from main) of
      oska_exec_probe, which links the same libraries;
  DH0-driven cycles: the backend sends DH0, the service wipes its store, agrees a new
      SMS (connection set-up, DH1, DH2, DH3, stop) and waits for DH0 again; CPU of the
      service and of the backend simulator per cycle (from /proc), and DH1 publish to
      DH3 PUBACK from the service's own log;
  idle wake-ups per minute of the whole service (voluntary context switches of all its
      threads while it waits for DH0), against its watchdog period plus the 1 Hz time push,
      and its resident set at the end of that idle time (anonymous and file-backed);
  SIGTERM to exit;
  with --crl-entries N, the ZEPH store holds a current list of the root and one of the
      backend CA with N entries of nobody's (N = 0: no list at all, the default);
  with --census N, N more cycles under `strace -f -c`: the system calls one cycle makes, by
      name (each costs at least machine_costs_bench's null system call, see
      docs/performance.md). strace slows the service, so these cycles are not timed.

The floors come from key_agreement_bench in the same run (raw OpenSSL, SQLite and
libmosquitto), summed per side as the cycle uses them. The same bench also runs the
service cycle's floors once each, once every two seconds (CycleWorkEveryTwoSeconds): what
that work costs when it comes after a pause, shown beside the service's CPU (no goal).
Prints a table and, with --json, writes every figure to a file.

  bench/service_cycle/service_cycle.py [--build build] [--cycles 10] [--idle 60] [--log-level info]
      [--crl-entries 100000] [--census 3] [--json out.json]
  bench/service_cycle/service_cycle.py --idle-only --build build-release --idle 30
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DH0_FRESHNESS_S = 1
CLK_TCK = os.sysconf("SC_CLK_TCK")

# Primitive counts per DH0-driven cycle (see docs/performance.md, "Goals").
SERVICE_CYCLE = {  # CPU floor of the service's work in one cycle
    "cms_verify": 2,        # DH0 and DH2 containers, chain up to the root
    "cms_sign": 1,          # DH1 container
    "x25519": 1,            # one-time key pair and the derivation
    "kbkdf": 1,             # MAC key of the new master session
    "hmac": 2,              # expected DH2 tag, DH3 tag
    "sqlite": 3,            # wipe and re-create, one-time key pair, the DH2 result
    "connection": 2,        # the agreement's and the one that waits for DH0, each set up and ended
    "broker": 4,            # two subscriptions, DH1 and DH3 publishes
}
BACKEND_CYCLE = {
    "cms_sign": 2,          # DH0 and DH2 containers
    "cms_verify": 1,        # DH1 container
    "x25519": 1,
    "kbkdf": 1,
    "hmac": 2,              # DH2 tag, DH3 check
    "sqlite": 1,            # the agreed SMS
    "broker": 2,            # DH0 and DH2 publishes
}
EXCHANGE_PATH = {  # wall floor of DH1 publish until DH3 PUBACK, both sides on the path
    "request_reply": 1,     # DH1 to the backend, DH2 back
    "cms_verify": 2,        # backend: DH1; vehicle: DH2
    "x25519": 1,            # backend: key pair and derivation
    "x25519_derive": 1,     # vehicle: derivation
    "kbkdf": 2,
    "hmac": 3,              # backend: DH2 tag; vehicle: expected DH2 tag, DH3 tag
    "cms_sign": 1,          # backend: DH2
    "sqlite": 2,            # backend: SMS; vehicle: the DH2 result
    "broker": 1,            # DH3 until its PUBACK
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds, what, interval=0.005):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(interval)
    raise RuntimeError("timed out waiting for " + what)


def accepts_connections(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def count_in(path, text):
    try:
        return path.read_bytes().count(text.encode())
    except FileNotFoundError:
        return 0


class LogTail:
    """What a log gains from now on, read a piece at a time: watching a cycle must not take
    CPU from the processes it measures (two cores; rereading the whole log every few
    milliseconds did)."""

    def __init__(self, path):
        self.path = path
        self.offset = path.stat().st_size if path.exists() else 0
        self.seen = b""

    def contains(self, text):
        with open(self.path, "rb") as log:
            log.seek(self.offset)
            data = log.read()
        self.offset += len(data)
        self.seen += data
        return text.encode() in self.seen


class TaskStats:
    """CPU time of a whole process, ended threads included, to the nanosecond: the kernel's
    taskstats (generic netlink), whose cpu_run_virtual_total sums every thread's runtime.
    /proc/<pid>/stat counts in 10 ms ticks, too coarse for a few ms per cycle and for the
    idle rate that is subtracted over the pauses."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 16)  # NETLINK_GENERIC
        self.sock.bind((0, 0))
        family = self._request(0x10, 3, self._attribute(2, b"TASKSTATS\0"))  # CTRL_CMD_GETFAMILY by name
        self.family = struct.unpack_from("H", family[1])[0]

    @staticmethod
    def _attribute(kind, payload):
        length = 4 + len(payload)
        return struct.pack("HH", length, kind) + payload + b"\0" * (-length % 4)

    @staticmethod
    def _attributes(data):
        found, i = {}, 0
        while i + 4 <= len(data):
            length, kind = struct.unpack_from("HH", data, i)
            if length < 4:
                break
            found[kind & 0x7FFF] = data[i + 4:i + length]
            i += (length + 3) & ~3
        return found

    def _request(self, family, command, attributes):
        payload = struct.pack("BBH", command, 1, 0) + attributes
        self.sock.send(struct.pack("IHHII", 16 + len(payload), family, 1, 1, 0) + payload)
        data = self.sock.recv(65536)
        length, kind = struct.unpack_from("IH", data)
        if kind == 2:  # NLMSG_ERROR
            raise OSError(-struct.unpack_from("i", data, 16)[0], "taskstats")
        return self._attributes(data[20:length])

    def cpu_seconds(self, pid):
        reply = self._request(self.family, 1, self._attribute(2, struct.pack("I", pid)))  # GET by TGID
        stats = self._attributes(reply[5])[3]  # AGGR_TGID, then STATS
        return struct.unpack_from("Q", stats, 16 + 7 * 8)[0] / 1e9  # cpu_run_virtual_total


try:
    TASKSTATS = TaskStats()
except OSError:
    TASKSTATS = None


def process_cpu_seconds(pid):
    if TASKSTATS is not None:
        return TASKSTATS.cpu_seconds(pid)
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime (all threads, dead ones too)


def voluntary_switches(pid):
    """Voluntary context switches (each one a sleep that ended) per thread id, with names."""
    threads = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    threads[task.name] = (name, int(line.split()[1]))
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return threads


class NotifySocket:
    """The service manager's side of sd_notify: keeps reading (a full socket would block the
    sender) and notes when each datagram arrived."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.received = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data = self.sock.recv(4096)
            self.received.append((time.monotonic(), data))

    def wait(self, text, seconds):
        """Monotonic time at which the first datagram containing `text` arrived."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for arrived, data in list(self.received):
                if text.encode() in data:
                    return arrived
            time.sleep(0.0005)
        raise RuntimeError("no " + text + " on the notify socket")


def log_millis(line):
    """Milliseconds since the epoch of one service log line (2026-01-01T00:00:00.000Z ...)."""
    m = re.match(r"(?:<\d>)?(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z", line)
    if not m:
        return None
    y, mo, d, h, mi, s, ms = (int(x) for x in m.groups())
    return int(time.mktime((y, mo, d, h, mi, s, 0, 0, 0)) - time.timezone) * 1000 + ms


def exchange_times(log_path):
    """DH1 publish until DH3 PUBACK, in ms, for each agreement in the service log (info
    records, so that the deployed threshold shows them)."""
    times, building, dh1 = [], False, None
    for line in log_path.read_text(errors="replace").splitlines():
        if "OskaKeyAgreement: State transition to FsmStateWaitForDH2SubAck" in line:
            building = True  # the next publish is DH1's
        elif building and "OskaPubSubCommunicator: Publish status=" in line:
            building, dh1 = False, log_millis(line)
        elif "OskaKeyAgreement: agreement confirmed" in line and dh1 is not None:
            # The service measures it to the microsecond; the record stamps only to the
            # millisecond (the fallback, for a service that does not report it).
            measured = re.search(r"DH1 publish to DH3 PUBACK (\d+\.\d+) ms", line)
            times.append(float(measured.group(1)) if measured else log_millis(line) - dh1)
            dh1 = None
    return times


def install_long_lists(pki, entries):
    """A current root list (oska-provision) and a backend CA list of `entries` serial numbers
    of nobody's, made by `openssl ca -gencrl` from an index written here."""
    provision = [ROOT / "tools/provision/oska-provision", "--out", pki, "--crl-days", "7"]
    subprocess.run(provision + ["--crl", "root"], check=True, stdout=subprocess.DEVNULL)
    index = pki / "bench-index.txt"
    with open(index, "w") as out:
        for i in range(entries):
            out.write(f"R\t491231235959Z\t250101000000Z\t{0x4000000000000000 + i * 7919:016X}\tunknown\t/CN=nobody\n")
    config = pki / "bench-ca.cnf"
    config.write_text(f"[ca]\ndefault_ca = this_ca\n[this_ca]\ndatabase = {index}\n"
                      f"crlnumber = {pki / 'bench.crlnumber'}\ndefault_md = sha256\n")
    (pki / "bench.crlnumber").write_text("01\n")
    listed = pki / "zeph/.backend-ca.crl.pem.new"
    subprocess.run(["openssl", "ca", "-config", config, "-keyfile", pki / "ca/backend-ca.key.pem",
                    "-cert", pki / "ca/backend-ca.cert.pem", "-gencrl", "-crldays", "7", "-out", listed],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listed.rename(pki / "zeph/backend-ca.crl.pem")
    return (pki / "zeph/backend-ca.crl.pem").stat().st_size


class World:
    def __init__(self, build, work, log_level, crl_entries=0):
        self.build, self.work, self.log_level = build, work, log_level
        self.children = []
        self.logs = work / "logs"
        self.logs.mkdir()
        subprocess.run([ROOT / "tools/provision/oska-provision", "--out", work / "pki"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.crl_bytes = install_long_lists(work / "pki", crl_entries) if crl_entries else 0
        port = free_port()
        conf = work / "mosquitto.conf"
        conf.write_text((ROOT / "tests/support/mosquitto-common.conf").read_text() +
                        f"listener {port} 127.0.0.1\n" + ("user root\n" if os.geteuid() == 0 else ""))
        self.spawn(["mosquitto", "-c", conf], "mosquitto.log")
        # The backend simulator stops when the broker is not listening yet.
        wait_for(lambda: accepts_connections(port), 10, "the broker's port")
        self.broker_url = f"mqtt://127.0.0.1:{port}"
        time_port = free_port()
        self.spawn([build / "tools/time_sim/oska-time-sim", "--port", str(time_port)], "time-sim.log")
        config = json.loads((ROOT / "deploy/ClientConfig.json").read_text())
        config["services"]["AuthenticTime"]["serverBaseUri"] = f"http://127.0.0.1:{time_port}"
        (work / "ClientConfig.json").write_text(json.dumps(config))
        self.watchdog_ms = (10 // 2) * 100  # supervision-cycle / expected-alive-indications x 100 ms
        (work / "phm.ini").write_text("instance-id=oska-session-service\nsupervision-entity-id=1\n"
                                      "checkpoint-id=1\nsupervision-cycle=10\nexpected-alive-indications=2\n")
        self.backend_log = self.logs / "backend-sim.log"
        self.backend = self.spawn(
            [build / "tools/backend_sim/oska-backend-sim", "--credentials", work / "pki/backend",
             "--state", work / "backend-state"], "backend-sim.log", {"OSKA_BROKER_URL": self.broker_url})
        wait_for(lambda: count_in(self.backend_log, "ready for vehicle") > 0, 20, "the backend simulator")
        self.runs = 0

    def spawn(self, argv, log, env=None, extra=None):
        full = dict(os.environ)
        full.update(env or {})
        out = open(self.logs / log, "ab")
        child = subprocess.Popen([str(a) for a in argv], stdout=out, stderr=subprocess.STDOUT, env=full)
        self.children.append(child)
        return child

    def start_service(self):
        """Starts the service; returns (process, log path, exec to READY=1 in ms)."""
        self.runs += 1
        notify = NotifySocket(self.work / f"notify-{self.runs}.sock")
        log = self.logs / f"service-{self.runs}.log"
        env = {"OSKA_STATE_DIR": str(self.work / "state"), "OSKA_ZEPH_DIR": str(self.work / "pki/zeph"),
               "OSKA_CLIENT_CONFIG": str(self.work / "ClientConfig.json"), "OSKA_PHM_INI": str(self.work / "phm.ini"),
               "OSKA_BROKER_URL": self.broker_url, "NOTIFY_SOCKET": notify.path, "OSKA_LOG_LEVEL": self.log_level}
        started = time.monotonic()
        # DH0 freshness 1 s instead of 300: a DH0 is accepted only that long after the last.
        service = self.spawn([self.build / "service/oska-session-service", "120", str(DH0_FRESHNESS_S)], log.name, env)
        ready = notify.wait("READY=1", 30)
        self.notify = notify
        return service, log, (ready - started) * 1e3

    def exec_probe_ms(self, runs):
        times = []
        for i in range(runs):
            notify = NotifySocket(self.work / f"probe-{i}.sock")
            env = dict(os.environ, NOTIFY_SOCKET=notify.path)
            started = time.monotonic()
            probe = subprocess.Popen([str(self.build / "bench/service_cycle/oska_exec_probe")], env=env)
            times.append((notify.wait("READY=1", 10) - started) * 1e3)
            probe.wait()
        return times

    def stop(self):
        stop_children(self.children, 5)


def stop_children(children, seconds):
    """SIGTERM to every child still running, the last started first; SIGKILL to any that
    has not exited `seconds` later."""
    for child in reversed(children):
        if child.poll() is None:
            child.terminate()
    for child in children:
        try:
            child.wait(seconds)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def floors(build, repetitions):
    out = subprocess.run([str(build / "bench/key_agreement/key_agreement_bench"), "--benchmark_filter=Floor",
                          "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    names = {"BM_FloorX25519KeyPairAndDerive": "x25519", "BM_FloorX25519Derive": "x25519_derive",
             "BM_FloorCmsSign": "cms_sign", "BM_FloorCmsVerify": "cms_verify", "BM_FloorKbkdfHmacSha256": "kbkdf",
             "BM_FloorHmacSha256": "hmac", "BM_FloorSqliteDurableCommit": "sqlite",
             "BM_FloorBrokerPublishRoundTrip": "broker", "BM_FloorBrokerRequestReply": "request_reply",
             "BM_FloorBrokerConnection": "connection",
             "BM_FloorEcdsaP256SignAndVerify": "ecdsa"}
    result = {}
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("aggregate_name", "median") != "median":
            continue
        name = names.get(bench["run_name"].split("/")[0])
        if name:
            result[name] = {"wall_ms": bench["wall_us"] / 1e3, "cpu_ms": bench["cpu_us"] / 1e3}
    return result


def paced_cycle_work(build):
    """The service cycle's floors run once each, once every two seconds (wall / CPU ms)."""
    out = subprocess.run([str(build / "bench/key_agreement/key_agreement_bench"),
                          "--benchmark_filter=CycleWorkEveryTwoSeconds", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    bench = json.loads(out)["benchmarks"][0]
    return {"wall_ms": bench["wall_us"] / 1e3, "cpu_ms": bench["cpu_us"] / 1e3}


def floor_sum(floor, counts, kind):
    return sum(floor[name][kind] * n for name, n in counts.items())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--cycles", type=int, default=10)
    parser.add_argument("--idle", type=float, default=60, help="seconds of idle to count wake-ups in")
    parser.add_argument("--starts", type=int, default=5, help="service starts for READY=1 and SIGTERM")
    parser.add_argument("--log-level", default="info",
                        help="OSKA_LOG_LEVEL of the service; info is the deployed one (deploy/oska-session-service.env)")
    parser.add_argument("--crl-entries", type=int, default=0, metavar="N",
                        help="install revocation lists, the backend CA's with N entries (0: none)")
    parser.add_argument("--census", type=int, default=0, metavar="N",
                        help="count the system calls of N more cycles with strace (not timed)")
    parser.add_argument("--idle-only", action="store_true",
                        help="only the idle wake-ups and resident set after the first agreement (no floors, "
                             "cycles or probe: needs only the service and the simulators of a build)")
    parser.add_argument("--json")
    args = parser.parse_args()
    if args.census and not shutil.which("strace"):
        parser.error("--census needs strace")
    build = Path(args.build).resolve()
    if args.idle_only:
        return idle_only(build, args)

    floor = floors(build, 3)
    paced = paced_cycle_work(build)
    work = Path(tempfile.mkdtemp(prefix="oska-service-cycle-"))
    world = World(build, work, args.log_level, args.crl_entries)
    figures = {"floors": floor, "paced_cycle_work": paced, "log_level": args.log_level,
               "crl_entries": args.crl_entries, "crl_bytes": world.crl_bytes}
    try:
        ready, term = [], []
        for start in range(args.starts):
            service, log, ready_ms = world.start_service()
            ready.append(ready_ms)
            wait_for(lambda: count_in(log, "Waiting for DH0") >= 1, 60, "the first agreement")
            if start == 0:
                figures.update(cycles(world, service, log, args.cycles))
                figures.update(idle(world, service, args.idle))
                if args.census:
                    figures["census"] = census(world, service, log, args.census)
            time.sleep(1)  # settled: nothing of the start-up still running
            signalled = time.monotonic()
            service.send_signal(signal.SIGTERM)
            code = service.wait(10)
            term.append((time.monotonic() - signalled) * 1e3)
            if code != 0:
                raise RuntimeError(f"service exited with {code}")
        figures["ready_ms"] = ready
        figures["probe_ms"] = world.exec_probe_ms(10)
        figures["sigterm_ms"] = term
    finally:
        world.stop()
    figures["work_dir"] = str(work)
    report(figures)
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1))


def idle_only(build, args):
    """The service's idle wake-ups and resident set after its first agreement."""
    work = Path(tempfile.mkdtemp(prefix="oska-service-idle-"))
    world = World(build, work, args.log_level)
    try:
        service, log, _ = world.start_service()
        wait_for(lambda: count_in(log, "Waiting for DH0") >= 1, 60, "the first agreement")
        figures = idle(world, service, args.idle)
        service.send_signal(signal.SIGTERM)
        service.wait(10)
    finally:
        world.stop()
    print(f"idle wake-ups per minute: {figures['idle_wakeups_per_min']:.0f} (floor {figures['idle_floor_per_min']:.0f})")
    report_resident(figures)
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1))


def report_resident(f):
    rss = f["idle_rss_kib"]
    print(f"idle resident set: {rss['rss'] / 1024:.1f} MiB ({rss['anon'] / 1024:.1f} MiB anonymous, "
          f"{rss['file'] / 1024:.1f} MiB file-backed, {rss['shmem'] / 1024:.1f} MiB shared memory)")


def cpu_rates(world, service, seconds):
    """CPU seconds per second of both processes while nothing happens."""
    cpu0, bcpu0, t0 = process_cpu_seconds(service.pid), process_cpu_seconds(world.backend.pid), time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    return ((process_cpu_seconds(service.pid) - cpu0) / elapsed,
            (process_cpu_seconds(world.backend.pid) - bcpu0) / elapsed)


def until_mid_second():
    """Seconds until the wall clock is 0.2 to 0.7 s into a second. A DH0's time is its whole
    second, and with the benchmark's freshness of 1 s one made just before a second ends and
    received just after is already too old and refused."""
    fraction = time.time() % 1.0
    return 0.0 if 0.2 <= fraction < 0.7 else (1.2 - fraction) % 1.0


def dh0_cycle(world, log, what):
    """Sends one DH0 and waits until the service waits for DH0 again. True when it ran an
    agreement, False when it refused the DH0."""
    tail = LogTail(log)
    world.backend.send_signal(signal.SIGUSR1)
    wait_for(lambda: tail.contains("Waiting for DH0") or tail.contains("DH0 refused"), 60, what, interval=0.02)
    return not tail.contains("DH0 refused")


def cycles(world, service, log, count):
    """DH0-driven cycles, one per DH0 freshness period. CPU is taken over all cycles at once,
    less the idle CPU of the pauses."""
    time.sleep(DH0_FRESHNESS_S + 0.1)
    idle_service, idle_backend = cpu_rates(world, service, 10)
    time.sleep(until_mid_second())
    walls = []
    cpu0, bcpu0, start = process_cpu_seconds(service.pid), process_cpu_seconds(world.backend.pid), time.monotonic()
    paused = 0.0
    for i in range(count):
        t0 = time.monotonic()
        if not dh0_cycle(world, log, "a DH0-driven cycle"):
            raise RuntimeError(f"DH0 of cycle {i + 1} refused (see the service log)")
        walls.append((time.monotonic() - t0) * 1e3)
        if i + 1 < count:
            # Container times are whole seconds and a DH0 must lie more than the freshness
            # after the last accepted one: one second more keeps every DH0 acceptable.
            pause = max(0.0, t0 + DH0_FRESHNESS_S + 1.1 - time.monotonic()) + until_mid_second()
            time.sleep(pause)
            paused += pause
    service_cpu = process_cpu_seconds(service.pid) - cpu0 - idle_service * paused
    backend_cpu = process_cpu_seconds(world.backend.pid) - bcpu0 - idle_backend * paused
    exchange = exchange_times(log)[1:]  # the first agreement opened a fresh store
    steps = re.findall(r"DH1 steps: ([^\n]*)", world.backend_log.read_text(errors="replace"))
    return {"cycle_wall_ms": walls, "service_cpu_ms": service_cpu * 1e3 / count,
            "backend_cpu_ms": backend_cpu * 1e3 / count, "exchange_ms": exchange, "backend_dh1_steps": steps[-3:],
            "idle_cpu_ms_per_s": [idle_service * 1e3, idle_backend * 1e3],
            "cpu_clock": "taskstats" if TASKSTATS is not None else "/proc ticks"}


def census(world, service, log, count):
    """System calls per DH0-driven cycle by name, all threads (ended ones too), counted by
    strace over `count` cycles."""
    out = world.work / "census.txt"
    tracer = subprocess.Popen(["strace", "-f", "-c", "-q", "-o", str(out), "-p", str(service.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(1)  # attached to every thread
    done = attempts = 0
    while done < count:
        # Slowed by strace, a DH0 can still arrive older than the benchmark's 1 s freshness
        # and be refused; its few calls stay in the count, which only the agreements divide.
        attempts += 1
        if attempts > 2 * count:
            raise RuntimeError("DH0 refused too often under strace")
        time.sleep(DH0_FRESHNESS_S + 1.1)
        time.sleep(until_mid_second())
        done += 1 if dh0_cycle(world, log, "a cycle under strace") else 0
    time.sleep(0.5)  # the cycle's connection ended
    tracer.send_signal(signal.SIGINT)
    tracer.wait(10)
    calls = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[3].isdigit() and not fields[-1].startswith("-"):
            calls[fields[-1]] = int(fields[3]) / count
    calls.pop("total", None)
    return calls


def resident_kib(pid):
    """Resident set of a process from /proc/<pid>/status, in KiB: the whole, its anonymous
    pages and its file-backed pages (the executable's and the shared libraries' text)."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                fields[name] = int(value.split()[0])
    return {"rss": fields["VmRSS"], "anon": fields["RssAnon"], "file": fields["RssFile"], "shmem": fields["RssShmem"]}


def idle(world, service, seconds):
    time.sleep(2)  # the last cycle's connection settles
    before, t0 = voluntary_switches(service.pid), time.monotonic()
    time.sleep(seconds)
    after, minutes = voluntary_switches(service.pid), (time.monotonic() - t0) / 60
    rss = resident_kib(service.pid)
    by_thread = {}
    for tid, (name, count) in after.items():
        woke = count - before.get(tid, (name, 0))[1]
        by_thread[name] = by_thread.get(name, 0) + woke / minutes
    floor = 60000 / world.watchdog_ms + 60  # alive indications plus the 1 Hz time push
    return {"idle_wakeups_per_min": sum(by_thread.values()), "idle_floor_per_min": floor,
            "idle_wakeups_by_thread": by_thread, "idle_rss_kib": rss}


def report(f):
    fl = f["floors"]
    med = statistics.median
    svc_floor = floor_sum(fl, SERVICE_CYCLE, "cpu_ms")
    be_floor = floor_sum(fl, BACKEND_CYCLE, "cpu_ms")
    ex_floor = floor_sum(fl, EXCHANGE_PATH, "wall_ms")
    rows = [
        ("service CPU per DH0-driven cycle", svc_floor, f["service_cpu_ms"], 1.5, "ms"),
        ("  against the same work paced", f["paced_cycle_work"]["cpu_ms"], f["service_cpu_ms"], None, "ms"),
        ("backend simulator CPU per cycle", be_floor, f["backend_cpu_ms"], None, "ms"),
        ("DH1 publish to DH3 PUBACK", ex_floor, med(f["exchange_ms"]) if f["exchange_ms"] else float("nan"), 2.0, "ms"),
        ("idle wake-ups per minute", f["idle_floor_per_min"], f["idle_wakeups_per_min"], 1.2, "/min"),
        ("exec to READY=1", med(f["probe_ms"]), med(f["ready_ms"]), 1.2, "ms"),
        ("SIGTERM to exit", 10.0, med(f["sigterm_ms"]), None, "ms"),
    ]
    print("\nfloors (median of 3 repetitions; wall / CPU ms):")
    for name, v in sorted(fl.items()):
        print(f"  {name:14} {v['wall_ms']:8.3f} / {v['cpu_ms']:.3f}")
    paced = f["paced_cycle_work"]
    print(f"  {'paced cycle':14} {paced['wall_ms']:8.3f} / {paced['cpu_ms']:.3f}  (the cycle's floors once every 2 s)")
    print(f"\n{'goal':36} {'floor':>9} {'measured':>9} {'ratio':>6}  goal")
    for name, floor_value, measured, goal, unit in rows:
        ratio = measured / floor_value if floor_value else float("nan")
        print(f"{name:36} {floor_value:9.2f} {measured:9.2f} {ratio:6.2f}  {'<= ' + str(goal) if goal else ''} ({unit})")
    if f.get("crl_entries"):
        print(f"\nrevocation lists: root, and backend CA with {f['crl_entries']} entries ({f['crl_bytes']} bytes PEM)")
    print(f"\ncycle wall ms (median, seen by a 20 ms poll): {med(f['cycle_wall_ms']):.1f}; backend DH1 steps: "
          f"{f['backend_dh1_steps'][-1] if f['backend_dh1_steps'] else '-'}")
    if f["exchange_ms"]:
        ex = sorted(f["exchange_ms"])
        print(f"DH1 publish to DH3 PUBACK over {len(ex)} agreements (ms): min {ex[0]:.2f}, "
              f"quartiles {ex[len(ex) // 4]:.2f} / {med(ex):.2f} / {ex[(3 * len(ex)) // 4]:.2f}, max {ex[-1]:.2f}")
    print("idle wake-ups per minute by thread: " +
          ", ".join(f"{n} {v:.0f}" for n, v in sorted(f["idle_wakeups_by_thread"].items(), key=lambda x: -x[1]) if v >= 0.5))
    report_resident(f)
    print(f"idle CPU ms/s (service, backend): {f['idle_cpu_ms_per_s'][0]:.2f}, {f['idle_cpu_ms_per_s'][1]:.2f} "
          f"({f['cpu_clock']})")
    if f.get("census"):
        calls = f["census"]
        print(f"system calls per cycle (strace, idle ones included): {sum(calls.values()):.0f}: " +
              ", ".join(f"{n} {v:.0f}" for n, v in sorted(calls.items(), key=lambda x: -x[1]) if v >= 1))
    print(f"service log threshold: {f['log_level']}; logs: {f['work_dir']}/logs")


if __name__ == "__main__":
    sys.exit(main())
