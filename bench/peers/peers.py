#!/usr/bin/python3
"""tvm84h and tvm84h serve against the peers a site would otherwise run, each figure printed
beside its peer measured in the same run, and their ratio (ours / peer: below 1 is faster or
leaner). Loopback and pseudo-terminals only; medians of interleaved runs.

    /usr/bin/python3 bench/peers/peers.py [--smoke] [--build DIR] [--tool-before PATH]
                                          [tcp] [pty] [lost] [serve] [once]

  tcp    Modbus TCP reads in one process against mbpoll (libmodbus): N reads and 1 read of the
         temperature register, (t(N) - t(1)) / (N - 1) a read so that start-up cancels, against
         (i) answer_now.py (pymodbus, answers at once) and (ii) tvm84h-sim --tcp --mbap; then
         the whole process of 300 reads (wall time).
  pty    the same over a pseudo-terminal pair paced as a real line (pace, below): every
         character is delivered one character time (10 bits at 8N1) after the one before, so
         a read cannot beat the wire time of its request and reply; the wire time is printed.
         A run that fails (mbpoll exits 1 when a read of its list timed out: a frame the
         relay delivered late enough for the simulator to split it) is run again, up to three
         times, and named at the end.
  lost   a request lost on a 19200 8N1 line (the paced pty drops chosen requests and notes
         when each request began): the time from a lost request to the next one sent, in
         tvm84h watch -i 0 (the retry) and in mbpoll (the next read: libmodbus retries
         nothing), and from a request lost with its retry to the next request after them.
  serve  tvm84h serve against collectd's modbus plugin (Debian's collectd-core), both polling
         the same ten simulated modules behind one Modbus TCP gateway (tvm84h-sim --tcp --mbap
         --stations 1-10), one peer at a time: at interval 1 the CPU per module reading
         (utime + stime from /proc over the readings counted: the service's from its /metrics,
         collectd's from the rows of its csv plugin), at the shortest interval the rounds of
         ten modules a second; RSS and private dirty memory (/proc/PID/smaps_rollup) of both.
  once   a process that reads the temperature once, over a pseudo-terminal (the simulator at
         115200 8N1) and over tcp:// (the simulator as a Modbus TCP gateway): its CPU
         (user + system from wait4's rusage), median of many runs, against mbpoll's one read.

  --build DIR         the Release build that holds src/cli/tvm84h and src/sim/tvm84h-sim
                      (default build/bench, bench/run.sh's)
  --tool-before PATH  also measure this tvm84h (an older build) in every row, beside the same
                      peers in the same run; the simulator stays the current one
  --smoke             for breakage only: each part once with the fewest reads and seconds

A reading that fails (a peer or tvm84h exits non-zero, no reading counted) ends the run with
an error naming the command.
"""
import argparse
import os
import queue
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

REQUEST_CHARS = 8   # read of one register: station, 03, start, count, CRC
REPLY_CHARS = 7     # station, 03, byte count, one register, CRC
MBAP_REPLIES_PER_MODULE_READING = 2  # the service reads temperature and humidity apart


