#!/usr/bin/env python3
"""The generator's validation: every kind of inconsistency in the data files
stops it with a message that names the file and line."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DATA = os.path.join(ROOT, "data")
GENERATOR = os.path.join(ROOT, "tools", "gen_arch_constants.py")

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
import archspec_data  # noqa: E402


class GeneratorChecks(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.data = os.path.join(self.tmp, "data")
        shutil.copytree(DATA, self.data)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def edit(self, name, old, new, count=1):
        path = os.path.join(self.data, name)
        with open(path) as f:
            text = f.read()
        self.assertIn(old, text)
        with open(path, "w") as f:
            f.write(text.replace(old, new, count))

    def append(self, name, text):
        with open(os.path.join(self.data, name), "a") as f:
            f.write(text)

    def expect_error(self, *fragments):
        with self.assertRaises(archspec_data.DataError) as caught:
            archspec_data.Model(self.data)
        for fragment in fragments:
            self.assertIn(fragment, str(caught.exception))

    def test_the_data_is_consistent_and_the_run_reproducible(self):
        out = os.path.join(self.tmp, "gen")
        for _ in range(2):
            subprocess.run([sys.executable, GENERATOR, "--data", DATA, "--out", out], check=True)
        listed = subprocess.run([sys.executable, GENERATOR, "--list-outputs"], check=True,
                                capture_output=True, text=True).stdout.split()
        self.assertEqual(sorted(listed), sorted(os.listdir(out)))

    def test_a_failed_check_fails_the_run(self):
        self.append("enum_values/zz.txt", "qo no_such_accessor 1\n")
        run = subprocess.run([sys.executable, GENERATOR, "--data", self.data, "--out", os.path.join(self.tmp, "g")],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("zz.txt:1: unknown enum accessor 'no_such_accessor'", run.stderr)

    def test_enum_value_lines(self):
        cases = [
            ("qo tail_op_tail_op_bypass\n", "expected '<gen> <accessor> <value>'"),
            ("qot tail_op_tail_op_bypass 0\n", "unknown generation 'qot'"),
            ("qo tail_op_tail_op_bypass 0x1\n", "non-negative decimal integer"),
            ("qo tail_op_tail_op_bypass -1\n", "non-negative decimal integer"),
            ("qo pcu_credret_ne_scl 4294967296\n", "does not fit its int type pcu_credret_t"),
            ("qo tail_op_tail_op_bypass 5\n", "second value for qo tail_op_tail_op_bypass"),
            ("type tail_op_t\nqo stage_opcode_alu_op_add 1\n", "not to the block's type tail_op_t"),
            ("type no_such_t\n", "names no declared enum type"),
        ]
        for line, message in cases:
            with self.subTest(line=line):
                path = os.path.join(self.data, "enum_values", "zz.txt")
                with open(path, "w") as f:
                    f.write("# test\n" + line)
                self.expect_error("zz.txt:", message)
                os.remove(path)

    def test_answer_counts_per_type_and_generation(self):
        # One generation's line of a type goes missing.
        values = os.path.join(self.data, "enum_values")
        for name in os.listdir(values):
            path = os.path.join(values, name)
            with open(path) as f:
                text = f.read()
            text = re.sub(r"(?m)^jy\s+tail_op_tail_op_bypass\s", "# ", text)
            with open(path, "w") as f:
                f.write(text)
        self.expect_error("type tail_op_t: jy has 11 value lines, 12 expected")

    def test_shared_codes(self):
        self.edit("shared_codes.txt", "jy  switch_ctl_signal_t 0   undefined zero\n", "")
        self.expect_error("jy switch_ctl_signal_t: code 0 is shared by",
                          "switch_ctl_signal_undefined, switch_ctl_signal_zero")

    def test_plain_constants(self):
        self.edit("plain_constants.txt", "ag_pa_width  ", "ag_zz_width  ")
        self.expect_error("out of declaration order")
        shutil.rmtree(self.data)
        shutil.copytree(DATA, self.data)
        self.edit("plain_constants.txt", "cu_ch_id_size                                      arch_const_t 10",
                  "cu_ch_id_size                                      arch_const_t -1")
        self.expect_error("plain_constants.txt:", "negative value -1")

    def test_declared_totals(self):
        self.edit("expected_counts.txt", "plain.chip.answered.qo 181", "plain.chip.answered.qo 182")
        self.expect_error("expected_counts.txt:", "plain.chip.answered.qo is 181 in the data, 182 expected")

    def test_enum_declarations(self):
        self.edit("enum_types.txt", "type tail_op_t bits 15 12 12 12", "type tail_op_t bits 16 12 12 12")
        self.expect_error("type tail_op_t lists 15 accessors, its line says 16")

    def test_features_without_default_need_every_generation(self):
        self.edit("features.txt", "pmu_fast_bypass                                        bool               none    true  true  true",
                  "pmu_fast_bypass                                        bool               none    true  true  -")
        self.expect_error("pmu_fast_bypass has no base default", "missing: jye")

    def test_feature_order_exception(self):
        self.edit("features.txt", "order-exception pmu_has_jye_34 after pmu_has_ternary_bitwise_ops\n", "")
        self.expect_error("feature out of declaration order")


if __name__ == "__main__":
    unittest.main()
