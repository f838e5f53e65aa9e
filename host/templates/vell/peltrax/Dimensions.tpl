# Sizes of the model.
column Descr just=l
column Value format=BEST8.
