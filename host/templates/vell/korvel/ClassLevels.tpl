# Class Level Information.
column Levels format=BEST8.
