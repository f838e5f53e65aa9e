# Number of Observations: the label and N; the read and used counts of every
# row stay in the data (for MAKE and output data sets) but are not printed.
column N format=BEST12.
column NObsRead print=no
column NObsUsed print=no
column SumFreqsRead print=no
column SumFreqsUsed print=no
