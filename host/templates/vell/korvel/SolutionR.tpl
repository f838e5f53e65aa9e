# Random-effects solution
column Estimate format=10.4
column StdErrPred format=10.4
column DF format=BEST6.
column tValue format=7.2
column Probt format=PROB6.4
