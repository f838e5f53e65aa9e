# The data by level as box plots with the fitted mean of each level. The
# observations' data lists every level first (in level order), so the boxes
# stand where the fitted means of the one-way fit are drawn; with groups the
# boxes show the data by level alone.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_XLABEL" ylabel="$_YLABEL"
  box y=$_Y_OBS category=$_XVAR_OBS
  series x=$_XVAR y=$_Y when=!$_GROUP
  scatter x=$_XVAR y=$_Y when=!$_GROUP
