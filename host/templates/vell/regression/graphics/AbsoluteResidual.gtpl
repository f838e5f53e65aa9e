# Absolute residuals by predicted value (the residuals' spread by level).
graph title="$_TITLE" width=640 height=480
cell xlabel="Predicted Value" ylabel="Residual"
  scatter x=$Predicted y=$Residual
  refline y=0
