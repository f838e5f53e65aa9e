# Coefficients of a linear combination
id Effect
column LMatrix print=no
