#!/usr/bin/python3
"""The include checker must reject each kind of bad edge, not only pass the
real tree: small trees with one fault each are checked against small tables."""

import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

TABLE = """
unit base        base
unit base.tests  base/tests
unit lib         lib/include
path kivo/lib/   lib/include/kivo/lib/
unit lib.src     lib/src
unit top         top
base.tests -> base
lib -> base
lib.src -> lib base
top -> lib base
friend base.tests -> base
"""

GOOD = {
    "base/Thing": '// -*- C++ -*-\n#pragma once\n#include "base/internal/Detail"\n',
    "base/internal/Detail": "// -*- C++ -*-\n#pragma once\n#include <vector>\n",
    "base/other/Use.cpp": '#include "base/internal/Detail"\n',
    "base/tests/ThingTest.cpp": '#include "base/Thing"\n#include "base/internal/Detail"\n',
    "lib/include/kivo/lib/Api": '// -*- C++ -*-\n#pragma once\n#include "base/Thing"\n',
    "lib/src/Api.cpp": '#include "kivo/lib/Api"\n#include "Local.h"\n#include "lib/src/gen/Generated.h"\n',
    "lib/src/Local.h": "#pragma once\n",
    "top/Main.cpp": '#include "kivo/lib/Api"\n#include <gtest/gtest.h>\n',
    "CMakeLists.txt": "project(x)\n",
    "build/junk.cpp": '#include "top/Main.cpp"\n',
}


class CheckIncludesTest(unittest.TestCase):
    def run_tree(self, files, table=TABLE):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            table_path = os.path.join(root, "layers.txt")
            with open(table_path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(table))
            parsed = check_includes.parse_table(table_path)
            return check_includes.check(root, parsed)

    def with_file(self, rel, text):
        return {**GOOD, rel: text}

    def test_good_tree_passes(self):
        self.assertEqual(self.run_tree(GOOD), [])

    def test_faults(self):
        cases = [
            ("lower includes higher", "base/Up.cpp", '#include "kivo/lib/Api"\n',
             'base/Up.cpp:1: base may not include lib ("kivo/lib/Api")'),
            ("skips a layer not listed", "lib/src/Skip.cpp", '#include "top/Main.cpp"\n',
             'lib/src/Skip.cpp:1: lib.src may not include top ("top/Main.cpp")'),
            ("private sources of another library", "top/Peek.cpp", '#include "lib/src/Local.h"\n',
             'top/Peek.cpp:1: top may not include lib.src ("lib/src/Local.h")'),
            ("internal header of another unit", "lib/src/Deep.cpp", '#include "base/internal/Detail"\n',
             'lib/src/Deep.cpp:1: "base/internal/Detail" is internal to base; lib.src may not include it'),
            ("angle brackets are checked too", "base/Angle.cpp", "#include <top/Main.cpp>\n",
             'base/Angle.cpp:1: base may not include top ("top/Main.cpp")'),
            ("folder not in the table", "top/Lost.cpp", '#include "nowhere/Thing"\n',
             'top/Lost.cpp:1: "nowhere/Thing" names no folder of the layer table (add a \'unit\' or \'path\' line)'),
            ("file outside every unit", "stray/Code.cpp", "int x;\n",
             "stray/Code.cpp: belongs to no unit of the layer table"),
            ("header without the editor line", "base/Bare", "#pragma once\n",
             "base/Bare:1: an extensionless header must begin with '// -*- C++ -*-'"),
        ]
        for name, rel, text, fault in cases:
            with self.subTest(name):
                self.assertEqual(self.run_tree(self.with_file(rel, text)), [fault])

    def test_table_faults(self):
        cases = [
            ("cycle", TABLE + "base -> top\n", "cycle: base -> top -> base"),
            ("unknown unit", TABLE + "top -> nothing\n", "unknown unit 'nothing'"),
            ("folder twice", TABLE + "unit again base\n", "folder 'base' already belongs to 'base'"),
            ("unreadable line", TABLE + "top uses base\n", "cannot read 'top uses base'"),
            ("include prefix twice", TABLE + "path kivo/lib/ lib/src/\n", "prefix 'kivo/lib/' is mapped twice"),
        ]
        for name, table, message in cases:
            with self.subTest(name):
                with self.assertRaises(check_includes.TableError) as raised:
                    self.run_tree(GOOD, table)
                self.assertIn(message, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
