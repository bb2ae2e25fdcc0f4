#!/usr/bin/python3
"""Desktop tests of the GTK shell through tests/shell/shell_host, under Xvfb in a private D-Bus session.

Usage: desktop_test.py <scenario> <shell_host>. Scenarios:
  page                    window size and title, the page's bridge calls, page files, autostart round trip
  close_and_second_start  a window-manager close hides the window; a second start exits 0 and shows it
  setup_failure           a failing set-up step ends with 101 and the message
  lock_without_bus        a start that cannot reach the session bus ends with 0 while an instance runs
  name_taken              a start whose single-instance name another process holds ends with 101
  tray_icon_file          the tray picture is one file in the cache folder; starts leave nothing in TMPDIR
  page_restart            a killed web process: the page is loaded again and shows the state after the kill
  automation_switch_plain (the host built without ZU_AUTOMATION) the switch is an ordinary argument
"""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

import dbus
from Xlib import X, display, protocol

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folder_picker import choose_folder  # noqa: E402

TITLE = "Zorbets Uploader"
WAIT = 60.0


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


HOSTS = []


class Host:
    def __init__(self, exe, env, args=()):
        HOSTS.append(self)
        self.proc = subprocess.Popen([exe, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._pump_err, daemon=True).start()

    @staticmethod
    def _pump(stream, q):
        for line in stream:
            q.put(line.rstrip("\n"))
        q.put(None)

    def _pump_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line)
            sys.stderr.write("host: " + line)

    def expect(self, prefix, timeout=WAIT, required=True):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                if not required:
                    return None
                fail("no line starting with %r from the host" % prefix)
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                fail("the host ended before %r (status %s)" % (prefix, self.proc.wait()))
            print("host> " + line, flush=True)
            if line.startswith(prefix):
                return line[len(prefix):]

    def report(self):
        return json.loads(self.expect("REPORT "))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, timeout=WAIT):
        return self.proc.wait(timeout=timeout)


def environment(root):
    """Private XDG folders, with a stand-in web browser that records the addresses it is given."""
    env = dict(os.environ)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, exist_ok=True)
        env[name] = path
    browser = os.path.join(root, "browser")
    with open(browser, "w") as f:
        f.write('#!/bin/sh\necho "$1" >> "%s"\n' % os.path.join(root, "opened.txt"))
    os.chmod(browser, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % browser)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                "x-scheme-handler/https=test-browser.desktop\n")
    return env


