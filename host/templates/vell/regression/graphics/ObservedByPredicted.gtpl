# The response by predicted value, with the line of equality.
graph title="$_TITLE" width=640 height=480
cell xlabel="Predicted Value" ylabel="$_DEPLABEL"
  scatter x=$Predicted y=$Dependent
  lineparm x=0 y=0 slope=1
