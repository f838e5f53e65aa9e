#!/usr/bin/env python3
"""Write a Poisson GLMM data set: 50 rows per subject, one covariate x,
random intercept per subject.  Usage: make_poisson_glmm.py ROWS OUT.csv"""
import math, random, sys

def main():
    rows, out = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(20261215)
    per = 50
    with open(out, "w") as f:
        f.write("subj,x,y\n")
        for i in range(rows):
            s = i // per
            if i % per == 0:
                b = rng.gauss(0.0, 0.5)
            x = rng.uniform(-1.0, 1.0)
            mu = math.exp(0.5 + 0.8 * x + b)
            # Poisson draw by inversion
            L, k, p = math.exp(-mu), 0, 1.0
            while True:
                p *= rng.random()
                if p <= L:
                    break
                k += 1
            f.write(f"{s + 1},{x:.6f},{k}\n")

if __name__ == "__main__":
    main()