def opened(root):
    try:
        with open(os.path.join(root, "opened.txt")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def main_windows(visible_only=False):
    """Top-level windows titled like the program's (the hidden tray fallback may carry the same name)."""
    flags = ["--onlyvisible"] if visible_only else []
    out = subprocess.run(["xdotool", "search", *flags, "--name", "^%s$" % TITLE], capture_output=True,
                         text=True).stdout
    return [int(w) for w in out.split()]


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def viewable(wid):
    d = display.Display()
    try:
        return d.create_resource_object("window", wid).get_attributes().map_state == X.IsViewable
    finally:
        d.close()


def size_of(wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", str(wid)], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Geometry:" in line:
            return line.split("Geometry:")[1].strip()
    return ""


def the_window():
    """The main window: the visible one titled like the program that is not the small tray icon."""
    def find():
        for wid in main_windows(visible_only=True):
            width = int((size_of(wid) or "0x0").split("x")[0])
            if width > 200:
                return wid
        return None
    return wait_for(find, "the main window")


def close_request(wid):
    d = display.Display()
    window = d.create_resource_object("window", wid)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    d.flush()
    d.close()


def scenario_page(exe, root):
    env = environment(root)
    host = Host(exe, env)
    host.expect("SETUP-DONE")
    wid = the_window()
    check(size_of(wid) == "940x660", "window size: " + size_of(wid))

    r = host.report()
    check(r["bridge_before_script"], "the bridge exists before the page's script runs")
    check(r["echo"] == {"ok": True, "value": {"b": 2, "a": 1, "nested": {"z": [1, "x"], "y": None}}}, "echo: %r" % r["echo"])
    check(list(r["echo"]["value"].keys()) == ["b", "a", "nested"], "argument keys keep their order")
    check(r["echo_later"] == {"ok": True, "value": {"from": "task"}}, "an answer from a task thread")
    check(r["missing"] == {"ok": False, "value": "Command Status not found"}, "not found: %r" % r["missing"])
    check(not r["not_granted"]["ok"] and "plugin:window|set_title" in r["not_granted"]["value"], "not granted")
    check(r["app_name"] == {"ok": True, "value": TITLE}, "app name")
    check(not r["not_supported"]["ok"] and "not supported" in r["not_supported"]["value"], "not supported")
    check(not r["opener_file"]["ok"] and "file:///etc/passwd" in r["opener_file"]["value"], "opener scope")
    check(r["opener_https"] == {"ok": True, "value": None}, "opener: %r" % r["opener_https"])
    wait_for(lambda: "https://zorbets.example/studio" in opened(root), "the address in the default browser")
    check(r["autostart_before"] == {"ok": True, "value": False}, "autostart off at first")
    check(r["autostart_enable"] == {"ok": True, "value": None}, "autostart enable")
    check(r["autostart_after_enable"] == {"ok": True, "value": True}, "autostart on after enable")
    check(r["css"]["status"] == 200 and r["css"]["type"].startswith("text/css") and r["css"]["length"] > 0, "css: %r" % r["css"])
    check(r["missing_file"] == 404, "a path that differs in case is not found")
    check(r["navigation"], "navigation away from the page is cancelled")

    entry = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "com.kestravo.zorbets.uploader.desktop")
    check(os.path.isfile(entry), "autostart entry written")
    validate = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    check(validate.returncode == 0, "desktop-file-validate: " + validate.stdout + validate.stderr)
    with open(entry) as f:
        check('Exec="%s"' % os.path.realpath(exe) in f.read(), "Exec names the program")

    # A target="_blank" link clicked with the primary button opens in the default program.
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), "50", "50", "click", "1"], check=True)
    wait_for(lambda: "https://example.invalid/clicked" in opened(root), "the clicked link in the default browser")

    host.send("go")
    s = host.report()
    check(s["autostart_disable"] == {"ok": True, "value": None}, "autostart disable")
    check(s["autostart_after_disable"] == {"ok": True, "value": False}, "autostart off after disable")
    check(not os.path.exists(entry), "autostart entry removed")

    # The folder picker opens with the page's title; cancelling it answers null.
    host.send("go")
    dialog = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Choose the test folder$"],
                                             capture_output=True, text=True).stdout.split(), "the folder picker")
    subprocess.run(["xdotool", "windowfocus", "--sync", dialog[0], "key", "Escape"], check=True)
    check(host.report() == {"picked": {"ok": True, "value": None}}, "cancel answers null")

    # Typing a folder's path and Enter chooses it; the answer is its path.
    folder = os.path.join(root, "My Photos")
    os.makedirs(folder)
    choose_folder("Choose the test folder", folder, WAIT)
    picked = host.report()["picked"]
    check(picked["ok"] and picked["value"] == folder, "the chosen folder: %r" % picked)

    host.send("quit")
    check(host.wait() == 0, "quit ends with status 0")


def scenario_close_and_second_start(exe, root):
    env = environment(root)
    host = Host(exe, env)
    host.expect("SETUP-DONE")
    wid = the_window()
    wait_for(lambda: viewable(wid), "the window to show")
    # The request may come before the toolkit listens for it; a repeated request is harmless. On a busy
    # machine the page's first load can keep the main loop from it for a long while.
    deadline = time.monotonic() + WAIT
    while True:
        close_request(wid)
        if host.expect("CLOSE-REQUESTED", timeout=3, required=False) is not None:
            break
        if time.monotonic() > deadline:
            fail("the close request never reached the window")
    wait_for(lambda: not viewable(wid), "the window to hide")
    check(host.proc.poll() is None, "closing the window does not end the program")

    started = time.monotonic()
    second = subprocess.run([exe, "--some", "argument"], env=env, capture_output=True, text=True, timeout=WAIT)
    elapsed = time.monotonic() - started
    check(second.returncode == 0, "second start ends with 0, got %d: %s" % (second.returncode, second.stderr))
    check("SETUP-DONE" not in second.stdout, "the second start runs no set-up")
    print("second start took %.2f s" % elapsed, flush=True)
    line = host.expect("SECOND-START")
    check("--some argument" in line and ("cwd=" + os.getcwd()) in line, "arguments and folder handed over: " + line)
    wait_for(lambda: viewable(wid), "the window to come back")
    check(main_windows(visible_only=True) == [wid], "still one window")

    host.send("quit")
    check(host.wait() == 0, "quit ends with status 0")


