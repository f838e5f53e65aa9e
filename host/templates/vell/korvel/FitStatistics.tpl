# Fit statistics of the covariance-parameter fit.
column Value format=BEST12.
