# Covariance parameter estimates
column Estimate format=10.4
column StdErr format=10.4
column ZValue format=7.2
column ProbZ format=PROB6.4
column LowerWaldCL format=10.4
column UpperWaldCL format=10.4
