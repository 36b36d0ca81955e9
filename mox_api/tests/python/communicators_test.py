"""Communicators (opaque, picklable bytes) and the peer functions."""

import pickle

import pytest

import lvu_engine


@pytest.mark.parametrize("content", [b"", b"\x00\x01peer\xff"])
def test_pickling_keeps_the_bytes(content):
    communicator = lvu_engine.Communicator(content)
    assert communicator.bytes == content
    if content:  # CPython has one empty bytes object
        assert communicator.bytes is not communicator.bytes
    copy = pickle.loads(pickle.dumps(communicator))
    assert isinstance(copy, lvu_engine.Communicator)
    assert copy.bytes == content
    assert communicator.__getstate__() == (content,)


def test_malformed_state_and_arguments():
    with pytest.raises(RuntimeError, match="^Invalid state!$"):
        lvu_engine.Communicator.__new__(lvu_engine.Communicator).__setstate__((b"a", b"b"))
    with pytest.raises(RuntimeError, match="^Invalid state!$"):
        lvu_engine.Communicator.__new__(lvu_engine.Communicator).__setstate__(())
    with pytest.raises(TypeError, match="^Object of type 'str' is not an instance of 'bytes'$"):
        lvu_engine.Communicator.__new__(lvu_engine.Communicator).__setstate__(("text",))
    with pytest.raises(TypeError):
        lvu_engine.Communicator("text")
    with pytest.raises(TypeError):
        lvu_engine.Communicator(bytearray(b"x"))


def test_peers_before_initialisation(child):
    child.run("""
        import lvu_engine as e
        checks = [
            (lambda: e.add_peer(0, e.Communicator(b"x")), "[mox_api][error]: "),
            (lambda: e.remove_peers(0), "[mox_api][error]: "),
            (lambda: e.remove_peers(), "[mox_api][error]: "),
            (lambda: e.create_local_communicator(), "[mox_api][error]: "),
        ]
        for call, start in checks:
            try:
                call()
            except RuntimeError as error:
                assert str(error).startswith(start), str(error)
            else:
                raise AssertionError("a peer call succeeded before initialisation")
        # A rank that is no integer fails in the conversion, first, naming it.
        for call, text in ((lambda: e.remove_peers(1, "a"), "remove_peers() argument 2 must be an int, but is str"),
                           (lambda: e.remove_peers(None), "remove_peers() argument 1 must be an int, but is NoneType")):
            try:
                call()
            except TypeError as error:
                assert str(error) == text, str(error)
            else:
                raise AssertionError("a rank that is no integer was accepted")
        for call in (lambda: e.add_peer("0", e.Communicator(b"")), lambda: e.add_peer(0, b"x"),
                     lambda: e.add_peer(rank=0, communicator=e.Communicator(b""))):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("arguments of the wrong type were accepted")
    """)


def test_self_as_peer_on_the_simulated_device(child, expert_program, management_service):
    child.run(f"""
        import pickle
        import lvu_engine as e
        e.set_dynamic_rank(0)
        e.DBN({expert_program()!r})
        e.initialize()
        mine = e.create_local_communicator()
        assert mine.bytes
        e.add_peer(0, pickle.loads(pickle.dumps(mine)))
        e.remove_peers(0)
        try:
            e.remove_peers(1, "a")
        except TypeError as error:
            assert str(error) == "remove_peers() argument 2 must be an int, but is str", str(error)
        else:
            raise AssertionError("a rank that is no integer was accepted")
    """, mock=False, env={"QVML_SERVER": management_service})
