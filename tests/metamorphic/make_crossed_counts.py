#!/usr/bin/env python3
"""Writes examples/data/crossed_counts.csv: Poisson counts of 12 sites crossed
with 8 years, two visits each, a covariate x; log mean 0.8 + 0.4 x + a site
effect (sd 0.5) + a year effect (sd 0.3). Seeded: the file is reproducible."""
import math, pathlib, random

rng = random.Random(79)


def poisson(mu):
    # Knuth's multiplication method: means here are small.
    l, k, p = math.exp(-mu), 0, 1.0
    while True:
        p *= rng.random()
        if p <= l:
            return k
        k += 1


site = [rng.gauss(0, 0.5) for _ in range(12)]
year = [rng.gauss(0, 0.3) for _ in range(8)]
rows = ["site,year,x,y"]
for s in range(12):
    for t in range(8):
        for _ in range(2):
            x = round(rng.uniform(-1, 1), 3)
            rows.append(f"s{s + 1:02d},{2001 + t},{x},{poisson(math.exp(0.8 + 0.4 * x + site[s] + year[t]))}")
out = pathlib.Path(__file__).resolve().parent.parent.parent / "examples/data/crossed_counts.csv"
out.write_text("\n".join(rows) + "\n")
