# Residuals by the levels of an effect.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_YLABEL"
  box y=$_YVAR category=$_XVAR
  refline y=0
