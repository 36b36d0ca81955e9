"""Profiling from Python: the context manager, events and refusals."""

import json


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
    # the line a merge logs for the same case.
    missing = tmp_path / "missing" / "trace.json"
    result = child.run(f"""
        import errno
        import lvu_engine as e
        for path, code in (({str(missing)!r}, errno.ENOENT), ("/dev/full", errno.ENOSPC)):
            e.start_profile()
            e.end_profile()
            try:
                e.save_profile(path)
            except OSError as error:
                assert error.filename == path and error.errno == code, (error, error.filename, error.errno)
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
    assert f"[error]: Failed to open output file: {missing}\n" in result.stderr, result.stderr
    assert "[error]: Failed to write output file: /dev/full\n" in result.stderr, result.stderr
