# Fit statistics
column Value format=10.2
