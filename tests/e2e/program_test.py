"""The whole program against the local peers, inside the session of run-desktop-session.

The program runs as users run it: its own binary (ZU_PROGRAM), its data folder, the upload links in
the session's Secret Service, the tray over StatusNotifierItem (a stand-in watcher records it) and the
notifications in the session's log. These suites do not drive the page (page_drive_test.py does,
through WebKitWebDriver): a connected event and its folder are put in place the way the page's
commands leave them (the links in the keyring, the connection and the source in the database), and
everything else is the program's own work, read back through its database, the tray item, the
notifications and what the peers recorded.
"""
import hashlib
import os
import queue
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

import desktop_session
from peer_client import Peer, new_token

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.environ.get("ZU_PROGRAM", "")
SERVICE, USER = "com.kestravo.zorbets.uploader", "upload-links"
WAIT = float(os.environ.get("ZU_E2E_WAIT", "120"))
FINAL = ("uploaded", "skipped", "rejected")
OFFLINE = "No connection to Zorbets. Uploads continue when you're back online."


def wait_for(predicate, what, timeout=None, step=0.2):
    end = time.monotonic() + (WAIT if timeout is None else timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def log_tail(path, limit=4000):
    with open(path, "rb") as f:
        return f.read()[-limit:].decode("utf-8", "replace")


def write_links(links):
    """The saved links as the program keeps them: one JSON object in the Secret Service."""
    import json
    subprocess.run(["secret-tool", "store", "--label=Zorbets Uploader upload links", "service", SERVICE,
                    "user", USER], input=json.dumps(links), text=True, check=True, timeout=30)


def read_links():
    import json
    out = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "user", USER], capture_output=True,
                         text=True, timeout=30)
    return json.loads(out.stdout) if out.returncode == 0 and out.stdout else None


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def photo_bytes(kind, size, seed):
    """A file of the given size that starts like a JPEG or a PNG; the rest is seeded noise."""
    head = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" if kind == "jpg" else b"\x89PNG\r\n\x1a\n"
    rnd = random.Random(seed)
    return (head + rnd.randbytes(max(0, size - len(head))))[:size]


def make_photo(folder, name, size, seed, age=60):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(photo_bytes(name.rsplit(".", 1)[1].lower(), size, seed))
    old = time.time() - age  # older than the scan's minimum age
    os.utime(path, (old, old))
    return path


