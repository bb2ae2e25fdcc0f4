"""The program's page as users see it and hear it: in WebKitGTK, in the real GTK shell, light and dark.

Chromium, where the other page tests run, draws form controls and dialogs its own way; this suite looks
at the page in the engine of the program's window. page_host shows the program's own page with a stand-in
for the program's commands (ZU_PAGE_STATE, ZU_PAGE_CALLS); WebKitWebDriver starts it with the shell's
automation switch. The scheme is the GTK theme's (GTK_THEME), as a user's desktop sets it. The X pointer
and keyboard (xdotool) do what a user's hand does where the driver's own events would hide a fault:
tooltips and the dialogs. What a screen reader gets is read through the accessibility bus (AT-SPI), which
the view joins in any D-Bus session. Screenshots of every state are kept in ZU_SCREENSHOT_DIR.

Runs under tests/e2e/run-desktop-session.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import zlib
from unittest import mock

import gi
from selenium import webdriver
from selenium.webdriver.common.by import By
from Xlib import X, display
from Xlib.error import BadDrawable, BadWindow

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import wait_for  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

HOST = os.environ.get("ZU_PAGE_HOST")
DRIVER = os.environ.get("ZU_WEBDRIVER") or shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
SHOTS = os.environ.get("ZU_SCREENSHOT_DIR") or os.path.join(tempfile.gettempdir(), "zu-webkit-screenshots")
WAIT = 60.0
TITLE = "Zorbets Uploader"
THEMES = {"light": "Adwaita", "dark": "Adwaita:dark"}
SIZES = [(940, 660), (780, 540)]

FAILED = "This file is no longer there. Was the card or drive removed?"
CANT_OPEN = "That folder can't be opened."


def recent_file(i, name, status, error=""):
    return {"id": i, "path": "/home/ana/Pictures/Tethered/" + name, "size": 1, "event_code": "ash",
            "status": status, "error": error}


# What a long wedding looks like at the end of a day: four-digit counts, a failed and a refused photo,
# a turned-off link with a long event name, a card waiting.
BUSY = {
    "connections": [
        {"event_code": "ash", "event_name": "Ash & Birch Wedding", "studio": "Lantern Hill Studios",
         "link_name": "Mac", "active": True},
        {"event_code": "gala", "event_name": "Corporate Gala Celebration Evening", "studio": "Lantern Hill Studios",
         "link_name": "Mac", "active": False},
    ],
    "paused": False,
    "notice": "",
    "session_uploaded": 3120,
    "counts": {"queued": 9277, "uploading": 3, "uploaded": 3120, "failed": 1234, "skipped": 1, "rejected": 1},
    "cards": [{"path": "/media/ana/EOS_DIGITAL/DCIM", "name": "EOS_DIGITAL", "photos": 1240}],
    "sources": [{"id": 1, "path": "/home/ana/Pictures/Tethered", "event_code": "ash",
                 "event_name": "Ash & Birch Wedding", "kind": "folder", "found": 123456, "uploaded": 31200,
                 "waiting": 92256, "failed": 12345}],
    "recent": [recent_file(0, "IMG_4312.JPG", "failed", FAILED),
               recent_file(1, "IMG_4311.JPG", "rejected", "This photo is larger than 25 MB, so it was not uploaded.")]
    + [recent_file(2 + i, "IMG_%d.JPG" % (4310 - i), "uploaded") for i in range(12)],
}

# Nothing pending: everything found is uploaded, one event, its link on.
IDLE = dict(BUSY, connections=BUSY["connections"][:1], session_uploaded=0, cards=[],
            counts={"queued": 0, "uploading": 0, "uploaded": 3120, "failed": 0, "skipped": 1, "rejected": 0},
            sources=[dict(BUSY["sources"][0], found=31200, uploaded=31200, waiting=0, failed=0)],
            recent=[recent_file(i, "IMG_%d.JPG" % (4310 - i), "uploaded") for i in range(12)])

# What each concern has to say while nothing is pending, as the program words it.
NOTICES = [
    ("data folder", "Can't save to the data folder /home/ana/.local/share/com.kestravo.zorbets.uploader: "
                    "database or disk is full. Photos wait until it can be written again."),
    ("keyring", "Photos for Ash & Birch Wedding are waiting: the saved upload links can't be read from the "
                "keyring. Unlock the keyring, or paste the event's link again."),
    ("unreadable folders", "Can't read /home/ana/Pictures/Clients/2026/June/Day 3 (Permission denied) and 2 "
                           "more: photos there aren't uploaded."),
]

# Photos uploading; then a moment later one has failed, which brings "Retry" in beside "Pause".
UPLOADING = dict(IDLE, session_uploaded=20,
                 counts={"queued": 40, "uploading": 3, "uploaded": 3140, "failed": 0, "skipped": 1, "rejected": 0})
ONE_FAILED = dict(UPLOADING, session_uploaded=22,
                  counts={"queued": 37, "uploading": 3, "uploaded": 3142, "failed": 1, "skipped": 1, "rejected": 0})

# Two folders, a card, two events (one with a name as the service may send it: NUL, a line separator, NEL
# and a right-to-left override), paused with photos waiting.
ODD_NAME = "A\u0000B\u2028C\u0085D\u202eRTL"
ODD_SHOWN = "A?B?C?D\u202eRTL"


def folder(i, path, **counts):
    return dict({"id": i, "path": path, "event_code": "gala", "event_name": "Spring Gala", "kind": "folder",
                 "found": 0, "uploaded": 0, "waiting": 0, "failed": 0}, **counts)


SPOKEN = dict(IDLE, paused=True, session_uploaded=522, cards=[],
              connections=[dict(BUSY["connections"][0], event_code="gala", event_name="Spring Gala"),
                           dict(BUSY["connections"][1], event_code="odd", event_name=ODD_NAME)],
              counts={"queued": 226, "uploading": 2, "uploaded": 522, "failed": 3, "skipped": 2, "rejected": 0},
              sources=[folder(1, "/home/ana/photos01", found=753, uploaded=522, waiting=228, failed=3),
                       folder(2, "/home/ana/photos02"),
                       folder(3, "/media/ana/EOS_DIGITAL/DCIM", kind="card", found=4, uploaded=4)])


# ---- Colours ----

def rgb(css):
    """'rgb(1, 2, 3)' or 'rgba(1, 2, 3, 0.5)' -> (r, g, b, alpha)."""
    inside = css[css.index("(") + 1:css.index(")")]
    parts = [float(p) for p in inside.replace("/", ",").replace(",", " ").split()]
    return tuple(parts[:3]) + ((parts[3] if len(parts) > 3 else 1.0),)


def luminance(colour):
    def channel(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = colour[:3]
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def close(a, b, tolerance=6):
    return all(abs(x - y) <= tolerance for x, y in zip(a[:3], b[:3]))


def png_pixels(data):
    """A decoded 8-bit, non-interlaced RGB or RGBA PNG: (width, height, pixel(x, y) -> (r, g, b))."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour_type in (2, 6) and interlace == 0, (depth, colour_type, interlace)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    size = 4 if colour_type == 6 else 3
    stride = width * size
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - size] if i >= size else 0
            up, up_left = previous[i], (previous[i - size] if i >= size else 0)
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else up_left)) & 255
        rows.append(line)
        previous = line
    return width, height, lambda x, y: tuple(rows[int(y)][int(x) * size:int(x) * size + 3])


