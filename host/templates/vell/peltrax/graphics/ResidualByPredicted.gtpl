# Residuals by predicted value.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_SLABEL" ylabel="$_LABEL"
  scatter x=$_PREDICTED y=$_RESIDUAL
  refline y=0
