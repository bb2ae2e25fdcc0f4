"""The program at scale: 10,000, 100,000 and 300,000 recorded photos in 5 and 20 folder sources, nothing to
upload, with and without the store's two SQLite settings (reads through a memory map, no memory
statistics); inside tests/e2e/run-desktop-session (see README.md).

  in process  bench_scale: a status snapshot with its JSON (one "status" call), its four statements in a
              bare loop (the floor), a rescan pass; ZU_SCALE_REPS each, in every round
  lock        at the largest size, the store lock's holders running together as in the program for
              ZU_SCALE_CONTENTION seconds (page polls answered by coalesced snapshots, tray every 3 s,
              scan every 4 s after its pass, the upload worker's empty claim every 1.5 s): how long each
              one's operations take there, against the same operations alone
  instructions  callgrind's instruction count of one snapshot (and of one rescan pass, with the first source
              count) at ZU_SCALE_CALLGRIND_ROWS (user space only: the copies a read() makes in the kernel are
              not counted)
  load        in process, as the program runs: the page polling "status" every second through the command
              handler, the tray every 3 s, the scan after each tick's rest, the upload worker's empty
              claims; then a "set_paused" from the main thread every 250 ms: the command's latency (p50,
              p99) and how long the main thread was kept, the page's refresh period, the scan pass under
              that load against alone, the claim's wait, and the CPU while idle; each against
              ZU_BENCH_BUILD_BEFORE (bench_scale of an earlier source, bench/build-before), in one
              interleaved run, at every size and source count
  program     the real program with its window open (the page polls every second): CPU of its process
              tree and of its own process over ZU_SCALE_SECONDS, then the main loop's latency over as long
              (a D-Bus round trip to its tray item every 100 ms, answered on the main thread), then its
              memory (USS and PSS of the tree and of its own process; the mapped database's share of it)

Every side runs once per round, in an order that turns from round to round. "without" is the same program
and the same bench_scale with SQLite started before the store's first open (a preloaded library for the
program, ZU_BENCH_SQLITE_DEFAULTS=1 for bench_scale), which makes SQLite refuse both settings; the program
then says so on standard error, which is checked. Figures are medians (min-max) over every repetition of
every round.

Environment: ZU_PROGRAM (a Release build of zorbets-uploader), ZU_BENCH_BUILD (the benchmarks' build
folder, default build/bench), ZU_BENCH_BUILD_BEFORE (the load part's earlier build, made by
bench/build-before; without it the load part runs this build alone), ZU_SCALE_LOAD_SECONDS (30), ZU_PROGRAM_BEFORE (optional: a build to compare the main loop's latency
with), ZU_SCALE_DIR (/tmp/zu-scale: trees and stores, kept for later runs), ZU_SCALE_ROWS
(10000,100000,300000), ZU_SCALE_SOURCES (5,20), ZU_SCALE_ROUNDS (3), ZU_SCALE_REPS (5),
ZU_SCALE_SECONDS (20), ZU_SCALE_CONTENTION (40; 0 leaves it out), ZU_SCALE_CALLGRIND (1),
ZU_SCALE_CALLGRIND_ROWS (100000),
ZU_SCALE_PARTS (inprocess,lock,instructions,load,program).
"""
import glob
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import program_test as e2e  # noqa: E402
from peer_client import new_token  # noqa: E402
from program_bench import cpu_seconds, memory_kib  # noqa: E402

import dbus  # noqa: E402

