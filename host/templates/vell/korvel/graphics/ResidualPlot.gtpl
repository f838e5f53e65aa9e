# One residual plot: residuals against a predictor with a smooth reference.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_YLABEL"
  scatter x=$_XVAR y=$_YVAR
  refline y=0