class Watcher:
    """The stand-in StatusNotifierWatcher: each start of the program registers its tray item here."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "shell", "fake_sni_watcher.py")],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "READY"
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.split())

    def item_of(self, proc, log_path):
        """The tray item that process proc registers (a killed start's late registration is passed over).
        Fails at once when the process ends first, and with the end of its log when the time is up."""
        end = time.monotonic() + WAIT
        bus = dbus.SessionBus()
        daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
        while True:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                status = proc.poll()
                if status is not None:
                    raise AssertionError("the program ended with status %s before its tray item showed; its log "
                                         "ends:\n%s" % (status, log_tail(log_path))) from None
                if time.monotonic() > end:
                    raise AssertionError("no tray item from the running program in %.0f s; its log ends:\n%s" %
                                         (WAIT, log_tail(log_path))) from None
                continue
            assert len(line) == 3 and line[0] == "REGISTERED", line
            try:
                if int(daemon.GetConnectionUnixProcessID(line[1])) == proc.pid:
                    return line[1], line[2]
            except dbus.DBusException:
                pass  # gone already

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Program:
    """One start of the program with a given data home; the tray item found through the watcher."""

    def __init__(self, data_home, watcher, api_url, extra_env=None):
        env = dict(os.environ, XDG_DATA_HOME=data_home, ZORBETS_API_URL=api_url)
        env.update(extra_env or {})
        self.env = env
        log_path = os.path.join(data_home, "program.log")
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=self.log, stderr=self.log)
        self.data_dir = None
        self.name, self.path = watcher.item_of(self.proc, log_path)

    def tray_property(self, key):
        bus = dbus.SessionBus()
        props = dbus.Interface(bus.get_object(self.name, self.path), dbus.PROPERTIES_IFACE)
        return str(props.Get("org.kde.StatusNotifierItem", key))

    def quit_from_tray(self):
        bus = dbus.SessionBus()
        menu_path = self.tray_property("Menu")
        menu = dbus.Interface(bus.get_object(self.name, menu_path), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, ["label"])
        items = {str(child[1].get("label", "")): int(child[0]) for child in layout[2]}
        menu.Event(items["Quit"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        return self.proc.wait(timeout=WAIT)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=WAIT)

    def close(self):
        if self.proc.poll() is None:
            self.kill()
        self.log.close()


def set_up_scratch(case, prefix, **peer_options):
    """What every end-to-end test starts from: a scratch folder with the program's data folder and a
    photo folder, a running peer, and a link to a new event on it."""
    case.scratch = tempfile.TemporaryDirectory(prefix=prefix)
    root = case.scratch.name
    case.data_home = os.path.join(root, "data")
    case.photos = os.path.join(root, "photos")
    os.makedirs(case.data_home)
    os.makedirs(case.photos)
    case.peer = Peer(bucket_dir=os.path.join(root, "bucket"), **peer_options)
    case.event = "EV" + new_token()[3:9].upper().replace("-", "X").replace("_", "Y")
    case.token = new_token()
    case.peer.add_link(case.token, case.event, event_name="Wedding", studio="Studio", link_name="Main")


class Case(unittest.TestCase):
    watcher = None
    peer_options = {}  # keyword arguments of the Peer each test gets

    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("ZU_PROGRAM is not set")
        cls.watcher = Watcher()

    @classmethod
    def tearDownClass(cls):
        cls.watcher.stop()

    def setUp(self):
        set_up_scratch(self, "zu-e2e-", **self.peer_options)
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.close()
        self.peer.stop()
        self.scratch.cleanup()

    # --- the program ---
    def start(self, extra_env=None):
        p = Program(self.data_home, self.watcher, self.peer.connector, extra_env)
        self.programs.append(p)
        self.db_path = wait_for(self._db_ready, "the program's database")
        return p

    def _db_ready(self):
        for dirpath, _, files in os.walk(self.data_home):
            if "uploader.db" in files:
                path = os.path.join(dirpath, "uploader.db")
                try:
                    with self.db() if False else sqlite3.connect(path, timeout=30) as db:
                        db.execute("SELECT 1 FROM connections LIMIT 1").fetchall()
                    return path
                except sqlite3.Error:
                    return None
        return None

    def db(self):
        return sqlite3.connect(self.db_path, timeout=30)

    def query(self, sql, args=()):
        db = self.db()
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def connect_event(self, token=None):
        """What "connect" leaves behind: the token in the saved links, the connection recorded."""
        write_links({self.event: token or self.token})

    def record_connection(self, folder, kind="folder"):
        """What "connect" and "add_source" leave in the database: the connection and the folder."""
        db = self.db()
        with db:
            db.execute("INSERT OR REPLACE INTO connections (event_code, event_name, studio, link_name, active) "
                       "VALUES (?, 'Wedding', 'Studio', 'Main', 1)", (self.event,))
            db.execute("INSERT OR IGNORE INTO sources (path, event_code, event_name, kind) VALUES (?, ?, 'Wedding', ?)",
                       (folder, self.event, kind))
        db.close()

    def statuses(self):
        return dict(self.query("SELECT path, status FROM files"))

    def wait_settled(self, expected, what="every photo settled"):
        def settled():
            rows = self.statuses()
            return rows if len(rows) >= expected and all(s in FINAL for s in rows.values()) else None
        return wait_for(settled, what)

    def check_bucket(self, sources):
        """Every uploaded row's object is in the bucket with the bytes of its file, each stored once."""
        objects = self.peer.objects()
        by_name = {}
        for o in objects:
            by_name.setdefault(o["filename"], []).append(o)
        uploaded = [p for p, s in self.statuses().items() if s == "uploaded"]
        for path in uploaded:
            found = by_name.get(os.path.basename(path), [])
            self.assertTrue(found, "no object for " + path)
            self.assertIn(sources[path], [o["sha256"] for o in found], "bytes of " + path)
        return objects


class WholeRoad(Case):
    def test_upload_restart_and_second_start(self):
        sizes = [("a.jpg", 180_000), ("b.jpg", 2_500_000), ("c.png", 40_000), ("d.png", 6_000_000),
                 ("e.JPG", 1), ("f.jpg", 26_214_400)]
        expected = {}
        for i, (name, size) in enumerate(sizes):
            path = make_photo(self.photos, name, size, seed=i)
            expected[path] = sha256(path)
        # A copy of a.jpg under another name, a photo over the size limit (sparse), an empty file.
        dup = os.path.join(self.photos, "a-copy.jpg")
        with open(dup, "wb") as f, open(os.path.join(self.photos, "a.jpg"), "rb") as src:
            f.write(src.read())
        big = os.path.join(self.photos, "huge.jpg")
        with open(big, "wb") as f:
            f.truncate(26_214_401)
        empty = os.path.join(self.photos, "empty.jpg")
        open(empty, "wb").close()
        for path in (dup, big, empty):
            os.utime(path, (time.time() - 60, time.time() - 60))

        self.connect_event()
        # The tray looks every 3 s: a slow confirmation keeps the run going across a few of its passes,
        # as photos of this size do over a real line.
        self.peer.fault("connector_slow", delay_ms=4000, path="/connect/upload-complete")
        program = self.start()
        self.record_connection(self.photos)
        rows = self.wait_settled(len(sizes) + 2)
        self.peer.clear_faults()
        # Of two files with the same bytes, whichever the walk meets first is sent, the other skipped.
        first = os.path.join(self.photos, "a.jpg")
        self.assertEqual(sorted([rows[first], rows[dup]]), ["skipped", "uploaded"])
        if rows[dup] == "uploaded":
            expected[dup] = expected.pop(first)
        self.assertEqual({p for p, s in rows.items() if s == "uploaded"}, set(expected))
        self.assertEqual(rows[big], "rejected")
        self.assertNotIn(empty, rows)
        objects = self.check_bucket(expected)
        self.assertEqual(len(objects), len(expected))
        self.assertTrue(all(o["confirmed"] >= 1 for o in objects))

        # The tray says so, and the run ends with one "Upload finished" notification.
        wait_for(lambda: program.tray_property("Title") == "Zorbets Uploader: up to date", "the tray tooltip")
        # One run may end in more than one notification when the queue empties between two passes.
        def finished():
            bodies = [n["body"] for n in desktop_session.notifications() if n["summary"] == "Upload finished"]
            counts = [int(b.split()[0]) for b in bodies if b.endswith(" uploaded to Zorbets.")]
            return sum(counts) == len(expected) and bodies
        try:
            wait_for(finished, "the finished notification", timeout=30)
        except AssertionError:
            raise AssertionError("notifications: %r" % desktop_session.notifications())

        # A second start hands over to the first and ends with status 0.
        second = subprocess.run([PROGRAM], env=program.env, capture_output=True, timeout=WAIT)
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])
        self.assertIsNone(program.proc.poll())

        # Paused, then quit from the tray: the next start has the link back and sends nothing again.
        with self.db() as db:
            db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('paused', '1')")
        self.assertEqual(program.quit_from_tray(), 0)
        self.assertEqual(read_links(), {self.event: self.token})
        posts = len(self.peer.state()["storage"])
        make_photo(self.photos, "later.jpg", 70_000, seed=99)
        program = self.start()
        wait_for(lambda: "later" in "".join(self.statuses()), "the new photo recorded")
        wait_for(lambda: program.tray_property("Title") == "Zorbets Uploader: paused, 1 waiting",
                 "the paused tooltip")
        self.assertEqual(self.query("SELECT value FROM settings WHERE key = 'paused'"), [("1",)])
        self.assertEqual(len(self.peer.state()["storage"]), posts, "nothing sent while paused")
        self.assertEqual(read_links(), {self.event: self.token})
        self.assertEqual(program.quit_from_tray(), 0)


