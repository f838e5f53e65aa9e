# Covariance parameter estimates; their Wald and likelihood-ratio
# confidence limits, and the ratios to a profiled scale, like the estimates.
column Estimate format=10.4
column StdErr format=10.4
column ZValue format=7.2
column ProbZ format=PROB6.4
column Alpha format=5.2
column LowerWaldCL format=10.4
column UpperWaldCL format=10.4
column RatioEstimate format=10.4
column LowerLRCL format=10.4
column probLRLower format=PROB6.4
column UpperLRCL format=10.4
column probLRUpper format=PROB6.4
