"""Timing of the environment snapshot: git lookup, first and later snapshots.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_run_environment.py
"""

import statistics
import time

from ondrel_quilor.utils.run_environment import collect_env, git_sha

REPEATS = 20


def ms(fn):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1e3


def main():
    first = ms(collect_env)
    later = statistics.median(ms(collect_env) for _ in range(REPEATS))
    git = statistics.median(ms(git_sha) for _ in range(REPEATS))
    print(f"collect_env_first: {first:.1f} ms")
    print(f"collect_env_later: {later:.1f} ms")
    print(f"git_sha: {git:.1f} ms")
    print(f"git_share_of_later_snapshot: {git / later:.2f}")


if __name__ == "__main__":
    main()
