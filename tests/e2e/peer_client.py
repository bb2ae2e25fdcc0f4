"""The local peers (peer/peer.js) from Python: start and stop them, register upload links, arm fault
switches, read what they recorded and what the bucket holds. For the end-to-end tests, which run
under /usr/bin/python3 (Debian's selenium); standard library only.
"""
import json
import os
import secrets
import subprocess
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN_PREFIX = "zu_"


def new_token():
    """A fresh upload-link token: the service's prefix and 24 characters of [A-Za-z0-9_-]."""
    return TOKEN_PREFIX + secrets.token_urlsafe(18)


class Peer:
    """One peer process on 127.0.0.1; ends with the test process at the latest (its stdin pipe)."""

    def __init__(self, bucket_dir=None, node="node", direct_storage=False):
        args = [node, os.path.join(HERE, "peer", "peer.js"), "--quiet", "--exit-with-stdin"]
        if bucket_dir:
            args += ["--dir", bucket_dir]
        if direct_storage:
            args.append("--direct-storage")
        env = dict(os.environ, AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED="true")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=HERE)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=10)
            raise RuntimeError(f"peer did not start (exit {self.proc.returncode})")
        self.addresses = json.loads(line)
        self.connector = self.addresses["connector"]
        self.storage = self.addresses["storage"]
        self.control = self.addresses["control"]
        self.bucket = self.addresses["bucket"]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        # Generous: a busy machine can keep the peer from answering its control calls for a long while.
        with urllib.request.urlopen(req, timeout=120) as reply:
            return json.loads(reply.read())

    def add_link(self, token, event_code, event_name="", studio="", link_name="", active=True):
        return self._call("POST", "/links", {"token": token, "event_code": event_code, "event_name": event_name,
                                             "studio": studio, "link_name": link_name, "active": active})

    def set_link_active(self, token, event_code, active):
        return self._call("POST", "/links", {"token": token, "event_code": event_code, "active": active})

    def fault(self, kind, count=None, status=None, delay_ms=None, path=None):
        """Arms a switch: connector_status, connector_slow, connector_drop, connector_short, connector_cut,
        storage_status, storage_stall. count None = until clear_faults()."""
        spec = {"kind": kind}
        for key, value in (("count", count), ("status", status), ("delay_ms", delay_ms), ("path", path)):
            if value is not None:
                spec[key] = value
        return self._call("POST", "/faults", spec)

    def clear_faults(self):
        return self._call("POST", "/faults/clear", {})

    def set_offline(self, offline):
        return self._call("POST", "/offline", {"offline": offline})

    def set_target_expiry(self, seconds):
        return self._call("POST", "/settings", {"target_expires_s": seconds})

    def state(self):
        return self._call("GET", "/state")

    def objects(self):
        return self._call("GET", "/objects")

    def upload_link(self, token):
        """A link of the kind a user pastes; the program keeps only its last piece, the token."""
        return f"{self.connector}/u/{token}"
