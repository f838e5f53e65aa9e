# The ordered levels of a categorical response with their counts.
column OrderedValue header="Ordered Value" format=BEST8.
column Count header="Total Frequency" format=BEST12.
