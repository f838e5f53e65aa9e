# Type 1 analysis of variance: sums of squares, expected mean squares and the F tests.
column DF format=BEST6.
column SS format=BEST12.
column MS format=BEST12.
column ErrorDF format=BEST6.
column FValue format=8.2
column ProbF format=PROB6.4
