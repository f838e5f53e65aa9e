# Box plot of the residuals.
graph title="$_TITLE" width=640 height=480
cell ylabel="Residual"
  box y=$_RESIDUAL
