# Summary of the covariance matrices of the fixed-effects estimates
column ModelBased format=BEST12.
column Adjusted format=BEST12.
