# Observations read and used. The totals repeated on every row stay in the
# data (for saved tables) and are not printed.
column Label just=l
column N format=BEST12.
column NobsUsed print=no
column NobsRead print=no
column SumFreqsUsed print=no
column SumFreqsRead print=no
