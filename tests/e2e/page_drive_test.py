"""The page in the program's own window, driven the way a user drives it, through WebKitWebDriver.

Runs inside the session of run-desktop-session against the local peers. WebKitWebDriver starts the
real program (ZU_PROGRAM) with its automation switch, and Selenium works on the page the window
already shows: paste an upload link, add a folder through the folder picker, choose the event, drop
photos into the folder and watch the page report them; then the service offline and back, and the
link turned off and replaced by a new one pasted into the page.
"""
import os
import shutil
import sys
import time
import unittest
import warnings
from unittest import mock

from selenium import webdriver
from selenium.common.exceptions import (NoSuchElementException, SessionNotCreatedException,
                                        StaleElementReferenceException, TimeoutException)
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folder_picker import choose_folder  # noqa: E402
from peer_client import new_token  # noqa: E402
from program_test import PROGRAM, WAIT, make_photo, read_links, set_up_scratch, sha256, wait_for  # noqa: E402

DRIVER = os.environ.get("ZU_WEBDRIVER") or shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
# What the program's shell answers to (see src/shell/gtk/gtk_shell.h).
AUTOMATION_SWITCH = "--automation"
SESSION_NAME = "zorbets-uploader"
PICKER_TITLE = "Choose the folder your photos are saved into"
OFFLINE = "No connection to Zorbets. Uploads continue when you're back online."
LINK_OFF = "This event's link was turned off. Ask the host for a new link."


def drive(data_home, api_url, args, log_path):
    """A WebDriver session on a program that WebKitWebDriver starts with these arguments; the program
    inherits the driver's environment, which is where its data folder and service address go."""
    options = webdriver.WebKitGTKOptions()
    options.binary_location = PROGRAM
    for arg in args:
        options.add_argument(arg)
    options.set_capability("browserName", SESSION_NAME)
    env = {"XDG_DATA_HOME": data_home, "ZORBETS_API_URL": api_url}
    # Selenium's own WebKitGTK class still passes arguments it has deprecated itself.
    with mock.patch.dict(os.environ, env), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return webdriver.WebKitGTK(executable_path=DRIVER, options=options, service_log_path=log_path)


def programs_on(data_home):
    """Processes of the program running on this data folder (the driver's children, not ours)."""
    exe = os.path.realpath(PROGRAM)
    marker = ("XDG_DATA_HOME=" + data_home).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath("/proc/%s/exe" % pid) != exe:
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass  # gone, or not ours to read
    return found


class Page:
    """Reads and acts on the page. It redraws #app whenever the status changes, so every read is
    retried when an element goes stale under it."""

    def __init__(self, driver):
        self.driver = driver

    def until(self, condition, what):
        wait = WebDriverWait(self.driver, WAIT, poll_frequency=0.2,
                             ignored_exceptions=(StaleElementReferenceException, NoSuchElementException))
        try:
            return wait.until(lambda _: condition())
        except TimeoutException:
            shown = self.driver.find_element(By.ID, "app").get_attribute("innerHTML")
            raise AssertionError("timed out waiting for %s; the page shows:\n%s" % (what, shown)) from None

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def shown(self, css):
        element = self.find(css)
        return element if element.is_displayed() else None

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    # The text as the page lays it out (innerText): the driver's own visible-text rule drops the text
    # of a box that clips its overflow, as a source's title does.
    @staticmethod
    def text(element):
        return element.get_property("innerText")

    def texts(self, css):
        return [self.text(e) for e in self.all(css)]

    def notice(self):
        shown = self.texts(".notice")
        return shown[0] if shown else None

    def recent(self):
        """The list of recent photos: name -> status text."""
        rows = {}
        for item in self.driver.find_elements(By.CSS_SELECTOR, "ul.files li"):
            name, status = item.find_elements(By.TAG_NAME, "span")
            rows[self.text(name)] = self.text(status)
        return rows

    def summary(self):
        return " ".join(self.texts(".summary b") + self.texts(".summary span"))

    def click(self, css):
        """Clicks the element, found afresh until a redraw does not get in between."""
        self.until(lambda: self.find(css).click() or True, "a click on " + css)

    def connect(self, link):
        """Pastes a link into the connect form on screen and submits it. A field that has the focus is
        not redrawn, so once typing has started the form stays."""
        self.until(lambda: self.find("#connect input[name=link]").send_keys(link) or True, "the link typed")
        self.click("#connect button[type=submit]")


