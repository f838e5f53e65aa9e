# Box plot of residuals with the number of observations and their SD.
graph title="$_TITLE" width=480 height=480
cell ylabel="$_YLABEL"
  box y=$_YVAR
  inset "Observations: $_NOBS" "Residual SD: $_RESSD"
