# Likelihood-ratio test of the covariance model against the null model
column DF format=BEST4.
column ChiSq format=10.2
column ProbChiSq format=PROB6.4
