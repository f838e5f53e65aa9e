# The asymptotic correlations of the covariance-parameter estimates.
column Row format=BEST4.
column CovP format=BEST12.
