# Solutions for the random effects.
column Estimate format=10.4
column StdErrPred format=10.4
column DF format=BEST6.
column tValue format=7.2
column Probt format=PROB6.4
column Alpha format=5.2
column Lower format=10.4
column Upper format=10.4
