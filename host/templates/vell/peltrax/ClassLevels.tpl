# Levels of the CLASS variables.
column Class just=l
column Levels format=BEST8.
column Values just=l
