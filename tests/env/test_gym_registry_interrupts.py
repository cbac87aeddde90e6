"""Ctrl-C, SIGTERM and a lost manager at the host's ends, on hosts with a
Ray instance of their own.

Each case runs `interrupted_host.py` in a child process and sends it SIGINTs
or SIGTERMs timed by what the host notes (see there). A host ends once:
whatever the timing of a second signal (while stop_all waits, or while Ray
shuts down at exit), the process exits as the first one decided, stop_all
runs at most once, no second Ray instance is started, and the process is not
aborted. The host imports torch before Ray, which makes Ray's own SIGTERM
handling abort the process.
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

pytestmark = pytest.mark.slow

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "interrupted_host.py")
INTERRUPT_LINE = "tarvelion_ray.env.gym_registry: Interrupt caught, cleaning up..."
TERMINATE_LINE = "tarvelion_ray.env.gym_registry: SIGTERM caught, cleaning up..."
CRASHES = ("Stack trace", "Traceback", "Exception ignored", "Fatal Python error", "Error in sys.excepthook")
UNREACHABLE = "Ray is not connected in this process, the actor interrupted-host-mgr cannot be reached"


def run_host(mode, interrupts, stop_all_seconds=0):
    """Runs the host; `interrupts` is a list of (event, delay[, signal]): each
    signal (SIGINT when not given) is sent `delay` seconds after the host
    noted `event` (None: after the previous signal). Returns (status, stdout,
    stderr, notes, Ray sessions)."""
    # Ray's socket paths must stay short: a directory of our own in /tmp.
    root = tempfile.mkdtemp(prefix="tvr-int-", dir="/tmp")
    notes = os.path.join(root, "notes")
    open(notes, "w").close()
    env = dict(os.environ, RAY_TMPDIR=root, STOP_ALL_SECONDS=str(stop_all_seconds))
    child = subprocess.Popen([sys.executable, HOST, notes, mode], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        for event, delay, *sig in interrupts:
            if event is not None:
                deadline = time.monotonic() + 240
                while event not in open(notes).read().split() and time.monotonic() < deadline:
                    assert child.poll() is None, child.communicate()
                    time.sleep(0.02)
            time.sleep(delay)
            child.send_signal(sig[0] if sig else signal.SIGINT)
        out, err = child.communicate(timeout=120)
        sessions = [p for p in glob.glob(os.path.join(root, "ray", "session_*")) if not p.endswith("_latest")]
        return child.returncode, out, err, open(notes).read().split(), len(sessions)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        shutil.rmtree(root, ignore_errors=True)


TERM = signal.SIGTERM


@pytest.mark.parametrize("mode, interrupts, stop_all_seconds, status, stops", [
    # Ctrl-C while training, then twice more, 0.3 s and 1.5 s apart: they
    # land in the exit's Ray shutdown, before and after it disconnects.
    pytest.param("train", [("training", 0.5), (None, 0.3), (None, 1.5)], 0, 130, 1, id="training"),
    # The second lands while the first one's stop_all still waits.
    pytest.param("wait", [("waiting", 0.0), ("stop_all", 0.5)], 2, 130, 1, id="during-stop-all"),
    # Once, while Ray shuts down at exit after the program ended: the process
    # keeps the status it was ending with. Once Ray has disconnected (about
    # 0.5 s into its shutdown) the stop cannot reach the manager any more,
    # which the log says; before that, it still stops.
    pytest.param("end", [("exiting", 1.0)], 0, 0, None, id="during-ray-shutdown-at-exit"),
    # A process manager's stop while training, then again, as Ctrl-C.
    pytest.param("train", [("training", 0.5, TERM), (None, 0.3, TERM), (None, 1.5)], 0, 143, 1,
                 id="sigterm-training"),
    # Either signal while the other one's stop_all still waits.
    pytest.param("wait", [("waiting", 0.0, TERM), ("stop_all", 0.5), (None, 0.3, TERM)], 2, 143, 1,
                 id="sigint-during-sigterm-stop"),
    pytest.param("wait", [("waiting", 0.0), ("stop_all", 0.5, TERM)], 2, 130, 1, id="sigterm-during-sigint-stop"),
])
def test_a_host_ends_once_however_often_it_is_interrupted(mode, interrupts, stop_all_seconds, status, stops):
    code, out, err, notes, sessions = run_host(mode, interrupts, stop_all_seconds)
    assert code == status, err[-3000:]
    if stops is None:
        stops = notes.count("stop_all")
        assert stops == 1 or "Stopping the simulators failed: " + UNREACHABLE in err, err[-3000:]
    assert notes.count("stop_all") == stops <= 1, notes
    assert sessions == 1
    first_term = len(interrupts[0]) > 2
    assert (err.count(INTERRUPT_LINE), err.count(TERMINATE_LINE)) == (int(not first_term), int(first_term)), \
        err[-3000:]
    for crash in CRASHES:
        assert crash not in err, err[-3000:]


def test_a_lost_manager_is_found_again_and_the_host_ends_as_it_should():
    """The manager actor dies during the run and a rollout worker creates it
    again by name; the host's own proxy, which holds the dead handle, reaches
    the new manager: its `finally` stops the worker's simulator there, and
    the exception that follows still ends the host through its hook."""
    code, out, err, notes, sessions = run_host("lost", [])
    assert code == 1, err[-3000:]
    assert out == "Unhandled exception of type ValueError: after the manager was lost\n", err[-3000:]
    # The host's simulator on the lost manager, the worker's on the new one;
    # then both stops reach the new manager, the first stopping its simulator.
    assert notes == ["create", "create", "stop_all", "stopped-1", "stop_all", "exiting"], notes
    for crash in CRASHES + ("Original exception was", "The actor died", "File \""):
        assert crash not in err, err[-3000:]
