# Likelihood-ratio tests of covariance parameters
column DF format=BEST4.
column Objective format=12.4
column ChiSq format=10.2
column ProbChiSq format=PROB6.4
column NumPrm format=10.4
column NumEst format=10.4