class KillLoop(Case):
    def test_kill_at_random_moments(self):
        rounds = int(os.environ.get("ZU_E2E_KILL_ROUNDS", "10"))
        count = 100
        expected = {}
        for i in range(count):
            path = make_photo(self.photos, "k%03d.%s" % (i, "jpg" if i % 3 else "png"), 150_000 + 7_919 * i, seed=i)
            expected[path] = sha256(path)
        self.connect_event()
        # Slow storage replies keep uploads in flight long enough for the kills to land mid-way.
        self.peer.fault("connector_slow", delay_ms=150, path="/connect/upload-urls")
        rnd = random.Random(int(os.environ.get("ZU_E2E_SEED", "8")))
        program = self.start()
        self.record_connection(self.photos)
        for _ in range(rounds):
            time.sleep(rnd.uniform(0.3, 2.5))
            program.kill()
            program = self.start()
        self.peer.clear_faults()
        self.wait_settled(count, "every photo uploaded after the kills")
        rows = self.statuses()
        self.assertEqual(sorted(rows.values()), ["uploaded"] * count)
        self.check_bucket(expected)
        # A photo cut off by a kill is sent again to a new key: every confirmed object holds its
        # photo's bytes, and every photo has one.
        by_name = {os.path.basename(p): h for p, h in expected.items()}
        confirmed = [o for o in self.peer.objects() if o["confirmed"] >= 1]
        self.assertEqual({o["filename"] for o in confirmed}, set(by_name))
        for o in confirmed:
            self.assertEqual(o["sha256"], by_name[o["filename"]], o["filename"])
        self.assertEqual(self.query("SELECT count(*) FROM files WHERE status = 'uploading'"), [(0,)])
        state = self.peer.state()
        posts = [s for s in state["storage"] if s["method"] == "POST"]
        resent = len(posts) - count
        print("\nkill loop: %d kills, %d storage posts for %d photos, %d re-sent, %d confirmed twice" %
              (rounds, len(posts), count, resent, len(confirmed) - count), file=sys.stderr)
        program.quit_from_tray()


