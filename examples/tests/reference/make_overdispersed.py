"""Writes examples/data/overdispersed.csv: counts of 30 sites visited 5 times
at x from -1 to 1, from the multiplicative congruential generator of the
project (multiplier 397204094, modulus 2^31 - 1) started at seed 20261215.

- yp: Poisson with log mean 0.8 + 0.6 x + e, e normal with standard deviation
  0.5 for each observation on its own (an observation-level random effect);
- yn: negative binomial with log mean 1.0 - 0.4 x + u, u normal with standard
  deviation 0.6 per site, size 2 (a gamma mixture of Poisson counts).

Normal deviates by Box-Muller, Poisson counts by inversion, gamma(2) as the
sum of two exponentials.

    python3 examples/tests/reference/make_overdispersed.py examples/data/overdispersed.csv
"""
import math
import sys

MODULUS = 2147483647
MULTIPLIER = 397204094


class Ranuni:
    def __init__(self, seed):
        self.x = seed % MODULUS

    def uniform(self):
        self.x = MULTIPLIER * self.x % MODULUS
        return self.x / MODULUS

    def normal(self, sd):
        u1, u2 = self.uniform(), self.uniform()
        return sd * math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)

    def poisson(self, mean):
        u = self.uniform()
        k, p = 0, math.exp(-mean)
        cdf = p
        while u > cdf and k < 10000:
            k += 1
            p *= mean / k
            cdf += p
        return k

    def gamma2(self, scale):
        return -scale * (math.log(self.uniform()) + math.log(self.uniform()))


rng = Ranuni(20261215)
rows = []
for site in range(1, 31):
    u = rng.normal(0.6)
    for visit in range(5):
        x = -1.0 + 0.5 * visit
        yp = rng.poisson(math.exp(0.8 + 0.6 * x + rng.normal(0.5)))
        mu = math.exp(1.0 - 0.4 * x + u)
        yn = rng.poisson(rng.gamma2(mu / 2.0))
        rows.append((site, len(rows) + 1, x, yp, yn))
with open(sys.argv[1] if len(sys.argv) > 1 else "overdispersed.csv", "w") as f:
    f.write("site,obs,x,yp,yn\n")
    for r in rows:
        f.write(f"{r[0]},{r[1]},{r[2]},{r[3]},{r[4]}\n")
