#!/usr/bin/python3
"""board.add(2, 3) from Python against the same exchange from C++, on USB/IP
to brenvo-board, in the same process and run: short batches of each in turn,
many rounds, the median of the rounds' ratios; this process and brenvo-board
each on a CPU of their own, as bench/run places its benchmarks.
Two rows: pipes held (a `with` block against BoardPipes), and each addition a
command of its own (against additionCommand). Run by bench/run; prints the
table rows and exits 1 if a target is missed.

    python_exchange.py BRENVO_BOARD_PROGRAM
"""

import os
import statistics
import sys
import time

from brenvo.pytest_plugin import BrenvoServer
from brenvo_bench_floor import FloorBoard

TARGET = 1.2
BATCH = 20
ROUNDS = 500


def python_batch(board):
    start = time.perf_counter()
    for _ in range(BATCH):
        if board.add(2, 3) != 5:
            raise RuntimeError("an exchange failed")
    return time.perf_counter() - start


def interleaved(python, cpp):
    """Each one's median batch in µs an exchange, and the median of the
    rounds' ratios. Batches are short and taken in turn, the first changing
    from one round to the next, so that a busy moment falls on both."""
    python(), cpp()
    times = {python: [], cpp: []}
    for round_ in range(ROUNDS):
        for contender in ((cpp, python) if round_ % 2 else (python, cpp)):
            times[contender].append(contender())
    ratios = [p / c for p, c in zip(times[python], times[cpp])]
    return [statistics.median(times[contender]) / BATCH * 1e6 for contender in (python, cpp)] + \
        [statistics.median(ratios)]


def place_on_cpus(server_pid):
    """This thread and every thread of brenvo-board on a CPU each, the last two
    this process may use: a wake-up across CPUs that come and go is the
    largest noise on a shared machine."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return
    os.sched_setaffinity(0, {cpus[-1]})
    for task in os.listdir(f"/proc/{server_pid}/task"):
        os.sched_setaffinity(int(task), {cpus[-2]})


def row(figure, floor, measured, reference, ratio, target):
    met = ratio <= target
    print(f"| {figure} | {measured:.1f} µs | {floor} | {reference:.1f} µs | {ratio:.3f}× "
          f"| ≤ {target}× | {'yes' if met else '**no**'} |")
    return met


def main():
    server = BrenvoServer(sys.argv[1], boards=2)
    try:
        # One board each, so that Python's and C++'s clients never meet.
        board = server.board(0)
        floor = FloorBoard(server.setting, server.path(1))
        place_on_cpus(server.pid)
        with board:
            held = interleaved(lambda: python_batch(board), lambda: floor.time(BATCH))
        commands = interleaved(lambda: python_batch(board), lambda: floor.time_commands(BATCH))
    finally:
        server.stop()
    met = row("board.add(2, 3) from Python over USB/IP to brenvo-board (`with board:`, pipes held)",
              "the same exchange from C++, same process", *held, TARGET)
    met &= row("board.add(2, 3) from Python over USB/IP, a command each (pipes opened and closed)",
               "the same command from C++ (additionCommand), same process", *commands, TARGET)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
