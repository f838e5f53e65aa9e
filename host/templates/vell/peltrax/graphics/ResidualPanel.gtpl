# Residual panel: residuals by predicted value, their histogram with a normal
# density, normal quantiles and a box plot. The procedure names the columns
# (_RESIDUAL, _PREDICTED) and the texts (_TITLE, _LABEL for the residual axis,
# _SLABEL for the predicted axis).
graph title="$_TITLE" width=820 height=660
lattice rows=2 columns=2
cell title="Residual by Predicted" xlabel="$_SLABEL" ylabel="$_LABEL"
  scatter x=$_PREDICTED y=$_RESIDUAL
  refline y=0
cell title="Distribution of Residuals" xlabel="$_LABEL"
  histogram x=$_RESIDUAL normal=yes
cell title="Q-Q Plot of Residuals" ylabel="$_LABEL"
  qq y=$_RESIDUAL
cell title="Residual Box Plot" ylabel="$_LABEL"
  box y=$_RESIDUAL
