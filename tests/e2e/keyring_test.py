"""The saved links across a restart with the keyring locked, inside the session of run-desktop-session.

Two events are connected through the page (their links land in the session's keyring), the program
ends, the keyring is locked and the program starts again: the keyring's unlock prompt shows on the
session's display and nobody answers it yet. Meanwhile no connection may be turned off, the page's
notice must name the keyring and the photos must wait. Then the prompt is answered as a person would
(tests/shell/answer-keyring-prompt): the uploads resume with no link pasted again, and both links are
still in the keyring.

The page is read through WebKitWebDriver as in page_drive_test.py; the folders are put in the database
directly, as program_test.py does.
"""
import os
import sqlite3
import subprocess
import unittest

from page_drive_test import AUTOMATION_SWITCH, PROGRAM, Page, drive, programs_on
from peer_client import new_token
from program_test import WAIT, make_photo, read_links, set_up_scratch, sha256, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ANSWER_PROMPT = os.path.join(HERE, "..", "shell", "answer-keyring-prompt")
PASSWORD = "pw"  # run-desktop-session's keyring


def lock_keyring():
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                    "['/org/freedesktop/secrets/collection/login']"], check=True, capture_output=True, timeout=30)


class LockedKeyring(unittest.TestCase):
    def setUp(self):
        if not PROGRAM:
            self.skipTest("ZU_PROGRAM is not set")
        set_up_scratch(self, "zu-keyring-")
        self.second_event = self.event + "B"
        self.second_token = new_token()
        self.peer.add_link(self.second_token, self.second_event, event_name="Party", studio="Studio",
                           link_name="Main")
        self.driver_log = os.path.join(self.scratch.name, "driver.log")
        self.driver = None

    def tearDown(self):
        self.end_session()
        for pid in programs_on(self.data_home):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        if failed and os.path.exists(self.driver_log):
            with open(self.driver_log, errors="replace") as f:
                print("\n--- driver and program output ---\n" + f.read()[-6000:])
        self.peer.stop()
        self.scratch.cleanup()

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

    def test_restart_with_the_keyring_locked_waits_and_resumes_once_unlocked(self):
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

        # The person answers the prompt: the uploads resume with nothing pasted, and the notice goes.
        subprocess.run([ANSWER_PROMPT, "0", PASSWORD], check=True, timeout=WAIT)
        wait_for(lambda: self.query("SELECT count(*) FROM files WHERE status = 'uploaded'") == [(6,)],
                 "every photo uploaded after the unlock")
        page.until(lambda: page.notice() is None, "the notice gone")
        self.assertEqual(self.query("SELECT count(*) FROM connections WHERE active = 1"), [(2,)])
        self.assertEqual(read_links(), {self.event: self.token, self.second_event: self.second_token})
        stored = sorted(o["sha256"] for o in self.peer.objects())
        self.assertEqual(stored, sorted(expected.values()))


if __name__ == "__main__":
    unittest.main()
