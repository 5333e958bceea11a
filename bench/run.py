"""Runs every benchmark script of this folder (bench_*.py) and prints their tables.

Usage: python bench/run.py [name ...] [--corpus DIR]   (names without the bench_ prefix)

--corpus DIR goes to the scripts that take it, those that read OpenQASM
programs (they take it through corpus.add_corpus_argument); the others run
without it.
"""

import argparse
import glob
import os
import subprocess
import sys

from corpus import add_corpus_argument

HERE = os.path.dirname(os.path.abspath(__file__))


def takes_corpus(script):
    """Whether the script takes --corpus: it adds the option with corpus.add_corpus_argument."""
    with open(script) as f:
        return "add_corpus_argument(" in f.read()


def main(argv):
    scripts = sorted(glob.glob(os.path.join(HERE, "bench_*.py")))
    scripts.sort(key=lambda p: (os.path.basename(p) != "bench_interop.py", p))
    known = [os.path.basename(s)[6:-3] for s in scripts]
    readers = [os.path.basename(s)[6:-3] for s in scripts if takes_corpus(s)]
    ap = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog=f"--corpus is passed on to {', '.join(readers)}; the others run without it.",
    )
    ap.add_argument("names", nargs="*", metavar="name", help=f"scripts to run (default: all): {', '.join(known)}")
    add_corpus_argument(ap)
    args = ap.parse_intermixed_args(argv)
    unknown = sorted(set(args.names) - set(known))
    if unknown:
        ap.error(f"no benchmark {', '.join(unknown)}")
    if args.names:
        scripts = [s for s in scripts if os.path.basename(s)[6:-3] in args.names]
    failed = 0
    for script in scripts:
        print(f"== {os.path.basename(script)}", flush=True)
        corpus = ["--corpus", args.corpus] if args.corpus and takes_corpus(script) else []
        rc = subprocess.call([sys.executable, script, *corpus])
        failed += rc != 0
        print(flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
