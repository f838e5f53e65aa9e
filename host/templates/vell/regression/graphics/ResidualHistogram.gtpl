# Histogram of the residuals with the normal density.
graph title="$_TITLE" width=640 height=480
cell xlabel="Residual"
  histogram x=$Residual normal=yes
