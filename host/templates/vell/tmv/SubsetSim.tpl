title "Simulated Step-Down Subsets"
column Subset format=BEST6.
column Step format=BEST6.
column Cmp format=BEST3.
column tObs format=8.4 header="t Observed"
column Simple format=PVALUE6.4
column AvgCV format=PVALUE6.4 header="Control Variate"
column AvgCV2 format=PVALUE6.4 header="Second Control Variate"
column pBon format=PVALUE6.4 header="Bonferroni p"
column AdjP format=PVALUE6.4 header="Adj P"
column SEAdjP format=8.6 header="Standard Error"
