"""Importing the module: its names exist, and PyTorch stays unimported."""


def test_import_does_not_import_torch(child):
    child.run("""
        import sys
        import lvu_engine
        assert "torch" not in sys.modules, "importing lvu_engine imported torch"
        assert lvu_engine.DBN.__name__ == "DBN"
        assert lvu_engine.__doc__
    """)