# ---- The desktop ----

def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True, timeout=WAIT).stdout


def windows():
    """The mapped top-level windows: (id, title, window types, transient-for id, modal). A window that
    closes between the listing and its queries (a dialog being answered) is left out."""
    d = display.Display()
    try:
        window_type, state = d.intern_atom("_NET_WM_WINDOW_TYPE"), d.intern_atom("_NET_WM_STATE")
        modal = d.intern_atom("_NET_WM_STATE_MODAL")
        found = []
        for w in d.screen().root.query_tree().children:
            try:
                if w.get_attributes().map_state != X.IsViewable:
                    continue
                types = w.get_full_property(window_type, X.AnyPropertyType)
                states = w.get_full_property(state, X.AnyPropertyType)
                parent = w.get_wm_transient_for()
                name = w.get_wm_name()
            except BadWindow:
                continue
            found.append((w.id, name, [d.get_atom_name(t) for t in (types.value if types else [])],
                          parent.id if parent else None, modal in (states.value if states else [])))
        return found
    finally:
        d.close()


def tooltips():
    return [w for w in windows() if "_NET_WM_WINDOW_TYPE_TOOLTIP" in w[2]]


def main_window():
    return wait_for(lambda: next((w[0] for w in windows() if w[1] == TITLE and "_NET_WM_WINDOW_TYPE_NORMAL" in w[2]),
                                 None), "the main window")


def dialogs(main):
    return [w for w in windows() if "_NET_WM_WINDOW_TYPE_DIALOG" in w[2] and w[3] == main]


# ---- The accessibility bus ----

# Deep enough for the page's tree; a bound, as the tree comes from another process.
A11Y_DEPTH = 25


