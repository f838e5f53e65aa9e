# The objective at the converged estimates under larger quadrature grids.
column QuadPoints format=BEST8.
column Objective format=BEST15.
column RelDiffConv format=BEST12.
column RelDiffPrev format=BEST12.
