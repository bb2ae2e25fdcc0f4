"""The whole program measured against its baselines, inside tests/e2e/run-desktop-session (see README.md).

  UploadBench  ZU_BENCH_ROUNDS rounds; in each, every side once, in an order that turns from round to round,
               all against one fresh set of local peers (connector, s3rver; targets point at s3rver itself):
                 program whole   its folder recorded until every photo is uploaded (scan, fingerprints,
                                 targets, posts, confirmations, bookings)
                 program cycle   the photos already queued, their event's connection then turned active:
                                 from the worker's first claim until the last photo is booked uploaded (the
                                 upload worker alone, timed as the floor times itself); beside it the same
                                 from the connection turning active, which adds up to the worker's idle
                                 pause. Both moments are stamped by triggers the benchmark adds to the
                                 program's database
                 floor           bench_upload_floor: a bare client doing exactly the cycle (claim 12, one
                                 target request, 12 posts 3 in flight and the barrier, one confirmation,
                                 the booking) on the same rows
                 curl            one `curl --parallel --parallel-max 3` posting the same forms (targets
                                 asked for beforehand, not timed)
                 rclone          `rclone copy --transfers 3` of the folder to the bucket (S3 PUT), when
                                 installed
               Medians with their spread (min-max) over the rounds, and ratios of the medians (the
               baseline's time over the program's: 1 = as fast). Beside the times, the CPU time of the
               uploader itself (the program's own process over its cycle, the floor over its run, the curl
               process), which a loaded machine does not stretch as it stretches the times.
  memory       private memory (USS: the Private_* lines of smaps_rollup) of the program's process tree
               and of its own process before, at the highest while uploading (sampled every 0.5 s) and
               after, in each "program whole" run; PSS beside it, which other processes move
  LongUploadBench  the process tree's memory (USS) against the photos uploaded over a long upload with the
               window open (ZU_BENCH_LONG_PHOTOS, 10,000, of ZU_BENCH_LONG_KB, 100 KiB): flat, or growing with them
  MainLoopBench  the main loop's latency (a D-Bus read answered on the main thread, every 100 ms) at 300,000
               photos in 20 folders with the window open and ZU_BENCH_BUSY_LOOPS (16) busy loops beside it
  IdleBench    CPU of the process tree and of the program's own process over ZU_BENCH_IDLE_SECONDS with
               10,000 recorded photos in 5 folders, the window open and then hidden (closed to the tray)

Environment: ZU_PROGRAM (a Release build of zorbets-uploader), ZU_BENCH_FLOOR (bench_upload_floor, default
build/bench/bench/bench_upload_floor), ZU_BENCH_ROUNDS (3), ZU_BENCH_PHOTOS (200), ZU_BENCH_MB (5),
ZU_BENCH_IDLE_SECONDS (60).
"""
import json
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import program_test as e2e  # noqa: E402
from peer_client import Peer, new_token  # noqa: E402

ROUNDS = int(os.environ.get("ZU_BENCH_ROUNDS", "3"))
PHOTOS = int(os.environ.get("ZU_BENCH_PHOTOS", "200"))
MB = int(os.environ.get("ZU_BENCH_MB", "5"))
IDLE_SECONDS = float(os.environ.get("ZU_BENCH_IDLE_SECONDS", "60"))
FLOOR = os.environ.get("ZU_BENCH_FLOOR", os.path.join(HERE, "..", "build", "bench", "bench", "bench_upload_floor"))
TICKS = os.sysconf("SC_CLK_TCK")
e2e.WAIT = 3600