class BenchError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_process(p, grace_s):
    """SIGTERM, then SIGKILL after grace_s seconds; returns once p has ended."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(grace_s)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class Proc:
    """A helper process (simulator, server, pacer) that prints a "ready: X" line when it
    serves; ended with SIGTERM when the benchmark leaves."""

    def __init__(self, args, env=None):
        self.args = args
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=env)
        self.ready = None
        lines = queue.Queue()
        # a thread reads stdout to its end, so that the process never blocks on a full pipe
        threading.Thread(target=lambda: [lines.put(l) for l in self.p.stdout] + [lines.put("")],
                         daemon=True).start()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if line.startswith("ready:"):
                self.ready = line.split(":", 1)[1].split()[0]  # the device or port
                return
            if not line:
                break
        self.stop()
        raise BenchError(f"{' '.join(args)} did not get ready: {self.p.stderr.read()}")

    def stop(self):
        end_process(self.p, 10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


REPEATED = []  # the commands run again after a failed run (see run's tries)


def run(args, env=None, tries=1):
    """Runs args to their end: (wall seconds, CPU seconds user + system of that process).
    With tries > 1 a run that fails is run again (noted in REPEATED), up to tries in all."""
    for _ in range(tries - 1):
        try:
            return run(args, env)
        except BenchError as e:
            REPEATED.append(str(e))
    return run_once(args, env)


def run_once(args, env=None):
    start = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if p.returncode != 0:
        raise BenchError(f"{' '.join(args)} exited {p.returncode}: {err.strip()[:400]}")
    return wall, usage.ru_utime + usage.ru_stime


class Tools:
    def __init__(self, build, before):
        self.sim = os.path.join(build, "src/sim/tvm84h-sim")
        self.tools = [("tvm84h", os.path.join(build, "src/cli/tvm84h"))]
        if before:
            self.tools.append(("tvm84h before", before))
        for _, path in self.tools + [("sim", self.sim)]:
            if not os.access(path, os.X_OK):
                raise BenchError(f"{path} is not built")


def ratio(ours, peer):
    return ours / peer if peer > 0 else float("nan")


def ms(seconds):
    return seconds * 1000.0


# ---- Modbus TCP reads ------------------------------------------------------------------------

def tool_read_args(tool, port, reads, line_args):
    return [tool, "read", "temperature", "--repeat", str(reads), "-p", port, "-s", "1",
            "-f", "csv"] + line_args


def mbpoll_args(reads, target):
    # One poll (-1) of a list of slave addresses: one read of register 1 (the module's 0) each.
    return ["mbpoll", *target[:-1], "-a", ",".join(["1"] * reads), "-r", "1", "-c", "1", "-1",
            target[-1]]


def compare_reads(tools, label, tool_port, tool_line_args, mbpoll_target, n, rounds, wire=None,
                  env=None, tries=1):
    """Prints each tool's time a read beside mbpoll's, the runs interleaved round by round;
    tries as run's."""
    samples = {name: [] for name, _ in tools.tools}
    samples["mbpoll"] = []
    for _ in range(rounds):
        m = (run(mbpoll_args(n, mbpoll_target), env, tries)[0] -
             run(mbpoll_args(1, mbpoll_target), env, tries)[0])
        samples["mbpoll"].append(m / (n - 1))
        for name, path in tools.tools:
            t = (run(tool_read_args(path, tool_port, n, tool_line_args), env, tries)[0] -
                 run(tool_read_args(path, tool_port, 1, tool_line_args), env, tries)[0])
            samples[name].append(t / (n - 1))
    peer = statistics.median(samples["mbpoll"])
    text = f"{label}, {n} reads/process: mbpoll {ms(peer):.3f} ms a read"
    if wire is not None:
        text += f" | wire {ms(wire):.3f} ms (mbpoll/wire {ratio(peer, wire):.2f})"
    for name, _ in tools.tools:
        ours = statistics.median(samples[name])
        text += f" | {name} {ms(ours):.3f} ms (ratio {ratio(ours, peer):.2f}"
        text += f", /wire {ratio(ours, wire):.2f})" if wire is not None else ")"
    print(text, flush=True)


def compare_whole(tools, label, tool_port, tool_line_args, mbpoll_target, n, rounds):
    samples = {name: [] for name, _ in tools.tools}
    samples["mbpoll"] = []
    for _ in range(rounds):
        samples["mbpoll"].append(run(mbpoll_args(n, mbpoll_target))[0])
        for name, path in tools.tools:
            samples[name].append(run(tool_read_args(path, tool_port, n, tool_line_args))[0])
    peer = statistics.median(samples["mbpoll"])
    text = f"{label}, whole process of {n} reads: mbpoll {ms(peer):.1f} ms"
    for name, _ in tools.tools:
        ours = statistics.median(samples[name])
        text += f" | {name} {ms(ours):.1f} ms (ratio {ratio(ours, peer):.1f})"
    print(text, flush=True)