class Faults(Case):
    def test_offline_storage_storm_link_off_and_card_removed(self):
        expected = {}
        for i in range(6):
            path = make_photo(self.photos, "f%d.jpg" % i, 90_000 + i, seed=i)
            expected[path] = sha256(path)
        self.connect_event()

        # Service offline at start: photos wait, then go once it is back.
        self.peer.set_offline(True)
        program = self.start()
        self.record_connection(self.photos)
        wait_for(lambda: len(self.statuses()) == 6, "the photos recorded")
        # The worker has tried them all while the service was away: each row carries the offline text.
        wait_for(lambda: all(a >= 1 and e == OFFLINE for e, a in
                             self.query("SELECT error, attempts FROM files")), "a try while offline")
        self.assertNotIn("uploaded", self.statuses().values())
        self.peer.set_offline(False)
        # A storage 503 storm in the middle of it: the photos are tried again and all arrive.
        self.peer.fault("storage_status", status=503, count=4)
        self.wait_settled(6, "uploads after the service is back")
        self.check_bucket(expected)

        # The link turned off: nothing more is sent; a new link (saved) resumes after a restart.
        self.peer.set_link_active(self.token, self.event, False)
        late = make_photo(self.photos, "late.jpg", 50_000, seed=50)
        wait_for(lambda: late in self.statuses(), "the late photo recorded")
        # The worker has met the turned-off link: the connection is inactive.
        wait_for(lambda: self.query("SELECT active FROM connections WHERE event_code = ?", (self.event,)) == [(0,)],
                 "the connection turned off")
        self.assertNotEqual(self.statuses()[late], "uploaded")
        new_token_ = new_token()
        self.peer.add_link(new_token_, self.event, event_name="Wedding", studio="Studio", link_name="Main")
        program.kill()
        self.connect_event(new_token_)
        db = self.db()
        with db:
            db.execute("UPDATE connections SET active = 1 WHERE event_code = ?", (self.event,))
        db.close()
        program = self.start()
        wait_for(lambda: self.statuses().get(late) == "uploaded", "the late photo after reconnecting")

        # A card source's folder goes away mid-upload: its pending rows go, uploaded ones stay.
        card = os.path.join(self.scratch.name, "card", "DCIM")
        os.makedirs(card)
        for i in range(30):
            make_photo(card, "c%02d.jpg" % i, 400_000, seed=100 + i)
        self.peer.fault("connector_slow", delay_ms=400, path="/connect/upload-urls")
        self.record_connection(card, kind="card")
        wait_for(lambda: any(s == "uploaded" for p, s in self.statuses().items() if p.startswith(card)),
                 "a first card photo uploaded")
        import shutil
        shutil.rmtree(os.path.dirname(card))
        wait_for(lambda: not self.query("SELECT 1 FROM sources WHERE kind = 'card'"), "the card source gone")
        self.peer.clear_faults()
        # The batch that was out when the card went has been booked: no photo of the card is in flight.
        wait_for(lambda: "uploading" not in [s for p, s in self.statuses().items() if p.startswith(card)],
                 "the card's last batch booked")
        left = [s for p, s in self.statuses().items() if p.startswith(card)]
        self.assertTrue(left)
        self.assertNotIn("queued", left)
        self.assertIn("uploaded", left)
        program.quit_from_tray()


if __name__ == "__main__":
    unittest.main()
