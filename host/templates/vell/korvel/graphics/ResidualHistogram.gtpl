# Distribution of residuals: percent bars with the normal density.
graph title="$_TITLE" width=640 height=480
cell xlabel="$_YLABEL"
  histogram x=$_YVAR normal=yes
