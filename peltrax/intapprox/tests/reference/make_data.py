# The two simulated data sets of the integral-approximation tests (a Poisson
# response with a random intercept and slope, a binary response with a random
# intercept), deterministic for a seed.
import math
import random

random.seed(11)
with open("poisson_slope.csv", "w") as f:
    f.write('"s","x","y"\n')
    for s in range(1, 31):
        b0 = random.gauss(0, 0.5)
        b1 = random.gauss(0, 0.3)
        for o in range(6):
            x = -1 + 2 * o / 5
            mu = math.exp(0.4 + 0.3 * x + b0 + b1 * x)
            u = random.random()
            k = 0
            p = math.exp(-mu)
            c = p
            while u > c:
                k += 1
                p *= mu / k
                c += p
            f.write(f'{s},{x:.6f},{k}\n')
random.seed(5)
with open("binary_intercept.csv", "w") as f:
    f.write('"s","x","y"\n')
    for s in range(1, 26):
        u = random.gauss(0, 1.1)
        for o in range(8):
            x = round(random.gauss(0, 1), 6)
            p = 1 / (1 + math.exp(-(-0.3 + 0.8 * x + u)))
            f.write(f'{s},{x},{1 if random.random() < p else 0}\n')
