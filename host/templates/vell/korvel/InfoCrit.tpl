# Information criteria
column Neg2LogLike format=BEST12.
column Parms format=BEST4.
column AIC format=BEST12.
column AICC format=BEST12.
column HQIC format=BEST12.
column BIC format=BEST12.
column CAIC format=BEST12.
