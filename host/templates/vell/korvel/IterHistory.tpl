# Iteration history of the covariance-parameter fit.
column Iteration format=BEST8.
column Evaluations format=BEST8.
column M2ResLogLike format=BEST15.
column M2LogLike format=BEST15.
column Criterion format=E10.
