# Fit diagnostics of a linear fit: residuals and studentized deleted
# residuals by predicted value, studentized residuals by leverage, normal
# quantiles, the response by predicted value, Cook's D by observation, the
# residual histogram, the spread of fit and residuals, and the fit summary.
graph title="$_TITLE" width=840 height=820
lattice rows=3 columns=3
cell xlabel="Predicted Value" ylabel="Residual"
  scatter x=$Predicted y=$Residual
  refline y=0
cell xlabel="Predicted Value" ylabel="RStudent" frame=$RStudent
  scatter x=$Predicted y=$RStudent when=$RStudent
  refline y=2 when=$RStudent
  refline y=-2 when=$RStudent
cell xlabel="Leverage" ylabel="RStudent" frame=$Leverage
  scatter x=$Leverage y=$RStudent when=$Leverage
  refline y=2 when=$Leverage
  refline y=-2 when=$Leverage
cell xlabel="Quantile" ylabel="Residual"
  qq y=$Residual
cell xlabel="Predicted Value" ylabel="$_DEPLABEL"
  scatter x=$Predicted y=$Dependent
  lineparm x=0 y=0 slope=1
cell xlabel="Observation" ylabel="Cook's D" frame=$CooksD
  needle x=$Observation y=$CooksD when=$CooksD
cell xlabel="Residual"
  histogram x=$Residual normal=yes
cell ylabel="Residual"
  box y=$Residual
cell frame=0
  inset "Observations  ${_NOBS:6}" "Parameters  ${_NPARM:4}" "Error DF  ${_EDF:6}" "MSE  ${_MSE:6}" "R-Square  ${_RSQUARE:4}" "Adj R-Square  ${_ADJRSQ:4}" position=tl
