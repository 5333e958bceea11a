"""Where the benchmarks find their OpenQASM programs.

A program is named as in the corpus's supported/ folder:
<size>__<program>__<file>.qasm, so large__qft_n29__qft_n29.qasm is
QASMBench's large/qft_n29/qft_n29.qasm. A program is read from the folder
given as --corpus, else from the QASMBench programs the repository holds
(tests/data/qasmbench), else generated (standins.py: a circuit of the same
size and structure), and then its row is marked with * and the script ends
its table with print_note().

The --corpus folder may hold the programs in a supported/ folder, directly
(by either name: large__qft_n29__qft_n29.qasm or qft_n29.qasm), or in
QASMBench's own tree (large/qft_n29/qft_n29.qasm).
"""

import argparse
import functools
import os

import standins

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPOSITORY_CORPUS = os.path.join(ROOT, "tests", "data", "qasmbench")


class Program:
    """A program of the corpus: read from `path`, or generated when path is None."""

    def __init__(self, key, path=None):
        self.key = key
        self.path = path
        parts = key[: -len(".qasm")].split("__")
        self.name = parts[1] if len(parts) == 3 else parts[-1]
        self.generated = path is None
        self.label = self.name + ("*" if self.generated else "")

    def text(self):
        if self.generated:
            return _generated(self.key)
        with open(self.path) as f:
            return f.read()

    def size(self):
        return len(self.text()) if self.generated else os.path.getsize(self.path)


@functools.cache
def _generated(key):
    return standins.GENERATORS[key]()


def _folder(text):
    if not os.path.isdir(text):
        raise argparse.ArgumentTypeError(f"no folder {text}")
    return text


def add_corpus_argument(parser):
    parser.add_argument(
        "--corpus",
        type=_folder,
        default=None,
        metavar="DIR",
        help="a folder of QASMBench .qasm files, read before the repository's tests/data/qasmbench "
        "(programs neither holds are generated)",
    )


def _candidates(folder, key):
    """Where `folder` may hold the program `key`, in every layout it may have."""
    yield os.path.join(folder, "supported", key)
    yield os.path.join(folder, key)
    parts = key.split("__")
    if len(parts) == 3:
        yield os.path.join(folder, *parts)
        yield os.path.join(folder, parts[2])


def _folders(corpus):
    return [corpus, REPOSITORY_CORPUS] if corpus else [REPOSITORY_CORPUS]


def program(corpus, key):
    """The program `key` (e.g. "large__qft_n29__qft_n29.qasm") from the
    folder `corpus` (or None), the repository, or generated."""
    for folder in _folders(corpus):
        for path in _candidates(folder, key):
            if os.path.isfile(path):
                return Program(key, path)
    if key in standins.GENERATORS:
        return Program(key)
    raise FileNotFoundError(f"{key}: neither in {' nor in '.join(_folders(corpus))}, and no generator for it")


def _listed(folder):
    """The programs of `folder`: its supported/ folder if it has one, else
    every .qasm file below it (keyed by its place in QASMBench's tree)."""
    if os.path.isdir(os.path.join(folder, "supported")):
        folder = os.path.join(folder, "supported")
    for top, _, files in sorted(os.walk(folder)):
        for f in sorted(files):
            if f.endswith(".qasm"):
                path = os.path.join(top, f)
                yield Program("__".join(os.path.relpath(path, folder).split(os.sep)), path)


def programs(corpus):
    """Every program of the corpus, one per program name, by name: those of
    `corpus`, then those of the repository, then generated ones for the
    rest."""
    found = {}
    for p in [p for folder in _folders(corpus) for p in _listed(folder)]:
        found.setdefault(p.name, p)
    for key in standins.GENERATORS:
        found.setdefault(Program(key).name, Program(key))
    return sorted(found.values(), key=lambda p: p.key)


def print_note(shown):
    """Ends a table with rows of generated programs (of the Programs
    `shown`) with a line that says which QASMBench programs they stand for."""
    names = sorted({p.key.replace("__", "/", 1).split("__")[0] for p in shown if p.generated})
    if names:
        print(
            f"* generated, of the same size and structure: the repository lacks QASMBench's {', '.join(names)}; "
            "pass --corpus <folder of QASMBench .qasm files> to run them"
        )
