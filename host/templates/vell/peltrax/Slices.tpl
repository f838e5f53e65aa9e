# F tests of least-squares means, within the levels of a slice or all together
column NumDF format=BEST4.
column DenDF format=BEST6.
column ChiSq format=8.2
column FValue format=8.2
column ProbChiSq format=PROB6.4
column ProbF format=PROB6.4
