"""The module's retired names, served by its __getattr__."""

import pytest

RETIRED = [("MLApp", "DBN", "MLApp is deprecated, use DBN instead."),
           ("MoxTensor", "LVUTensor", "MoxTensor is deprecated, use LVUTensor instead.")]


@pytest.mark.parametrize("old, new, text", RETIRED, ids=[r[0] for r in RETIRED])
def test_retired_name_warns_on_every_use(child, old, new, text):
    child.run(f"""
        import warnings
        import lvu_engine as e
        with warnings.catch_warnings(record=True) as caught:
            for _ in range(3):
                assert getattr(e, {old!r}) is e.{new}
        assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, {text!r})] * 3, caught
        # A filter that makes the warning an error wins: nothing is returned.
        warnings.simplefilter("error", DeprecationWarning)
        try:
            getattr(e, {old!r})
        except DeprecationWarning as error:
            assert str(error) == {text!r}
        else:
            raise AssertionError("the warning did not propagate as an error")
    """)


def test_unknown_names_and_defined_names(child):
    child.run("""
        import warnings
        import lvu_engine as e
        warnings.simplefilter("error")
        assert not hasattr(e, "no_such_name")
        try:
            e.no_such_name
        except AttributeError as error:
            assert str(error) == "module 'lvu_engine' has no attribute 'no_such_name'", str(error)
        assert hasattr(e, "DBN") and hasattr(e, "LVUTensor")  # never reach __getattr__, so no warning
    """)

