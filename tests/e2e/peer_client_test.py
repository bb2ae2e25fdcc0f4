"""The Python handle on the local peers, as the end-to-end tests will use it: starts them, speaks to the
connector as the program would, switches faults, and leaves nothing running or on disk behind."""
import os
import tempfile
import unittest
import urllib.error
import urllib.request

from peer_client import Peer, new_token


def get_connect(peer, token):
    req = urllib.request.Request(peer.connector + "/connect", headers={"Authorization": "Connector " + token})
    try:
        with urllib.request.urlopen(req, timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as e:
        return e.code


class PeerClientTest(unittest.TestCase):
    def test_links_faults_offline_and_clean_stop(self):
        token = new_token()
        self.assertRegex(token, r"^zu_[A-Za-z0-9_-]{24}$")
        with tempfile.TemporaryDirectory() as scratch:
            bucket = os.path.join(scratch, "bucket")
            with Peer(bucket_dir=bucket) as peer:
                self.assertEqual(get_connect(peer, token), 401)
                peer.add_link(token, "EV-9", "Gala")
                self.assertEqual(get_connect(peer, token), 200)
                self.assertTrue(peer.upload_link(token).endswith("/" + token))

                peer.fault("connector_status", status=503, count=1)
                self.assertEqual([get_connect(peer, token), get_connect(peer, token)], [503, 200])

                peer.set_offline(True)
                with self.assertRaises(urllib.error.URLError):
                    get_connect(peer, token)
                peer.set_offline(False)
                self.assertEqual(get_connect(peer, token), 200)

                peer.set_link_active(token, "EV-9", False)
                self.assertEqual(get_connect(peer, token), 401)
                self.assertEqual(peer.objects(), [])
                self.assertEqual([r["status"] for r in peer.state()["requests"]], [401, 200, 503, 200, 200, 401])
            self.assertIsNotNone(peer.proc.returncode)
            self.assertTrue(os.path.isdir(bucket))  # a folder it was given is the caller's to remove


if __name__ == "__main__":
    unittest.main()
