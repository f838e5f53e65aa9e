# The optimiser's verdict.
column Reason just=l
column Status format=BEST4.
column pdG format=BEST2.