BUILD = os.environ.get("ZU_BENCH_BUILD", os.path.join(HERE, "..", "build", "bench"))
BENCH = os.path.join(BUILD, "bench", "bench_scale")
BUILD_BEFORE = os.environ.get("ZU_BENCH_BUILD_BEFORE", "")
LOAD_SECONDS = float(os.environ.get("ZU_SCALE_LOAD_SECONDS", "30"))
PRELOAD = os.path.join(BUILD, "bench", "libzu_sqlite_started_early.so")
BEFORE = os.environ.get("ZU_PROGRAM_BEFORE", "")
ROOT = os.environ.get("ZU_SCALE_DIR", "/tmp/zu-scale")
ROWS = [int(n) for n in os.environ.get("ZU_SCALE_ROWS", "10000,100000,300000").split(",")]
SOURCES = [int(n) for n in os.environ.get("ZU_SCALE_SOURCES", "5,20").split(",")]
ROUNDS = int(os.environ.get("ZU_SCALE_ROUNDS", "3"))
REPS = int(os.environ.get("ZU_SCALE_REPS", "5"))
SECONDS = float(os.environ.get("ZU_SCALE_SECONDS", "20"))
CONTENTION = float(os.environ.get("ZU_SCALE_CONTENTION", "40"))
CALLGRIND = os.environ.get("ZU_SCALE_CALLGRIND", "1") == "1"
# Instruction counts under callgrind take about 50 times as long; their ratios hardly depend on the size.
CALLGRIND_ROWS = int(os.environ.get("ZU_SCALE_CALLGRIND_ROWS", "100000"))
PARTS = os.environ.get("ZU_SCALE_PARTS", "inprocess,lock,instructions,load,program").split(",")
REFUSED = b"database settings: SQLite refused its settings"
LATENCY_TIMEOUT = 60
e2e.WAIT = 600


def med(values):
    """median (min-max)"""
    if not values:
        return "-"
    m = statistics.median(values)
    digits = 0 if m >= 100 else 1 if m >= 10 else 2
    f = "%%.%df" % digits
    return (f + " (" + f + "-" + f + ")") % (m, min(values), max(values))


def p99(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(0.99 * (len(s) - 1))))]


def ratio(a, b):
    return statistics.median(a) / statistics.median(b) if a and b else float("nan")


def store(rows, sources):
    return os.path.join(ROOT, "store-%d-%d" % (rows, sources))


def fresh_copy(rows, sources, into):
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    shutil.copy(os.path.join(store(rows, sources), "uploader.db"), into)


def bench_scale(data, variant, reps, what="all", contention=0, wrap=()):
    env = dict(os.environ, ZU_BENCH_SQLITE_DEFAULTS="1" if variant == "without" else "0")
    mounts = os.path.join(ROOT, "mounts")
    os.makedirs(mounts, exist_ok=True)
    args = list(wrap) + [BENCH, "measure", data, mounts, str(reps), what]
    if contention:
        args.append(str(contention))
    out = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    # The settings were made exactly when wanted: SQLite counts its memory only without them.
    assert result["sqlite_memory_counted"] == (variant == "without"), result
    return result


def turned(items, r):
    return items[r % len(items):] + items[:r % len(items)]


