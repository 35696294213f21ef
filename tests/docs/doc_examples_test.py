#!/usr/bin/python3
"""The doc-test runner on hand-made documents: what must pass passes, and
every way an example can break fails the run, named by file and line."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "doc_examples.py")
BINARIES = {}

FENCE = "```"
CASES = [
    # name, file name, text, exit status, what the output must hold
    ("examples in order share one session", "order.md",
     f"# t\n\n{FENCE}sh\ncd /var/tmp && echo kept >state\n{FENCE}\n\n"
     f"{FENCE}sh\ngrep -q kept /var/tmp/state\n{FENCE}\n",
     0, ["ok       order.md:4", "ok       order.md:8", "2 run, 0 marked no-test, 0 failed"]),
    ("the table's configuration reaches the array", "table.md",
     f"{FENCE}sh\nsudo snapscan check --client-id 12 --share /mnt/data --array\n"
     f"sudo -E snapscan job --client-id 1 --subclient-id 2 --share /mnt/projects \\\n"
     f"    --results-dir /var/lib/snapscan/r --map-file /var/lib/snapscan/r/map\n"
     f"grep -q '^m:.*/projects/:.*/.snapshot/TZOP_1_2_1_' /var/lib/snapscan/r/map\n{FENCE}\n",
     0, ["1 run, 0 marked no-test, 0 failed"]),
    ("a changed option fails at its line", "option.md",
     f"text\n\n{FENCE}sh\nsnapscan --version\nsnapscan snapshots --client-id 1 \\\n"
     f"    --no-such-option\necho not reached\n{FENCE}\n",
     1, ["FAILED   option.md:5: the example failed (exit 2)", "--no-such-option"]),
    ("a failing pipeline fails", "pipe.md",
     f"{FENCE}sh\nsnapscan --json snapshots --client-id 99 | cat\n{FENCE}\n",
     1, ["FAILED   pipe.md:2: the example failed"]),
    ("a marked example is not run", "marked.md",
     f"{FENCE}sh no-test: needs systemd\nfalse\n{FENCE}\n\n"
     f"<!-- no-test: needs a real array -->\n{FENCE}sh\nfalse\n{FENCE}\n\n{FENCE}ini\nx\n{FENCE}\n",
     0, ["no-test  marked.md:2: needs systemd", "no-test  marked.md:7: needs a real array",
         "0 run, 2 marked no-test, 0 failed"]),
    ("a marker without a reason fails", "reasonless.md",
     f"{FENCE}sh no-test:\nfalse\n{FENCE}\n",
     1, ["FAILED   reasonless.md:1: no-test without a reason"]),
    ("an unclosed block fails", "unclosed.md",
     f"{FENCE}sh\nsnapscan --version\n",
     1, ["FAILED   unclosed.md:1: the block is not closed"]),
    ("a manual page's examples run, unescaped", "page.1",
     ".TH X 1\n.SH EXAMPLES\n.EX\nsnapscan \\-\\-version | grep \\-q \\(aq^snapscan\\(aq\n.EE\n"
     ".\\\" no-test: needs systemd\n.EX\nfalse\n.EE\n.EX\nsnapscan \\-\\-nope\n.EE\n"
     ".SH SEE ALSO\n.EX\nfalse\n.EE\n",
     1, ["ok       page.1:4", "no-test  page.1:8: needs systemd",
         "FAILED   page.1:11: the example failed (exit", "2 run, 1 marked no-test, 1 failed"]),
    ("an exit in an example fails", "exit.md",
     f"{FENCE}sh\nsleep 1000 &\nexit 7\n{FENCE}\n",
     1, ["FAILED   exit.md:2: the example exited with status 7"]),
]


class DocExamplesTest(unittest.TestCase):
    def test_cases(self):
        for name, file_name, text, status, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, file_name), "w") as out:
                    out.write(text)
                run = subprocess.run(
                    [sys.executable, RUNNER, "--source-dir", work, "--snapscan",
                     BINARIES["snapscan"], "--arraysim", BINARIES["arraysim"], file_name],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=200)
                self.assertEqual(run.returncode, status, run.stdout)
                for line in expected:
                    self.assertIn(line, run.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--snapscan", required=True)
    parser.add_argument("--arraysim", required=True)
    args, rest = parser.parse_known_args()
    BINARIES.update(snapscan=args.snapscan, arraysim=args.arraysim)
    unittest.main(argv=[sys.argv[0]] + rest)