def a11y_nodes():
    """What the page's document offers a screen reader, in document order: (role, name, text, value, valuetext,
    attributes), the value as (current, minimum, maximum) where the node has one. Empty while the page is not
    (or no longer) on the bus."""
    found = []

    def walk(node, depth):
        role = node.get_role_name()
        interfaces = node.get_interfaces()
        text = Atspi.Text.get_text(node, 0, -1) if "Text" in interfaces else ""
        value = None
        if "Value" in interfaces:
            value = (Atspi.Value.get_current_value(node), Atspi.Value.get_minimum_value(node),
                     Atspi.Value.get_maximum_value(node))
        attributes = node.get_attributes() or {}
        found.append((role, node.get_name(), text, value, attributes.get("valuetext"), attributes))
        if depth < A11Y_DEPTH:
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    walk(child, depth + 1)

    def document(node, depth):
        if node.get_role_name() == "document web":
            return node
        for i in range(node.get_child_count() if depth < A11Y_DEPTH else 0):
            child = node.get_child_at_index(i)
            hit = child is not None and document(child, depth + 1)
            if hit:
                return hit
        return None

    try:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == os.path.basename(HOST):
                doc = document(app, 0)
                if doc is not None:
                    walk(doc, 0)
    except GLib.Error:
        return []  # the page redrawn or gone while it was read
    return found


def answer(dialog, key):
    """Presses a key in a dialog, focused first: no window manager gives it the focus here."""
    subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog), "key", key], check=True, timeout=WAIT)


class View:
    """page_host driven through WebKitWebDriver, in the GTK theme of `scheme`."""

    def __init__(self, test, scheme, status):
        self.scheme = scheme
        scratch = tempfile.mkdtemp(prefix=scheme + "-", dir=test.scratch)
        self.state_path = os.path.join(scratch, "state.json")
        self.calls_path = os.path.join(scratch, "calls.jsonl")
        self.set_state(status)
        options = webdriver.WebKitGTKOptions()
        options.binary_location = HOST
        options.add_argument("--automation")
        options.set_capability("browserName", "zorbets-uploader")
        # A dialog the page opens is the program's to answer, never the driver's.
        options.set_capability("unhandledPromptBehavior", "ignore")
        env = {"ZU_PAGE_STATE": self.state_path, "ZU_PAGE_CALLS": self.calls_path, "GTK_THEME": THEMES[scheme]}
        with mock.patch.dict(os.environ, env), warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            self.driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options,
                                              service_log_path=os.path.join(scratch, "driver.log"))
        test.addCleanup(self.close)
        # The frame comes first, then the first snapshot fills it.
        self.until(lambda: self.js("return !!document.querySelector('#app > :is(footer, form)')"), "the page drawn")

    def close(self):
        if self.driver is not None:
            self.driver.quit()  # the program ends with the session
            self.driver = None

    def set_state(self, status, errors=None):
        with open(self.state_path + ".new", "w") as f:
            json.dump({"status": status, "errors": errors or {}}, f)
        os.replace(self.state_path + ".new", self.state_path)

    def calls(self):
        try:
            with open(self.calls_path) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def until(self, condition, what, timeout=WAIT):
        return wait_for(condition, what, timeout)

    def resize(self, width, height):
        self.driver.set_window_size(width, height)
        self.until(lambda: self.js("return [innerWidth, innerHeight]") == [width, height], "the window resized")

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        # What the page looks like once the last change has been painted.
        self.driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        data = self.driver.get_screenshot_as_png()
        with open(os.path.join(SHOTS, "%s-%s.png" % (name, self.scheme)), "wb") as f:
            f.write(data)
        return png_pixels(data)

    def point(self, css):
        """A point inside the element, in the window's coordinates (the page fills the window)."""
        r = self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                    "return [Math.round(r.left + Math.min(r.width / 2, 20)), Math.round(r.top + r.height / 2)]", css)
        return r


def screen_over(window):
    """What the screen shows over the window, as PNG bytes."""
    d = display.Display()
    try:
        w = d.create_resource_object("window", window)
        geometry = w.get_geometry()
        at = w.translate_coords(d.screen().root, 0, 0)
        crop = "%dx%d+%d+%d" % (geometry.width, geometry.height, -at.x, -at.y)
    finally:
        d.close()
    return subprocess.run(["import", "-window", "root", "-crop", crop, "PNG24:-"], capture_output=True, check=True,
                          timeout=WAIT).stdout


def desktop_shot(name, window):
    """The screen over the window, for what the driver's screenshot leaves out (dialogs, tooltips)."""
    os.makedirs(SHOTS, exist_ok=True)
    with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
        f.write(screen_over(window))


