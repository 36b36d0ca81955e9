"""Profiling from Python: the context manager, events and refusals."""

import json
import os
import shutil
import stat
import subprocess
import textwrap

import pytest

from conftest import PYTHON


def test_profile_context_saves_a_trace(child, tmp_path):
    trace = tmp_path / "trace.json"
    child.run(f"""
        import lvu_engine as e
        with e.profile_context({str(trace)!r}) as target:
            assert target is None
            e.start_event("step", {{"ignored": 1}})
            e.end_event("step")
    """)
    events = json.loads(trace.read_text())["traceEvents"]
    assert any(event.get("name") == "step" for event in events), events


def test_profile_ends_when_the_body_raises(child, tmp_path):
    trace = tmp_path / "trace.json"
    child.run(f"""
        import lvu_engine as e
        context = e.ProfileContext(file_path={str(trace)!r})
        try:
            with context:
                raise KeyError("body")
        except KeyError:
            pass
        else:
            raise AssertionError("the body's exception was swallowed")
        # The profile ended: ending again is refused, a new one starts.
        try:
            e.end_profile()
        except RuntimeError as error:
            assert "Profiling session is inactive" in str(error), str(error)
        else:
            raise AssertionError("a second end was accepted")
        with e.profile_context():
            pass
    """)
    assert "traceEvents" in json.loads(trace.read_text())


def test_profiler_refusals_raise(child, tmp_path):
    child.run(f"""
        import lvu_engine as e
        try:
            e.end_profile()
        except RuntimeError as error:
            assert "Profiling session is inactive" in str(error), str(error)
        else:
            raise AssertionError("ending without a profile was accepted")
        e.start_profile()
        e.start_profile()
        try:
            e.save_profile({str(tmp_path / "early.json")!r})
        except RuntimeError as error:
            assert "Profiling session is active" in str(error), str(error)
        else:
            raise AssertionError("saving during a profile was accepted")
        e.end_profile()
        e.save_profile({str(tmp_path / "late.json")!r})
    """)
    assert not (tmp_path / "early.json").exists()
    assert "traceEvents" in json.loads((tmp_path / "late.json").read_text())


def test_a_profile_that_cannot_be_written_raises_os_error(child, tmp_path):
    # The caller must not believe a profile saved that is not; the log gets
    # the line a merge logs for the same case. A FIFO without a reader, or
    # anything else that is no regular file, is refused at once rather than
    # waited on.
    missing = tmp_path / "missing" / "trace.json"
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    result = child.run(f"""
        import errno
        import lvu_engine as e
        for path, code, kind in (({str(missing)!r}, errno.ENOENT, FileNotFoundError),
                                 ({str(fifo)!r}, errno.ENXIO, OSError),
                                 ({str(tmp_path)!r}, errno.EISDIR, IsADirectoryError),
                                 ("/dev/full", errno.ENXIO, OSError)):
            e.start_profile()
            e.end_profile()
            try:
                e.save_profile(path)
            except OSError as error:
                assert error.filename == path and error.errno == code, (error, error.filename, error.errno)
                assert type(error) is kind, (path, type(error))
                assert path in str(error), str(error)
            else:
                raise AssertionError(f"saving to {{path}} reported nothing")
        try:
            with e.profile_context({str(missing)!r}):
                pass
        except FileNotFoundError as error:
            assert error.filename == {str(missing)!r}, error
        else:
            raise AssertionError("the context manager reported nothing")
    """)
    for path in (missing, fifo, "/dev/full"):
        assert f"[error]: Failed to open output file: {path}\n" in result.stderr, result.stderr
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


def test_a_profile_that_fills_the_file_system_leaves_no_file(child, tmp_path):
    # Written on a file system of its own that fills up: raised as ENOSPC,
    # with no new file left behind and an earlier profile as it was.
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace of the test's own")
    full = tmp_path / "full"
    full.mkdir()
    source = f"""
        import errno, os, subprocess
        import lvu_engine as e
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", {str(full)!r}], check=True)
        with open(os.path.join({str(full)!r}, "old.json"), "w") as old:
            old.write("old")
        try:
            with open(os.path.join({str(full)!r}, "filler"), "wb") as filler:
                while True:
                    filler.write(bytes(4096))
                    filler.flush()
        except OSError as error:
            assert error.errno == errno.ENOSPC, error
        for name in ("new.json", "old.json"):
            path = os.path.join({str(full)!r}, name)
            e.start_profile()
            e.end_profile()
            try:
                e.save_profile(path)
            except OSError as error:
                assert (error.errno, error.filename) == (errno.ENOSPC, path), error
            else:
                raise AssertionError("saved onto a full file system")
            assert sorted(os.listdir({str(full)!r})) == ["filler", "old.json"], os.listdir({str(full)!r})
            assert open(os.path.join({str(full)!r}, "old.json")).read() == "old"
        print("refused as expected", flush=True)
    """
    done = subprocess.run(["unshare", "-m", "--propagation", "private", PYTHON, "-c", textwrap.dedent(source)],
                          cwd=tmp_path, env=child.env(True, {}), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    assert "refused as expected" in done.stdout
