"""Preface functions reached through set_host_attributes: a C preface that
divides by zero fails the change and the process goes on, also under a SIGFPE
handler installed after the session started (faulthandler, which pytest turns
on); a change whose rollback fails too reports both failures."""

from checkpoint_files import PROGRAM, checkpoint_dir, on_device, write_program

# fwd's preface function sets argin "q" to 100 / (mode - 7): mode 7 divides
# by zero, and mode 1 is refused with 42.
PREFACE = """
  if (n != 1 || m != 1) return 1;
  if (in[0] == 1) return 42;
  out[0] = 100 / (in[0] - 7);
  return 0;
"""


def program_with_preface(tmp_path, default_mode):
    graphs = [dict(PROGRAM["graphs"][0], argins={"q": 0}, preface=PREFACE), PROGRAM["graphs"][1]]
    return write_program(tmp_path, dict(PROGRAM, graphs=graphs, host_attributes={"mode": default_mode}))


def test_a_division_by_zero_fails_the_change_under_faulthandler(child, tmp_path, management_service):
    # faulthandler takes SIGFPE over from the runtime's handler, prints its
    # traceback at the trap and passes it back: the change fails, and the
    # next one works.
    result = on_device(child, program_with_preface(tmp_path, 2), checkpoint_dir(tmp_path), """
        import faulthandler
        faulthandler.enable()
        for attempt in range(2):
            try:
                d.set_host_attributes(c, {"mode": 7})
            except RuntimeError as error:
                assert "Failed to run preface function 0 for schedule" in str(error), str(error)
                assert "the C function trapped: " in str(error), str(error)
            else:
                raise AssertionError("a division by zero was taken")
            d.set_host_attributes(c, {"mode": 9})
        print("went on")
    """, management_service)
    assert result.stdout.strip().endswith("went on"), result.stdout
    assert "Floating point exception" in result.stderr, result.stderr


def test_a_failed_rollback_reports_the_changes_failure_too(child, tmp_path, management_service):
    # The program's own default mode 1 is refused, so the rollback after the
    # trap at mode 7 fails: both failures are told.
    on_device(child, program_with_preface(tmp_path, 1), checkpoint_dir(tmp_path), """
        try:
            d.set_host_attributes(c, {"mode": 7})
        except RuntimeError as error:
            text = str(error)
        else:
            raise AssertionError("a division by zero was taken")
        assert "BUG: Failed to rollback host attribute changes! " in text, text
        rollback, _, change = text.partition("The change rolled back had failed with: ")
        assert "the function returned 42" in rollback, text
        assert "the C function trapped: integer division by zero or overflow in a division" in change, text
    """, management_service)
