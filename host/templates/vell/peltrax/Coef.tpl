# Coefficients of the L matrix of a hypothesis or a linear combination: each
# coefficient in its own shortest form (whole numbers without decimals)
id Effect
column LMatrix print=no
column Row format=BEST8.
