"""Session start, configuration setters and memory statistics.

Each case that configures or starts the session runs in a fresh interpreter
(the session is process-wide); what a setter wrote is read back from the
configuration record that initialisation prints.
"""

import re

import pytest

import lvu_engine

REFUSED = "[mox_api][error]: Mox API: Cannot make configuration changes because the API is already initialized!"


def printed_configuration(stderr):
    """The fields of the record initialisation prints, as texts."""
    block = stderr.split("Configuration: MoxApiConfig {", 1)[1].split("\n}", 1)[0]
    return dict(re.findall(r"^\s+(\w+): (.*),$", block, re.MULTILINE))


def start(child, program, setup):
    """Runs `setup` (lines of Python over `e`), constructs the program and initialises."""
    result = child.run(f"""
        import lvu_engine as e
        {setup}
        e.DBN({program!r})
        e.initialize()
        assert e.initialized()
    """)
    return printed_configuration(result.stderr)


# Arguments the conversion refuses before any body runs: no session state is
# touched, so these run in this process. A value of another type, or an int
# out of the native type's range, is pybind11's TypeError.
@pytest.mark.parametrize("call, error", [
    (lambda: lvu_engine.override_hbm_size(-1), TypeError),
    (lambda: lvu_engine.override_hbm_size(1.5), TypeError),
    (lambda: lvu_engine.override_ddr_size("1"), TypeError),
    (lambda: lvu_engine.set_tensor_loading_threads(2**32), TypeError),
    (lambda: lvu_engine.set_checkpoint_loading_threads(-1), TypeError),
    (lambda: lvu_engine.set_dynamic_rank(2.0), TypeError),
    (lambda: lvu_engine.total_bytes_allocated(hbm_pool_id=256), TypeError),
    (lambda: lvu_engine.total_bytes_allocated(vsnode_id=-1), TypeError),
    (lambda: lvu_engine.start_event("e", []), TypeError),
    (lambda: lvu_engine.end_event("e", metadata=[1]), TypeError),
    (lambda: lvu_engine.test_mpi_get_tensor(-1), TypeError),
], ids=["negative size", "float size", "text size", "threads 2**32", "negative threads", "float rank",
        "hbm pool 256", "negative vsnode", "list metadata", "list metadata keyword", "negative count"])
def test_arguments_outside_their_type_or_range_raise_type_error(call, error):
    with pytest.raises(error):
        call()
    assert not lvu_engine.initialized()


def test_setters_write_the_configuration(child, expert_program, memcopy_bundle):
    fields = start(child, expert_program(), f"""
        e.override_host_size(1 << 30)
        e.override_hbm_size(1 << 30)
        e.set_ddr_segment_size_limit(1 << 34)
        e.try_limit_checkpoint_loading_memory(0)
        e.set_checkpoint_loading_threads(3)
        e.set_tensor_loading_threads(5)
        e.disable_parallel_checkpoint_shard_loading()
        e.lazy_checkpoint_shard_loading()
        e.set_dynamic_rank(0)
        e.set_dynamic_rank(2)
        assert e.dynamic_rank() == 2
        e.set_debug_mode()
        e.set_memcopy_bundle_path({memcopy_bundle!r})
        e.always_load_memcopy_dbn(False)
        e.enable_memory_debug(True)
        e.set_migrate_syminit_to_ddr(False)
        e.set_target_runtime_version("LATEST")
    """)
    assert fields["override_host_size"] == "qv::optional(1073741824)"
    assert fields["override_hbm_size"] == "qv::optional(1073741824)"
    assert fields["ddr_segment_size_limit"] == "qv::optional(17179869184)"
    assert fields["try_limit_checkpoint_loading_memory"] == "qv::optional(0)"
    assert fields["checkpoint_loading_threads"] == "3"
    assert fields["tensor_loading_threads"] == "5"
    assert fields["parallel_checkpoint_shard_loading"] == "false"
    assert fields["lazy_checkpoint_shard_loading"] == "true"
    assert fields["dynamic_rank"] == "2"
    assert fields["debug_mode"] == "true"
    assert fields["memcopy_bundle_path"] == f"qv::optional({memcopy_bundle})"
    assert fields["always_load_memcopy_dbn"] == "false"
    assert fields["enable_memory_debug"] == "true"
    assert fields["migrate_syminit_to_ddr"] == "false"


