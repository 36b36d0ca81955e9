#!/usr/bin/env python3
"""The record generator's validation: every kind of inconsistency in the
record data stops it with a message that names the file and line."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DATA = os.path.join(ROOT, "data", "records")
GENERATOR = os.path.join(ROOT, "tools", "gen_arch_records.py")

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
import archspec_data  # noqa: E402


class RecordDataChecks(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.data = os.path.join(self.tmp, "records")
        shutil.copytree(DATA, self.data)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def edit(self, name, old, new):
        """Replaces the one line starting with `old` (after blanks); returns its number."""
        path = os.path.join(self.data, name)
        with open(path) as f:
            lines = f.read().split("\n")
        hits = [i for i, line in enumerate(lines) if line.strip().startswith(old)]
        self.assertEqual(len(hits), 1, old)
        lines[hits[0]] = new
        with open(path, "w") as f:
            f.write("\n".join(lines))
        return hits[0] + 1

    def expect_error(self, *fragments):
        with self.assertRaises(archspec_data.DataError) as caught:
            archspec_data.read_records(self.data, archspec_data.read_compiled_widths(ROOT))
        for fragment in fragments:
            self.assertIn(fragment, str(caught.exception))

    def test_the_data_is_consistent_and_the_run_reproducible(self):
        out = os.path.join(self.tmp, "gen")
        mtimes = []
        for _ in range(2):
            subprocess.run([sys.executable, GENERATOR, "--data", DATA, "--headers", ROOT, "--out", out], check=True)
            mtimes.append({os.path.join(d, f): os.stat(os.path.join(d, f)).st_mtime_ns
                           for d, _, files in os.walk(out) for f in files})
        self.assertEqual(mtimes[0], mtimes[1], "an unchanged output was rewritten")
        listed = subprocess.run([sys.executable, GENERATOR, "--data", DATA, "--list-outputs"], check=True,
                                capture_output=True, text=True).stdout.split()
        written = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, files in os.walk(out) for f in files)
        self.assertEqual(sorted(listed), written)

    def test_a_failed_check_fails_the_run(self):
        line = self.edit("qo_pcu.txt", "counter_ctxt ", "  counter_ctxt BitsInteger<1> 1 1")
        run = subprocess.run([sys.executable, GENERATOR, "--data", self.data, "--headers", ROOT, "--out",
                              os.path.join(self.tmp, "g")], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("qo_pcu.txt:%d: counter_ctxt starts at bit 0" % line, run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "g")))

    def test_member_lines(self):
        cases = [
            ("instr_ctxt ", "  instr_ctxt BitsInteger<2> 3 1", "BitsInteger<2> is 2 bits wide, the data states 3"),
            ("instr_ctxt ", "  instr_ctxt BitsInteger<2> 2 2", "instr_ctxt starts at bit 1"),
            ("instr_ctxt ", "  counter_ctxt BitsInteger<2> 2 1", "member counter_ctxt appears twice"),
            ("instr_ctxt ", "  Build BitsInteger<2> 2 1", "'Build' cannot name a member"),
            ("instr_ctxt ", "  instr_ctxt BitsInteger<33> 33 1", "33-bit leaves; this file allows at most 32"),
            ("instr_ctxt ", "  instr_ctxt PackedArray<2,1> 3 1", "PackedArray<2, 1> is 2 bits wide, the data states 3"),
            ("instr_ctxt ", "  instr_ctxt PackedArray<7,9> 63 1", "not among the packed arrays the library compiles"),
            ("instr_ctxt ", "  instr_ctxt BitsInteger<2> 2 1 colour=red", "unknown member attribute 'colour=red'"),
            ("instr_ctxt ", "  instr_ctxt BitsInteger<2> 2 1 default=4", "does not fit its type"),
            ("instr_ctxt ", "  instr_ctxt Widget<2> 2 1", "unknown member kind"),
            ("instr_ctxt ", "  instr_ctxt PCU_tail_struct 17 1", "record PCU_tail_struct is used before it is defined"),
        ]
        for old, new, message in cases:
            with self.subTest(new=new):
                shutil.rmtree(self.data)
                shutil.copytree(DATA, self.data)
                line = self.edit("qo_pcu.txt", old, new)
                self.expect_error("qo_pcu.txt:%d: " % line, message)

    def test_stated_totals(self):
        line = self.edit("qo_pcu.txt", "record PCU_tail_struct", "record PCU_tail_struct bits 17 ids 9 registers 7")
        self.expect_error("qo_pcu.txt:%d: record PCU_tail_struct: the members give ids 8, the data states 9" % line)

    def test_wide_fields_take_two_registers(self):
        # Ten of the counter chain's 37 leaves are 40 bits wide.
        line = self.edit("qo_agcu_agu.txt", "record AGU_CounterChain_struct",
                         "record AGU_CounterChain_struct bits 429 leaves 37 ids 45 registers 37")
        self.expect_error("qo_agcu_agu.txt:%d: " % line, "the members give registers 47, the data states 37")

    def test_array_totals(self):
        line = self.edit("qo_pmu.txt", "array ArrayLE<2,pmu_scratchpad_struct>",
                         "array ArrayLE<2,pmu_scratchpad_struct> bits 800 registers 117")
        self.expect_error("qo_pmu.txt:%d: " % line, "registers 116, the data states 117")

    def test_generations_agree_on_versions(self):
        line = self.edit("qo_pmu.txt", "generation qo", "generation qo versions 2.0")
        self.expect_error("qo_pmu.txt:%d: generation qo has other versions in an earlier file" % line)

    def test_generations_may_share_record_names(self):
        known = archspec_data.read_records(DATA)

        def versions(name, default):
            if name not in known:
                return default
            return " ".join("%d.%d" % (known[name].major, minor) for minor in known[name].minors)

        for file_name, generation, default in (("zz_a.txt", "qo", "2.0 2.1"), ("zz_b.txt", "jy", "9.0")):
            with open(os.path.join(self.data, file_name), "w") as f:
                f.write("generation %s versions %s\nleaf-limit 32\n"
                        "record twin_struct bits 3\n  a BitsInteger<3> 3 0\nend\n"
                        "array ArrayLE<2,twin_struct> bits 6\n" % (generation, versions(generation, default)))
        out = os.path.join(self.tmp, "gen")
        subprocess.run([sys.executable, GENERATOR, "--data", self.data, "--headers", ROOT, "--out", out], check=True)
        with open(os.path.join(out, "RecordRegistry.cpp")) as f:
            registry = f.read()
        for declaration in ("RegistryRecord r_qo_twin_struct ", "RegistryRecord r_jy_twin_struct ",
                            "RegistryMember k_members_qo_twin_struct[]", "RegistryMember k_members_jy_twin_struct[]",
                            "std::make_unique<jy::twin_struct>()", "std::make_unique<ArrayLE<2, qo::twin_struct>>()"):
            self.assertEqual(registry.count(declaration), 1, declaration)

    def test_constructors_are_compiled_once_in_the_library(self):
        # A top-level record holds thousands of constructs: an inline
        # constructor would be compiled in every file that makes one.
        with open(os.path.join(self.data, "zz_ctor.txt"), "w") as f:
            f.write("generation qo versions 2.0 2.1\nleaf-limit 32\n"
                    "record ctor_struct bits 3\n  a BitsInteger<3> 3 0 default=5\nend\n")
        out = os.path.join(self.tmp, "gen")
        subprocess.run([sys.executable, GENERATOR, "--data", self.data, "--headers", ROOT, "--out", out], check=True)
        with open(os.path.join(out, "compiler", "arch_spec", "gen", "QoConfig")) as f:
            header = f.read()
        with open(os.path.join(out, "compiler", "arch_spec", "gen", "QoConfig_zz_ctor.cpp")) as f:
            source = f.read()
        self.assertIn("  ctor_struct();\n", header)
        self.assertNotIn("ctor_struct() = default", header)
        self.assertIn("  BitsInteger<3> a{5u};\n", header)
        self.assertEqual(source.count("ctor_struct::ctor_struct() = default;\n"), 1)

    def test_a_record_without_end(self):
        path = os.path.join(self.data, "qo_pcu.txt")
        with open(path) as f:
            text = f.read()
        self.assertIn("end\n\nrecord PCU_tail_struct", text)
        with open(path, "w") as f:
            f.write(text.replace("end\n\nrecord PCU_tail_struct", "\nrecord PCU_tail_struct", 1))
        self.expect_error("qo_pcu.txt:", "record ContextConfiguration has no 'end' line")


if __name__ == "__main__":
    unittest.main()
