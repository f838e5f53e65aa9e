# Normal quantiles of the residuals.
graph title="$_TITLE" width=640 height=480
cell xlabel="Quantile" ylabel="Residual"
  qq y=$Residual