@pytest.mark.parametrize("setup, strategy", [
    ('e.set_bitfile_strategy("lru")', "kLru"),
    ('e.set_bitfile_strategy("none")', "kNone"),
    ('e.set_bitfile_strategy("static")', "kStaticDistribution"),
    ('e.set_bitfile_strategy("static_distribution")', "kStaticDistribution"),
    ('e.disable_bitfile_distribution()', "kNone"),
    ('e.disable_bitfile_distribution(False)', "kStaticDistribution"),
    ('e.disable_bitfile_distribution(disable=True)', "kNone"),
])
def test_strategy_names(child, expert_program, setup, strategy):
    assert start(child, expert_program(), setup)["bitfile_strategy"] == strategy


def test_unknown_strategy_names_the_accepted_ones(child):
    child.run("""
        import lvu_engine as e
        e.set_bitfile_strategy("lru")
        for name in ("LRU", "Static", ""):
            try:
                e.set_bitfile_strategy(name)
            except RuntimeError as error:
                assert str(error) == ('[mox_api][error]: Unknown bitfile strategy "' + name + '"! Supported options '
                                      'are: ["default", "lru", "none", "static", "static_distribution"]'), str(error)
            else:
                raise AssertionError(name + " was accepted")
    """)


def test_dynamic_rank(child):
    child.run("""
        import lvu_engine as e
        assert e.dynamic_rank() == -1
        try:
            e.set_dynamic_rank(-1)
        except IndexError as error:
            assert str(error) == "Cannot set dynamic rank to an invalid value", str(error)
        else:
            raise AssertionError("-1 was accepted")
        try:
            e.set_dynamic_rank(2**31)
        except TypeError as error:
            assert "incompatible function arguments" in str(error), str(error)
        else:
            raise AssertionError("2**31 was accepted")
        assert e.dynamic_rank() == -1
        e.set_dynamic_rank(0)
        assert e.dynamic_rank() == 0
    """)


def test_every_setter_is_refused_after_initialisation(child, expert_program):
    child.run(f"""
        import warnings
        import lvu_engine as e
        e.DBN({expert_program()!r})
        e.initialize()
        calls = [
            lambda: e.override_host_size(1), lambda: e.override_ddr_size(1), lambda: e.override_hbm_size(1),
            lambda: e.override_host_swap_area_size(1), lambda: e.override_ddr_swap_area_size(1),
            lambda: e.override_hbm_swap_area_size(1), lambda: e.set_ddr_segment_size_limit(1),
            lambda: e.set_strip_wasm(False), lambda: e.set_migrate_syminit_to_ddr(),
            lambda: e.set_target_runtime_version("LATEST"), lambda: e.always_load_memcopy_dbn(True),
            lambda: e.enable_memory_debug(True), lambda: e.disable_hbm_lru_cache(),
            lambda: e.disable_hbm_lru_cache(False), lambda: e.enable_runtime_dtype_conversion(),
            lambda: e.set_bitfile_strategy("lru"), lambda: e.disable_bitfile_distribution(),
            lambda: e.set_checkpoint_loading_threads(1), lambda: e.set_tensor_loading_threads(1),
            lambda: e.set_scale_out_error_trunc(1), lambda: e.try_limit_checkpoint_loading_memory(1),
            lambda: e.disable_parallel_checkpoint_shard_loading(), lambda: e.lazy_checkpoint_shard_loading(),
            lambda: e.set_dynamic_rank(1), lambda: e.set_debug_mode(), lambda: e.set_memcopy_bundle_path("/x"),
        ]
        warnings.simplefilter("ignore", DeprecationWarning)
        for number, call in enumerate(calls):
            try:
                call()
            except RuntimeError as error:
                assert str(error) == {REFUSED!r}, (number, str(error))
            else:
                raise AssertionError(f"setter {{number}} was accepted")
        # Checks of their own come first.
        try:
            e.set_dynamic_rank(-1)
        except IndexError:
            pass
        try:
            e.set_bitfile_strategy("LRU")
        except RuntimeError as error:
            assert "Unknown bitfile strategy" in str(error)
        assert e.dynamic_rank() == -1
    """)


