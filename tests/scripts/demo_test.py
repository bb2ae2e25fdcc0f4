"""scripts/demo ended by Ctrl-C in a terminal: the interrupt reaches the demo's whole process group at
once, as a terminal sends it, and the demo must still count the bucket before its local peers stop, then
leave no peer running. No desktop here, so the demo keeps only its peers up (no program is started)."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "scripts", "demo")
WAIT = 60.0


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class DemoTest(unittest.TestCase):
    def test_ctrl_c_counts_the_bucket_before_the_peers_stop(self):
        tmp = tempfile.mkdtemp(prefix="zu-demo-test.")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        env = dict(os.environ, TMPDIR=tmp, ZU_DEMO_SKIP_INSTALL="1", ZU_DEMO_PROGRAM="/bin/true")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # A process group of its own, as a terminal's foreground job has.
        demo = subprocess.Popen(["/bin/bash", DEMO], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        self.addCleanup(lambda: demo.poll() is None and os.killpg(demo.pid, signal.SIGKILL))
        for line in demo.stderr:
            if "Press Ctrl-C to stop." in line:
                break
        else:
            self.fail("the demo did not bring its peers up: " + demo.stdout.read())
        (scratch,) = [os.path.join(tmp, d) for d in os.listdir(tmp) if d.startswith("zorbets-demo.")]
        with open(os.path.join(scratch, "peer.json")) as f:
            peer = json.load(f)

        # Three photos in the bucket, put there directly.
        for i in range(3):
            put = urllib.request.Request("%s/%s/photo-%d.jpg" % (peer["s3rver"], peer["bucket"], i),
                                         data=os.urandom(1000), method="PUT")
            with urllib.request.urlopen(put, timeout=10) as reply:
                self.assertEqual(reply.status, 200)

        os.killpg(demo.pid, signal.SIGINT)
        out, err = demo.communicate(timeout=WAIT)
        self.assertEqual(demo.returncode, 130, err)
        self.assertIn("demo: the bucket holds 3 photo(s)\n", out, err)
        deadline = time.monotonic() + WAIT
        while alive(peer["pid"]) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(alive(peer["pid"]), "the local peers still run")
        self.assertFalse(os.path.exists(scratch), "the scratch folder is left")


if __name__ == "__main__":
    unittest.main()
