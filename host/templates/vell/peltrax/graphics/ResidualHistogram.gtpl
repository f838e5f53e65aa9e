# Histogram of the residuals with a normal density.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_LABEL"
  histogram x=$_RESIDUAL normal=yes