def scenario_setup_failure(exe, root):
    env = environment(root)
    env["ZU_HOST_FAIL_SETUP"] = "1"
    done = subprocess.run([exe], env=env, capture_output=True, text=True, timeout=WAIT)
    check(done.returncode == 101, "status %d" % done.returncode)
    check("Failed to setup app: error encountered during setup hook: test failure\n" in done.stderr, done.stderr)


def scenario_lock_without_bus(exe, root):
    env = environment(root)
    host = Host(exe, env)
    host.expect("SETUP-DONE")
    lonely = dict(env)
    lonely["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(root, "no-bus")
    done = subprocess.run([exe], env=lonely, capture_output=True, text=True, timeout=WAIT)
    check(done.returncode == 0, "status %d: %s" % (done.returncode, done.stderr))
    check("SETUP-DONE" not in done.stdout, "the second start runs no set-up")
    check(len(main_windows(visible_only=True)) == 1, "no second window")
    host.send("quit")
    check(host.wait() == 0, "quit ends with status 0")


def start_fake(script, what, *args):
    """Starts one of the fake D-Bus services beside this file and waits until it says it is ready."""
    here = os.path.dirname(os.path.abspath(__file__))
    fake = subprocess.Popen(["/usr/bin/python3", os.path.join(here, script), *args], stdout=subprocess.PIPE,
                            text=True)
    if fake.stdout.readline().strip() != "READY":
        fake.kill()
        fail(what + " does not run")
    return fake


def scenario_tray_status_notifier(exe, root):
    watcher = start_fake("fake_sni_watcher.py", "the fake watcher")
    try:
        host = Host(exe, environment(root))
        host.expect("SETUP-DONE")
        line = watcher.stdout.readline().split()
        check(len(line) == 3 and line[0] == "REGISTERED", "the tray icon registers with the watcher: %r" % line)
        name, path = line[1], line[2]

        def prop(key):
            out = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
                                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", key],
                                 capture_output=True, text=True)
            return out.stdout.strip()

        check(prop("Id") == "(<'main'>,)", "the item's id: " + prop("Id"))
        check(prop("Title") == "(<'Zorbets Uploader'>,)", "the tooltip at build: " + prop("Title"))
        check(prop("Status") == "(<'Active'>,)", "the item is shown")
        host.report()  # the page's first report: the page is up
        host.send("tooltip Zorbets Uploader: 5 to upload")
        host.report()
        wait_for(lambda: prop("Title") == "(<'Zorbets Uploader: 5 to upload'>,)", "the new tooltip")

        # The menu, as the tray host sees it over dbusmenu: the two items in order; "Quit" ends the program.
        menu_path = prop("Menu").split("'")[1]
        bus = dbus.SessionBus()
        menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, ["label"])
        items = [(int(child[0]), str(child[1].get("label", ""))) for child in layout[2]]
        check([label for _, label in items] == ["Open Zorbets Uploader", "Quit"], "menu items: %r" % items)
        quit_id = items[1][0]
        menu.Event(quit_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        check(host.wait() == 0, "Quit ends with status 0")
    finally:
        watcher.kill()
        watcher.wait()


def scenario_name_taken(exe, root):
    # Another process (not this program) owns the single-instance name: the start fails as every failed
    # start does, not with GLib's own text and status 1.
    holder = start_fake("fake_name_holder.py", "the name holder", "com.kestravo.zorbets.uploader")
    try:
        done = subprocess.run([exe], env=environment(root), capture_output=True, text=True, timeout=WAIT)
        check(done.returncode == 101, "status %d: %s" % (done.returncode, done.stderr))
        # GTK may warn first (no accessibility bus on a bare machine): the message is a line of its own.
        message = [line for line in done.stderr.splitlines()
                   if line.startswith("Zorbets Uploader could not start: ")]
        check(len(message) == 1 and "com.kestravo.zorbets.uploader" in message[0], done.stderr)
        check("SETUP-DONE" not in done.stdout, "no set-up ran")
    finally:
        holder.kill()
        holder.wait()


def scenario_tray_icon_file(exe, root):
    # The StatusNotifierItem host reads the picture from a file. Starts, whether they end by "Quit" or by
    # a kill, leave nothing in the temporary folder; the one file in the cache folder is rewritten.
    watcher = start_fake("fake_sni_watcher.py", "the fake watcher")
    try:
        env = environment(root)
        tmp = os.path.join(root, "tmp")
        os.makedirs(tmp)
        env["TMPDIR"] = tmp
        folder = os.path.join(env["XDG_CACHE_HOME"], "com.kestravo.zorbets.uploader", "tray")
        picture = os.path.join(folder, "com.kestravo.zorbets.uploader.png")
        for start, ending in enumerate(["quit", "kill", "quit"]):
            host = Host(exe, env)
            host.expect("SETUP-DONE")
            name, path = watcher.stdout.readline().split()[1:3]

            def prop(key):
                return subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", path,
                                       "--method", "org.freedesktop.DBus.Properties.Get",
                                       "org.kde.StatusNotifierItem", key], capture_output=True, text=True).stdout
            check(prop("IconThemePath").strip() == "(<'%s'>,)" % folder, "icon path: " + prop("IconThemePath"))
            check(prop("IconName").strip() == "(<'com.kestravo.zorbets.uploader'>,)", "icon: " + prop("IconName"))
            check(sorted(os.listdir(folder)) == ["com.kestravo.zorbets.uploader.png"], "%r" % os.listdir(folder))
            with open(picture, "rb") as f:
                check(f.read(8) == b"\x89PNG\r\n\x1a\n", "the picture is a PNG")
            if start > 0:
                check(os.stat(picture).st_mtime_ns > written, "the picture is written anew at each start")
            written = os.stat(picture).st_mtime_ns
            if ending == "quit":
                host.send("quit")
                check(host.wait() == 0, "quit ends with status 0")
            else:
                host.proc.kill()
                host.proc.wait()
            check(os.listdir(tmp) == [], "left in TMPDIR after start %d: %r" % (start + 1, os.listdir(tmp)))
    finally:
        watcher.kill()
        watcher.wait()


