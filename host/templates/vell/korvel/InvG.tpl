# Covariance of the random effects of one subject
id Row Effect
