title "Step-Down Subsets"
column Subset format=BEST6.
column Step format=BEST6.
column Comparison format=BEST6.
column Size format=BEST6.
column Cmp format=BEST3.
column pEval format=PVALUE6.4 header="p Evaluated"
