# Residuals by one regressor.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_SHORTXAXISLABEL1" ylabel="Residual"
  scatter x=$_XVAR1 y=Residual
  refline y=0
