# Difference plot: each comparison a segment of slope -1 about the point of
# its two LS-means; a segment that crosses the diagonal marks a difference
# whose interval covers zero.
graph title="$_Title" width=640 height=640
cell xlabel="LS-Mean" ylabel="LS-Mean" equal=yes
  series x=xvl y=yvl break=yes color="#c8ccd2"
  series x=xhl y=yhl break=yes color="#c8ccd2"
  lineparm x=0 y=0 slope=1 color="#555"
  series x=lsm y=lsm_ group=Group break=yes when=$_lines
  scatter x=lsm_x y=lsm_y when=$_cpoint color="#333"
  scatter x=lsm1 y=lsm2 datalabel=Level color="#333"
  legend title="$_LegTitle" position=br
