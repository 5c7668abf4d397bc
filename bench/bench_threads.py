"""Document load/save and the LabelMe writer, alone and beside one busy pure-Python thread.

A thread that only runs Python bytecode holds the interpreter lock for a whole
switch interval whenever another thread hands it over; code that hands it over
often waits that long each time. Each figure is the best of a few runs.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_threads.py
"""

import os
import sys
import tempfile
import threading
import time

from ondrel_quilor.data.quilor_json import QuilorDoc
from ondrel_quilor.infer.writers.json_shapes import write_json_shapes
from synthetic import synthetic_doc

N_ANNS = 50_000  # about 20 MB of one-line JSON at 16 vertices
N_VERTICES = 16
LABELME_IMAGES = 300
LABELME_PER_IMAGE = 50
REPEATS = 3


class Busy:
    """One thread spinning in pure Python until stopped."""

    def __enter__(self):
        self.stop = False

        def spin():
            n = 0
            while not self.stop:
                n += 1

        self.thread = threading.Thread(target=spin, daemon=True)
        self.thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def best(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    doc = synthetic_doc(1_000, N_ANNS, N_VERTICES, source="bench")
    labelme = synthetic_doc(LABELME_IMAGES, LABELME_IMAGES * LABELME_PER_IMAGE, N_VERTICES, source="bench")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.json")
        doc.save(path)
        cases = [
            ("load", lambda: QuilorDoc.load(path)),
            ("save", lambda: doc.save(path)),
            ("write_json_shapes", lambda: write_json_shapes(labelme, os.path.join(tmp, "labelme"))),
        ]
        print(f"document: {os.path.getsize(path) / 1e6:.1f} MB, {N_ANNS} annotations x {N_VERTICES} vertices")
        print(f"labelme: {LABELME_IMAGES} images x {LABELME_PER_IMAGE} lines x {N_VERTICES} vertices")
        print(f"switch_interval: {sys.getswitchinterval() * 1e3:.1f} ms")
        ratios = []
        for name, fn in cases:
            alone = best(fn)
            with Busy():
                beside = best(fn)
            print(f"{name}_alone: {alone:.3f} s")
            print(f"{name}_beside_busy_thread: {beside:.3f} s")
            ratios.append((name, beside / alone))
    for name, ratio in ratios:
        print(f"ratio {name} busy/alone: {ratio:.2f} (aim <= 2)")


if __name__ == "__main__":
    main()
