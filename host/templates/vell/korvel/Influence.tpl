# Deletion diagnostics of the MODEL statement's INFLUENCE option.
title "Influence Diagnostics"
id Index Tuple
column Observed format=BEST10.
column Predicted format=BEST10.
column Residual format=BEST10.
column Leverage format=8.4
column PRESSres format=BEST10.
column Student format=8.4
column RMSE format=BEST10.
column RStudent format=8.4
column CookD format=8.4
column DFFITS format=8.4
column CovRatio format=8.4
column LD format=8.4
column RLD format=8.4
column MDFFITS format=8.4
column CovTrace format=8.4
column PRESS format=BEST10.
column ObsNo print=no
column Estimate format=BEST10.
# Read by the influence graphics only.
column RMSEPlot print=no
column EffectValue print=no
