"""The back-end script checker of kx_scripts.py, on the calls of
backend-scripts-cases.txt (the C++ checker reads the same table)."""
import os
import shlex
import unittest

import kx_scripts
from kx_appliance import Call

CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "backend-scripts-cases.txt")


def cases():
    env, out = {}, []
    with open(CASES) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("env "):
                env.update(w.split("=", 1) for w in shlex.split(line[4:]))
                continue
            call, _, verdict = line.partition(" => ")
            words, e = shlex.split(call), dict(env)
            while "=" in words[0] or words[0].startswith("!"):
                w = words.pop(0)
                if w.startswith("!"):
                    e.pop(w[1:], None)
                else:
                    e.update([w.split("=", 1)])
            path = words[0] if "/" in words[0] else kx_scripts.DIR + words[0]
            out.append((line, Call(path, [path] + words[1:], e), verdict))
    return out


class Checker(unittest.TestCase):
    def test_cases(self):
        for line, call, verdict in cases():
            with self.subTest(line):
                problems = kx_scripts.check(call)
                if verdict == "ok":
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(verdict, problems[0])

    def test_statuses_by_meaning(self):
        self.assertEqual(kx_scripts.status("Kestrix-config-decrypt", "wrong password"), 2)
        self.assertEqual(kx_scripts.status("Kestrix-mmc-read", "not an eMMC"), 99)
        with self.assertRaises(KeyError):
            kx_scripts.status("Kestrix-init", "success")


if __name__ == "__main__":
    unittest.main(verbosity=2)
