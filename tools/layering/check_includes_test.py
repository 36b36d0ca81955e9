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
unit eng         eng
unit eng.parts   eng/parts
unit eng.tests   eng/tests
unit bench       bench
base.tests -> base
lib -> base
lib.src -> lib base
top -> lib base eng eng.parts
eng -> eng.parts base
eng.tests -> eng eng.parts
bench -> eng eng.parts
friend base.tests -> base
friend bench -> eng.parts
public eng       eng/Api eng/parts/Part
"""

GOOD = {
    "base/Thing": '// -*- C++ -*-\n#pragma once\n#include "base/internal/Detail"\n',
    "base/internal/Detail": "// -*- C++ -*-\n#pragma once\n#include <vector>\n",
    "base/other/Use.cpp": '#include "base/internal/Detail"\n',
    "base/tests/ThingTest.cpp": '#include "base/Thing"\n#include "base/internal/Detail"\n',
    "lib/include/kivo/lib/Api": '// -*- C++ -*-\n#pragma once\n#include "base/Thing"\n',
    "lib/src/Api.cpp": '#include "kivo/lib/Api"\n#include "Local.h"\n#include "lib/src/gen/Generated.h"\n',
    "lib/src/Local.h": "#pragma once\n",
    "top/Main.cpp": '#include "kivo/lib/Api"\n#include <gtest/gtest.h>\n#include "eng/Api"\n',
    "eng/Api": '// -*- C++ -*-\n#pragma once\n#include "eng/parts/Part"\n#include "base/Thing"\n',
    "eng/Impl": '// -*- C++ -*-\n#pragma once\n#include "eng/parts/Hidden"\n',
    "eng/parts/Part": "// -*- C++ -*-\n#pragma once\n",
    "eng/parts/Hidden": "// -*- C++ -*-\n#pragma once\n",
    "eng/tests/ImplTest.cpp": '#include "eng/Impl"\n#include "eng/parts/Hidden"\n',
    "bench/PartBench.cpp": '#include "eng/Api"\n#include "eng/parts/Hidden"\n',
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
        files = {**GOOD, rel: text}
        if text is None:
            del files[rel]
        return files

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
            ("outside a library's public set", "top/Reach.cpp", '#include "eng/Impl"\n',
             'top/Reach.cpp:1: "eng/Impl" is not in the public set of eng; top may include only that set'),
            ("public set of a lower unit of the library", "top/Deep.cpp", '#include "eng/parts/Hidden"\n',
             'top/Deep.cpp:1: "eng/parts/Hidden" is not in the public set of eng; top may include only that set'),
            ("public file leaning on a private one", "eng/parts/Part",
             '// -*- C++ -*-\n#pragma once\n#include "eng/parts/Hidden"\n',
             'eng/parts/Part:3: "eng/parts/Hidden" is not in the public set of eng, yet this public file includes it'),
            ("listed public file missing", "eng/Api", None,
             "eng/Api: listed as public in eng but no such file"),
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
            ("public file of another unit", TABLE + "public eng base/Thing\n",
             "public file 'base/Thing' is not in a unit of 'eng'"),
            ("public internal file", TABLE + "public eng eng/internal/X\n",
             "public file 'eng/internal/X' lies in an internal/ folder"),
            ("public set inside a library", TABLE + "public eng.parts eng/parts/Part\n",
             "unit 'eng.parts' lists a public set inside library 'eng'"),
            ("public of an unknown unit", TABLE + "public nothing base/Thing\n", "unknown unit 'nothing'"),
        ]
        for name, table, message in cases:
            with self.subTest(name):
                with self.assertRaises(check_includes.TableError) as raised:
                    self.run_tree(GOOD, table)
                self.assertIn(message, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
