#!/usr/bin/env python3
"""Times two commands side by side: a warm-up of each, then A B A B ...,
each run's wall time, and A/B pair by pair, so that a comparison holds when
the machine's speed drifts. Prints min, median and max of each figure.

    bench/vs.py [-n RUNS] --a 'COMMAND A' --b 'COMMAND B'

The commands are split as a shell splits words and run without a shell;
their output is thrown away. A/B above 1: A is slower.
"""
import argparse
import shlex
import statistics
import subprocess
import sys
import time


def run(cmd):
    start = time.perf_counter()
    code = subprocess.call(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = time.perf_counter() - start
    if code != 0:
        print(f"vs: {' '.join(cmd)} exited with {code}", file=sys.stderr)
    return took


def row(name, values):
    return f"{name:<10} min {min(values):9.4f}  median {statistics.median(values):9.4f}  max {max(values):9.4f}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("-n", type=int, default=5)
    p.add_argument("--a", required=True)
    p.add_argument("--b", required=True)
    args = p.parse_args()
    a, b = shlex.split(args.a), shlex.split(args.b)
    run(a)
    run(b)
    ta, tb = [], []
    for _ in range(max(args.n, 1)):
        ta.append(run(a))
        tb.append(run(b))
    print(f"{args.n} runs each, wall seconds")
    print(row("A", ta))
    print(row("B", tb))
    print(row("A/B", [x / y for x, y in zip(ta, tb)]))


if __name__ == "__main__":
    main()
