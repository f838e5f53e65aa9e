# Analysis of means: each LS-mean as a needle from the overall mean, with
# the decision limits as steps.
graph title="$_Title" width=640 height=480
cell xlabel=@Level ylabel="$_Ylabel"
  step x=Position y=LDL color="#8a94a6"
  step x=Position y=UDL color="#8a94a6"
  refline y=$_reference
  needle x=Position y=Mean base=$_reference
  scatter x=Position y=Mean xtext=Level
  inset "$_refstr" "$_clstr" position=tr
