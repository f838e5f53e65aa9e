# Odds ratios with their confidence limits.
column Label just=l
column Estimate format=10.3
column DF format=BEST6.
column Alpha print=no
column Lower format=10.3
column Upper format=10.3
# The statistics text serves the odds-ratio plot; the listing shows the
# estimate and its limits in their own columns.
column Stats print=no
