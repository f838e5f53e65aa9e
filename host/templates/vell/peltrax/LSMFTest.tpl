# Joint test of the rows of an LSMESTIMATE statement
column NumDF format=BEST4.
column DenDF format=BEST6.
column ChiSq format=8.2
column FValue format=8.2
column ProbChiSq format=PROB6.4
column ProbF format=PROB6.4
column ChibarSq format=8.2
column ProbChibarSq format=PROB6.4
