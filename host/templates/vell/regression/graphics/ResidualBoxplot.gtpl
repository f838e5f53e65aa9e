# Box plot of the residuals.
graph title="$_TITLE" width=480 height=480
cell ylabel="Residual"
  box y=$Residual datalabel=$_DATALABEL
