# GCorr of a RANDOM statement.
id Row Effect
column Col format=10.4
