# Residual panel: residuals by predicted value, histogram with a normal
# density, normal quantiles, and a box plot with the fit summary.
graph title="$_TITLE" width=820 height=660
lattice rows=2 columns=2
cell title="Residual by Predicted" xlabel="Predicted" ylabel="Residual"
  scatter x=$_PREDICTED y=$_RESIDUAL
  refline y=0
cell title="Distribution of Residuals" xlabel="Residual"
  histogram x=$_RESIDUAL normal=yes
cell title="Q-Q Plot of Residuals" ylabel="Residual"
  qq y=$_RESIDUAL
cell title="Residual Box Plot" ylabel="Residual"
  box y=$_RESIDUAL
  inset "Observations: $_NOBS" "Residual SD: $_RESSD"
