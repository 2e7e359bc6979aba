#!/usr/bin/env python3
"""The client's CPU while nobody does anything. Run by hand:
    tools/idle_cpu_bench.py [--build build] [--address 127.0.0.230] [--seconds 60]
Starts the local server and one headless client on the address, enters as a guest, then
measures the client's CPU time (user + system), its context switches and its threads over the
given seconds twice: logged in with the main window only, and with a room open."""
import argparse, json, os, shutil, socket, subprocess, sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build")
ap.add_argument("--address", default="127.0.0.230")
ap.add_argument("--seconds", type=float, default=60.0)
args = ap.parse_args()
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.join(root, args.build) if not os.path.isabs(args.build) else args.build
tick = os.sysconf("SC_CLK_TCK")
work = tempfile.mkdtemp(prefix="idle_cpu_bench.")
procs = []


def stop_all():
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def switches(pid):
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{t}/status") as f:
            for line in f:
                if "ctxt_switches" in line:
                    total += int(line.split()[1])
    return total


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Control:
    def __init__(self, path):
        for _ in range(240):
            if os.path.exists(path):
                break
            time.sleep(0.25)
        self.s = socket.socket(socket.AF_UNIX)
        for _ in range(40):
            try:
                self.s.connect(path)
                break
            except OSError:
                time.sleep(0.25)
        self.f = self.s.makefile("rw")

    def __call__(self, **req):
        self.f.write(json.dumps(req) + "\n")
        self.f.flush()
        return json.loads(self.f.readline())


def wait_for(what, check, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        r = check()
        if r:
            return r
        time.sleep(0.25)
    sys.exit(f"timed out waiting for {what}")


def measure(pid, seconds):
    c0, s0, t0 = cpu_seconds(pid), switches(pid), time.monotonic()
    time.sleep(seconds)
    c1, s1, t1 = cpu_seconds(pid), switches(pid), time.monotonic()
    span = t1 - t0
    return (c1 - c0) / span * 100.0, (s1 - s0) / span, threads(pid), rss_mb(pid)


try:
    server = subprocess.Popen([os.path.join(build, "server", "tolvane-server"), "--address",
                               args.address, "--db", os.path.join(work, "server.db"), "--config",
                               os.path.join(root, "tools", "demo-server.json")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(server)
    profile = os.path.join(work, "client")
    os.makedirs(profile)
    control = os.path.join(profile, "control.sock")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    client = subprocess.Popen([os.path.join(build, "client", "tolvane"), "--profile", profile,
                               "--server", args.address, "--bind", args.address, "--headless",
                               "--control", control], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    procs.append(client)
    ctl = Control(control)
    wait_for("the login window",
             lambda: any(w.get("class") == "CLoginDlg" for w in ctl(cmd="windows")["windows"]))
    ctl(cmd="click", window="CLoginDlg", id="1")
    state = wait_for("the main window online",
                     lambda: (lambda s: s if s.get("caption") == "在线" and s.get("rooms", 0) > 0
                              else None)(ctl(cmd="state")))
    time.sleep(3)  # the start-up's own work settles
    rows = [("logged in",) + measure(client.pid, args.seconds)]
    ctl(cmd="activate", window="CTolvaneDlg", id="1000", folder="电影院", row=0)
    def in_room():
        classes = [w.get("class") for w in ctl(cmd="windows")["windows"]]
        return "CCinemaDlg" in classes and "CWaitingDlg" not in classes
    wait_for("the room window", in_room)
    time.sleep(3)
    rows.append(("room open",) + measure(client.pid, args.seconds))
    print(f"{'client':<10} {'CPU % of a core':>16} {'switches/s':>11} {'threads':>8} {'RSS MB':>7}")
    for name, cpu, sw, th, rss in rows:
        print(f"{name:<10} {cpu:>16.2f} {sw:>11.0f} {th:>8} {rss:>7.1f}")
finally:
    stop_all()
