#!/usr/bin/env python3
"""Checks that no module includes a module above it.

The order is the CV_MODULES list of the top CMakeLists.txt: a module may include only itself and
the modules listed before it. Code in src/<module>/ is held to that, and so are the tests and
benchmarks of a module (tests/<module>/, bench/<module>/), which should not need more than the
module they test; a test may also include what its cv_test links (DEPS). Everything else
(src/main.cc, the end-to-end tests, the tools) sits on top.

usage: check_layering.py [ROOT]   (ROOT: the repository, by default the parent of this script's folder)
Prints one line per violation and exits 1 when there is any.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".cc", ".cpp", ".hpp", ".inc", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Directories held to the order; the first part of a path below them names the module.
LAYERED_TREES = ("src", "tests", "bench")


def read_modules(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"set\(\s*CV_MODULES\s+([^)]*)\)", text)
    if not match:
        sys.exit("check_layering: no set(CV_MODULES ...) in the top CMakeLists.txt")
    # CMake comments may sit between the names.
    names = re.sub(r"#[^\n]*", "", match.group(1)).split()
    return {name: rank for rank, name in enumerate(names)}


def module_of(relpath, modules):
    """The module a repository path belongs to, or None when it is not held to the order."""
    parts = relpath.split("/")
    if len(parts) >= 3 and parts[0] in LAYERED_TREES and parts[1] in modules:
        return parts[1]
    return None


def included_module(name, including_dir, root, modules):
    """The module an include names: "<module>/..." through the include roots, or a relative path
    that lands in a module's folder."""
    if name.startswith("."):
        target = os.path.relpath(os.path.normpath(os.path.join(including_dir, name)), root)
        return module_of(target.replace(os.sep, "/"), modules)
    first = name.split("/", 1)[0]
    return first if "/" in name and first in modules else None


def linked_modules(cmake_dir, root, modules):
    """For each test source of a CMakeLists.txt, the modules its cv_test links: a test that links
    a module may include it, and so everything below it."""
    path = os.path.join(cmake_dir, "CMakeLists.txt")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    linked = {}
    for call in re.finditer(r"\bcv_test\(([^)]*)\)", text):
        words = call.group(1).split()
        sections, current = {}, None
        for word in words:
            if word in ("NAME", "SOURCES", "DEPS", "LABELS", "TIMEOUT"):
                current = sections.setdefault(word, [])
            elif current is not None:
                current.append(word)
        deps = {d[len("cv_"):] for d in sections.get("DEPS", []) if d[len("cv_"):] in modules}
        for source in sections.get("SOURCES", []):
            source = source.replace("${CMAKE_SOURCE_DIR}", root).replace("${CMAKE_CURRENT_SOURCE_DIR}", cmake_dir)
            if "${" in source:
                continue
            source = os.path.normpath(os.path.join(cmake_dir, source))
            linked.setdefault(source, set()).update(deps)
    return linked


def check(root):
    modules = read_modules(root)
    ordered = sorted(modules, key=modules.get)
    problems = []
    src = os.path.join(root, "src")
    for module_dir in sorted(os.listdir(src) if os.path.isdir(src) else []):
        if os.path.isdir(os.path.join(src, module_dir)) and module_dir not in modules:
            problems.append(f"src/{module_dir}: not in CV_MODULES of the top CMakeLists.txt")
    linked = {}
    for module in modules:
        linked.update(linked_modules(os.path.join(root, "tests", module), root, modules))
    for tree in LAYERED_TREES:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, tree)):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, filename)
                relpath = os.path.relpath(path, root).replace(os.sep, "/")
                owner = module_of(relpath, modules)
                if owner is None:
                    continue
                top = max([modules[owner]] + [modules[m] for m in linked.get(os.path.normpath(path), ())])
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        used = included_module(match.group(1), dirpath, root, modules)
                        if used is not None and modules[used] > top:
                            allowed = " ".join(ordered[: top + 1])
                            problems.append(
                                f'{relpath}:{lineno}: {owner} includes "{match.group(1)}" of '
                                f"{used}, which comes after it; this file may use: {allowed}")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(os.path.abspath(root))
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_layering: {len(problems)} include(s) against the module order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
