# Covariance parameter estimates.
column Estimate format=BEST12.
