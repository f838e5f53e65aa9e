# Studentized deleted residuals by predicted value, with the cutoffs +-2.
graph title="$_TITLE" width=640 height=480
cell xlabel="Predicted Value" ylabel="RStudent"
  scatter x=$Predicted y=$RStudent
  refline y=2
  refline y=-2
