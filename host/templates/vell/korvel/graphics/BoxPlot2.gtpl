# Grouped data: box plots of the observed values or of the residuals by the
# levels of one CLASS variable; boxes filled with FILL, the values beyond the
# whiskers labelled by their observation numbers with DATALABEL.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XVAR" ylabel="$_YLABEL"
  box y=$_YVAR category=$_XVAR fill=$_FILL datalabel=$_DATALABEL
