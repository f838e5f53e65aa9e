# AsyCov of the covariance parameters.
id Row CovParm
column Col format=10.4
