# Covariance-parameter points of the PARMS statement and their objective.
column CovP format=BEST12.
column ResLogLike format=BEST15.
column M2ResLogLike format=BEST15.
column LogLike format=BEST15.
column M2LogLike format=BEST15.
