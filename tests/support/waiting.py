"""Waiting for a positive sign in the desktop tests: the predicate is asked every tenth of a second until
it gives something true, which is returned, or the time is up."""
import time


def wait_for(predicate, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)
