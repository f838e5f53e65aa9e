# Connecting letters of least-squares means: the method and alpha stand in
# the title; the equality flags behind the letters are kept in the data only
column Estimate format=10.4
column Method print=no
column Equal print=no
column Alpha print=no
