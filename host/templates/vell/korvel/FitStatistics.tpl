# Fit statistics
column Value format=10.1