def bench_tcp(tools, smoke):
    n, rounds, whole = (20, 1, 20) if smoke else (1000, 5, 300)
    servers = [
        ("pymodbus server answering at once",
         ["/usr/bin/python3", os.path.join(HERE, "answer_now.py")]),
        ("tvm84h-sim --tcp --mbap", [tools.sim, "--mbap", "--address", "1", "--no-drift",
                                     "--tcp"]),
    ]
    for label, command in servers:
        port = free_port()
        with Proc(command + [str(port) if "answer_now" in command[-1] else
                             f"127.0.0.1:{port}"]):
            target = ["-m", "tcp", "-p", str(port), "127.0.0.1"]
            where = f"tcp://127.0.0.1:{port}"
            compare_reads(tools, f"Modbus TCP, {label}", where, [], target, n, rounds)
            compare_whole(tools, f"Modbus TCP, {label}", where, [], target, whole, rounds)


# ---- Paced pseudo-terminal -------------------------------------------------------------------

RATES = {9600: termios.B9600, 19200: termios.B19200, 38400: termios.B38400,
         57600: termios.B57600, 115200: termios.B115200}


def raw(fd, baud=None):
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    if baud is not None:
        attrs[4] = attrs[5] = RATES[baud]
    attrs[2] |= termios.CLOCAL | termios.CREAD
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def pace(module_device, baud, bits, link, drop=(), log=None):
    """Relays bytes between the module's pseudo-terminal and a new one published as link, each
    character delivered one character time (bits / baud) after the previous one in its
    direction was, and never before its own character time since it was written: the timeline
    of a request of 8 characters written at t0 at 19200 8N1 (520.8 us a character) is its
    characters arriving at t0 + 520.8 us, t0 + 1041.7 us, ... t0 + 4166.7 us, as on a wire.

    Requests (towards the module) are counted from 1, a new one after 1.5 character times
    without a byte; those numbered in drop are lost on the way (the module never sees them).
    With log, the time each request began (perf_counter ns), its number and whether it was lost
    are written to that file when the relay ends."""
    char_s = bits / baud
    try:
        # A character late by more than the module's quiet gap (3.5 characters) would split a
        # frame, as it would on a wire: on a shared machine only a real-time relay keeps time.
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError as e:
        print(f"pace: no real-time priority ({e}); characters may come late", file=sys.stderr)
    module = os.open(module_device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    raw(module, baud)
    master, slave = os.openpty()  # the slave stays open here: the master never reads EIO
    raw(slave, baud)
    os.set_blocking(master, False)
    try:
        os.unlink(link)
    except FileNotFoundError:
        pass
    os.symlink(os.ttyname(slave), link)
    print(f"ready: {link}", flush=True)
    # per direction: [source fd, destination fd, queued bytes with their due times, last due]
    ways = [[master, module, [], 0.0], [module, master, [], 0.0]]
    requests = []  # (ns, number, lost)
    last_in = 0.0  # when the last byte towards the module was read
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    while not stop:
        now = time.perf_counter()
        due = [w[2][0][1] for w in ways if w[2]]
        timeout = max(0.0, min(due) - now) if due else 0.5
        try:
            readable, _, _ = select.select([w[0] for w in ways], [], [], timeout)
        except InterruptedError:
            continue
        now = time.perf_counter()
        for w in ways:
            if w[0] in readable:
                try:
                    data = os.read(w[0], 4096)
                except BlockingIOError:
                    data = b""
                except OSError:
                    stop.append(1)  # the module's side is gone: end, never spin
                    break
                if data and w[0] == master:
                    if not requests or now - last_in > 1.5 * char_s:
                        n = len(requests) + 1
                        requests.append((time.perf_counter_ns(), n, n in drop))
                    last_in = now
                    if requests[-1][2]:
                        continue
                for b in data:
                    w[3] = max(w[3], now) + char_s
                    w[2].append((bytes([b]), w[3]))
            while w[2] and w[2][0][1] <= now:
                try:
                    os.write(w[1], w[2][0][0])
                except (BlockingIOError, OSError):
                    pass
                w[2].pop(0)
    os.unlink(link)
    if log:
        with open(log, "w") as f:
            for ns, n, lost in requests:
                f.write(f"{ns} {n} {int(lost)}\n")


def bench_pty(tools, smoke):
    n, rounds = (5, 1) if smoke else (100, 3)
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, TVM84H_PORT_DIR=work)
        for baud in (9600, 19200):
            reads = n if smoke else (n if baud == 19200 else n // 2)
            with Proc([tools.sim, "--port-dir", work, "--com", "3", "--baud", str(baud),
                       "--address", "1", "--no-drift"]) as sim, \
                 Proc(["/usr/bin/python3", __file__, "pace", sim.ready, str(baud), "10",
                       os.path.join(work, "COM4")]) as pacer:
                wire = (REQUEST_CHARS + REPLY_CHARS) * 10 / baud
                compare_reads(tools, f"paced pty {baud} 8N1", "COM4", ["-b", str(baud)],
                              ["-m", "rtu", "-b", str(baud), "-P", "none", pacer.ready],
                              reads, rounds, wire=wire, env=env, tries=3)


# ---- A request lost on the line --------------------------------------------------------------

LOST_ONCE = (31, 91)                # a request lost, its retry answered
LOST_TWICE = ((61, 62), (121, 122))  # a request and its retry lost


def lost_costs(log, lost_once, lost_twice):
    """From the pacer's log: (median ms between requests, ms from each lost request to the next
    one sent, ms from each request lost with its retry to the next request after them)."""
    t = {}
    with open(log) as f:
        for line in f:
            ns, n, _ = line.split()
            t[int(n)] = int(ns) / 1e6
    touched = set(lost_once) | {n for pair in lost_twice for n in pair}
    normal = [t[n + 1] - t[n] for n in t if n + 1 in t and n > 3 and not
              ({n, n - 1} & touched)]
    once = [t[n + 1] - t[n] for n in lost_once if n + 1 in t]
    twice = [t[b + 1] - t[a] for a, b in lost_twice if b + 1 in t]
    if not normal or not once:
        raise BenchError(f"too few requests in {log}: {len(t)}")
    return statistics.median(normal), once, twice


def bench_lost(tools, smoke):
    """watch -i 0 at 19200 8N1 over the paced pty for 12 s with requests 31 and 91 lost (their
    retries answered) and 61, 62 and 121, 122 (request and retry); mbpoll reading 150 times
    with the same requests lost (libmodbus retries nothing). --smoke: 31 and 61, 62 only."""
    baud = 19200
    lost_once, lost_twice, seconds, reads = ((LOST_ONCE[:1], LOST_TWICE[:1], 5, 70) if smoke else
                                             (LOST_ONCE, LOST_TWICE, 12, 150))
    drop = ",".join(str(n) for n in sorted(set(lost_once) |
                                             {n for pair in lost_twice for n in pair}))
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, TVM84H_PORT_DIR=work)
        results = []
        runs = [("mbpoll", None)] + tools.tools
        for name, path in runs:
            log = os.path.join(work, "requests.log")
            with Proc([tools.sim, "--port-dir", work, "--com", "3", "--baud", str(baud),
                       "--address", "1", "--no-drift"]) as sim:
                pacer = Proc(["/usr/bin/python3", __file__, "pace", sim.ready, str(baud), "10",
                              os.path.join(work, "COM4"), drop, log])
                try:
                    if path is None:
                        p = subprocess.run(mbpoll_args(reads, ["-m", "rtu", "-b", str(baud), "-P",
                                                             "none", pacer.ready]),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    else:
                        run([path, "watch", "-i", "0", "-s", "1", "-p", "COM4", "-b", str(baud),
                             "-f", "csv", "-d", str(seconds)], env)
                finally:
                    pacer.stop()
                results.append((name, lost_costs(log, lost_once, lost_twice)))
        print(f"a request lost at {baud} 8N1 (paced pty; {'smoke' if smoke else 'one run'}), "
              "ms from the lost request to the next one sent:", flush=True)
        for name, (normal, once, twice) in results:
            text = (f"  {name}: requests every {normal:.1f} ms; one lost: "
                    f"{', '.join(f'{x:.0f}' for x in once)} ms")
            if name != "mbpoll":
                if len(twice) < len(lost_twice):
                    raise BenchError(f"{name}: too few requests after a lost retry")
                text += (f"; lost with its retry: {', '.join(f'{x:.0f}' for x in twice)} ms "
                         f"(to the next request after the retry)")
            else:
                text += " (no retry)"
            print(text, flush=True)


# ---- The service against collectd -------------------------------------------------------------

def proc_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_memory_kib(pid):
    """(RSS, private dirty) in KiB from smaps_rollup."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            m = re.match(r"(\w+):\s+(\d+) kB", line)
            if m:
                values[m.group(1)] = int(m.group(2))
    return values.get("Rss", 0), values.get("Private_Dirty", 0)


class Service:
    """tvm84h serve on one line: the gateway's ten modules."""

    def __init__(self, tool, gateway_port, interval, work):
        self.metrics = free_port()
        conf = os.path.join(work, "serve.ini")
        with open(conf, "w") as f:
            f.write(f"[prometheus]\nlisten = 127.0.0.1:{self.metrics}\n")
            f.write(f"[line.gw]\nport = tcp://127.0.0.1:{gateway_port}\n")
            f.write(f"interval = {interval}\n")
            for s in range(1, 11):
                f.write(f"module.{s} = m{s}\n")
        env = dict(os.environ)
        env.pop("JOURNAL_STREAM", None)
        # Standard error to a file, not a pipe nobody reads: a poller that logs much (collectd
        # warns on every slow read at its shortest interval) would block once a pipe filled.
        self.err = os.path.join(work, "stderr.txt")
        with open(self.err, "wb") as err:
            self.p = subprocess.Popen([tool, "serve", "--config", conf],
                                      stdout=subprocess.DEVNULL, stderr=err, env=env)

    def readings(self):
        """Module readings so far (each a temperature and a humidity reply)."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics}/metrics",
                                        timeout=5) as r:
                text = r.read().decode()
        except OSError:
            return None
        m = re.search(r'^tvm84h_replies_total\{line="gw"\} (\S+)', text, re.M)
        return float(m.group(1)) / MBAP_REPLIES_PER_MODULE_READING if m else None

    def stop(self):
        end_process(self.p, 15)


class Collectd:
    """collectd in the foreground with the modbus plugin polling the gateway's ten modules
    (temperature in register 0, humidity in 11, holding registers) and the csv plugin writing
    each value to a file of its own in work/csv; nothing global (config, pid file, base dir in
    work)."""

    def __init__(self, gateway_port, interval, work):
        self.csv = os.path.join(work, "csv")
        os.makedirs(self.csv, exist_ok=True)
        conf = os.path.join(work, "collectd.conf")
        slaves = "".join(
            f'    <Slave {s}>\n      Instance "m{s}"\n      Collect "temperature"\n'
            f'      Collect "humidity"\n    </Slave>\n' for s in range(1, 11))
        with open(conf, "w") as f:
            f.write(f"""Hostname "bench"
FQDNLookup false
BaseDir "{work}"
PIDFile "{work}/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval {interval}
LoadPlugin modbus
LoadPlugin csv
<Plugin csv>
  DataDir "{self.csv}"
  StoreRates false
</Plugin>
<Plugin modbus>
  <Data "temperature">
    RegisterBase 0
    RegisterType Int16
    RegisterCmd ReadHolding
    Type temperature
    Instance "t"
  </Data>
  <Data "humidity">
    RegisterBase 11
    RegisterType Int16
    RegisterCmd ReadHolding
    Type humidity
    Instance "h"
  </Data>
  <Host "gw">
    Address "127.0.0.1"
    Port "{gateway_port}"
    Interval {interval}
{slaves}  </Host>
</Plugin>
""")
        self.err = os.path.join(work, "stderr.txt")  # a file, as the service's (see there)
        with open(self.err, "wb") as err:
            self.p = subprocess.Popen(["/usr/sbin/collectd", "-f", "-C", conf],
                                      stdout=subprocess.DEVNULL, stderr=err)

    def readings(self):
        """Module readings so far: the rows of the temperature files."""
        count = 0
        for dirpath, _, files in os.walk(self.csv):
            for name in files:
                if name.startswith("temperature-"):
                    with open(os.path.join(dirpath, name), "rb") as f:
                        count += max(0, f.read().count(b"\n") - 1)  # less the header
        return count

    def stop(self):
        end_process(self.p, 15)


def measure_poller(make, seconds, warmup):
    """Starts a poller, lets it warm up, counts its module readings and CPU over seconds:
    (CPU s a module reading, module readings a second, RSS KiB, private dirty KiB)."""
    with tempfile.TemporaryDirectory() as work:
        poller = make(work)
        try:
            deadline = time.monotonic() + warmup + 10
            r0 = None
            time.sleep(warmup)
            while r0 is None and time.monotonic() < deadline:
                r0 = poller.readings()
                if r0 is None:
                    time.sleep(0.2)
            if r0 is None or poller.p.poll() is not None:
                with open(poller.err, "rb") as err:
                    raise BenchError(f"poller {poller.p.args} gives no readings: "
                                     f"{err.read().decode(errors='replace')[:400]}")
            c0, t0 = proc_cpu_s(poller.p.pid), time.monotonic()
            time.sleep(seconds)
            r1 = poller.readings()
            c1, t1 = proc_cpu_s(poller.p.pid), time.monotonic()
            rss, dirty = proc_memory_kib(poller.p.pid)
        finally:
            poller.stop()
        readings = (r1 or 0) - r0
        if readings <= 0:
            raise BenchError(f"poller {poller.p.args} counted no readings in {seconds} s")
        return (c1 - c0) / readings, readings / (t1 - t0), rss, dirty


def bench_serve(tools, smoke, minute):
    rounds, slow_s, fast_s, warmup = (1, 3, 3, 2) if smoke else (3, minute, 20, 3)
    port = free_port()
    pollers = [("collectd", lambda gw, i: (lambda w: Collectd(gw, i, w)))]
    for name, path in tools.tools:
        pollers.append((f"{name} serve",
                        lambda gw, i, path=path: (lambda w: Service(path, gw, i, w))))
    slow = {name: [] for name, _ in pollers}
    fast = {name: [] for name, _ in pollers}
    # collectd's shortest interval: it takes a fraction of a second; 0 is not "as fast as it
    # goes" there (the modbus plugin's host interval 0 means the global one).
    shortest = {"collectd": 0.001}
    with Proc([tools.sim, "--mbap", "--stations", "1-10", "--no-drift", "--tcp",
               f"127.0.0.1:{port}"]):
        for _ in range(rounds):
            for name, make in pollers:
                slow[name].append(measure_poller(make(port, 1), slow_s, warmup))
            for name, make in pollers:
                fast[name].append(measure_poller(make(port, shortest.get(name, 0)), fast_s,
                                                 warmup))
    med = lambda rows, i: statistics.median(r[i] for r in rows)
    peer = slow["collectd"]
    peer_fast = fast["collectd"]
    print(f"serve, 10 modules behind one Modbus TCP gateway (tvm84h-sim), {rounds} interleaved "
          f"rounds, {slow_s} s at interval 1 and {fast_s} s at the shortest:", flush=True)
    print(f"  collectd modbus+csv: interval 1 {1e6 * med(peer, 0):.0f} us CPU a module reading, "
          f"RSS {med(peer, 2) / 1024:.1f} MiB, private dirty {med(peer, 3) / 1024:.2f} MiB; "
          f"interval {shortest['collectd']}: {med(peer_fast, 1) / 10:.2f} rounds/s", flush=True)
    for name, _ in pollers[1:]:
        s, f = slow[name], fast[name]
        print(f"  {name}: interval 1 {1e6 * med(s, 0):.0f} us CPU a module reading "
              f"(ratio {ratio(med(s, 0), med(peer, 0)):.2f}), RSS {med(s, 2) / 1024:.1f} MiB "
              f"(ratio {ratio(med(s, 2), med(peer, 2)):.2f}), private dirty "
              f"{med(s, 3) / 1024:.2f} MiB (ratio {ratio(med(s, 3), med(peer, 3)):.2f}); "
              f"interval 0: {med(f, 1) / 10:.2f} rounds/s "
              f"(ratio {ratio(med(f, 1), med(peer_fast, 1)):.2f})", flush=True)


# ---- One read, one process --------------------------------------------------------------------

def bench_once(tools, smoke):
    runs = 3 if smoke else 41
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, TVM84H_PORT_DIR=work)
        port = free_port()
        with Proc([tools.sim, "--port-dir", work, "--com", "3", "--baud", "115200",
                   "--address", "1", "--no-drift"], env=env) as sim, \
             Proc([tools.sim, "--mbap", "--address", "1", "--no-drift", "--tcp",
                   f"127.0.0.1:{port}"]):
            cases = [
                ("pty 115200 8N1", ["-p", "COM3", "-b", "115200"],
                 ["-m", "rtu", "-b", "115200", "-P", "none", "-a", "1", "-r", "1", "-c", "1",
                  "-1", sim.ready]),
                ("tcp://", ["-p", f"tcp://127.0.0.1:{port}"],
                 ["-m", "tcp", "-p", str(port), "-a", "1", "-r", "1", "-c", "1", "-1",
                  "127.0.0.1"]),
            ]
            for label, tool_args, mb in cases:
                cpu = {name: [] for name, _ in tools.tools}
                cpu["mbpoll"] = []
                for _ in range(runs):
                    cpu["mbpoll"].append(run(["mbpoll"] + mb, env=env)[1])
                    for name, path in tools.tools:
                        cpu[name].append(run([path, "read", "temperature", "-s", "1", "-f",
                                              "csv"] + tool_args, env=env)[1])
                peer = statistics.median(cpu["mbpoll"])
                text = (f"one read a process, {label}, CPU (user+system) median of {runs}: "
                        f"mbpoll {ms(peer):.1f} ms")
                for name, _ in tools.tools:
                    ours = statistics.median(cpu[name])
                    text += f" | {name} {ms(ours):.1f} ms (ratio {ratio(ours, peer):.1f})"
                print(text, flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "pace":
        pace(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
             drop={int(x) for x in sys.argv[6].split(",") if x} if len(sys.argv) > 6 else (),
             log=sys.argv[7] if len(sys.argv) > 7 else None)
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--build", default=os.path.join(ROOT, "build/bench"))
    parser.add_argument("--tool-before")
    parser.add_argument("--serve-seconds", type=int, default=60,
                        help="seconds of each poller at interval 1 (default 60)")
    parser.add_argument("parts", nargs="*", help="tcp, pty, lost, serve, once (default: all)")
    a = parser.parse_args()
    # A SIGTERM ends the run through its with blocks, so the helpers and pollers end with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parts = a.parts or ["tcp", "pty", "lost", "serve", "once"]
    for part in parts:
        if part not in ("tcp", "pty", "lost", "serve", "once"):
            parser.error(f"no part {part!r}: tcp, pty, lost, serve or once")
    try:
        tools = Tools(a.build, a.tool_before)
        for part in parts:
            if part == "tcp":
                bench_tcp(tools, a.smoke)
            elif part == "pty":
                bench_pty(tools, a.smoke)
            elif part == "serve":
                bench_serve(tools, a.smoke, a.serve_seconds)
            elif part == "once":
                bench_once(tools, a.smoke)
            elif part == "lost":
                bench_lost(tools, a.smoke)
    except BenchError as e:
        print(f"peers: error: {e}", file=sys.stderr)
        return 1
    finally:
        for failed in REPEATED:
            print(f"peers: run again after: {failed}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
