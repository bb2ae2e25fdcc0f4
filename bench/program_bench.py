"""The whole program measured against its baselines, inside tests/e2e/run-desktop-session (see README.md).

  upload  the program uploading N photos of 5 MB through the local peers (connector, strict front,
          s3rver) against curl posting the same files to targets of the same service, 3 at a time,
          through the same front; the ratio is curl's time over the program's (1 = as fast as curl)
  memory  proportional set size of the program's whole process tree (the web view's helpers
          included) at idle and at its highest while uploading
  idle    CPU of the process tree over ZU_BENCH_IDLE_SECONDS with 10,000 recorded photos in 5 folders

Environment: ZU_PROGRAM (a Release build of zorbets-uploader), ZU_BENCH_PHOTOS (500), ZU_BENCH_MB (5),
ZU_BENCH_IDLE_SECONDS (60), ZU_BENCH_DIR (scratch, default a new folder under /tmp; removed at the end).
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import program_test as e2e  # noqa: E402
from peer_client import Peer, new_token  # noqa: E402

PHOTOS = int(os.environ.get("ZU_BENCH_PHOTOS", "500"))
MB = int(os.environ.get("ZU_BENCH_MB", "5"))
IDLE_SECONDS = float(os.environ.get("ZU_BENCH_IDLE_SECONDS", "60"))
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


def pss_kib(pid, whole_tree=True):
    total = 0
    for p in (tree(pid) if whole_tree else [pid]):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_seconds(pid):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / TICKS


def make_photos(folder, count, size):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        paths.append(e2e.make_photo(folder, "p%04d.jpg" % i, size, seed=i))
    return paths


def curl_baseline(peer, token, paths):
    """Targets for every photo from the same service, then curl posting them 3 at a time."""
    req = urllib.request.Request(peer.connector + "/connect/upload-urls", method="POST",
                                 data=json.dumps({"files": [{"content_type": "image/jpeg",
                                                             "filename": os.path.basename(p),
                                                             "size": os.path.getsize(p)} for p in paths]}).encode(),
                                 headers={"Authorization": "Connector " + token,
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as reply:
        uploads = json.loads(reply.read())["data"]["uploads"]
    commands = []
    for path, target in zip(paths, uploads):
        args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}\n"]
        for k, v in target["fields"].items():
            args += ["-F", "%s=%s" % (k, v)]
        args += ["-F", "file=@%s;type=image/jpeg" % path, target["url"]]
        commands.append(args)
    start = time.monotonic()
    codes = []
    lock = threading.Lock()
    work = list(commands)

    def worker():
        while True:
            with lock:
                if not work:
                    return
                args = work.pop(0)
            out = subprocess.run(args, capture_output=True, text=True)
            with lock:
                codes.append(out.stdout.strip())

    threads = [threading.Thread(target=worker) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    bad = [c for c in codes if not c.startswith("2")]
    return elapsed, bad


def rclone_baseline(peer, folder):
    """rclone (Debian's) copying the same folder to the same bucket, 3 files at a time, straight to s3rver
    (its S3 API; the strict front only takes POST forms), or None when rclone is not installed."""
    if shutil.which("rclone") is None:
        return None
    env = dict(os.environ, RCLONE_CONFIG_ZU_TYPE="s3", RCLONE_CONFIG_ZU_PROVIDER="Other",
               RCLONE_CONFIG_ZU_ENDPOINT=peer.addresses["s3rver"], RCLONE_CONFIG_ZU_ACCESS_KEY_ID="S3RVER",
               RCLONE_CONFIG_ZU_SECRET_ACCESS_KEY="S3RVER", RCLONE_CONFIG_ZU_FORCE_PATH_STYLE="true")
    env.pop("AWS_CA_BUNDLE", None)  # a plain-HTTP endpoint; rclone refuses a CA bundle it cannot apply
    start = time.monotonic()
    subprocess.run(["rclone", "copy", "--config", "/dev/null", "--transfers", "3", "--checkers", "3",
                    "--no-traverse", folder, "zu:%s/rclone" % peer.bucket], env=env, check=True)
    return time.monotonic() - start


class UploadBench(e2e.Case):
    # The program, curl and rclone all send to s3rver itself: no strict front of ours in between.
    peer_options = {"direct_storage": True}

    def test_upload_and_memory(self):
        size = MB * 1024 * 1024
        paths = make_photos(self.photos, PHOTOS, size)
        self.connect_event()
        program = self.start()
        time.sleep(5)
        idle_before = pss_kib(program.proc.pid)
        own_before = pss_kib(program.proc.pid, whole_tree=False)
        peak = [0, 0]
        first_recorded = [None]
        done = threading.Event()

        def sample():
            db = self.db()
            while not done.is_set():
                peak[0] = max(peak[0], pss_kib(program.proc.pid))
                peak[1] = max(peak[1], pss_kib(program.proc.pid, whole_tree=False))
                if first_recorded[0] is None and db.execute("SELECT count(*) FROM files").fetchone()[0] > 0:
                    first_recorded[0] = time.monotonic()
                time.sleep(0.5)
            db.close()

        sampler = threading.Thread(target=sample)
        start = time.monotonic()
        self.record_connection(self.photos)
        sampler.start()
        self.wait_settled(PHOTOS, "the program's uploads")
        end = time.monotonic()
        whole = end - start
        done.set()
        sampler.join()
        uploading = end - first_recorded[0]
        time.sleep(5)
        idle_after = pss_kib(program.proc.pid)
        own_after = pss_kib(program.proc.pid, whole_tree=False)
        program.quit_from_tray()

        # The baselines into the same bucket; curl's targets come from a link of its own.
        token = new_token()
        self.peer.add_link(token, self.event + "C")
        curl_time, bad = curl_baseline(self.peer, token, paths)
        self.assertEqual(bad, [])
        rclone_time = rclone_baseline(self.peer, self.photos)

        print("\nupload: %d photos of %d MB" % (PHOTOS, MB))
        print("  program, folder recorded to last photo uploaded: %.1f s" % whole)
        print("  program, first photo recorded (within 0.5 s) to last uploaded: %.1f s" % uploading)
        print("  curl 3 at a time: %.1f s" % curl_time)
        print("  ratio curl / program (whole) = %.2f; curl / program (from the first photo recorded) = %.2f" %
              (curl_time / whole, curl_time / uploading))
        if rclone_time is None:
            print("  rclone: not installed (apt-get install rclone)")
        else:
            print("  rclone copy, 3 transfers: %.1f s; ratio rclone / program (whole) = %.2f, "
                  "(from the first photo recorded) = %.2f" % (rclone_time, rclone_time / whole, rclone_time / uploading))
        print("memory (PSS of the process tree): idle %.1f MiB, peak while uploading %.1f MiB, "
              "idle after %.1f MiB; uploading adds %.1f MiB (3 photos in flight = %.1f MiB)" %
              (idle_before / 1024, peak[0] / 1024, idle_after / 1024, (peak[0] - idle_before) / 1024,
               3 * size / 1048576))
        print("  of it the program's own process: idle %.1f MiB, peak %.1f MiB, idle after %.1f MiB" %
              (own_before / 1024, peak[1] / 1024, own_after / 1024))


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
        c0, t0 = cpu_seconds(program.proc.pid), time.monotonic()
        own0 = cpu_seconds_own(program.proc.pid)
        time.sleep(IDLE_SECONDS)
        c1, t1 = cpu_seconds(program.proc.pid), time.monotonic()
        own1 = cpu_seconds_own(program.proc.pid)
        print("\nidle with 10,000 recorded photos in 5 folders over %.0f s: process tree %.2f%% of a core, "
              "the program's own process %.2f%%" % (t1 - t0, 100 * (c1 - c0) / (t1 - t0),
                                                     100 * (own1 - own0) / (t1 - t0)))
        self.assertEqual(self.query("SELECT count(*) FROM files WHERE status = 'uploaded'"), [(10000,)])
        program.quit_from_tray()


def cpu_seconds_own(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


if __name__ == "__main__":
    import unittest
    unittest.main()
