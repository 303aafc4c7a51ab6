"""Build datafiles of the sample plug-in libraries' index files (see pelorin.libs.reindex)."""
