# Simple differences of least-squares means within the levels of a slice
column Estimate format=10.4
column StdErr format=10.4
column DF format=BEST6.
column tValue format=7.2
column Probt format=PROB6.4
column Adjp format=PROB6.4
column Alpha format=5.2
column Lower format=10.4
column Upper format=10.4
column AdjLower format=10.4
column AdjUpper format=10.4
column OddsRatio format=10.4
column LowerOR format=10.4
column UpperOR format=10.4
column AdjLowerOR format=10.4
column AdjUpperOR format=10.4
