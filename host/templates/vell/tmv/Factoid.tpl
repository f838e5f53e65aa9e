# label and value lines: no column settings
