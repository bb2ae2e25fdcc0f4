"""The isolated desktop session of the end-to-end tests works as they rely on it: a display, a Secret
Service that stores and finds an item without a prompt, and notifications shown and recorded."""
import os
import subprocess
import time
import unittest

from desktop_session import notifications


class DesktopSessionTest(unittest.TestCase):
    def test_display_keyring_and_notifications(self):
        self.assertTrue(os.environ.get("DISPLAY"))
        self.assertTrue(os.environ["HOME"].startswith(os.environ.get("TMPDIR", "/tmp")))

        attrs = ["service", "com.kestravo.zorbets.uploader", "user", "upload-links"]
        subprocess.run(["secret-tool", "store", "--label=zu", *attrs], input=b'{"EV":"zu_x"}', check=True, timeout=20)
        found = subprocess.run(["secret-tool", "lookup", *attrs], capture_output=True, check=True, timeout=20)
        self.assertEqual(found.stdout, b'{"EV":"zu_x"}')

        reply = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
             "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify",
             "Zorbets Uploader", "0", "", "Upload finished", 'All "3" photos are uploaded.', "[]", "{}", "5000"],
            capture_output=True, text=True, check=True, timeout=20)
        self.assertRegex(reply.stdout, r"^\(uint32 \d+,\)")
        for _ in range(100):
            shown = notifications()
            if shown:
                break
            time.sleep(0.05)
        self.assertEqual(shown, [{"app_name": "Zorbets Uploader", "icon": "", "summary": "Upload finished",
                                  "body": 'All "3" photos are uploaded.'}])


if __name__ == "__main__":
    unittest.main()