class DrivenProgram(unittest.TestCase):
    """A scratch data folder and local peers, and the program driven through WebKitWebDriver: whatever
    happened, the driver and every program on the scratch data folder end with the test."""
    scratch_prefix = "zu-page-"

    def setUp(self):
        if not PROGRAM:
            self.skipTest("ZU_PROGRAM is not set")
        set_up_scratch(self, self.scratch_prefix)
        self.driver_log = os.path.join(self.scratch.name, "driver.log")
        self.driver = None

    def tearDown(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception as error:  # the session may be gone with a failed program
                print("quitting the driver: %r" % error)
        for pid in programs_on(self.data_home):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        if failed and os.path.exists(self.driver_log):
            with open(self.driver_log, errors="replace") as f:
                output = f.read()[-6000:]
            if output.strip():
                print("\n--- driver and program output ---\n" + output)
        self.peer.stop()
        self.scratch.cleanup()


class PageDrive(DrivenProgram):
    def test_connect_add_folder_upload_and_notices(self):
        self.driver = drive(self.data_home, self.peer.connector, [AUTOMATION_SWITCH], self.driver_log)
        page = Page(self.driver)
        self.assertEqual(self.driver.current_url, "zorbets://localhost/index.html")

        # First screen: paste the link, and the event is connected (and its link kept in the keyring).
        page.connect(self.peer.upload_link(self.token))
        page.until(lambda: "Wedding" in page.texts(".name"), "the connected event")
        self.assertEqual(read_links(), {self.event: self.token})

        # Add a folder through the picker and choose the event for it.
        page.click("#add-folder")
        choose_folder(PICKER_TITLE, self.photos, WAIT)
        page.until(lambda: page.shown("#choose select[name=event]"), "the event choice")
        page.until(lambda: Select(page.find("#choose select[name=event]")).select_by_value(self.event) or True,
                   "the event chosen")
        page.click("#choose button[type=submit]")
        page.until(lambda: [e.get_attribute("title") for e in page.all(".source .path")] == [self.photos],
                   "the folder among the sources")
        self.assertEqual(page.texts(".source .path"), ["photos"])
        self.assertEqual(page.texts(".source .small span"), ["No photos here yet"])

        # Photos dropped in: a JPEG and a PNG, a bigger one, a copy of the first, one over 25 MB, an
        # empty file. The copy is skipped and the big one refused; the empty file is not a photo yet.
        sources = {}
        for i, (name, size) in enumerate([("a.jpg", 120_000), ("b.png", 40_000), ("c.jpg", 2_500_000)]):
            sources[name] = sha256(make_photo(self.photos, name, size, seed=i))
        shutil.copyfile(os.path.join(self.photos, "a.jpg"), os.path.join(self.photos, "a-copy.jpg"))
        with open(os.path.join(self.photos, "huge.jpg"), "wb") as f:
            f.truncate(26_214_401)
        open(os.path.join(self.photos, "empty.jpg"), "wb").close()
        for name in ("a-copy.jpg", "huge.jpg", "empty.jpg"):
            old = time.time() - 60
            os.utime(os.path.join(self.photos, name), (old, old))

        def settled():
            rows = page.recent()
            final = all(s == "Uploaded" or s.startswith("Not uploaded") for s in rows.values())
            return rows if len(rows) == 4 and final else None
        rows = page.until(settled, "every photo uploaded, skipped or refused")
        uploaded_copy = "a-copy.jpg" in rows  # whichever of the two the scan met first is sent
        if uploaded_copy:
            sources["a-copy.jpg"] = sources.pop("a.jpg")
        self.assertEqual({n: s for n, s in rows.items() if n != "huge.jpg"}, {n: "Uploaded" for n in sources})
        self.assertTrue(rows["huge.jpg"].startswith("Not uploaded: "), rows["huge.jpg"])
        # The folder counts the skipped copy as uploaded: its photo is in the event.
        self.assertEqual(page.texts(".source .s-uploaded"), ["4 photos uploaded"])
        self.assertEqual(page.summary(), "3 uploaded this session")
        self.assertIn("1 photo skipped as already uploaded", page.texts("footer span"))
        self.assertIsNone(page.notice())
        # What the page calls uploaded is in the bucket with the photo's bytes.
        self.assertEqual(sorted((o["filename"], o["sha256"]) for o in self.peer.objects()), sorted(sources.items()))

        # The service goes offline: the new photo waits under the offline notice, which clears once the
        # service is back and the photo has gone.
        self.peer.set_offline(True)
        make_photo(self.photos, "d.jpg", 60_000, seed=10)
        page.until(lambda: page.notice() == OFFLINE, "the offline notice")
        self.assertEqual(page.summary(), "1 photo to upload")
        self.peer.set_offline(False)
        page.until(lambda: page.recent().get("d.jpg") == "Uploaded" and page.notice() is None,
                   "the photo sent and the notice gone after the service is back")

        # The link is turned off: the event says so, and the notice asks for a new link. A new link
        # pasted into the page resumes the upload.
        self.peer.set_link_active(self.token, self.event, False)
        make_photo(self.photos, "e.jpg", 50_000, seed=11)
        page.until(lambda: page.notice() == LINK_OFF, "the link-turned-off notice")
        self.assertEqual(page.texts(".name .s-failed"), ["link turned off"])
        replacement = new_token()
        self.peer.add_link(replacement, self.event, event_name="Wedding", studio="Studio", link_name="Main")
        page.click("#show-connect")
        page.connect(self.peer.upload_link(replacement))
        page.until(lambda: page.recent().get("e.jpg") == "Uploaded" and page.notice() is None,
                   "the photo sent with the new link")
        self.assertEqual(page.texts(".name .s-failed"), [])
        self.assertEqual(read_links(), {self.event: replacement})

        # Ending the session closes the view, and the driven program ends with it.
        running = programs_on(self.data_home)
        self.assertEqual(len(running), 1, running)
        self.driver.quit()
        self.driver = None
        wait_for(lambda: not os.path.exists("/proc/%d" % running[0]), "the program to end with the session")

    def test_no_session_without_the_switch(self):
        # Started plainly, the program allows no automation: the driver cannot make a session.
        with self.assertRaises(SessionNotCreatedException):
            self.driver = drive(self.data_home, self.peer.connector, [], self.driver_log)


if __name__ == "__main__":
    unittest.main()
