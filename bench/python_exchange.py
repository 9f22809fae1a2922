#!/usr/bin/python3
"""board.add(2, 3) from Python against the same exchange from C++, on USB/IP
to brenvo-board, in the same process and run: interleaved batches, medians.
Run by bench/run; prints the table row and exits 1 if the target is missed.

    python_exchange.py BRENVO_BOARD_PROGRAM
"""

import statistics
import sys
import time

import brenvo
from brenvo.pytest_plugin import BrenvoServer
from brenvo_bench_floor import HeldBoard

TARGET = 1.2
BATCH = 2000
REPETITIONS = 15


def python_batch(board):
    start = time.perf_counter()
    for _ in range(BATCH):
        if board.add(2, 3) != 5:
            raise RuntimeError("an exchange failed")
    return time.perf_counter() - start


def main():
    server = BrenvoServer(sys.argv[1], boards=2)
    try:
        # One board each, both held: Python's and C++'s clients are apart.
        board = server.board(0)
        floor = HeldBoard(server.setting, server.path(1))
        with board:
            python_batch(board)
            floor.time(BATCH)
            python, cpp = [], []
            for repetition in range(REPETITIONS):
                # The first to run changes, so a busy moment falls on both.
                if repetition % 2:
                    cpp.append(floor.time(BATCH))
                    python.append(python_batch(board))
                else:
                    python.append(python_batch(board))
                    cpp.append(floor.time(BATCH))
    finally:
        server.stop()
    measured = statistics.median(python) / BATCH * 1e6
    reference = statistics.median(cpp) / BATCH * 1e6
    ratio = measured / reference
    met = ratio <= TARGET
    print(f"| board.add(2, 3) from Python over USB/IP to brenvo-board | {measured:.1f} µs "
          f"| the same exchange from C++, same process | {reference:.1f} µs | {ratio:.3f}× "
          f"| ≤ {TARGET}× | {'yes' if met else '**no**'} |")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
