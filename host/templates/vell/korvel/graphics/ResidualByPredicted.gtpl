# Residuals against the predicted values, with the zero line.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_YLABEL"
  scatter x=$_PREDICTED y=$_RESIDUAL
  refline y=0
