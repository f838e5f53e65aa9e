# Likelihood-ratio tests of covariance parameters
column DF format=BEST4.
column Objective format=12.4
column ChiSq format=10.2
column ProbChiSq format=PROB6.4
