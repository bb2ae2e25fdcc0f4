"""The folder picker's helper (tests/support/folder_picker.py) in a D-Bus session that cannot start the
accessibility bus, as on a machine without at-spi2-core: the desktop test that uses it must end with the
reason, not be killed by the AT-SPI library's trap. And in an ordinary session the check lets it through.
"""
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")

# A session bus like the standard one, but whose only service directory is empty.
BUS_WITHOUT_SERVICES = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={home}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{home}/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# A desktop test with the picker open (a plain X window with its title stands in for the dialog); in the
# ordinary session only the check itself runs.
CHOOSE = """
from Xlib import X, display
import folder_picker
d = display.Display()
screen = d.screen()
w = screen.root.create_window(0, 0, 200, 100, 0, screen.root_depth, X.InputOutput, X.CopyFromParent)
w.set_wm_name("Choose the test folder")
w.map()
d.sync()
folder_picker.choose_folder("Choose the test folder", "/tmp", 30)
"""
CHECK = "import folder_picker; folder_picker.require_accessibility_bus(60); print('BUS OK')"


class AccessibilityBusTest(unittest.TestCase):
    def run_in_session(self, code, bus_config=None):
        env = {k: v for k, v in os.environ.items() if k not in ("AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS")}
        env["PYTHONPATH"] = SUPPORT
        bus = ["--config-file=" + bus_config] if bus_config else []
        # A display of its own: the library would otherwise take the bus's address from the caller's.
        return subprocess.run([os.path.join(SUPPORT, "with-xvfb"), "dbus-run-session", *bus, "--", "/usr/bin/python3",
                               "-c", code], env=env, capture_output=True, text=True, timeout=300)

    def test_without_the_bus_the_picker_fails_with_the_reason(self):
        with tempfile.TemporaryDirectory(prefix="zu-a11y.") as home:
            os.makedirs(os.path.join(home, "services"))
            config = os.path.join(home, "bus.conf")
            with open(config, "w") as f:
                f.write(BUS_WITHOUT_SERVICES.format(home=home))
            done = self.run_in_session(CHOOSE, config)
        # Not the trap (status 128 + SIGTRAP through dbus-run-session), but the reason.
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("AssertionError: no accessibility bus", done.stderr)
        self.assertIn("at-spi2-core", done.stderr)

    def test_an_ordinary_session_has_the_bus(self):
        done = self.run_in_session(CHECK)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("BUS OK", done.stdout)


if __name__ == "__main__":
    unittest.main()
