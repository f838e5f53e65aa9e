# The spread of the predicted values beside that of the residuals.
graph title="$_TITLE" width=720 height=480
lattice rows=1 columns=2
cell title="Fit" ylabel="Predicted Value"
  box y=$Predicted
cell title="Residual" ylabel="Residual"
  box y=$Residual
