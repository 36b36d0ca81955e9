"""The two ends of a job script: every rank but 0 becomes the follower
program, and the leader ends the job so that rank 0 leaves its completion
marker. Alone (no PMI_SIZE), both do nothing."""

import ctypes
import os

import lvu_engine


def start(follower):
    """Ranks other than 0 become the follower program and never return; the
    leader of a job turns scale-out on. Returns the job's size."""
    if int(os.environ.get("PMI_RANK", "0")) != 0:
        lvu_engine.launch_follower(str(follower))
    ranks = int(os.environ.get("PMI_SIZE", "1"))
    if ranks > 1:
        lvu_engine.enable_scale_out()
    return ranks


def finish(ranks):
    """Stops the followers and finalises MPI, which nothing in the library
    does (the followers' finalisation waits for the leader's), then writes
    "rank0.done" into QV_MPI_MARKER_DIR."""
    if ranks <= 1:
        return
    lvu_engine.kill_followers()
    assert ctypes.CDLL("libmpich.so.12", mode=os.RTLD_NOLOAD).MPI_Finalize() == 0
    with open(os.path.join(os.environ["QV_MPI_MARKER_DIR"], "rank0.done"), "w"):
        pass


def outcome(call, phrases):
    """What one step of a job script gave, in a form the one-process run of the
    same step gives too: "done", the value, "refused: <phrase>" for a refusal
    whose text holds one of `phrases`, else the error's type and text."""
    try:
        value = call()
    except (RuntimeError, ValueError) as error:
        text = str(error)
        found = [phrase for phrase in phrases if phrase in text]
        return f"refused: {found[0]}" if found else f"error: {type(error).__name__}: {text}"
    return "done" if value is None else value
