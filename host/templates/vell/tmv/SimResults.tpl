title "Simulation Results"
column Method just=l
column Quantile format=10.4
column Alpha format=8.4 header="Estimated Alpha"
column LowerCL format=8.4 header="Lower Limit"
column UpperCL format=8.4 header="Upper Limit"
