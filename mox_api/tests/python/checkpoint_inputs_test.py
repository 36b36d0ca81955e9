"""A checkpoint's written inputs last as long as the IO memory that holds
them: once another checkpoint takes that memory over, or a configuration pass
gives the checkpoint other memory, a run that passes no inputs is refused as
one with uninitialized inputs instead of reading what now lies there."""

import pytest

from checkpoint_files import script, two_in_one_block

UNINITIALIZED = 'error: Schedule "fwd" has the following uninitialized inputs: ["x"]\n'

# (id, what comes between one's write of x and its run without inputs, that
# run's outcome: "refused", "own" (its own x), or "unchecked" (it runs; what
# it reads is the caller's business once the check is waived)).
CASES = [
    ("another checkpoint's run takes the IO memory", 'd.run(two, [torch.full((4,), 5.0)], "fwd")', "refused"),
    ("a configuration pass gives other IO memory", "e.begin_configuration(); e.finalize_configuration()", "refused"),
    ("its own runs keep it", 'd.run(one, {}, "fwd")', "own"),
    ("the check waived stays waived", 'one.mark_schedule_inputs_valid("fwd"); ' +
     'd.run(two, [torch.full((4,), 5.0)], "fwd")', "unchecked"),
]


@pytest.mark.parametrize("between, outcome", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_inputs_go_with_their_memory(child, tmp_path, management_service, memcopy_bundle, between, outcome):
    child.run(script(two_in_one_block(tmp_path, memcopy_bundle), f"""
        x = torch.arange(4, dtype=torch.float32)
        expected = x + torch.tensor([1.0, 2.0, 3.0, 4.0])
        one.set_tensors({{"x": x}})
        assert torch.equal(d.run(one, {{}}, "fwd")["y"], expected)
        {between}
        if {outcome!r} == "unchecked":
            d.run(one, {{}}, "fwd")
            one.set_tensors({{"x": x}})
        if {outcome!r} == "refused":
            try:
                y = d.run(one, {{}}, "fwd")["y"]
            except RuntimeError as error:
                assert str(error).startswith({UNINITIALIZED!r}), str(error)
            else:
                raise AssertionError(f"ran on inputs it no longer has: {{y}}")
            # Written again, the input is valid again.
            one.set_tensors({{"x": x}})
        assert torch.equal(d.run(one, {{}}, "fwd")["y"], expected)
        # An output made valid by a run (y, of "fwd") is no input here; inputs
        # passed to the run need no earlier write.
        assert torch.equal(d.run(two, [x], "fwd")["y"], x + 100.0)
    """), mock=False, env={"QVML_SERVER": management_service})
