# Convergence Status: the reason; the status words are kept for data sets.
column Status print=no
column pdG print=no
column pdH print=no
