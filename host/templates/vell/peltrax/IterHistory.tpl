# Iteration history of a PELTRAX fit.
column Iteration format=BEST8.
column Restarts format=BEST8.
column Subiter format=BEST8.
column Evaluations format=BEST8.
column Objective format=BEST15.
column Change format=BEST12.
column MaxGradient format=E12.