class ScaleBench(e2e.Case):
    def test_scale(self):
        for path in (BENCH, PRELOAD):
            if not os.path.exists(path):
                self.skipTest("no %s: build the benchmarks (bench/README.md)" % path)
        for rows in ROWS:
            subprocess.run([BENCH, "setup", ROOT, str(rows)], check=True)
        configs = [(r, s) for r in ROWS for s in SOURCES]
        work = tempfile.mkdtemp(prefix="scale-", dir=self.scratch.name)
        print("\nmachine: %d cores, load average %s at the start" % (os.cpu_count(), os.getloadavg()), flush=True)
        if "inprocess" in PARTS:
            self.in_process(configs, work)
        if "lock" in PARTS and CONTENTION > 0:
            self.lock(work)
        if "instructions" in PARTS and CALLGRIND:
            self.instructions(work)
        if "load" in PARTS:
            self.load(configs, work)
        if "program" in PARTS:
            self.program(configs, work)
        print("machine: load average %s at the end" % (os.getloadavg(),), flush=True)

    def in_process(self, configs, work):
        got = {}
        for r in range(ROUNDS):
            for rows, sources in configs:
                for variant in turned(["with", "without"], r):
                    data = os.path.join(work, "run")
                    fresh_copy(rows, sources, data)
                    res = bench_scale(data, variant, REPS)
                    for key in ("status", "status_floor", "scan"):
                        got.setdefault((rows, sources, variant, key), []).extend(res[key])
            print("in process: round %d done" % (r + 1), flush=True)
        print("\nin process, ms, median (min-max) of %d rounds x %d; 'with' = the store's SQLite settings"
              % (ROUNDS, REPS))
        print("%7s %3s  %-22s %-22s %-22s %-22s %-22s %-22s %s" % (
            "photos", "src", "status with", "status without", "floor with", "floor without", "rescan with",
            "rescan without", "ratios without/with: status, rescan; status with/floor with"))
        for rows, sources in configs:
            g = lambda v, k: got[(rows, sources, v, k)]  # noqa: E731
            print("%7d %3d  %-22s %-22s %-22s %-22s %-22s %-22s %.2f, %.2f; %.2f" % (
                rows, sources, med(g("with", "status")), med(g("without", "status")), med(g("with", "status_floor")),
                med(g("without", "status_floor")), med(g("with", "scan")), med(g("without", "scan")),
                ratio(g("without", "status"), g("with", "status")), ratio(g("without", "scan"), g("with", "scan")),
                ratio(g("with", "status"), g("with", "status_floor"))), flush=True)
        self.solo = got

    def lock(self, work):
        rows = max(ROWS)
        print("\nthe store lock's holders together at %d photos for %.0f s, with the settings; ms, "
              "median / p99 / max (alone: median of the in-process runs)" % (rows, CONTENTION))
        for sources in SOURCES:
            runs = {}
            for r in range(ROUNDS):
                data = os.path.join(work, "run")
                fresh_copy(rows, sources, data)
                res = bench_scale(data, "with", 1, "all", CONTENTION)
                for k, v in res["contention"].items():
                    runs.setdefault(k, []).extend(v)
            alone = getattr(self, "solo", {})
            for holder, solo_key in (("page", "status"), ("tray", "status"), ("scan", "scan"), ("claim", None)):
                v = runs.get(holder, [])
                solo = alone.get((rows, sources, "with", solo_key)) if solo_key else None
                print("  %2d sources  %-5s n=%-4d %8.1f / %8.1f / %8.1f   alone %s" % (
                    sources, holder, len(v), statistics.median(v) if v else 0, p99(v) if v else 0,
                    max(v) if v else 0, "%.1f" % statistics.median(solo) if solo else "-"), flush=True)

    def load(self, configs, work):
        builds = [("after", BENCH)] + ([("before", os.path.join(BUILD_BEFORE, "bench", "bench_scale"))]
                                       if BUILD_BEFORE else [])
        got = {}
        os.makedirs(os.path.join(ROOT, "mounts"), exist_ok=True)
        for r in range(ROUNDS):
            for rows, sources in configs:
                for name, bench in turned(builds, r):
                    data = os.path.join(work, "run")
                    fresh_copy(rows, sources, data)
                    if name == "before":
                        # The earlier build never had the snapshot's indexes: its database is as it left it.
                        db = sqlite3.connect(os.path.join(data, "uploader.db"))
                        db.execute("DROP INDEX IF EXISTS files_event_path")
                        db.execute("DROP INDEX IF EXISTS files_recent")
                        db.commit()
                        db.close()
                    out = subprocess.run([bench, "load", data, os.path.join(ROOT, "mounts"), str(LOAD_SECONDS), "3"],
                                         capture_output=True, text=True, check=True)
                    res = json.loads(out.stdout.strip().splitlines()[-1])
                    for k, v in res.items():
                        got.setdefault((rows, sources, name, k), []).extend(v if isinstance(v, list) else [v])
                    print("load round %d: %d photos, %d sources, %s: command p99 %.1f ms, refresh median %.0f ms, "
                          "CPU %.2f core" % (r + 1, rows, sources, name, p99(res["command"]) if res["command"] else 0,
                                             statistics.median(res["refresh"]) if res["refresh"] else 0, res["cpu"]),
                          flush=True)
        print("\nthe program's work together, %d rounds of %.0f s idle then %.0f s with a click every 250 ms; ms "
              "unless said; load average now %s" % (ROUNDS, LOAD_SECONDS, LOAD_SECONDS, os.getloadavg()))
        print("%7s %3s %-7s %-18s %-9s %-20s %-20s %-20s %-6s %-18s %s" % (
            "photos", "src", "build", "command p50 / p99", "main p99", "refresh", "scan under load",
            "scan alone", "ratio", "claim median / max", "CPU idle (cores)"))
        for rows, sources in configs:
            for name, _ in builds:
                g = lambda k: got.get((rows, sources, name, k), [])  # noqa: E731
                cmd = g("command")
                print("%7d %3d %-7s %7.1f / %-8.1f %-9.1f %-20s %-20s %-20s %-6.2f %7.1f / %-8.1f %s" % (
                    rows, sources, name, statistics.median(cmd) if cmd else 0, p99(cmd) if cmd else 0,
                    p99(g("blocked")) if g("blocked") else 0, med(g("refresh")), med(g("scan")), med(g("scan_alone")),
                    ratio(g("scan"), g("scan_alone")), statistics.median(g("claim")) if g("claim") else 0,
                    max(g("claim")) if g("claim") else 0, med(g("cpu"))), flush=True)

    def instructions(self, work):
        rows = CALLGRIND_ROWS
        subprocess.run([BENCH, "setup", ROOT, str(rows)], check=True)
        if shutil.which("valgrind") is None:
            print("\ninstructions: valgrind is not installed")
            return
        print("\ninstructions at %d photos (callgrind, Ir), per operation" % rows)
        for sources in SOURCES:
            counts = {}
            # A rescan pass under callgrind takes minutes: counted for the first source count only.
            kinds = (("status", "*Engine::status*"),) + ((("scan", "*Engine::scan*"),) if sources == SOURCES[0] else ())
            for variant in ("with", "without"):
                for what, function in kinds:
                    data = os.path.join(work, "run")
                    fresh_copy(rows, sources, data)
                    out = os.path.join(work, "callgrind.out")
                    # One warm-up and one measured operation, both counted.
                    bench_scale(data, variant, 1, what, wrap=("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                                              "--collect-atstart=no", "--toggle-collect=" + function))
                    with open(out) as f:
                        total = [int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:"))]
                    counts[(variant, what)] = max(total) / 2
            for what, _ in kinds:
                w, wo = counts[("with", what)], counts[("without", what)]
                print("  %2d sources  %-6s with %.3g, without %.3g: with/without = %.3f" % (sources, what, w, wo, w / wo),
                      flush=True)

    def program(self, configs, work):
        variants = ["with", "without"] + (["before"] if BEFORE else [])
        got = {}
        for r in range(ROUNDS):
            for rows, sources in configs:
                for variant in turned(variants, r):
                    res = self.run_program(rows, sources, variant, work)
                    for k, v in res.items():
                        got.setdefault((rows, sources, variant, k), []).extend(v if isinstance(v, list) else [v])
                    print("program round %d: %d photos, %d sources, %s: CPU %.1f%% (own %.1f%%), latency p99 %.1f ms" % (
                        r + 1, rows, sources, variant, res["cpu"], res["cpu_own"], p99(res["latency"])), flush=True)
        print("\nthe program with its window open, %d rounds of %.0f s each: CPU in %% of a core, main-loop "
              "latency in ms (D-Bus round trip to the tray item every 100 ms), memory in MiB" % (ROUNDS, SECONDS))
        for rows, sources in configs:
            for variant in variants:
                g = lambda k: got[(rows, sources, variant, k)]  # noqa: E731
                print("%7d %3d %-8s CPU tree %-20s own %-20s latency median %-8.1f p99 %-8.1f max %-8.1f (n=%d) "
                      "USS tree %s own %s (mapped database %s); PSS tree %s own %s" % (
                          rows, sources, variant, med(g("cpu")), med(g("cpu_own")), statistics.median(g("latency")),
                          p99(g("latency")), max(g("latency")), len(g("latency")), med(g("uss")), med(g("uss_own")),
                          med(g("mapped")), med(g("pss")), med(g("pss_own"))))
            w = lambda k: got[(rows, sources, "with", k)]  # noqa: E731
            wo = lambda k: got[(rows, sources, "without", k)]  # noqa: E731
            print("%7d %3d ratios without/with: CPU tree %.2f, own %.2f" % (
                rows, sources, ratio(wo("cpu"), w("cpu")), ratio(wo("cpu_own"), w("cpu_own"))), flush=True)

    def run_program(self, rows, sources, variant, work):
        home = os.path.join(work, "home")
        shutil.rmtree(home, ignore_errors=True)
        fresh_copy(rows, sources, os.path.join(home, e2e.SERVICE))
        e2e.write_links({"EVSCALE": new_token()})
        extra = {"LD_PRELOAD": PRELOAD} if variant == "without" else {}
        saved = e2e.PROGRAM
        e2e.PROGRAM = BEFORE if variant == "before" else saved
        try:
            program = e2e.Program(home, self.watcher, self.peer.connector, extra)
        finally:
            e2e.PROGRAM = saved
        try:
            pid = program.proc.pid
            # Settled: a tray pass has read a snapshot, and the first scan pass is over by then.
            e2e.wait_for(lambda: tooltip(program) == "Zorbets Uploader: up to date", "the tooltip",
                         timeout=LATENCY_TIMEOUT * 5)
            time.sleep(10)
            c0, o0, t0 = cpu_seconds(pid), cpu_seconds(pid, False), time.monotonic()
            time.sleep(SECONDS)
            c1, o1, t1 = cpu_seconds(pid), cpu_seconds(pid, False), time.monotonic()
            latency = self.main_loop_latency(program)
            uss, pss = memory_kib(pid)
            uss_own, pss_own = memory_kib(pid, whole_tree=False)
            mapped = mapped_database_kib(pid)
            with open(os.path.join(home, "program.log"), "rb") as f:
                refused = REFUSED in f.read()
            self.assertEqual(refused, variant == "without", "the settings were %s" % ("refused" if refused else "made"))
            if variant != "before":
                program.quit_from_tray()  # a main loop that far behind would take minutes to get to it
        finally:
            program.close()
        return {"cpu": 100 * (c1 - c0) / (t1 - t0), "cpu_own": 100 * (o1 - o0) / (t1 - t0), "latency": latency,
                "uss": uss / 1024, "pss": pss / 1024, "uss_own": uss_own / 1024, "pss_own": pss_own / 1024,
                "mapped": mapped / 1024}

    def main_loop_latency(self, program):
        bus = dbus.SessionBus()
        props = dbus.Interface(bus.get_object(program.name, program.path), dbus.PROPERTIES_IFACE)
        out = []
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                props.Get("org.kde.StatusNotifierItem", "Title", timeout=LATENCY_TIMEOUT)
            except dbus.DBusException:
                pass  # no answer in time: counted as the time waited, a lower bound
            out.append(1000 * (time.monotonic() - start))
            time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))
        return out


def tooltip(program):
    try:
        return program.tray_property("Title")
    except dbus.DBusException:
        return None  # a main loop too busy to answer yet


def mapped_database_kib(pid):
    """The private pages of the program's mapping of its database (file pages the kernel may drop)."""
    total, inside = 0, False
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                first = line.split(" ", 1)[0]
                if "-" in first and ":" not in first:
                    inside = line.rstrip().endswith("/uploader.db")
                elif inside and line.startswith("Private_"):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


if __name__ == "__main__":
    unittest.main()
