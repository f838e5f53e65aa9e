# Coefficients of the L matrix of a hypothesis or a linear combination
id Effect
column LMatrix print=no
