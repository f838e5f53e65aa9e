# Coefficients of the L matrix of a hypothesis or a linear combination, every
# column with four decimals alike
id Effect
column LMatrix print=no
column Row format=10.4
