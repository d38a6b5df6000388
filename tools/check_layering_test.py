#!/usr/bin/env python3
"""The layering checker against small trees: what it must report and what it must let through."""

import os
import tempfile
import textwrap
import unittest

import check_layering

TOP = "set(CV_MODULES core log  # logging\n    data)\n"
TEST_CMAKE = textwrap.dedent("""\
    cv_test(NAME core_a_test SOURCES a_test.cc DEPS cv_core)
    # A test of core that also links data may include it.
    cv_test(NAME core_b_test SOURCES b_test.cc
      DEPS cv_data cv_test_support LABELS unit)
    """)


def make_tree(root, files):
    for path, text in {"CMakeLists.txt": TOP, "tests/core/CMakeLists.txt": TEST_CMAKE, **files}.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


class CheckLayeringTest(unittest.TestCase):
    def problems(self, files):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            return check_layering.check(root)

    def test_reports_includes_against_the_order(self):
        cases = [
            ("src/core/a.h", '#include "log/logger.h"\n', "src/core/a.h:1: core includes \"log/logger.h\""),
            ("src/log/deep/b.cc", '// x\n  #  include "data/frame.h"\n', "src/log/deep/b.cc:2: log includes"),
            ("src/core/c.cc", '#include "../data/frame.h"\n', 'core includes "../data/frame.h" of data'),
            ("tests/core/a_test.cc", '#include "log/logger.h"\n', "tests/core/a_test.cc:1:"),
            ("tests/core/helper.h", '#include "data/frame.h"\n', "tests/core/helper.h:1:"),
            ("bench/log/bench_x.cc", '#include "data/frame.h"\n', "bench/log/bench_x.cc:1:"),
            ("src/extra/x.h", "", "src/extra: not in CV_MODULES"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                found = self.problems({path: text})
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_lets_through_what_the_order_and_the_links_allow(self):
        found = self.problems({
            "src/data/frame.h": '#include "core/error.h"\n#include "log/logger.h"\n#include "data/x.h"\n',
            "src/core/a.cc": '#include "a.h"\n#include <log/system_header.h>\n#include "grpc/grpc.h"\n',
            "src/main.cc": '#include "data/frame.h"\n',
            "tests/core/b_test.cc": '#include "data/frame.h"\n#include "support/matchers.h"\n',
            "tests/e2e/x_test.cc": '#include "data/frame.h"\n',
            "tests/core/notes.txt": '#include "data/frame.h"\n',
        })
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
