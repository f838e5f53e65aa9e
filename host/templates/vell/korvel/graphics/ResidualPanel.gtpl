# Residual panel: residuals by predicted value, histogram with a normal
# density, normal quantiles; the fourth cell holds a box plot of the
# residuals when the request asks for one (_BOX), else the residuals'
# summary and the fit statistics (each block only while its values are set).
graph title="$_TITLE" width=820 height=660
lattice rows=2 columns=2
cell title="Residual by Predicted" xlabel="Predicted" ylabel="$_LABEL"
  scatter x=$_PREDICTED y=$_RESIDUAL
  refline y=0
cell title="Distribution of Residuals" xlabel="$_LABEL"
  histogram x=$_RESIDUAL normal=yes
cell title="Q-Q Plot of Residuals" ylabel="$_LABEL"
  qq y=$_RESIDUAL
cell ylabel="$_LABEL" frame=$_BOX
  box y=$_RESIDUAL when=$_BOX
  inset "Observations  ${_N:8}" "Minimum  ${_MIN:6}" "Mean  ${_MEAN:6}" "Maximum  ${_MAX:6}" "Std Dev  ${_STD:6}" position=tl when=!$_BOX
  inset "Objective  ${_OBJ:8}" "AIC  ${_AIC:8}" "AICC  ${_AICC:8}" "BIC  ${_BIC:8}" position=bl when=!$_BOX
