# Ranks of the design matrices
column Value format=BEST6.