def wait_on_screen(view, window):
    """Until the window shows what the page has drawn. The screen can trail the page (long after a
    resize, on a loaded machine), and a dialog that blocks the page would keep the old picture under it."""
    def shown():
        page = png_pixels(view.driver.get_screenshot_as_png())
        screen = png_pixels(screen_over(window))
        points = [(x, y) for x in range(5, page[0], 37) for y in range(5, page[1], 37)]
        return sum(not close(page[2](x, y), screen[2](x, y)) for x, y in points) < len(points) / 50
    wait_for(shown, "the window to show the page")


# Everything the layout rules say, read in one pass of the page.
LAYOUT = """
const box = (el) => el.getBoundingClientRect();
const line = (el) => parseFloat(getComputedStyle(el).lineHeight);
const lines = (el) => {
    const s = getComputedStyle(el);
    return Math.round((el.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)) / line(el));
};
const scroller = document.scrollingElement;
return {
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    page_scrolls: scroller.scrollHeight > scroller.clientHeight || scroller.scrollWidth > scroller.clientWidth,
    footer_buttons: [...document.querySelectorAll('footer button')].map((b) => [b.textContent, lines(b)]),
    failed_rows: [...document.querySelectorAll('ul.files li')]
        .filter((li) => li.children[1].title)
        .map((li) => ({
            name: li.children[0].textContent,
            name_cut: li.children[0].scrollWidth > li.children[0].clientWidth + 1,
            name_width: box(li.children[0]).width,
            message: li.children[1].textContent,
            title: li.children[1].title,
        })),
    char_width: (() => {
        const c = document.createElement('canvas').getContext('2d');
        c.font = getComputedStyle(document.querySelector('ul.files .name')).font;
        return c.measureText('0').width;
    })(),
    connections: [...document.querySelectorAll('.stack > .row')].map((row) => {
        const button = row.querySelector('button');
        return [button.textContent, box(button).top - box(row).top < line(row) / 2];
    }),
    counts: [...document.querySelectorAll('.row .s-failed')].map((el) => {
        const text = document.createRange();
        text.selectNodeContents(el);
        return [el.textContent, new Set([...text.getClientRects()].map((r) => Math.round(r.top))).size];
    }),
};
"""

COLOURS = """
const style = (el) => getComputedStyle(el);
const r = (el) => { const b = el.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; };
const pick = (el) => el && {
    appearance: style(el).appearance || style(el).webkitAppearance,
    color: style(el).color,
    background: style(el).backgroundColor,
    border: style(el).borderTopColor,
    rect: r(el),
};
const box = document.querySelector('#autostart');
return {
    select: pick(document.querySelector('select')),
    field: pick(document.querySelector('input[type=password]')),
    options: [...document.querySelectorAll('option')].map((o) =>
        [o.textContent, style(o).color, style(o).backgroundColor]),
    checkbox: pick(box),
    tick: box && box.checked ? getComputedStyle(box, '::before').borderLeftColor : null,
    around: box && style(box.closest('footer')).backgroundColor,
};
"""

NOTICE = """
const notice = document.querySelector('.notice');
const r = notice.getBoundingClientRect();
const scroller = document.scrollingElement;
return {
    summary: document.querySelector('.summary').textContent,
    page_scrolls: scroller.scrollHeight > scroller.clientHeight || scroller.scrollWidth > scroller.clientWidth,
    cut: notice.scrollHeight > notice.clientHeight || notice.scrollWidth > notice.clientWidth,
    rect: [r.left, r.top, r.width, r.height],
    viewport: [innerWidth, innerHeight],
    // As sRGB bytes: a mixed colour is given in the color() form.
    color: (() => {
        const c = document.createElement('canvas').getContext('2d');
        c.fillStyle = getComputedStyle(notice).color;
        c.fillRect(0, 0, 1, 1);
        const [r, g, b] = c.getImageData(0, 0, 1, 1).data;
        return `rgb(${r}, ${g}, ${b})`;
    })(),
};
"""


