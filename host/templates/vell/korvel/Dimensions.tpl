# Dimensions of the BY group.
column Value format=BEST12.
