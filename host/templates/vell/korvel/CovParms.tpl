# Covariance parameter estimates
column Estimate format=10.4
column StdErr format=10.4
column ZValue format=7.2
column ProbZ format=PROB6.4
column Alpha format=5.2
column Lower format=10.4
column Upper format=10.4
column Ratio format=8.4
