# The rows of each tested effect's L matrix as single t tests
column TestType format=BEST2.
column LIndex format=BEST4.
column Estimate format=10.4
column StdErr format=10.4
column DF format=BEST6.
column tValue format=7.2
column Probt format=PROB6.4
