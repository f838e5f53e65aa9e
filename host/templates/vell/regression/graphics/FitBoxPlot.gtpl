# The response by level as box plots.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_YLABEL"
  box y=$_Y_OBS category=$_XVAR_OBS datalabel=$_DATALABEL
