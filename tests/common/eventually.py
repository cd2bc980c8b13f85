"""Waiting for what another process or thread does, for the Python suites:
the question asked again every `step` seconds until its answer is true,
within a bound. The step is short so that a fast machine waits little, the
bound long so that a loaded or sanitized one still gets there; only a broken
program ever runs into it.

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
    from eventually import WAIT, eventually
"""

import time

# Longest wait for anything in these tests.
WAIT = 15.0


def eventually(predicate, what, timeout=WAIT, step=0.02):
    """predicate()'s first true answer, which it returns; an AssertionError
    naming `what` when none comes within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(step)
