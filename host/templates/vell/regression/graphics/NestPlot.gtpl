# The response by nested level, by group.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_YLABEL"
  scatter x=$_XVAR_OBS y=$_Y_OBS group=$_GROUP_OBS
  legend title="$_LEGENDTITLE"
