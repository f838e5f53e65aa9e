"""Writes examples/data/nested.csv: a normal response of 8 blocks with 3 plots
each and 4 observations per plot, y = 10 + 2 x + block + plot + error (standard
deviations 2, 1.5 and 1), from a fixed seed.

    python3 examples/tests/reference/make_nested.py examples/data/nested.csv
"""
import random
import sys

rng = random.Random(20261215)
rows = []
for b in range(1, 9):
    ub = rng.gauss(0, 2.0)
    for p in range(1, 4):
        up = rng.gauss(0, 1.5)
        for k in range(4):
            x = round(rng.uniform(0, 3), 2)
            y = 10 + 2 * x + ub + up + rng.gauss(0, 1.0)
            rows.append((f"B{b}", f"B{b}P{p}", x, round(y, 3)))
with open(sys.argv[1] if len(sys.argv) > 1 else "nested.csv", "w") as f:
    f.write("block,plot,x,y\n")
    for r in rows:
        f.write(f"{r[0]},{r[1]},{r[2]},{r[3]}\n")