def test_initialize_twice_and_retry_after_a_failure(child, expert_program):
    child.run(f"""
        import lvu_engine as e
        try:
            e.initialize()
        except RuntimeError as error:
            assert str(error).startswith("error: Attempting to initialize Mox API without creating any MLApps!")
        e.DBN({expert_program()!r})
        e.set_target_runtime_version("1.0.0")
        try:
            e.initialize()
        except RuntimeError as error:
            assert str(error).startswith("error: Target runtime API version must be >= 1.3.X"), str(error)
            assert "\\n  at " in str(error)
        assert not e.initialized()
        e.set_target_runtime_version("LATEST")
        e.initialize()
        assert e.initialized()
        e.initialize()
    """)


def test_threads_the_system_refuses_fail_the_start_and_a_retry_starts(child, expert_program):
    # Root is exempt from the process limit, so the address space is limited
    # instead: the worker threads' stacks cannot all be mapped. A failure to
    # start them must name the count and the system's reason, not end the
    # interpreter.
    result = child.run(f"""
        import resource
        import lvu_engine as e
        e.DBN({expert_program()!r})
        e.set_tensor_loading_threads(1024)
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.RLIM_INFINITY))
        try:
            e.initialize()
        except RuntimeError as error:
            message = str(error)
            assert message.startswith("error: Cannot start 1024 worker threads: the system refused thread "), message
            assert ": Resource temporarily unavailable\\n" in message, message
        else:
            raise AssertionError("1024 worker threads started in 512 MiB")
        assert not e.initialized()
        e.set_tensor_loading_threads(2)
        e.initialize()
        assert e.initialized()
    """, check=False)
    assert result.returncode == 0, f"child exited {result.returncode}\n{result.stdout}\n{result.stderr}"


def test_statistics_start_the_session(child, expert_program):
    child.run(f"""
        import lvu_engine as e
        e.DBN({expert_program()!r})
        assert not e.initialized()
        assert e.total_ddr_bytes_allocated() == 0
        assert e.initialized()
        try:
            e.set_strip_wasm(True)
        except RuntimeError:
            pass
        else:
            raise AssertionError("a setter was accepted after the statistics started the session")
        assert e.total_hbm_bytes_allocated() == 0
        assert e.total_bytes_allocated() == e.total_bytes_allocated(0, "ddr", 0)
        assert e.total_bytes_allocated(location="hbm", hbm_pool_id=255) >= 0
        try:
            e.total_bytes_allocated(location="bogus")
        except RuntimeError as error:
            assert str(error).startswith("error: Unsupported memory location, choose from: ddr, hbm, host"), str(error)
        else:
            raise AssertionError("an unknown location was accepted")
        e.cancel_all()
    """)


def test_calls_before_initialisation_raise(child):
    child.run("""
        import lvu_engine as e
        for call in (e.cancel_all, e.create_local_communicator):
            try:
                call()
            except RuntimeError as error:
                assert str(error).startswith("[mox_api][error]: "), str(error)
            else:
                raise AssertionError(call.__name__ + " succeeded before initialisation")
        assert not e.initialized()
    """)


def test_scale_out_helpers_outside_scale_out_mode(child):
    child.run("""
        import sys
        import lvu_engine as e
        for call in (lambda: e.test_mpi_command(), lambda: e.kill_followers(), lambda: e.test_mpi_get_tensor(16),
                     lambda: e.test_mpi_get_tensor(0)):
            try:
                call()
            except RuntimeError as error:
                assert str(error).startswith("error: Not in scale out mode!"), str(error)
            else:
                raise AssertionError("a multi-process helper succeeded in one process")
        # The tensor was made (PyTorch imported) before the request failed.
        assert "torch" in sys.modules
        try:
            e.launch_follower()
        except RuntimeError as error:
            assert "launch_follower() should only be called on non-leader ranks" in str(error), str(error)
        else:
            raise AssertionError("the leader became a follower")
    """)


def test_configuration_pass_before_and_after_initialisation(child, expert_program):
    child.run(f"""
        import lvu_engine as e
        e.begin_configuration()
        assert not e.initialized(), "opening a phase started the session"
        e.set_debug_mode(True)
        e.DBN({expert_program()!r})
        e.finalize_configuration()
        assert e.initialized(), "closing a phase did not start the session"
        e.begin_configuration()
        e.finalize_configuration()
        e.optimize_hbm_switching()
        try:
            e.set_debug_mode(False)
        except RuntimeError as error:
            assert str(error) == {REFUSED!r}, str(error)
        else:
            raise AssertionError("the session took a setter after the pass")
    """)
