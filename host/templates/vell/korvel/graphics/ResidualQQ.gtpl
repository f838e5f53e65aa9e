# Residuals against the quantiles of the normal distribution.
graph title="$_TITLE" width=640 height=480
cell ylabel="$_YLABEL"
  qq y=$_YVAR