def tree(pid):
    """pid and every descendant, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid, whole_tree=True):
    """(USS, PSS) in KiB: private memory, which is the process's own whatever else runs, and the
    proportional set size, which shrinks and grows with what other processes map of the same pages."""
    uss = pss = 0
    for p in (tree(pid) if whole_tree else [pid]):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Private_"):
                        uss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return uss, pss


def cpu_seconds(pid, whole_tree=True):
    total = 0
    for p in (tree(pid) if whole_tree else [pid]):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / TICKS


def main_thread_cpu_seconds(pid):
    """CPU of the program's main thread (the GTK main loop: the window, the web view's UI side, the bridge)."""
    try:
        with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except (OSError, IndexError, ValueError):
        return 0.0


def window_cpu(pid):
    """(process tree, own process, the window's share): the window's share is the main thread plus every
    process under the program (the web view's web and network processes)."""
    tree_cpu, own = cpu_seconds(pid), cpu_seconds(pid, whole_tree=False)
    return tree_cpu, own, main_thread_cpu_seconds(pid) + tree_cpu - own


def spread(values, unit="s", digits=1):
    """median (min-max)"""
    f = "%%.%df" % digits
    return (f + " %s (" + f + "-" + f + ")") % (statistics.median(values), unit, min(values), max(values))


def make_photos(folder, count, size):
    os.makedirs(folder, exist_ok=True)
    return [e2e.make_photo(folder, "p%04d.jpg" % i, size, seed=i) for i in range(count)]


class Program:
    """One start of the program on a data home of its own, its database once it is there."""

    def __init__(self, watcher, data_home, api_url, links):
        os.makedirs(data_home, exist_ok=True)
        e2e.write_links(links)
        self.program = e2e.Program(data_home, watcher, api_url)
        self.db_path = e2e.wait_for(lambda: self._db(data_home), "the program's database")

    @staticmethod
    def _db(data_home):
        for dirpath, _, files in os.walk(data_home):
            if "uploader.db" in files:
                path = os.path.join(dirpath, "uploader.db")
                try:
                    with sqlite3.connect(path, timeout=30) as db:
                        db.execute("SELECT 1 FROM connections LIMIT 1").fetchall()
                    return path
                except sqlite3.Error:
                    return None
        return None

    def execute(self, statements, many=()):
        """Statements with their arguments, then statements with lists of arguments, in one transaction."""
        db = sqlite3.connect(self.db_path, timeout=30)
        with db:
            for sql, args in statements:
                db.execute(sql, args)
            for sql, rows in many:
                db.executemany(sql, rows)
        db.close()

    def count(self, status):
        db = sqlite3.connect(self.db_path, timeout=30)
        try:
            return db.execute("SELECT count(*) FROM files WHERE status = ?", (status,)).fetchone()[0]
        finally:
            db.close()

    def wait_uploaded(self, n, on_sample=None, step=0.2):
        def done():
            if on_sample:
                on_sample()
            return self.count("uploaded") >= n
        e2e.wait_for(done, "%d photos uploaded" % n, step=step)
        return time.monotonic()

    def quit(self):
        self.program.quit_from_tray()
        self.program.close()

    @property
    def pid(self):
        return self.program.proc.pid


def connection_sql(event, active):
    return ("INSERT OR REPLACE INTO connections (event_code, event_name, studio, link_name, active) "
            "VALUES (?, 'Wedding', 'Studio', 'Main', ?)", (event, active))


def program_whole(watcher, peer, scratch, paths, folder, memory):
    """The program from its folder recorded to the last photo uploaded; memory sampled meanwhile."""
    event, token = "EW" + new_token()[3:9].upper(), new_token()
    peer.add_link(token, event)
    p = Program(watcher, os.path.join(scratch, "home-whole"), peer.connector, {event: token})
    time.sleep(5)  # start-up settles before memory is read
    before = memory_kib(p.pid), memory_kib(p.pid, whole_tree=False)
    peak = [[0, 0], [0, 0]]
    last = [0.0]

    def sample():
        if time.monotonic() - last[0] < 0.5:
            return
        last[0] = time.monotonic()
        for i, whole in enumerate((True, False)):
            peak[i] = [max(a, b) for a, b in zip(peak[i], memory_kib(p.pid, whole))]

    start = time.monotonic()
    p.execute([connection_sql(event, 1),
               ("INSERT INTO sources (path, event_code, event_name, kind) VALUES (?, ?, 'Wedding', 'folder')",
                (folder, event))])
    end = p.wait_uploaded(len(paths), on_sample=sample)
    time.sleep(5)
    after = memory_kib(p.pid), memory_kib(p.pid, whole_tree=False)
    p.quit()
    memory.append({"before": before, "peak": peak, "after": after})
    return end - start


# Stamps, in the program's own database, the first claim and the last booking of an upload, to the
# millisecond of SQLite's clock (seconds since 1970, as time.time()).
MARKS = [
    "CREATE TABLE bench_marks (what TEXT PRIMARY KEY, at REAL NOT NULL)",
    "CREATE TRIGGER bench_first_claim AFTER UPDATE OF status ON files WHEN NEW.status = 'uploading' BEGIN "
    "INSERT OR IGNORE INTO bench_marks VALUES ('first claim', (julianday('now') - 2440587.5) * 86400.0); END",
    "CREATE TRIGGER bench_last_upload AFTER UPDATE OF status ON files WHEN NEW.status = 'uploaded' BEGIN "
    "INSERT OR REPLACE INTO bench_marks VALUES ('last upload', (julianday('now') - 2440587.5) * 86400.0); END",
]


def program_cycle(watcher, peer, scratch, paths, cpu):
    """The upload worker alone: every photo queued while its event's connection is inactive, then the
    connection turned active; from the first claim until the last photo is booked uploaded, and from the
    connection turning active until then. Appends the CPU time meanwhile of the program's own process, of
    its process tree and of the window's share of that tree."""
    event, token = "EC" + new_token()[3:9].upper(), new_token()
    peer.add_link(token, event)
    p = Program(watcher, os.path.join(scratch, "home-cycle"), peer.connector, {event: token})
    rows = []
    for i, path in enumerate(paths):
        st = os.stat(path)
        rows.append((path, st.st_size, int(st.st_mtime), "fp%d" % i, event))
    p.execute([connection_sql(event, 0)] + [(sql, ()) for sql in MARKS],
              [("INSERT INTO files (path, size, mtime, fingerprint, event_code, status) "
                "VALUES (?, ?, ?, ?, ?, 'queued')", rows)])
    time.sleep(2)
    before = window_cpu(p.pid)
    start = time.time()
    p.execute([("UPDATE connections SET active = 1 WHERE event_code = ?", (event,))])
    p.wait_uploaded(len(paths), step=0.2)
    after = window_cpu(p.pid)
    for key, b, a in zip(("program cycle tree", "program cycle", "program cycle window"), before, after):
        cpu[key].append(a - b)
    db = sqlite3.connect(p.db_path, timeout=30)
    try:
        marks = dict(db.execute("SELECT what, at FROM bench_marks").fetchall())
    finally:
        db.close()
    p.quit()
    return marks["last upload"] - marks["first claim"], marks["last upload"] - start

def floor(peer, scratch, folder, cpu):
    event, token = "EF" + new_token()[3:9].upper(), new_token()
    peer.add_link(token, event)
    out = subprocess.run([FLOOR, folder, os.path.join(scratch, "floor-data"), peer.connector, token, event],
                         capture_output=True, text=True, check=True)
    result = json.loads(out.stdout)
    cpu.append(result["cpu_seconds"])
    return result["seconds"]


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def curl(peer, scratch, paths, cpu):
    """Targets for every photo from the same service (not timed), then one curl posting them 3 at a time."""
    event, token = "EU" + new_token()[3:9].upper(), new_token()
    peer.add_link(token, event)
    req = urllib.request.Request(peer.connector + "/connect/upload-urls", method="POST",
                                 data=json.dumps({"files": [{"content_type": "image/jpeg",
                                                             "filename": os.path.basename(p),
                                                             "size": os.path.getsize(p)} for p in paths]}).encode(),
                                 headers={"Authorization": "Connector " + token,
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as reply:
        uploads = json.loads(reply.read())["data"]["uploads"]
    config = os.path.join(scratch, "curl.cfg")

    def quoted(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

    with open(config, "w") as f:
        for i, (path, target) in enumerate(zip(paths, uploads)):
            if i:
                f.write("next\n")
            # Options after a "next" start afresh: each transfer gets its own.
            f.write("url = %s\noutput = \"/dev/null\"\nsilent\nshow-error\nwrite-out = \"%%{http_code}\\n\"\n"
                    % quoted(target["url"]))
            for k, v in target["fields"].items():
                f.write("form-string = %s\n" % quoted("%s=%s" % (k, v)))
            f.write("form = %s\n" % quoted("file=@%s;type=image/jpeg" % path))
    cpu_before = children_cpu()
    start = time.monotonic()
    out = subprocess.run(["curl", "--parallel", "--parallel-max", "3", "--config", config],
                         capture_output=True, text=True)
    elapsed = time.monotonic() - start
    cpu.append(children_cpu() - cpu_before)
    codes = out.stdout.split()
    bad = [c for c in codes if not c.startswith("2")]
    if out.returncode != 0 or bad or len(codes) != len(paths):
        raise AssertionError("curl: exit %d, %d answers, not 2xx: %r %s" %
                             (out.returncode, len(codes), bad[:5], out.stderr[-500:]))
    return elapsed


def rclone(peer, folder, prefix):
    """rclone copying the same folder to the same bucket, 3 files at a time, straight to s3rver (its S3 API),
    or None when rclone is not installed."""
    if shutil.which("rclone") is None:
        return None
    env = dict(os.environ, RCLONE_CONFIG_ZU_TYPE="s3", RCLONE_CONFIG_ZU_PROVIDER="Other",
               RCLONE_CONFIG_ZU_ENDPOINT=peer.addresses["s3rver"], RCLONE_CONFIG_ZU_ACCESS_KEY_ID="S3RVER",
               RCLONE_CONFIG_ZU_SECRET_ACCESS_KEY="S3RVER", RCLONE_CONFIG_ZU_FORCE_PATH_STYLE="true")
    env.pop("AWS_CA_BUNDLE", None)  # a plain-HTTP endpoint; rclone refuses a CA bundle it cannot apply
    start = time.monotonic()
    subprocess.run(["rclone", "copy", "--config", "/dev/null", "--transfers", "3", "--checkers", "3",
                    "--no-traverse", folder, "zu:%s/%s" % (peer.bucket, prefix)], env=env, check=True)
    return time.monotonic() - start


class UploadBench(e2e.Case):
    def test_upload_rounds(self):
        if not os.access(FLOOR, os.X_OK):
            self.skipTest("no %s: build the benchmarks (bench/README.md)" % FLOOR)
        self.peer.stop()  # each round has peers of its own
        folder = os.path.join(self.photos, "upload")
        paths = make_photos(folder, PHOTOS, MB * 1024 * 1024)
        sides = ["program whole", "program cycle", "floor", "curl", "rclone"]
        times = {s: [] for s in sides}
        from_active, memory = [], []
        cpu = {"program cycle": [], "program cycle tree": [], "program cycle window": [], "floor": [], "curl": []}
        for r in range(ROUNDS):
            scratch = tempfile.mkdtemp(prefix="round-", dir=self.scratch.name)
            peer = Peer(bucket_dir=os.path.join(scratch, "bucket"), direct_storage=True)
            try:
                order = sides[r % len(sides):] + sides[:r % len(sides)]
                for side in order:
                    if side == "program whole":
                        took = program_whole(self.watcher, peer, scratch, paths, folder, memory)
                    elif side == "program cycle":
                        took, activated = program_cycle(self.watcher, peer, scratch, paths, cpu)
                        from_active.append(activated)
                    elif side == "floor":
                        took = floor(peer, scratch, folder, cpu[side])
                    elif side == "curl":
                        took = curl(peer, scratch, paths, cpu[side])
                    else:
                        took = rclone(peer, folder, "rclone%d" % r)
                    if took is not None:
                        times[side].append(took)
                    print("round %d: %s %.2f s" % (r + 1, side, took or 0), flush=True)
            finally:
                peer.stop()
                shutil.rmtree(scratch, ignore_errors=True)

        med = {s: statistics.median(v) for s, v in times.items() if v}
        print("\nupload: %d photos of %d MB, %d rounds, each side once per round (median (min-max))"
              % (PHOTOS, MB, ROUNDS))
        for side in sides:
            if times[side]:
                print("  %-14s %s" % (side, spread(times[side])))
            else:
                print("  %-14s not installed (apt-get install rclone)" % side)
        print("  (program cycle from the connection turning active, idle pause included: %s)" % spread(from_active))
        print("CPU time of the uploader itself (the program's own process, its process tree with the web view's "
              "processes, the window's share of that tree (main thread and web view processes), the floor's, "
              "curl's; not the peers'):")
        for side, values in cpu.items():
            print("  %-14s %s" % (side, spread(values)))
        print("ratios (baseline's median time over the program's):")
        print("  floor / program cycle = %.2f (goal at least 0.9); from the connection turning active: %.2f"
              % (med["floor"] / med["program cycle"], med["floor"] / statistics.median(from_active)))
        print("  floor / program cycle in CPU time = %.2f; against the whole process tree = %.2f; the window's "
              "share of the tree = %.2f"
              % (statistics.median(cpu["floor"]) / statistics.median(cpu["program cycle"]),
                 statistics.median(cpu["floor"]) / statistics.median(cpu["program cycle tree"]),
                 statistics.median(cpu["program cycle window"]) / statistics.median(cpu["program cycle tree"])))
        print("  curl --parallel 3 / program cycle = %.2f; curl / program whole = %.2f"
              % (med["curl"] / med["program cycle"], med["curl"] / med["program whole"]))
        if "rclone" in med:
            print("  rclone / program cycle = %.2f; rclone / program whole = %.2f"
                  % (med["rclone"] / med["program cycle"], med["rclone"] / med["program whole"]))

        def mib(kind, index, whole):
            # kind: before, peak, after; index 0 = USS, 1 = PSS
            values = []
            for m in memory:
                v = m[kind][0 if whole else 1]
                values.append(v[index] / 1024)
            return values

        print("memory in the program-whole runs, MiB, median (min-max); 3 photos in flight = %.1f MiB:"
              % (3 * MB * 1024 * 1024 / 1048576))
        for whole, what in ((True, "process tree"), (False, "the program's own process")):
            for index, name in ((0, "USS"), (1, "PSS")):
                before, peak, after = mib("before", index, whole), mib("peak", index, whole), mib("after", index, whole)
                growth = [p - b for p, b in zip(peak, before)]
                print("  %s %s: idle %s, peak %s (+%s), idle after %s" % (
                    what, name, spread(before, "MiB"), spread(peak, "MiB"), spread(growth, "MiB"),
                    spread(after, "MiB")))


def fit_slope(points):
    """Least-squares slope of y over x."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0


class LongUploadBench(e2e.Case):
    """Whether the process tree's memory is flat over a long upload with the window open: ZU_BENCH_LONG_PHOTOS
    (10,000) photos of ZU_BENCH_LONG_KB (100) KiB from one folder, the tree's USS sampled every 2 s against
    the photos uploaded so far; the slope over the second half (after the first batches have set up every
    buffer and cache), which must not grow with the photos uploaded."""

    peer_options = {"direct_storage": True}

    def test_memory_over_a_long_upload(self):
        count = int(os.environ.get("ZU_BENCH_LONG_PHOTOS", "10000"))
        size = int(os.environ.get("ZU_BENCH_LONG_KB", "100")) * 1024
        folder = os.path.join(self.photos, "long")
        make_photos(folder, count, size)
        self.connect_event()
        program = self.start()
        time.sleep(5)  # start-up settles before memory is read
        idle = memory_kib(program.proc.pid)[0]
        c0 = window_cpu(program.proc.pid)
        self.record_connection(folder)
        samples = []  # (uploaded, tree USS KiB, own USS KiB)

        def sample():
            uploaded = self.query("SELECT count(*) FROM files WHERE status = 'uploaded'")[0][0]
            samples.append((uploaded, memory_kib(program.proc.pid)[0],
                            memory_kib(program.proc.pid, whole_tree=False)[0]))
            return uploaded >= count

        e2e.wait_for(sample, "%d photos uploaded" % count, step=2.0)
        c1 = window_cpu(program.proc.pid)
        time.sleep(10)
        after = memory_kib(program.proc.pid)[0]
        program.quit_from_tray()
        print("\nlong upload: %d photos of %d KiB with the window open; the process tree's USS in MiB:" % (count, size // 1024))
        print("  idle before %.1f" % (idle / 1024))
        for share in (0.1, 0.25, 0.5, 0.75, 1.0):
            at = next(s for s in samples if s[0] >= share * count)
            print("  at %6d uploaded: tree %.1f (%+.1f), own process %.1f" % (
                at[0], at[1] / 1024, (at[1] - idle) / 1024, at[2] / 1024))
        print("  highest %.1f (%+.1f); idle after %.1f (%+.1f)" % (
            max(s[1] for s in samples) / 1024, (max(s[1] for s in samples) - idle) / 1024, after / 1024,
            (after - idle) / 1024))
        second_half = [(s[0], s[1]) for s in samples if s[0] >= count / 2]
        print("  slope over the second half: %+.2f MiB per 1,000 photos (tree), %+.2f (own process)" % (
            fit_slope(second_half) * 1000 / 1024,
            fit_slope([(s[0], s[2]) for s in samples if s[0] >= count / 2]) * 1000 / 1024))
        print("  CPU over the upload: tree %.1f s, own process %.1f s, the window's share %.1f s" % tuple(
            b - a for a, b in zip(c0, c1)))


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


class MainLoopBench(e2e.Case):
    """The main loop's latency with the window open at scale, beside a busy-loop load: the program on a copy
    of scale_bench.py's store (ZU_SCALE_DIR, /tmp/zu-scale, store-300000-20: make it with scale_bench.py),
    ZU_BENCH_BUSY_LOOPS (16) busy loops running beside it, and a D-Bus property read of its tray item every
    100 ms over ZU_BENCH_LATENCY_SECONDS (30), answered on the main thread. Beside it the CPU of the main
    thread and of the web view's processes meanwhile, which is what the page's polls cost the window."""

    def test_main_loop_latency_under_load(self):
        import dbus
        rows, sources = (int(v) for v in os.environ.get("ZU_BENCH_SCALE", "300000,20").split(","))
        db = os.path.join(os.environ.get("ZU_SCALE_DIR", "/tmp/zu-scale"), "store-%d-%d" % (rows, sources),
                          "uploader.db")
        if not os.path.exists(db):
            self.skipTest("no %s: run bench/scale_bench.py first (ZU_SCALE_PARTS=program)" % db)
        loops = int(os.environ.get("ZU_BENCH_BUSY_LOOPS", "16"))
        seconds = float(os.environ.get("ZU_BENCH_LATENCY_SECONDS", "30"))
        into = os.path.join(self.data_home, e2e.SERVICE)
        os.makedirs(into)
        shutil.copy(db, into)
        e2e.write_links({"EVSCALE": new_token()})
        program = self.start()
        pid = program.proc.pid

        def tooltip():
            try:
                return program.tray_property("Title")
            except dbus.DBusException:
                return None

        e2e.wait_for(lambda: tooltip() == "Zorbets Uploader: up to date", "the first tray pass", timeout=600)
        time.sleep(10)  # the page's first full read is over
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(loops)]
        try:
            time.sleep(2)
            load_before = os.getloadavg()[0]
            c0, t0 = window_cpu(pid), time.monotonic()
            main0 = main_thread_cpu_seconds(pid)
            props = dbus.Interface(dbus.SessionBus().get_object(program.name, program.path), dbus.PROPERTIES_IFACE)
            latency = []
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                start = time.monotonic()
                try:
                    props.Get("org.kde.StatusNotifierItem", "Title", timeout=30)
                except dbus.DBusException:
                    pass  # no answer in time: counted as the time waited, a lower bound
                latency.append(1000 * (time.monotonic() - start))
                time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))
            c1, t1 = window_cpu(pid), time.monotonic()
            main1 = main_thread_cpu_seconds(pid)
            load_after = os.getloadavg()[0]
        finally:
            for b in busy:
                b.kill()
                b.wait()
        program.quit_from_tray()
        span = t1 - t0
        print("\nmain loop at %d photos in %d folders, window open, %d busy loops beside it, load %.1f-%.1f: "
              "latency ms p50 %.1f, p90 %.1f (goal under 250), p99 %.1f, max %.1f (n=%d)" % (
                  rows, sources, loops, load_before, load_after, percentile(latency, 0.5),
                  percentile(latency, 0.9), percentile(latency, 0.99), max(latency), len(latency)))
        print("  CPU meanwhile, %% of a core: process tree %.2f, own process %.2f, main thread %.2f, "
              "web view's processes %.2f" % (100 * (c1[0] - c0[0]) / span, 100 * (c1[1] - c0[1]) / span,
                                            100 * (main1 - main0) / span,
                                            100 * ((c1[0] - c1[1]) - (c0[0] - c0[1])) / span))


class IdleBench(e2e.Case):
    def test_idle_cpu_with_10000_recorded(self):
        folders = [os.path.join(self.photos, "s%d" % i) for i in range(5)]
        program = self.start()
        program.quit_from_tray()
        db = self.db()
        now = int(time.time())
        with db:
            db.execute("INSERT OR REPLACE INTO connections (event_code, event_name, studio, link_name, active) "
                       "VALUES (?, 'Wedding', 'Studio', 'Main', 1)", (self.event,))
            for s, folder in enumerate(folders):
                os.makedirs(folder)
                db.execute("INSERT INTO sources (path, event_code, event_name, kind) VALUES (?, ?, 'Wedding', 'folder')",
                           (folder, self.event))
                for i in range(2000):
                    path = os.path.join(folder, "i%04d.jpg" % i)
                    with open(path, "wb") as f:
                        f.write(b"\xff\xd8\xff" + i.to_bytes(4, "big") + bytes([s]))
                    st = os.stat(path)
                    db.execute("INSERT INTO files (path, size, mtime, fingerprint, event_code, status, zorbet_uuid, "
                               "updated_at) VALUES (?, ?, ?, ?, ?, 'uploaded', ?, ?)",
                               (path, st.st_size, int(st.st_mtime), "fp%d-%d" % (s, i), self.event,
                                "u%d-%d" % (s, i), now))
        db.close()
        self.connect_event()
        program = self.start()
        time.sleep(10)  # start-up and the first passes
        for state in ("window open", "window hidden"):
            if state == "window hidden":
                hide_windows_of(program.proc.pid)
                time.sleep(5)
            c0, own0, t0 = cpu_seconds(program.proc.pid), cpu_seconds(program.proc.pid, False), time.monotonic()
            time.sleep(IDLE_SECONDS)
            c1, own1, t1 = cpu_seconds(program.proc.pid), cpu_seconds(program.proc.pid, False), time.monotonic()
            uss, pss = memory_kib(program.proc.pid)
            own_uss, own_pss = memory_kib(program.proc.pid, whole_tree=False)
            print("\nidle with 10,000 recorded photos in 5 folders, %s, over %.0f s (load %.1f): process tree "
                  "%.2f%% of a core, the program's own process %.2f%%; USS %.1f MiB (own %.1f MiB), PSS %.1f MiB "
                  "(own %.1f MiB)" % (state, t1 - t0, os.getloadavg()[0], 100 * (c1 - c0) / (t1 - t0),
                                      100 * (own1 - own0) / (t1 - t0), uss / 1024, own_uss / 1024, pss / 1024,
                                      own_pss / 1024))
        self.assertEqual(self.query("SELECT count(*) FROM files WHERE status = 'uploaded'"), [(10000,)])
        program.quit_from_tray()


def hide_windows_of(pid):
    """Asks the window manager's way to close each window of pid (the program hides its window then)."""
    from Xlib import X, display, protocol
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "."],
                           capture_output=True, text=True).stdout.split()
    d = display.Display()
    try:
        protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
        for wid in found:
            window = d.create_resource_object("window", int(wid))
            event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
        d.flush()
    finally:
        d.close()


if __name__ == "__main__":
    import unittest
    unittest.main()
