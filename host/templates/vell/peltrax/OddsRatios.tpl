# Odds ratios with their confidence limits. The columns of the two settings
# say what each row compares; the label is printed when LABEL asks for it
# (the table sets its print flag).
column Label just=l
column Estimate format=10.3
column DF format=BEST6.
column Alpha print=no
column Lower format=10.3
column Upper format=10.3
# The short label and the statistics text serve the odds-ratio plot: the
# listing is the same with the plot and without it.
column ShortLabel print=no
column Stats print=no
