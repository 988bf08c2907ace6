#!/usr/bin/env python3
"""Checks that every build target declares the packages it includes.

Each target of the build (the library of a package under lib/, its test and
benchmark binaries, the libraries and programs of tools/ and tests/system)
must name in its own link list every project library whose headers its
sources include directly: "#include "lib/..."" and "#include "tools/..."" lines
are mapped to the target that owns the header, and a target that reaches that
library only through another library's dependencies is reported. The tests
and benchmarks of a package count the package's own DEPS as theirs; a header
of the package that only tests include (test support beside the code) counts
for the tests.

Run it by hand from the source root (or give the root as argument):

    python3 scripts/check-deps.py [root] [--unused]

It prints one line per missing declaration and exits with 1 when there is
one. With --unused it also lists the project libraries that a library
declares and none of its sources includes (a hint, not a failure: a library
may need another one at link time only).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:lib|tools)/[^"]+)"', re.M)
PACKAGE = re.compile(r"orvexa_package\(\s*(\w+)([^)]*)\)", re.S)
ADD_TARGET = re.compile(r"add_(library|executable)\(\s*([\w-]+)\s+([^)]*)\)", re.S)
LINK = re.compile(r"target_link_libraries\(\s*([\w-]+)([^)]*)\)", re.S)
SOURCE_EXT = (".cpp", ".h", ".hpp", ".cc")


class Target:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder  # relative to the root
        self.sources = []  # paths relative to the root
        self.deps = set()  # declared project and external libraries
        self.library = False  # whose headers others include

    def __repr__(self):
        return self.name


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def words(text):
    return [w for w in text.split() if w not in ("PUBLIC", "PRIVATE", "INTERFACE")]


def files_of(root, folder):
    full = os.path.join(root, folder)
    return sorted(f for f in os.listdir(full) if f.endswith(SOURCE_EXT) and os.path.isfile(os.path.join(full, f)))


def package_targets(root, folder, text):
    """The library, test and benchmark targets of one orvexa_package call."""
    m = PACKAGE.search(text)
    name, args = m.group(1), words(m.group(2))
    deps, test_deps, mode = set(), set(), None
    for w in args:
        if w in ("DEPS", "TEST_DEPS"):
            mode = w
        elif mode == "DEPS":
            deps.add(w)
        elif mode == "TEST_DEPS":
            test_deps.add(w)
    lib = Target("orvexa_" + name, folder)
    lib.library = True
    lib.deps = deps
    test = Target(name + "_test", folder)
    bench = Target(name + "_bench", folder)
    for f in files_of(root, folder):
        path = os.path.join(folder, f)
        if f.endswith("_test.cpp"):
            test.sources.append(path)
        elif f.endswith("_bench.cpp"):
            bench.sources.append(path)
        else:
            lib.sources.append(path)
    # The tests and benchmarks link the package's library and, through it, its DEPS.
    for t in (test, bench):
        t.deps = {lib.name} | deps | test_deps
    return [t for t in (lib, test, bench) if t.sources or t is lib]


def plain_targets(root, folder, text):
    """Targets made with add_library/add_executable and their link lists."""
    found = {}
    for kind, name, args in ADD_TARGET.findall(text):
        t = Target(name, folder)
        t.library = kind == "library"
        for w in words(args):
            if w.endswith(SOURCE_EXT):
                t.sources.append(os.path.normpath(os.path.join(folder, w)))
        found[name] = t
    for name, args in LINK.findall(text):
        if name in found:
            found[name].deps |= set(words(args))
    # A library's headers: those of its .cpp files and any header of the folder
    # that no other target's .cpp matches.
    return list(found.values())


def load_targets(root):
    targets = []
    for top in ("lib", "tools", "tests", "main"):
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(x for x in dirs if not x.startswith("build"))
            if "CMakeLists.txt" not in files:
                continue
            folder = os.path.relpath(d, root)
            text = strip_comments(open(os.path.join(d, "CMakeLists.txt")).read())
            if PACKAGE.search(text):
                targets += package_targets(root, folder, text)
            else:
                targets += plain_targets(root, folder, text)
    return targets


def header_owners(root, targets):
    """Maps each project header to the library target that provides it."""
    owner = {}
    libs = [t for t in targets if t.library]
    for t in libs:
        for s in t.sources:
            # A source a target borrows from another folder stays its
            # folder's: the borrower provides none of its headers.
            if not s.startswith(t.folder + os.sep):
                continue
            base, _ = os.path.splitext(s)
            for ext in (".h", ".hpp"):
                if os.path.exists(os.path.join(root, base + ext)):
                    owner[base + ext] = t
            if s.endswith((".h", ".hpp")):
                owner[s] = t
    # Headers without a source of their own belong to the library of their
    # folder, or of the nearest folder above that has one (header-only testing
    # folders belong to their package).
    by_folder = {}
    for t in libs:
        by_folder.setdefault(t.folder, []).append(t)
    for top in ("lib", "tools"):
        for d, _, files in os.walk(os.path.join(root, top)):
            folder = os.path.relpath(d, root)
            for f in files:
                path = os.path.join(folder, f)
                if not f.endswith((".h", ".hpp")) or path in owner:
                    continue
                up = folder
                while up and up not in by_folder:
                    up = os.path.dirname(up)
                if up in by_folder and len(by_folder[up]) == 1:
                    owner[path] = by_folder[up][0]
    return owner


def is_test(t):
    return t.name.endswith(("_test", "_bench"))


def move_test_support(root, targets):
    """A header of a package folder that has no .cpp of its own and that no
    program or library source includes is test support: its includes count
    for the package's tests and benchmarks, not for its library."""
    used = set()
    for t in targets:
        if is_test(t):
            continue
        for s in t.sources:
            used.update(INCLUDE.findall(open(os.path.join(root, s), errors="replace").read()))
    for lib in [t for t in targets if t.library]:
        tests = [t for t in targets if is_test(t) and t.folder == lib.folder]
        for s in list(lib.sources):
            base, ext = os.path.splitext(s)
            if ext in (".h", ".hpp") and s not in used and not os.path.exists(os.path.join(root, base + ".cpp")):
                if tests:
                    lib.sources.remove(s)
                    for t in tests:
                        t.sources.append(s)


def check(root, show_unused):
    targets = load_targets(root)
    owner = header_owners(root, targets)
    move_test_support(root, targets)
    names = {t.name for t in targets}
    missing = 0
    for t in sorted(targets, key=lambda x: (x.folder, x.name)):
        needed = {}
        queue, seen = list(t.sources), set(t.sources)
        while queue:
            s = queue.pop()
            text = open(os.path.join(root, s), errors="replace").read()
            for inc in INCLUDE.findall(text):
                o = owner.get(inc)
                if o is None:
                    if not os.path.exists(os.path.join(root, inc)):
                        print(f"{t.name}: {s} includes {inc}, which does not exist")
                        missing += 1
                    elif os.path.dirname(inc) == t.folder and inc not in seen:
                        # A private header of the target's folder: part of the target.
                        seen.add(inc)
                        queue.append(inc)
                    continue
                if o is not t:
                    needed.setdefault(o.name, s)
        for dep, where in sorted(needed.items()):
            if dep not in t.deps:
                print(f"{t.name} ({t.folder}): includes {dep} ({where}) without declaring it")
                missing += 1
        if show_unused and t.library:
            for dep in sorted((t.deps & names) - set(needed)):
                print(f"  unused? {t.name} declares {dep}")
    print(f"targets: {len(targets)}; undeclared includes: {missing}")
    return 1 if missing else 0


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    sys.exit(check(args[0] if args else ".", "--unused" in sys.argv))