@unittest.skipUnless(HOST, "ZU_PAGE_HOST is not set")
class WebKitView(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="zu-webkit-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    # The select with its options and the check box keep their text and mark readable in both schemes,
    # and what WebKitGTK paints behind them is the page's colour, not a control look of its own.
    def check_controls(self, view, name):
        c = view.js(COLOURS)
        # (what, point, the colour it must be painted in, the text or mark on it, the contrast needed)
        painted = []
        for what in ("select", "field"):
            control = c[what]
            if control:
                self.assertGreaterEqual(contrast(rgb(control["color"]), rgb(control["background"])), 4.5, control)
                left, top, _, height = control["rect"]
                painted.append((what, (left + 4, top + height / 2), rgb(control["background"]), rgb(control["color"]),
                                4.5))
        if c["select"]:
            self.assertEqual(c["select"]["appearance"], "none")
            self.assertTrue(c["options"])
            for text, colour, background in c["options"]:
                self.assertEqual(rgb(background)[3], 1.0, "option %r has no background of its own" % text)
                self.assertGreaterEqual(contrast(rgb(colour), rgb(background)), 4.5, (text, colour, background))
        box = c["checkbox"]
        if box:
            self.assertEqual(box["appearance"], "none")
            left, top = box["rect"][:2]
            inside = (left + 3, top + 3)  # clear of the tick
            if c["tick"]:
                painted.append(("ticked box", inside, rgb(box["background"]), rgb(c["tick"]), 3))
            else:
                self.assertGreaterEqual(contrast(rgb(box["border"]), rgb(c["around"])), 4.5, (box, c["around"]))
                painted.append(("unticked box", inside, rgb(box["background"]), None, 0))

        # What WebKitGTK paints under each text and mark is the page's colour, not a look of its own. A
        # screenshot can trail the page on a loaded machine: it is taken again until it shows the page.
        seen = []

        def as_the_page_says():
            pixel = view.shot(name)[2]
            seen[:] = [(what, pixel(*at), colour, mark) for what, at, colour, mark, _ in painted]
            return all(close(got, colour) and (mark is None or contrast(mark, got) >= needed)
                       for (_, got, colour, mark), (*_, needed) in zip(seen, painted))
        deadline = time.monotonic() + 20
        while not as_the_page_says():
            if time.monotonic() > deadline:
                self.fail("not painted in the page's colours (what, pixel, page colour, text or mark): %r" % seen)
            time.sleep(0.2)

    def check_look(self, scheme):
        view = View(self, scheme, BUSY)
        for width, height in SIZES:
            with self.subTest(size="%dx%d" % (width, height)):
                view.resize(width, height)
                size = "%dx%d" % (width, height)
                layout = view.js(LAYOUT)
                self.assertEqual(layout["dark"], scheme == "dark")
                self.assertFalse(layout["page_scrolls"])
                # Each footer button keeps its label on one line; the texts beside them wrap instead.
                self.assertEqual(layout["footer_buttons"],
                                 [["Retry 1,234 failed", 1], ["Open Zorbets", 1], ["Pause", 1]])
                # A failed or refused row shows its whole (camera-length) name; the message wraps below
                # it or is cut, and its whole text is the tooltip.
                self.assertEqual([r["name"] for r in layout["failed_rows"]], ["IMG_4312.JPG", "IMG_4311.JPG"])
                for row in layout["failed_rows"]:
                    self.assertFalse(row["name_cut"], row)
                    self.assertGreaterEqual(row["name_width"], 8 * layout["char_width"], row)
                    self.assertEqual(row["title"], row["message"])
                # "Disconnect" stays on its row's line, "link turned off" and all.
                self.assertEqual(layout["connections"], [["Disconnect", True], ["Disconnect", True]])
                # Four-digit counts and "link turned off" do not break inside.
                self.assertEqual(layout["counts"], [["12,345 failed", 1], ["link turned off", 1]])

                self.check_controls(view, "main-" + size)
                view.js("document.querySelector('#autostart').checked = true")
                self.check_controls(view, "main-ticked-" + size)
                view.js("document.querySelector('#autostart').checked = false")

                view.driver.find_element(By.CSS_SELECTOR, "button[data-card]").click()
                view.until(lambda: view.js("return !!document.querySelector('#choose select')"), "the choose form")
                self.check_controls(view, "choose-" + size)
                view.driver.find_element(By.ID, "cancel-add").click()
                view.until(lambda: not view.js("return !!document.querySelector('#choose')"), "the form gone")

                view.driver.find_element(By.ID, "show-connect").click()
                view.until(lambda: view.js("return !!document.querySelector('#connect input')"), "the connect form")
                self.check_controls(view, "connect-" + size)
                view.driver.find_element(By.ID, "cancel-connect").click()
                view.until(lambda: not view.js("return !!document.querySelector('#connect')"), "the form gone")

        # The first screen, for a person to look at.
        view.set_state(dict(BUSY, connections=[]))
        view.until(lambda: view.js("return !!document.querySelector('form.signin')"), "the first screen")
        view.shot("first-780x540")

    def test_look_light(self):
        self.check_look("light")

    def test_look_dark(self):
        self.check_look("dark")

    # The confirm and the alert come as the program's own dialogs on the main window, with the page's
    # buttons and answers: Cancel keeps the event, OK disconnects it; the alert is closed and the form
    # stays.
    def check_dialogs(self, scheme):
        view = View(self, scheme, BUSY)
        view.resize(780, 540)
        main = main_window()
        view.set_state(BUSY, errors={"add_source": CANT_OPEN})

        view.driver.find_element(By.CSS_SELECTOR, "button[data-card]").click()
        view.until(lambda: view.js("return !!document.querySelector('#choose select')"), "the choose form")
        wait_on_screen(view, main)
        view.driver.find_element(By.CSS_SELECTOR, "#choose button[type=submit]").click()
        alert = wait_for(lambda: dialogs(main), "the alert")
        self.assertEqual([(w[1], w[4]) for w in alert], [(TITLE, True)])
        desktop_shot("alert-" + scheme, main)
        answer(alert[0][0], "Return")
        wait_for(lambda: not dialogs(main), "the alert closed")
        self.assertTrue(view.js("return !!document.querySelector('#choose select')"))

        view.driver.find_element(By.ID, "cancel-add").click()
        view.until(lambda: not view.js("return !!document.querySelector('#choose')"), "the form gone")
        view.set_state(BUSY)

        def ask():
            view.js("document.querySelector('[data-disconnect=ash]').scrollIntoView()")
            wait_on_screen(view, main)
            view.driver.find_element(By.CSS_SELECTOR, "[data-disconnect=ash]").click()
            shown = wait_for(lambda: dialogs(main), "the confirmation")
            self.assertEqual([(w[1], w[4]) for w in shown], [(TITLE, True)])
            return shown[0][0]

        def disconnects():
            return [c["args"] for c in view.calls() if c["cmd"] == "disconnect"]

        # Cancel: the page goes on (it answers the driver again) and has called nothing.
        confirm = ask()
        desktop_shot("confirm-" + scheme, main)
        answer(confirm, "Escape")
        wait_for(lambda: not dialogs(main), "the confirmation closed")
        self.assertTrue(view.js("return true"))
        self.assertEqual(disconnects(), [])
        # OK: the event is disconnected.
        answer(ask(), "Return")
        wait_for(lambda: not dialogs(main), "the confirmation closed")
        view.until(lambda: view.js("return document.querySelector('[data-disconnect=ash]') === null"),
                   "the event gone from the page")
        self.assertEqual(disconnects(), [{"eventCode": "ash"}])

    def test_dialogs_light(self):
        self.check_dialogs("light")

    def test_dialogs_dark(self):
        self.check_dialogs("dark")

    # Whatever notice the status carries shows while nothing is pending: the data folder, the keyring
    # and unreadable folders each have something to say then. At the minimum size it is whole, inside
    # the window, and readable where WebKitGTK paints it.
    def check_notices(self, scheme):
        view = View(self, scheme, IDLE)
        view.resize(780, 540)
        for concern, text in NOTICES:
            with self.subTest(concern=concern):
                view.set_state(dict(IDLE, notice=text))
                view.until(lambda: view.js("return document.querySelector('.notice')?.textContent") == text,
                           "the notice")
                n = view.js(NOTICE)
                self.assertEqual(n["summary"], "Up to date")
                self.assertFalse(n["page_scrolls"])
                self.assertFalse(n["cut"], n)
                left, top, width, height = n["rect"]
                self.assertTrue(left >= 0 and top >= 0 and left + width <= n["viewport"][0]
                                and top + height <= n["viewport"][1], n)
                # A screenshot can trail the page on a loaded machine: it is taken again until it shows it.
                deadline = time.monotonic() + 20
                while True:
                    pixel = view.shot("notice-%s" % concern.replace(" ", "-"))[2]
                    painted = pixel(left + 3, top + 3)  # the notice's own background, clear of the text
                    if contrast(rgb(n["color"]), painted) >= 4.5:
                        break
                    if time.monotonic() > deadline:
                        self.fail("the notice is not readable: text %s on %r" % (n["color"], painted))
                    time.sleep(0.2)

    def test_notices_light(self):
        self.check_notices("light")

    def test_notices_dark(self):
        self.check_notices("dark")

    # Keyboard focus stays where the user put it while uploads change the page: Tab to "Pause", the page
    # redraws with "Retry" coming in beside it, and Enter pauses.
    def test_focus_survives_a_redraw(self):
        view, main = self.smallest_on_screen(UPLOADING)
        view.js("window.__moves = 0; document.addEventListener('focusin', () => window.__moves++)")
        focused = "const e = document.activeElement; return [e.id, e.matches(':focus-visible')]"
        for moves in range(1, 20):
            if view.js(focused)[0] == "pause":
                break
            answer(main, "Tab")
            view.until(lambda: view.js("return window.__moves") == moves, "the focus to move on")
        self.assertEqual(view.js(focused), ["pause", True])
        view.set_state(ONE_FAILED)
        view.until(lambda: view.js("return !!document.querySelector('#retry')"), "the redraw with Retry")
        self.assertEqual(view.js(focused), ["pause", True])
        view.shot("focus-kept")
        answer(main, "Return")
        view.until(lambda: {"cmd": "set_paused", "args": {"paused": True}} in view.calls(), "Enter to pause")

    # When the control that had the focus goes with its form, the focus goes to "Add a folder": after a
    # connect from the first screen (the first Tab used to land in the footer) and after a folder is added.
    def test_focus_after_a_form_goes(self):
        view, main = self.smallest_on_screen(dict(BUSY, connections=[]))
        focused = "return document.activeElement.id || document.activeElement.name"
        view.until(lambda: view.js(focused) == "link", "the link field focused")
        view.driver.find_element(By.NAME, "link").send_keys("https://app.zorbets.com/#/connect/zbt_x")
        answer(main, "Return")
        view.until(lambda: any(c["cmd"] == "connect" for c in view.calls()), "the connect sent")
        view.set_state(BUSY)  # the program has the event now
        view.until(lambda: view.js("return !!document.querySelector('header')"), "the main screen")
        self.assertEqual(view.js(focused), "add-folder")

        view.driver.find_element(By.CSS_SELECTOR, "button[data-card]").click()
        view.until(lambda: view.js("return !!document.querySelector('#choose select')"), "the choose form")
        view.js("document.querySelector('#choose button[type=submit]').focus()")
        answer(main, "Return")
        view.until(lambda: any(c["cmd"] == "add_source" for c in view.calls()), "the card added")
        view.until(lambda: not view.js("return !!document.querySelector('#choose')"), "the form gone")
        self.assertEqual(view.js(focused), "add-folder")

    # What a screen reader gets, through the accessibility bus: buttons that say which folder or event they
    # act on, each source's progress and the session's as progress bars with values and texts, the summary
    # as one phrase, names from the service as text, and a status region the notice comes into.
    def check_spoken(self, scheme):
        view = View(self, scheme, SPOKEN)

        def with_button(name):
            nodes = a11y_nodes()
            return nodes if any(n[0] == "push button" and n[1] == name for n in nodes) else None
        nodes = wait_for(lambda: with_button("Remove photos02"), "the page on the accessibility bus")
        buttons = [n[1] for n in nodes if n[0] == "push button"]
        for name in ["Remove photos01", "Remove photos02", "Stop Card: EOS_DIGITAL", "Disconnect Spring Gala",
                     "Disconnect " + ODD_SHOWN, "Add a folder", "Resume"]:
            self.assertIn(name, buttons)
        self.assertEqual([(n[1], n[3], n[4]) for n in nodes if n[0] == "progress bar"],
                         [("photos01", (522, 0, 753), "522 of 753 photos uploaded"),
                          ("Card: EOS_DIGITAL", (4, 0, 4), "4 photos uploaded"),
                          ("Uploaded this session", (70, 0, 100), "522 of 750 photos uploaded")])
        self.assertIn("228 photos to upload (paused)", [n[1] for n in nodes if n[0] == "panel"])
        texts = [n[2] for n in nodes]
        for text in ["No photos here yet", "3 failed", "to Spring Gala", ODD_SHOWN + " link turned off",
                     "2 photos skipped as already uploaded"]:
            self.assertIn(text, texts)
        self.assertFalse([t for t in texts if "\u0000" in t or "\u2028" in t or "\u0085" in t])

        regions = [n for n in nodes if n[0] == "status bar"]
        self.assertEqual([(r[5].get("live"), r[2]) for r in regions], [("polite", "")])
        notice = "Can't read /home/ana/photos02 (Permission denied): photos there aren't uploaded."
        view.set_state(dict(SPOKEN, notice=notice))

        def in_region():
            return any(n[2] == notice and n[5].get("container-live") == "polite" for n in a11y_nodes())
        wait_for(in_region, "the notice inside the status region")
        view.shot("spoken")

    def test_spoken_light(self):
        self.check_spoken("light")

    def test_spoken_dark(self):
        self.check_spoken("dark")

    # A press before a redraw and its release after it click: the pressed button stays the same element.
    def test_click_survives_a_redraw(self):
        view, main = self.smallest_on_screen(UPLOADING)
        view.js("document.addEventListener('mousedown', (e) => { window.__pressed = e.target.id; })")
        x, y = view.point("#pause")
        xdotool("mousemove", "--window", main, x, y)
        xdotool("mousedown", 1)
        view.until(lambda: view.js("return window.__pressed") == "pause", "the press on Pause")
        view.set_state(ONE_FAILED)
        view.until(lambda: view.js("return !!document.querySelector('#retry')"), "the redraw with Retry")
        xdotool("mouseup", 1)
        view.until(lambda: {"cmd": "set_paused", "args": {"paused": True}} in view.calls(), "the click to pause")

    # An open event list stays open while the page redraws around it, and what is chosen in it is added.
    def test_open_choice_survives_a_redraw(self):
        events = BUSY["connections"][:1] + [dict(BUSY["connections"][0], event_code="rec", event_name="Reception")]
        status = dict(UPLOADING, connections=events, cards=BUSY["cards"])
        view = View(self, "light", status)
        view.resize(780, 540)
        main = main_window()
        view.driver.find_element(By.CSS_SELECTOR, "button[data-card]").click()
        view.until(lambda: view.js("return !!document.querySelector('#choose select')"), "the choose form")
        wait_on_screen(view, main)
        before = {w[0] for w in windows()}

        def opened():
            return [w[0] for w in windows() if w[0] not in before]
        x, y = view.point("#choose select")
        xdotool("mousemove", "--window", main, x, y)
        xdotool("click", 1)
        shown = wait_for(opened, "the event list open")
        view.set_state(dict(ONE_FAILED, connections=events, cards=BUSY["cards"]))
        view.until(lambda: view.js("return !!document.querySelector('#retry')"), "the redraw with Retry")
        self.assertEqual(opened(), shown)
        desktop_shot("choice-open-light", main)
        xdotool("key", "Down", "Return")
        wait_for(lambda: not opened(), "the event list closed")
        view.until(lambda: view.js("return document.querySelector('#choose select').value") == "rec", "the choice")
        view.driver.find_element(By.CSS_SELECTOR, "#choose button[type=submit]").click()
        added = {"cmd": "add_source", "args": {"path": "/media/ana/EOS_DIGITAL/DCIM", "eventCode": "rec", "kind": "card"}}
        view.until(lambda: added in view.calls(), "the card added to the chosen event")

    # The page in the light scheme at its smallest size, drawn on the screen: the view and the main window.
    def smallest_on_screen(self, state):
        view = View(self, "light", state)
        view.resize(780, 540)
        main = main_window()
        wait_on_screen(view, main)
        return view, main

    # The busy page at its smallest with the X pointer resting on the third file's name until its path
    # shows as a tooltip: the view, the main window and the tooltip's window.
    def tooltip_of_third_file(self):
        view, main = self.smallest_on_screen(BUSY)
        x, y = view.point("ul.files li:nth-child(3) .name")
        xdotool("mousemove", "--window", main, x - 2, y)
        xdotool("mousemove", "--window", main, x, y)
        tip = wait_for(tooltips, "the file's path as a tooltip")[0][0]
        return view, main, tip

    # A tooltip goes with its element: the pointer rests on a file name, the list is redrawn without it.
    def test_no_tooltip_outlives_its_element(self):
        view, main, _ = self.tooltip_of_third_file()
        desktop_shot("tooltip-light", main)
        view.set_state(dict(BUSY, recent=[]))
        view.until(lambda: view.js("return document.querySelector('ul.files') === null"), "the list emptied")
        wait_for(lambda: not tooltips(), "the tooltip gone with its element", timeout=20)

    # A tooltip goes with what it tells: a redraw puts another file under the still pointer (one more
    # photo at the top moves every row down), and the old path does not stay on screen over it.
    def test_no_tooltip_outlives_its_text(self):
        view, _, tip = self.tooltip_of_third_file()
        old = screen_over(tip)
        view.set_state(dict(BUSY, recent=[recent_file(99, "IMG_4313.JPG", "uploading")] + BUSY["recent"]))
        view.until(lambda: view.js("return document.querySelector('ul.files li:nth-child(3) .name').title")
                   == BUSY["recent"][1]["path"], "the list moved down under the pointer")

        def old_path_gone():
            shown = tooltips()
            try:
                return not shown or screen_over(shown[0][0]) != old
            except (BadWindow, BadDrawable, subprocess.CalledProcessError):
                return True  # gone while it was looked at
        wait_for(old_path_gone, "the old path's tooltip gone", timeout=20)


if __name__ == "__main__":
    unittest.main()
