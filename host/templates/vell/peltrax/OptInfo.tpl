# Optimization information: descriptions and values, both left aligned.
column Descr just=l
column Value just=l
