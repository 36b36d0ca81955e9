#!/usr/bin/env python3
"""The enum-values checker passes the real value files and rejects broken
copies of them with a message that names the problem and, where there is
one, the file and line."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ARCH_SPEC = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECKER = os.path.join(ARCH_SPEC, "tools", "check_enum_values.py")
DATA = os.path.join(ARCH_SPEC, "data", "enum_values")


class CheckerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        for name in os.listdir(DATA):
            if name.endswith(".txt") or name == "expected.dat":
                shutil.copy(os.path.join(DATA, name), self.dir)
        self.stamp = os.path.join(self.dir, "stamp")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_checker(self):
        values = sorted(os.path.join(self.dir, n) for n in os.listdir(self.dir) if n.endswith(".txt"))
        return subprocess.run([sys.executable, CHECKER, "--expected", os.path.join(self.dir, "expected.dat"),
                               "--stamp", self.stamp] + values, capture_output=True, text=True)

    def edit(self, file_name, old, new):
        path = os.path.join(self.dir, file_name)
        with open(path) as f:
            lines = f.read().split("\n")
        hits = [i for i, line in enumerate(lines) if line.split()[:2] == old.split()[:2]]
        self.assertEqual(len(hits), 1, old)
        if new is None:
            del lines[hits[0]]
        else:
            lines[hits[0]] = new
        with open(path, "w") as f:
            f.write("\n".join(lines))
        return hits[0] + 1

    def append(self, file_name, text):
        with open(os.path.join(self.dir, file_name), "a") as f:
            f.write(text)

    def expect_failure(self, *fragments):
        result = self.run_checker()
        self.assertEqual(result.returncode, 1, result.stderr)
        for fragment in fragments:
            self.assertIn(fragment, result.stderr)
        self.assertFalse(os.path.exists(self.stamp), "stamp written despite a failure")

    def test_real_values_pass_and_write_the_stamp(self):
        result = self.run_checker()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertTrue(os.path.exists(self.stamp))

    def test_code_moved_into_a_hole(self):
        # 699 is the one index below 752 that jy leaves unnamed.
        line = self.edit("agcu.txt", "jy agcu_rcf_enum_agcu_rcf_reg_agu0_vag5_ctrchain2_stride_hi",
                         "jy agcu_rcf_enum_agcu_rcf_reg_agu0_vag5_ctrchain2_stride_hi 699")
        self.expect_failure("agcu.txt:%d: agcu_rcf_enum_t, jy: agcu_rcf_enum_agcu_rcf_reg_agu0_vag5_ctrchain2_stride_hi"
                            " = 699, a code that must stay unused" % line,
                            "agcu_rcf_enum_t, jy: no accessor has the highest code 799")

    def test_missing_line(self):
        self.edit("datapath_stage.txt", "jye tail_op_tail_op_conv", None)
        self.expect_failure("tail_op_t, jye: 11 values, expected 12", "tail_op_t, jye: no accessor has the code(s) 9",
                            "jye: 4684 values in all, expected 4685")

    def test_clash_that_is_not_a_shared_code(self):
        self.edit("pcu_crossbars.txt", "qo pcu_ormask_enum_pcu_ormask_ctxt0_early_ctxt_done",
                  "qo pcu_ormask_enum_pcu_ormask_ctxt0_early_ctxt_done 19")
        self.expect_failure("pcu_ormask_enum_t, qo: code 19 is given to pcu_ormask_enum_pcu_ormask_ctxt0_ctxt_done",
                            "it is not a shared code", "pcu_ormask_enum_t, qo: no accessor has the code(s) 44")

    def test_shared_code_that_is_no_longer_shared(self):
        self.edit("datapath_stage.txt", "jy program_ctrl_trigger_zero", None)
        self.append("datapath_stage.txt", "\ntype program_ctrl_trigger_t\njy program_ctrl_trigger_zero 2\n")
        self.expect_failure("program_ctrl_trigger_t, jy: code 0 should be shared by several accessors",
                            "program_ctrl_trigger_t, jy: program_ctrl_trigger_zero = 2, a code that must stay unused")

    def test_malformed_and_misplaced_lines(self):
        self.append("switch.txt", "\ntype tail_op_t\nqot tail_op_tail_op_conv 9\njy stage_opcode_alu_op_add 2\n"
                    "jy tail_op_tail_op_conv -9\njy nothing_like_an_accessor 3\njy tail_op_tail_op_conv\n")
        self.expect_failure("qot has no values of its own", "stage_opcode_alu_op_add belongs to stage_opcode_t, "
                            "not to the block's type tail_op_t", "must be a non-negative decimal integer, not '-9'",
                            "unknown enum accessor 'nothing_like_an_accessor'",
                            "expected '<gen> <accessor> <value>'")

    def test_second_value_in_another_file(self):
        self.append("switch.txt", "\ntype tail_op_t\njy tail_op_tail_op_conv 9\n")
        self.expect_failure("second value for jy tail_op_tail_op_conv (first at ")

    def test_plain_integer_that_does_not_fit_32_bits(self):
        self.edit("switch.txt", "jy switch_ctl_signal_last_value", "jy switch_ctl_signal_last_value 4294967296")
        self.expect_failure("value 4294967296 of switch_ctl_signal_last_value does not fit its int type")

    def test_value_for_a_type_that_no_generation_answers(self):
        self.append("datapath_stage.txt", "\ntype sm_opcode_t\njye sm_opcode_sm_alu_madd 0\n")
        self.expect_failure("sm_opcode_t, jye: 1 values, expected 0")


if __name__ == "__main__":
    unittest.main()
