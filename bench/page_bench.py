"""The page in the program's own window at scale: first paint after start, and click to shown; inside
tests/e2e/run-desktop-session (see README.md).

  first paint     from asking WebKitWebDriver for a session (which starts the program) to the page's first
                  contentful paint (the browser's paint timing), and to the page showing the program's first
                  snapshot (the summary drawn; polled through the driver every 50 ms)
  click to shown  a click on Pause/Resume, made and timed inside the page, to the button showing the other
                  state (a mutation of the page), and to a "status" reply that carries it (asked for by the
                  benchmark, one call at a time, from the moment the button shows it); the next click waits
                  for both, then for a random 0.2 to 0.6 s. Then ZU_PAGE_PAIRS double clicks 100 ms apart:
                  a pair that does not leave the program where it was (a snapshot asked for 0.5 s after the
                  pair) lost a click

Each program (ZU_PROGRAM, and ZU_PROGRAM_BEFORE when set: a build of an earlier source with the same
automation switch) runs once per round on a fresh copy of each store, in an order that turns from round
to round. The stores are scale_bench's (bench_scale setup: 5 or 20 folder sources, nothing to upload, so
the service is never called). Figures are medians (min-max) over every round.

Environment: ZU_PROGRAM, ZU_PROGRAM_BEFORE, ZU_WEBDRIVER, ZU_BENCH_BUILD (for bench_scale, default
build/bench), ZU_SCALE_DIR (/tmp/zu-scale), ZU_PAGE_ROWS (100000,300000), ZU_PAGE_SOURCES (20),
ZU_PAGE_ROUNDS (3), ZU_PAGE_CLICKS (10), ZU_PAGE_PAIRS (3).
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from peer_client import new_token  # noqa: E402
from program_test import SERVICE, write_links  # noqa: E402

from selenium import webdriver  # noqa: E402

PROGRAM = os.environ.get("ZU_PROGRAM", "")
BEFORE = os.environ.get("ZU_PROGRAM_BEFORE", "")
DRIVER = os.environ.get("ZU_WEBDRIVER") or shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
BUILD = os.environ.get("ZU_BENCH_BUILD", os.path.join(HERE, "..", "build", "bench"))
BENCH = os.path.join(BUILD, "bench", "bench_scale")
ROOT = os.environ.get("ZU_SCALE_DIR", "/tmp/zu-scale")
ROWS = [int(n) for n in os.environ.get("ZU_PAGE_ROWS", "100000,300000").split(",")]
SOURCES = [int(n) for n in os.environ.get("ZU_PAGE_SOURCES", "20").split(",")]
ROUNDS = int(os.environ.get("ZU_PAGE_ROUNDS", "3"))
CLICKS = int(os.environ.get("ZU_PAGE_CLICKS", "10"))
PAIRS = int(os.environ.get("ZU_PAGE_PAIRS", "3"))
# Nothing listens there: the stores have nothing to upload, and the service is never needed.
NO_SERVICE = "http://127.0.0.1:9"
WAIT = 300.0

# One click on Pause/Resume: [ms to the button showing the other state, ms to a "status" reply with it].
# The bridge is frozen, so the replies the page gets cannot be watched: once the button shows the new
# state, the benchmark asks for snapshots itself, one at a time (the program answers calls that arrive
# during a snapshot with the next one, as it does the page's), until one carries it.
CLICK = """
const done = arguments[arguments.length - 1];
const app = document.getElementById('app');
const want = document.querySelector('#pause').textContent !== 'Resume';
const label = want ? 'Resume' : 'Pause';
const t0 = performance.now();
const status = () => window.__SHELL_INTERNALS__.invoke('status', {});
const observer = new MutationObserver(look);
let shown = null;
function look() {
    if (shown !== null || document.querySelector('#pause')?.textContent !== label) return;
    shown = performance.now() - t0;
    observer.disconnect();
    const ask = () => status().then((s) => (s.paused === want ? done([shown, performance.now() - t0]) : ask()));
    ask();
}
observer.observe(app, { subtree: true, childList: true, characterData: true, attributes: true });
document.querySelector('#pause').click();
"""

# Two clicks 100 ms apart; then the program's state in a snapshot asked for 0.5 s after the second (the
# commands answer in milliseconds): [the state before, the state after].
PAIR = """
const done = arguments[arguments.length - 1];
const before = document.querySelector('#pause').textContent === 'Resume';
document.querySelector('#pause').click();
setTimeout(() => {
    document.querySelector('#pause').click();
    setTimeout(() => window.__SHELL_INTERNALS__.invoke('status', {}).then((s) => done([before, s.paused])), 500);
}, 100);
"""


def med(values, digits=2):
    if not values:
        return "-"
    f = "%%.%df" % digits
    return (f + " (" + f + "-" + f + ")") % (statistics.median(values), min(values), max(values))


def p90(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(0.9 * (len(s) - 1))))] if s else float("nan")


def store(rows, sources):
    return os.path.join(ROOT, "store-%d-%d" % (rows, sources), "uploader.db")


def drive(program, data_home, log_path):
    options = webdriver.WebKitGTKOptions()
    options.binary_location = program
    options.add_argument("--automation")
    options.set_capability("browserName", "zorbets-uploader")
    env = {"XDG_DATA_HOME": data_home, "ZORBETS_API_URL": NO_SERVICE}
    with mock.patch.dict(os.environ, env), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return webdriver.WebKitGTK(executable_path=DRIVER, options=options, service_log_path=log_path)


class PageBench(unittest.TestCase):
    def test_page(self):
        if not PROGRAM or not os.path.exists(BENCH):
            self.skipTest("needs ZU_PROGRAM and %s (bench/README.md)" % BENCH)
        for rows in ROWS:
            subprocess.run([BENCH, "setup", ROOT, str(rows)], check=True)
        programs = [("now", PROGRAM)] + ([("before", BEFORE)] if BEFORE else [])
        configs = [(r, s) for r in ROWS for s in SOURCES]
        got = {}
        print("\nmachine: %d cores, load average %s at the start" % (os.cpu_count(), os.getloadavg()), flush=True)
        for r in range(ROUNDS):
            for rows, sources in configs:
                for name, program in programs[r % len(programs):] + programs[:r % len(programs)]:
                    res = self.run_once(program, rows, sources)
                    for k, v in res.items():
                        got.setdefault((rows, sources, name, k), []).extend(v if isinstance(v, list) else [v])
                    print("round %d: %d photos, %d sources, %s: first paint %.2f s, first snapshot %.2f s, "
                          "click to shown p90 %.2f s, to its snapshot p90 %.2f s, pairs lost %d of %d" % (
                              r + 1, rows, sources, name, res["paint"], res["filled"], p90(res["shown"]),
                              p90(res["replied"]), res["lost"], PAIRS), flush=True)
        print("\nthe page in the program's window, %d rounds; seconds, median (min-max) over every round "
              "(clicks: over every click)" % ROUNDS)
        for rows, sources in configs:
            for name, _ in programs:
                g = lambda k: got[(rows, sources, name, k)]  # noqa: E731
                print("%7d %3d %-7s first paint %-20s first snapshot %-20s click to shown %-20s p90 %.2f; "
                      "to its snapshot %-20s p90 %.2f; double clicks lost %d of %d" % (
                          rows, sources, name, med(g("paint")), med(g("filled")), med(g("shown")),
                          p90(g("shown")), med(g("replied")), p90(g("replied")), sum(g("lost")),
                          PAIRS * ROUNDS))
        print("machine: load average %s at the end" % (os.getloadavg(),), flush=True)

    def run_once(self, program, rows, sources):
        scratch = tempfile.mkdtemp(prefix="zu-page-bench-")
        self.addCleanup(shutil.rmtree, scratch, True)
        data = os.path.join(scratch, "data")
        os.makedirs(os.path.join(data, SERVICE))
        shutil.copy(store(rows, sources), os.path.join(data, SERVICE))
        write_links({"EVSCALE": new_token()})
        start = time.time()
        driver = drive(program, data, os.path.join(scratch, "driver.log"))
        try:
            driver.set_script_timeout(WAIT)
            summary = "return !!document.querySelector('.summary b')"
            filled = self.until(driver, summary) - start
            # The paint of what is in the document may come a frame after it.
            self.until(driver, "return performance.getEntriesByName('first-contentful-paint').length > 0")
            paint = driver.execute_script(
                "const p = performance.getEntriesByName('first-contentful-paint')[0];"
                "return performance.timeOrigin + p.startTime") / 1000 - start
            shown, replied = [], []
            for _ in range(CLICKS):
                a, b = driver.execute_async_script(CLICK)
                shown.append(a / 1000)
                replied.append(b / 1000)
                time.sleep(random.uniform(0.2, 0.6))
            lost = 0
            for _ in range(PAIRS):
                before, after = driver.execute_async_script(PAIR)
                lost += before != after
            return {"paint": paint, "filled": filled, "shown": shown, "replied": replied, "lost": lost}
        finally:
            driver.quit()

    @staticmethod
    def until(driver, script):
        """The wall time at which the script first answers true, polled every 50 ms."""
        end = time.monotonic() + WAIT
        while not driver.execute_script(script):
            if time.monotonic() > end:
                raise AssertionError("timed out: " + script)
            time.sleep(0.05)
        return time.time()


if __name__ == "__main__":
    unittest.main()
