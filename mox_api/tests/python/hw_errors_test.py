"""Failed runs while the simulated device reports a hardware error: each kind
raises its own exception type with the device's texts, and the record is
cleared by being reported. The device's session is reached through ctypes
(`DEVICE`)."""

import pytest

from checkpoint_files import DEVICE, checkpoint_dir, on_device, script, write_program
from conftest import cases_script

# The record's kind -> the exception a failed run raises for it.
KINDS = [(0, "TileFaultException"), (1, "DramUeException"), (2, "ScratchpadUeException"),
         (3, "NumericalException"), (4, "D2dUeException"), (7, "HwException")]


@pytest.fixture
def program(tmp_path):
    return write_program(tmp_path)


# Cases of one session, one after another over its checkpoint `c`: (id, body).
CASES = [
    ("each kind raises its type", f"""
        x = torch.zeros(4)
        d.run(c, [x], "fwd")
        text = "HW error: parity - tile 3: " + os.strerror(errno.EIO)
        # run's two input forms and run_debug take the same path.
        runs = [lambda: d.run(c, [x], "fwd"), lambda: d.run(c, {{"x": x}}, "fwd"),
                lambda: d.run_debug(c, [x], [], "fwd")]
        for i, (kind, name) in enumerate({KINDS!r}):
            fail_next_run_with(kind)
            try:
                runs[i % len(runs)]()
            except OSError as error:
                assert type(error) is getattr(e, name), (kind, type(error))
                assert isinstance(error, e.HwException), kind
                assert str(error) == text and error.args == (text,), (kind, error.args)
                assert error.errno is None and error.strerror is None, (kind, error.errno, error.strerror)
            else:
                raise AssertionError(f"kind {{kind}}: the failed run returned")
            # Reporting cleared the record: the next run is a good one.
            assert d.run(c, [x], "fwd").names() == ["y"]
    """),
    # The record of a kind is cleared when reported, so the second of two
    # failed runs finds none.
    ("a failed run without a record raises runtime error", """
        x = torch.zeros(4)
        fail_next_run_with(2)
        try:
            d.run(c, [x], "fwd")
        except e.ScratchpadUeException:
            pass
        else:
            raise AssertionError("the failed run returned")
        device.zunta_sim_fail_calls(b"zunta_run_schedule", 1, 1)
        try:
            d.run(c, [x], "fwd")
        except RuntimeError as error:
            assert not isinstance(error, OSError), error
            assert str(error).startswith("error: "), str(error)
        else:
            raise AssertionError("the refused run succeeded")
    """),
]


def test_failed_runs(child, program, tmp_path, management_service):
    on_device(child, program, checkpoint_dir(tmp_path), script(DEVICE, cases_script(CASES)), management_service)


# A device transfer the device library refuses ends the process, after the
# runtime's line naming it: no result carries it. (id, the refused call,
# the transfer, the line.)
REFUSED_TRANSFERS = [
    ("tensor write", "zunta_set_raw_data", 'c.set_tensors({"w": torch.ones(4)})', "Unable to set raw data!"),
    ("tensor read", "zunta_get_raw_data", 'c.get_tensors(["w"])', "Unable to get raw data!"),
    ("view write", "zunta_set_raw_data", 'c.get_tensor("w")[:] = torch.ones(4)', "Failed to set bytes!"),
    ("view read", "zunta_get_raw_data", 'c.get_tensor("w").to_torch_tensor()', "Failed to get bytes!"),
]


@pytest.mark.parametrize("name, call, transfer, line", REFUSED_TRANSFERS, ids=[c[0] for c in REFUSED_TRANSFERS])
def test_a_refused_device_transfer_ends_the_process(child, program, tmp_path, management_service, name, call,
                                                     transfer, line):
    ended = on_device(child, program, checkpoint_dir(tmp_path), script(DEVICE, f"""
        device.zunta_sim_fail_calls({call.encode()!r}, 1, 1)
        {transfer}
        print("the refused transfer returned", flush=True)
    """), management_service, check=False)
    assert ended.returncode != 0 and "returned" not in ended.stdout, (ended.returncode, ended.stdout)
    assert line in ended.stderr, ended.stderr[-2000:]
