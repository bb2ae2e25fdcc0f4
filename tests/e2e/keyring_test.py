"""The saved links across a restart with the keyring locked, inside the session of run-desktop-session.

Two events are connected through the page (their links land in the session's keyring), the program
ends, the keyring is locked and the program starts again: the keyring's unlock prompt shows on the
session's display and nobody answers it yet. Meanwhile no connection may be turned off, the page's
notice must name the keyring and the photos must wait. Then either the prompt is answered as a person
would (tests/shell/answer-keyring-prompt), or the keyring's daemon goes away while its prompt is up and
a new one, unlocked, takes its place, as after a crash, with a third link pasted meanwhile: either way
the uploads resume with no link pasted again and without a restart, and every link is in the keyring.

The page is read through WebKitWebDriver as in page_drive_test.py; the folders are put in the database
directly, as program_test.py does.
"""
import os
import re
import signal
import sqlite3
import subprocess
import time
import unittest

from page_drive_test import AUTOMATION_SWITCH, DrivenProgram, Page, drive, programs_on
from peer_client import new_token
from program_test import SERVICE, USER, WAIT, make_photo, read_links, set_up_scratch, sha256, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ANSWER_PROMPT = os.path.join(HERE, "..", "shell", "answer-keyring-prompt")
PASSWORD = "pw"  # run-desktop-session's keyring


