# Residuals by predicted value.
graph title="$_TITLE" width=640 height=480
cell xlabel="Predicted Value" ylabel="Residual"
  scatter x=$Predicted y=$Residual
  refline y=0
