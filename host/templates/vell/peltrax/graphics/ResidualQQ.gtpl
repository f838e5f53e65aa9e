# Residuals against the quantiles of the normal distribution.
graph title="$_TITLE" width=640 height=480
cell ylabel="$_LABEL"
  qq y=$_RESIDUAL
