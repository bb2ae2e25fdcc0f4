"""The service client (zu_api, through the api_road driver) against the local peers: the whole road of
a batch, the strict storage front's view of our forms, and the faults the upload worker must tell
apart. The driver's path comes in ZU_API_ROAD."""
import hashlib
import json
import os
import subprocess
import tempfile
import unittest

from peer_client import Peer, new_token

DRIVER = os.environ.get("ZU_API_ROAD", "")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ApiRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.peer = Peer()
        cls.token = new_token()
        cls.peer.add_link(cls.token, "EV-7", "Wedding", "Studio", "Main")

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.scratch.cleanup()

    def tearDown(self):
        self.peer.clear_faults()

    def photo(self, name, size, sparse=False):
        path = os.path.join(self.scratch.name, name)
        with open(path, "wb") as f:
            if sparse:
                f.truncate(size)
            else:
                f.write(os.urandom(size))
        return path

    def road(self, *files, token=None, timeout_ms=None):
        args = [DRIVER, self.peer.connector, token or self.token]
        if timeout_ms:
            args += ["--total-timeout-ms", str(timeout_ms)]
        done = subprocess.run(args + list(files), capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_a_batch_is_stored_byte_for_byte_and_confirmed(self):
        files = [self.photo("a.jpg", 300_000), self.photo("b.PNG", 1_200_000), self.photo("c.jpeg", 10),
                 self.photo("edge.jpg", 26_214_400, sparse=True)]
        before = len(self.peer.state()["storage"])
        out = self.road(*files)
        self.assertEqual(out["resolve"], {"event_code": "EV-7", "event_name": "Wedding", "studio": "Studio",
                                          "link_name": "Main"})
        self.assertTrue(all(u["stored"] for u in out["uploads"]), out)
        self.assertEqual(out["missing"], [])

        objects = {o["zorbet_uuid"]: o for o in self.peer.objects()}
        for path, upload in zip(files, out["uploads"]):
            obj = objects[upload["zorbet_uuid"]]
            self.assertEqual(obj["sha256"], sha256(path))
            self.assertEqual(obj["filename"], os.path.basename(path))
            self.assertEqual(obj["confirmed"], 1)
            self.assertEqual(obj["content_type"], "image/png" if path.endswith(".PNG") else "image/jpeg")

        state = self.peer.state()
        targets = {t["zorbet_uuid"]: t for t in state["targets"]}
        forms = state["storage"][before:]
        self.assertEqual(len(forms), len(files))
        for form in forms:
            self.assertEqual(form["status"], 204)
            self.assertIsNone(form["authorization"])
            self.assertEqual(form["user_agent"], "ZorbetsUploader/0.1.0")
            names = [p["name"] for p in form["parts"]]
            self.assertEqual(names[-1], "file")
            self.assertEqual(names[:-1], sorted(names[:-1], key=lambda n: n.encode()))
            key = next(p["value"] for p in form["parts"] if p["name"] == "key")
            target = next(t for t in targets.values() if t["key"] == key)
            self.assertEqual(form["parts"][-1]["filename"], target["filename"])
            self.assertEqual(form["parts"][-1]["content_type"], target["content_type"])

        request = next(r for r in reversed(state["requests"]) if r["path"] == "/connect/upload-urls")
        self.assertEqual(request["authorization"], "Connector " + self.token)
        self.assertEqual(request["user_agent"], "ZorbetsUploader/0.1.0")
        expected = {"files": [{"content_type": "image/png" if f.endswith(".PNG") else "image/jpeg",
                               "filename": os.path.basename(f), "size": os.path.getsize(f)} for f in files]}
        self.assertEqual(request["body"], json.dumps(expected, separators=(",", ":"), sort_keys=True))
        confirm = next(r for r in reversed(state["requests"]) if r["path"] == "/connect/upload-complete")
        self.assertEqual(sorted(json.loads(confirm["body"])["zorbet_uuids"]),
                         sorted(u["zorbet_uuid"] for u in out["uploads"]))

    def test_faults_reach_the_client_as_the_worker_must_tell_them_apart(self):
        a, b = self.photo("f1.jpg", 2000), self.photo("f2.png", 3000)

        self.peer.fault("storage_status", status=503, count=1)
        out = self.road(a, b)
        outcomes = sorted((u["stored"], u.get("error", {}).get("status")) for u in out["uploads"])
        self.assertEqual(outcomes, [(False, 503), (True, None)])
        failed = next(u for u in out["uploads"] if not u["stored"])
        self.assertEqual(failed["error"], {"kind": "http", "status": 503, "message": "Storage refused the photo."})
        self.assertEqual(out["missing"], [])

        self.peer.fault("storage_stall", count=1)
        out = self.road(a, timeout_ms=1500)
        self.assertEqual(out["uploads"][0]["error"]["kind"], "offline")

        self.peer.fault("connector_short", count=1)
        out = self.road(a, b)
        self.assertEqual(out["targets"], {"kind": "http", "status": 500, "message": "Could not start the upload."})

        self.peer.fault("connector_status", status=429, count=1, path="/connect/upload-urls")
        self.assertEqual(self.road(a)["targets"]["status"], 429)

        self.peer.fault("connector_drop", count=1)
        self.assertEqual(self.road(a)["resolve"]["kind"], "offline")

        self.peer.set_offline(True)
        try:
            self.assertEqual(self.road(a)["resolve"]["kind"], "offline")
        finally:
            self.peer.set_offline(False)

        off = new_token()
        self.peer.add_link(off, "EV-7", active=False)
        self.assertEqual(self.road(a, token=off)["resolve"],
                         {"kind": "link_turned_off", "status": 0,
                          "message": "This event's link was turned off. Ask the host for a new link."})


if __name__ == "__main__":
    unittest.main()
