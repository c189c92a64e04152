#!/usr/bin/env python3
"""Hostile clients, gateways and files against tvm84h serve, tvm84h watch and tvm84h-sim, on
the loopback, each bounded in count and time. Prints one line of figures per attack: the
peak memory (VmHWM) and descriptors of the program attacked, and the time it took to
reconnect a line or to stop. Run it against two builds to compare them:

    python3 bench/serve/attack.py --bin build/release [ATTACK ...]

ATTACK: flood-rtu pipeline idle-fds slow-stop files sighup flood-tcp sim-queue (all when
none is given). Needs nothing but the two programs; the figures are the machine's, so
compare builds measured in the same run.
"""

import argparse
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def rtu(frame):
    c = crc16(frame)
    return frame + bytes([c & 0xFF, c >> 8])


def status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class Watcher:
    """Samples a process's RSS and descriptors until stopped; the peaks."""

    def __init__(self, pid, limit_kb=3_000_000):
        self.pid, self.limit = pid, limit_kb
        self.rss = self.fds = 0
        self.killed = False
        self.go = True
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while self.go:
            rss = status(self.pid, "VmRSS")
            self.rss = max(self.rss, rss, status(self.pid, "VmHWM"))
            self.fds = max(self.fds, fds(self.pid))
            if rss > self.limit:  # the machine is shared: no attack may take more
                os.kill(self.pid, signal.SIGKILL)
                self.killed = True
            time.sleep(0.05)

    def stop(self):
        self.go = False
        self.t.join()
        return self


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Sim:
    def __init__(self, binary, args, port=0):
        self.p = subprocess.Popen([binary, "--tcp", f"127.0.0.1:{port}", "--no-drift"] + args,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.p.stdout.readline()
        self.url = re.search(r"ready: (\S+)", line).group(1)
        self.port = int(self.url.rsplit(":", 1)[1])

    def stop(self):
        self.p.kill()
        self.p.wait()


class Serve:
    def __init__(self, binary, config, nofile=None):
        self.dir = tempfile.mkdtemp(prefix="attack-")
        self.ini = os.path.join(self.dir, "serve.ini")
        with open(self.ini, "w") as f:
            f.write(config)
        pre = (lambda: __import__("resource").setrlimit(
            __import__("resource").RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        self.p = subprocess.Popen([binary, "serve", "--config", self.ini],
                                  stderr=subprocess.PIPE, text=True, preexec_fn=pre)
        self.log = []
        self.t = threading.Thread(target=self.read, daemon=True)
        self.t.start()

    def read(self):
        for line in self.p.stderr:
            self.log.append((time.monotonic(), line.rstrip()))

    def wait_log(self, pattern, timeout, since=0.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for t, line in list(self.log):
                if t >= since and re.search(pattern, line):
                    return t, line
            if self.p.poll() is not None:
                return None
            time.sleep(0.02)
        return None

    def url(self):
        hit = self.wait_log(r"metrics on (http://\S+/metrics)", 10)
        return re.search(r"(http://\S+/metrics)", hit[1]).group(1) if hit else None

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def line_config(url, extra="", listen="127.0.0.1:0"):
    return (f"[prometheus]\nlisten = {listen}\n[line.a]\nport = {url}\ninterval = 0.2\n"
            f"timeout = 300\nmodule.1 = m1\n{extra}")


def mb(kb):
    return f"{kb / 1024:.0f} MB"


# 1: an rtu+tcp:// gateway that floods the connection; tvm84h watch -i 0.1 for 8 s.
def flood_rtu(a):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    port = srv.getsockname()[1]
    stop = threading.Event()

    def gateway():
        conn, _ = srv.accept()
        junk = bytes(random.getrandbits(8) for _ in range(65536))
        try:
            while not stop.is_set():
                conn.sendall(junk)
        except OSError:
            pass

    threading.Thread(target=gateway, daemon=True).start()
    p = subprocess.Popen([a.tvm84h, "watch", "-p", f"rtu+tcp://127.0.0.1:{port}", "-i", "0.1"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    w = Watcher(p.pid)
    try:
        p.wait(8)
    except subprocess.TimeoutExpired:
        pass
    w.stop()
    stop.set()
    code = p.poll()
    p.kill()
    p.wait()
    return (f"watch -i 0.1 under an rtu+tcp flood, 8 s: peak RSS {mb(w.rss)}"
            + (" (killed at the 3 GB guard)" if w.killed else "")
            + (f", ended by itself with {code}" if code is not None and not w.killed else ""))


# 2: one connection pipelining 100 000 GET /metrics without reading an answer.
def pipeline(a):
    sim = Sim(a.sim, ["--mbap", "--stations", "1-3"])
    serve = Serve(a.tvm84h, line_config(sim.url, "module.2 = m2\nmodule.3 = m3\n"))
    url = serve.url()
    host, port = re.search(r"http://([\d.]+):(\d+)", url).groups()
    w = Watcher(serve.p.pid)
    s = socket.create_connection((host, int(port)))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    req = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 1000
    sent, closed = 0, False
    start = time.monotonic()
    try:
        for _ in range(100):
            s.sendall(req)
            sent += 1000
            if time.monotonic() - start > 20:
                break
    except OSError:
        closed = True
    last = -1
    for _ in range(30):  # until the service has handled what it took (at most 30 s)
        time.sleep(1)
        if w.rss == last:
            break
        last = w.rss
    w.stop()
    s.close()
    serve.stop()
    sim.stop()
    return (f"serve, 100 000 pipelined GET /metrics unread: peak RSS {mb(w.rss)}, "
            f"{sent} sent, " + ("connection closed by the service" if closed else "still open"))


# 3: 1100 idle connections against a 1024-descriptor service; its gateway restarted meanwhile.
def idle_fds(a):
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    sim = Sim(a.sim, ["--mbap", "--address", "1"])
    serve = Serve(a.tvm84h, line_config(sim.url), nofile=1024)
    url = serve.url()
    host, port = re.search(r"http://([\d.]+):(\d+)", url).groups()
    serve.wait_log(r"open at", 10)
    w = Watcher(serve.p.pid)
    conns = []
    for _ in range(1100):
        for _try in range(3):  # a busy accept queue: try again
            try:
                c = socket.socket()
                c.settimeout(3)
                c.connect((host, int(port)))
                conns.append(c)
                break
            except OSError:
                c.close()
    time.sleep(2)
    sim.stop()
    serve.wait_log(r"lost", 10)
    restarted = time.monotonic()
    sim = Sim(a.sim, ["--mbap", "--address", "1"], port=sim.port)
    hit = serve.wait_log(r"open at", 40, since=restarted)
    took = f"{hit[0] - restarted:.1f} s" if hit else "not within 40 s"
    try:
        body = urllib.request.urlopen(url, timeout=3).read()
        answered = b"tvm84h_up" in body
    except OSError:
        answered = False
    w.stop()
    for c in conns:
        c.close()
    serve.stop()
    sim.stop()
    return (f"serve, {len(conns)} of 1100 idle HTTP connections made at 1024 descriptors: "
            f"peak descriptors {w.fds}, "
            f"line reconnected {took} after its gateway came back, /metrics "
            + ("answered" if answered else "unanswered") + " meanwhile")


# 5: a silent station, timeout = 20000, retries = 2: SIGHUP, then SIGTERM.
def slow_stop(a, timeout=10000, retries=3):
    sim = Sim(a.sim, ["--mbap", "--address", "1"])
    cfg = line_config(sim.url).replace("timeout = 300", f"timeout = {timeout}\nretries = {retries}")
    cfg = cfg.replace("module.1 = m1", "module.2 = silent")
    serve = Serve(a.tvm84h, cfg)
    url = serve.url()
    time.sleep(2)  # the read of station 2 is under way
    serve.p.send_signal(signal.SIGHUP)
    t = time.monotonic()
    try:
        urllib.request.urlopen(url, timeout=90).read()
        stall = f"{time.monotonic() - t:.1f} s"
    except OSError:
        stall = "no answer within 90 s"
    serve.wait_log(r"reloaded|refused", 90)
    time.sleep(2)
    serve.p.send_signal(signal.SIGTERM)
    t = time.monotonic()
    try:
        serve.p.wait(120)
        stop = f"{time.monotonic() - t:.1f} s"
    except subprocess.TimeoutExpired:
        stop = "more than 120 s"
        serve.p.kill()
    sim.stop()
    return (f"serve, silent station, timeout {timeout} ms, {retries} retries: /metrics during "
            f"SIGHUP answered in {stall}; SIGTERM to exit {stop}")


# 6: password_file = /dev/zero, then a FIFO.
def files(a):
    out = []
    fifo = os.path.join(tempfile.mkdtemp(prefix="attack-"), "fifo")
    os.mkfifo(fifo)
    for name, path in (("/dev/zero", "/dev/zero"), ("a FIFO", fifo)):
        cfg = (f"[mqtt]\nport = {free_port()}\nusername = u\npassword_file = {path}\n"
               + line_config("COM9"))
        serve = Serve(a.tvm84h, cfg)
        w = Watcher(serve.p.pid)
        t = time.monotonic()
        try:
            code = serve.p.wait(10)
            took = f"exit {code} after {time.monotonic() - t:.2f} s"
        except subprocess.TimeoutExpired:
            took = "still starting after 10 s"
            serve.p.kill()
            serve.p.wait()
        w.stop()
        out.append(f"password_file = {name}: {took}, peak RSS {mb(w.rss)}"
                   + (" (killed at the 3 GB guard)" if w.killed else ""))
    return "serve, " + "; ".join(out)


# 7: 1000 SIGHUPs in 10 s: the longest time a module went without a reading.
def sighup(a):
    sim = Sim(a.sim, ["--mbap", "--address", "1"])
    serve = Serve(a.tvm84h, line_config(sim.url))
    url = serve.url()
    time.sleep(1)
    stamps = []
    done = threading.Event()

    def scrape():
        while not done.is_set():
            try:
                body = urllib.request.urlopen(url, timeout=30).read().decode()
                m = re.search(r'tvm84h_last_reading_timestamp_seconds\{[^}]*\} (\S+)', body)
                if m:
                    stamps.append((time.time(), float(m.group(1))))
            except OSError:
                pass
            time.sleep(0.05)

    th = threading.Thread(target=scrape, daemon=True)
    th.start()
    for _ in range(1000):
        serve.p.send_signal(signal.SIGHUP)
        time.sleep(0.01)
    time.sleep(2)
    done.set()
    th.join()
    serve.stop()
    sim.stop()
    worst = max((now - last for now, last in stamps), default=float("nan"))
    return f"serve, 1000 SIGHUPs in 10 s: longest without a reading {worst:.1f} s"


# 10: a Modbus TCP gateway that answers each request and floods replies with random ids.
def flood_tcp(a):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    port = srv.getsockname()[1]
    stop = threading.Event()

    def gateway():
        conn, _ = srv.accept()
        lock = threading.Lock()

        def flood():
            junk = b"".join(struct.pack(">HHHB", random.getrandbits(16), 0, 5, 1)
                            + bytes([3, 2, 0x7F, 0xFF]) for _ in range(4096))
            try:
                while not stop.is_set():
                    with lock:
                        conn.sendall(junk)
            except OSError:
                pass

        threading.Thread(target=flood, daemon=True).start()
        buf = b""
        try:
            while not stop.is_set():
                buf += conn.recv(4096)
                while len(buf) >= 12:
                    tid, _, _, unit, fn, reg, n = struct.unpack(">HHHBBHH", buf[:12])
                    buf = buf[12:]
                    value = {0: 235, 11: 562}.get(reg, 1)
                    with lock:
                        conn.sendall(struct.pack(">HHHBBBH", tid, 0, 5, unit, fn, 2, value))
        except OSError:
            pass

    threading.Thread(target=gateway, daemon=True).start()
    p = subprocess.Popen([a.tvm84h, "watch", "-p", f"tcp://127.0.0.1:{port}", "-i", "0",
                          "--format", "csv"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    rows = []
    end = time.monotonic() + 10

    def read():
        for line in p.stdout:
            rows.append(line.strip())

    th = threading.Thread(target=read, daemon=True)
    th.start()
    while time.monotonic() < end:
        time.sleep(0.1)
    with open(f"/proc/{p.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    p.send_signal(signal.SIGINT)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
    stop.set()
    data = [r for r in rows[1:] if r]
    wrong = [r for r in data if "3276.7" in r and r.endswith("ok")]
    ok = [r for r in data if r.endswith("ok")]
    per = 10 / len(data) if data else float("inf")
    return (f"watch -i 0 over tcp:// under a random-id flood, 10 s: {len(data)} rows "
            f"({per:.2f} s a round), {len(ok)} ok, {len(wrong)} wrong values marked ok, "
            f"{cpu:.1f} s of CPU")


# 11: 10 million requests sent to the simulator's Modbus TCP side without reading (<= 20 s).
def sim_queue(a):
    sim = Sim(a.sim, ["--mbap", "--address", "1"])
    w = Watcher(sim.p.pid)
    s = socket.create_connection(("127.0.0.1", sim.port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(2)
    req = bytes.fromhex("000100000006010300000001") * 100_000
    sent = 0
    start = time.monotonic()
    try:
        while sent < 10_000_000 and time.monotonic() - start < 20:
            s.sendall(req)
            sent += 100_000
    except OSError:
        pass
    time.sleep(1)
    w.stop()
    s.close()
    sim.stop()
    return f"tvm84h-sim --tcp --mbap, requests unread: {sent} sent in 20 s at most, peak RSS {mb(w.rss)}"


ATTACKS = {"flood-rtu": flood_rtu, "pipeline": pipeline, "idle-fds": idle_fds,
           "slow-stop": slow_stop, "files": files, "sighup": sighup, "flood-tcp": flood_tcp,
           "sim-queue": sim_queue}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/release", help="build directory")
    ap.add_argument("attacks", nargs="*", default=list(ATTACKS))
    a = ap.parse_args()
    a.tvm84h = os.path.join(a.bin, "src/cli/tvm84h")
    a.sim = os.path.join(a.bin, "src/sim/tvm84h-sim")
    for name in a.attacks:
        print(f"{name}: {ATTACKS[name](a)}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
