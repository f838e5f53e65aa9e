# Correlations of the fixed-effects estimates.
id Row Effect
column Col format=8.4
