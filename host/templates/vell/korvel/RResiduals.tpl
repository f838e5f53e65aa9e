# Residuals of the fit scaled by the R matrix of their subject (REPEATED RCIR,
# RCIY, RIR, RIY and RDIAG).
id Obs
