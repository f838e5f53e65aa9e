# The residuals, or the observed response, by the levels of a
# classification effect, the levels numbered along the axis; the levels of
# the effect's CLASS variables are columns of the data object.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_SHORTYLABEL"
  box y=$_YVAR category=$_XVAR
  refline y=0 when=$_REFLINE
