"""The whole program against the local peers when the service's reply to a confirmation is cut off half-way
(run by run-desktop-session, like program_test.py, whose harness it uses).

A cut confirmation once read as "nothing missing": every photo of the batch was marked uploaded under the ids
of that batch, whatever storage held, and never sent again. It must book nothing: the batch waits with its
attempt counted and goes again with new targets, and every photo arrives in storage with its own bytes.
"""
import os
import unittest

from program_test import Case, make_photo, sha256, wait_for


class CutConfirmation(Case):
    def test_a_cut_confirmation_books_nothing_and_the_photos_arrive_afterwards(self):
        expected = {}
        for i in range(4):
            path = make_photo(self.photos, "cut%d.jpg" % i, 150_000 + 4_099 * i, seed=400 + i)
            expected[path] = sha256(path)
        self.connect_event()
        self.peer.fault("connector_cut", count=1, path="/connect/upload-complete")
        program = self.start()
        self.record_connection(self.photos)

        def cut_confirmation():
            state = self.peer.state()
            if not any(r.get("cut") for r in state["requests"]):
                return None
            return state["confirmations"][0]
        cut = wait_for(cut_confirmation, "the cut confirmation")
        rows = self.wait_settled(len(expected), "every photo uploaded after the cut confirmation")
        self.assertEqual(set(rows.values()), {"uploaded"})

        # The photos of the cut confirmation went back to the queue once (one attempt counted) and were
        # confirmed later under new ids; the others went in one go.
        targets = {t["zorbet_uuid"]: t for t in self.peer.state()["targets"]}
        cut_names = {targets[i]["filename"] for i in cut["zorbet_uuids"]}
        self.assertTrue(cut_names)
        for path, attempts, uuid in self.query("SELECT path, attempts, zorbet_uuid FROM files"):
            name = os.path.basename(path)
            self.assertEqual(attempts, 1 if name in cut_names else 0, name)
            self.assertNotIn(uuid, cut["zorbet_uuids"], name)
        self.check_bucket(expected)
        by_uuid = {o["zorbet_uuid"]: o for o in self.peer.objects()}
        for path, uuid in self.query("SELECT path, zorbet_uuid FROM files"):
            self.assertEqual(by_uuid[uuid]["sha256"], expected[path], path)
            self.assertGreaterEqual(by_uuid[uuid]["confirmed"], 1, path)
        program.quit_from_tray()


if __name__ == "__main__":
    unittest.main()
