# Marginal covariance of one subject, a row per observation
id Index Row