def keyring_pid():
    """The process that owns the Secret Service's name on the session bus, or None."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          "org.freedesktop.secrets"], capture_output=True, text=True, timeout=30)
    found = re.search(r"uint32 (\d+)", out.stdout)
    return int(found.group(1)) if out.returncode == 0 and found else None


def prompt_shown():
    """Whether the keyring's unlock prompt is on the display (a window that vanishes while xdotool looks
    makes it fail, so this is asked again rather than waited on by xdotool itself)."""
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"],
                          capture_output=True, text=True, timeout=WAIT).stdout.split()


def lock_keyring():
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                    "['/org/freedesktop/secrets/collection/login']"], check=True, capture_output=True, timeout=30)


class LockedKeyring(DrivenProgram):
    scratch_prefix = "zu-keyring-"

    def setUp(self):
        super().setUp()
        # Each test starts from an unlocked keyring without the program's entry, whatever the test
        # before left behind.
        subprocess.run(["gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"],
                       input=PASSWORD.encode(), check=True, capture_output=True, timeout=WAIT)
        subprocess.run(["secret-tool", "clear", "service", SERVICE, "user", USER], timeout=30)  # 1: none there
        self.second_event = self.event + "B"
        self.second_token = new_token()
        self.peer.add_link(self.second_token, self.second_event, event_name="Party", studio="Studio",
                           link_name="Main")

    def start(self):
        self.driver = drive(self.data_home, self.peer.connector, [AUTOMATION_SWITCH], self.driver_log)
        return Page(self.driver)

    def end_session(self):
        """Ending the WebDriver session ends the driven program; waits until it is gone."""
        if self.driver is None:
            return
        running = programs_on(self.data_home)
        try:
            self.driver.quit()
        except Exception as error:  # the session may be gone with a failed program
            print("quitting the driver: %r" % error)
        self.driver = None
        for pid in running:
            wait_for(lambda: not os.path.exists("/proc/%d" % pid), "the program to end with its session")

    def query(self, sql, args=()):
        path = os.path.join(self.data_home, "com.kestravo.zorbets.uploader", "uploader.db")
        db = sqlite3.connect(path, timeout=30)
        try:
            with db:
                return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def restart_with_the_keyring_locked(self):
        """Both events connected, each given a folder of photos, and the program started again with
        the keyring locked: the photos wait for the unlock prompt. Returns the page and the photos'
        SHA-256 by path."""
        # Two events connected through the page: both links in the keyring.
        page = self.start()
        page.connect(self.peer.upload_link(self.token))
        page.until(lambda: "Wedding" in page.texts(".name"), "the first event connected")
        page.click("#show-connect")
        page.connect(self.peer.upload_link(self.second_token))
        page.until(lambda: "Party" in page.texts(".name"), "the second event connected")
        wait_for(lambda: read_links() == {self.event: self.token, self.second_event: self.second_token},
                 "both links in the keyring")
        self.end_session()

        # Each event gets a folder with photos, and the keyring is locked.
        expected = {}
        for event, name in ((self.event, "wedding"), (self.second_event, "party")):
            folder = os.path.join(self.scratch.name, name)
            os.makedirs(folder)
            for i in range(3):
                path = make_photo(folder, "%s%d.jpg" % (name, i), 60_000 + i, seed=len(expected))
                expected[path] = sha256(path)
            self.query("INSERT INTO sources (path, event_code, event_name, kind) VALUES (?, ?, ?, 'folder')",
                       (folder, event, name))
        lock_keyring()

        # Started again: the unlock prompt waits for a person, and so do the photos.
        page = self.start()
        page.until(lambda: (page.notice() or "").find("keyring") >= 0, "the notice naming the keyring")
        wait_for(lambda: len(self.query("SELECT 1 FROM files WHERE status = 'queued'")) == 6, "the photos queued")
        self.assertEqual(self.query("SELECT event_code, active FROM connections ORDER BY event_code"),
                         sorted([(self.event, 1), (self.second_event, 1)]))
        self.assertEqual(self.query("SELECT count(*) FROM files WHERE attempts > 0"), [(0,)])
        self.assertEqual(page.texts(".name .s-failed"), [])
        self.assertEqual(self.peer.state()["storage"], [], "nothing is sent without the links")

        return page, expected

    def test_restart_with_the_keyring_locked_waits_and_resumes_once_unlocked(self):
        page, expected = self.restart_with_the_keyring_locked()

        # The person answers the prompt: the uploads resume with nothing pasted, and the notice goes.
        subprocess.run([ANSWER_PROMPT, "0", PASSWORD], check=True, timeout=WAIT)
        wait_for(lambda: self.query("SELECT count(*) FROM files WHERE status = 'uploaded'") == [(6,)],
                 "every photo uploaded after the unlock")
        page.until(lambda: page.notice() is None, "the notice gone")
        self.assertEqual(self.query("SELECT count(*) FROM connections WHERE active = 1"), [(2,)])
        self.assertEqual(read_links(), {self.event: self.token, self.second_event: self.second_token})
        stored = sorted(o["sha256"] for o in self.peer.objects())
        self.assertEqual(stored, sorted(expected.values()))

    def test_a_keyring_restarted_while_its_prompt_is_up_is_read_from_the_new_one(self):
        page, expected = self.restart_with_the_keyring_locked()
        wait_for(prompt_shown, "the keyring's unlock prompt")

        # A third event's link pasted while the prompt is up: connected, and kept for the keyring.
        third_event, third_token = self.event + "C", new_token()
        self.peer.add_link(third_token, third_event, event_name="Gala", studio="Studio", link_name="Main")
        page.click("#show-connect")
        page.connect(self.peer.upload_link(third_token))
        page.until(lambda: "Gala" in page.texts(".name"), "the third event connected")

        # The keyring's daemon dies with its prompt up, and a new one starts, unlocked by the session.
        old = keyring_pid()
        self.assertIsNotNone(old, "no keyring daemon on the bus")
        os.kill(old, signal.SIGKILL)
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=PASSWORD.encode(),
                       check=True, capture_output=True, timeout=WAIT)
        new = keyring_pid()
        with open("/proc/%d/cmdline" % new, "rb") as f:
            self.assertIn(b"--unlock", f.read(), "a keyring started on demand took the name before ours")
        answered = time.monotonic()

        # Without a restart, the photos go and the notice clears; every link is in the new keyring.
        wait_for(lambda: self.query("SELECT count(*) FROM files WHERE status = 'uploaded'") == [(6,)],
                 "every photo uploaded from the new keyring's links")
        print("the photos were uploaded %.1f s after the new keyring started" % (time.monotonic() - answered))
        page.until(lambda: page.notice() is None, "the notice gone")
        self.assertEqual(self.query("SELECT count(*) FROM connections WHERE active = 1"), [(3,)])
        wait_for(lambda: read_links() == {self.event: self.token, self.second_event: self.second_token,
                                          third_event: third_token}, "the pasted link saved with the others")
        stored = sorted(o["sha256"] for o in self.peer.objects())
        self.assertEqual(stored, sorted(expected.values()))


if __name__ == "__main__":
    unittest.main()