def scenario_automation_switch_plain(exe, root):
    # Built without the option, the program has no automation switch: a start with it is a second start
    # like any other, handed to the running instance with its arguments (one window, one engine).
    env = environment(root)
    host = Host(exe, env)
    host.expect("SETUP-DONE")
    the_window()
    second = subprocess.run([exe, "--automation"], env=env, capture_output=True, text=True, timeout=WAIT)
    check(second.returncode == 0, "status %d: %s" % (second.returncode, second.stderr))
    check("SETUP-DONE" not in second.stdout, "the start with the switch runs no set-up of its own")
    line = host.expect("SECOND-START")
    check(line.endswith(" --automation"), "the switch is handed over as an argument: " + line)
    check(len(main_windows(visible_only=True)) == 1, "still one window")
    host.send("quit")
    check(host.wait() == 0, "quit ends with status 0")


def tooltip_windows():
    """Viewable windows of the tooltip type (what GTK shows on hover)."""
    d = display.Display()
    try:
        kind = d.intern_atom("_NET_WM_WINDOW_TYPE")
        tooltip = d.intern_atom("_NET_WM_WINDOW_TYPE_TOOLTIP")
        found = []
        for w in d.screen().root.query_tree().children:
            try:
                if w.get_attributes().map_state != X.IsViewable:
                    continue
                prop = w.get_full_property(kind, X.AnyPropertyType)
                if prop is not None and tooltip in prop.value:
                    found.append(w.id)
            except Exception:
                pass
        return found
    finally:
        d.close()


