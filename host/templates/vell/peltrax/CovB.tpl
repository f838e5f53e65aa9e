# Covariance of the fixed-effects estimates.
id Row Effect
column Col format=10.4
