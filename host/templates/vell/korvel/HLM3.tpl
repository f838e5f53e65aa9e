# Type 3 Hotelling-Lawley tests of the within-subject effects
column NumDF format=BEST4.
column DenDF format=BEST6.
column FValue format=8.2
column ProbF format=PROB6.4