def scenario_tray_fallback(exe, root):
    # No StatusNotifierItem host, only an XEmbed tray: the icon falls back to one with a real tooltip.
    trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--heighttype", "pixel", "--height", "32"], stderr=subprocess.DEVNULL)
    try:
        host = Host(exe, environment(root))
        host.expect("SETUP-DONE")
        main = the_window()

        def icon():
            for w in main_windows(visible_only=True):
                if w != main:
                    return w
            return None

        wid = wait_for(icon, "the tray icon in the XEmbed tray")
        check(not tooltip_windows(), "no tooltip before hovering")
        subprocess.run(["xdotool", "mousemove", "--window", str(wid), "8", "8"], check=True)
        wait_for(tooltip_windows, "the tooltip on hover", timeout=15)
        host.send("quit")
        check(host.wait() == 0, "quit ends with status 0")
    finally:
        trayer.kill()
        trayer.wait()


def scenario_notification(exe, root):
    server = start_fake("fake_notification_server.py", "the fake notification server")
    try:
        host = Host(exe, environment(root))
        host.expect("SETUP-DONE")
        host.report()
        host.send("notify 12 photos uploaded to Zorbets.")
        line = server.stdout.readline().strip()
        check(line == "NOTIFY Zorbets Uploader|Upload finished|12 photos uploaded to Zorbets.|True",
              "the notification: " + line)
        host.report()
        host.send("quit")
        check(host.wait() == 0, "quit ends with status 0")
    finally:
        server.kill()
        server.wait()


def web_processes(pid):
    """The web processes among the descendants of pid (the name is cut to 15 characters in /proc)."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
        except (OSError, IndexError, ValueError):
            pass  # gone meanwhile
    found, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(p)
        except OSError:
            pass
    return found


def scenario_page_restart(exe, root):
    # The page's web process killed, as the out-of-memory killer would: the page is loaded again and shows
    # what changed after the kill; killed again at once, it still comes back (after its pause).
    env = environment(root)
    state = os.path.join(root, "state")
    with open(state, "w") as f:
        f.write("no photos")
    env["ZU_HOST_STATE_FILE"] = state
    host = Host(exe, env)
    host.expect("SETUP-DONE")
    check(host.report() == {"load": 1, "state": "no photos"}, "the first page")
    for load, text in ((2, "3 photos"), (3, "5 photos")):
        killed = wait_for(lambda: web_processes(host.proc.pid), "the page's web process")
        for pid in killed:
            os.kill(pid, 9)
        with open(state, "w") as f:
            f.write(text)
        r = host.report()
        check(r == {"load": load, "state": text}, "the page back with the new state: %r" % r)
        check(not set(killed) & set(web_processes(host.proc.pid)), "a new web process")
    wait_for(lambda: any("window page: its web process ended" in line for line in host.stderr),
             "the line in the journal")


def colours(path):
    out = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True).stdout
    return int(out or 0)


def scenario_real_page(exe, root):
    # The program's own page from its asset table renders in the window: the screenshot (kept in the
    # build folder as real_page.png) is far from the blank window it starts as.
    env = environment(root)
    env["ZU_HOST_REAL_PAGE"] = "1"
    host = Host(exe, env)
    host.expect("SETUP-DONE")
    wid = the_window()
    shot = os.path.abspath("real_page.png")

    def rendered():
        subprocess.run(["import", "-window", str(wid), shot], capture_output=True)
        return os.path.exists(shot) and colours(shot) > 50

    wait_for(rendered, "the page to render")
    print("real page screenshot: %s (%d colours)" % (shot, colours(shot)), flush=True)
    host.proc.kill()
    host.proc.wait()


def main():
    scenario, exe = sys.argv[1], os.path.abspath(sys.argv[2])
    # The web view's helper processes and the session's services may still write there at the end.
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        try:
            globals()["scenario_" + scenario](exe, root)
        finally:
            for host in HOSTS:
                if host.proc.poll() is None:
                    host.proc.kill()
                    host.proc.wait()
    print("PASS " + scenario, flush=True)


if __name__ == "__main__":
    main()
